/*
 * Fills a Config along two routes and declares the fields the section accepts. UnmarshalYAML walks
 * a YAML mapping key by key, while FromParsed reads the same fields by name from a configuration
 * that is already parsed. Both build a local Config that starts from the member defaults, and both
 * stop at the first error, so a half-filled result never reaches the caller. Spec states the
 * defaults a second time for the parsed route, so a default changed there must also change in
 * Config.
 */
#include "morva/internal/log/config.h"

#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"

namespace morva::log {
namespace {

using value::Value;
using vt::core::Errorf;
using yaml::Kind;

// Callers pass the result of yaml::Unwrap, so the kind tested is that of the node behind an alias.
bool IsNull(const yaml::Node& n) {
  return n.kind == Kind::kScalar && yaml::ShortTag(n) == "!!null";
}

vt::core::Error CannotUnmarshal(const yaml::Node& n, std::string_view into) {
  return Errorf("yaml: line %d: cannot unmarshal %v into %v", n.line, yaml::ShortTag(n), into);
}

// Each decoder reads a null as the type's zero value.
vt::core::Error DecodeString(const yaml::Node& n, std::string* out) {
  // Unlike the bool and int decoders, this one neither unwraps nor tests for null; both are left
  // to yaml::DecodeString.
  VT_ASSIGN_OR_RETURN(*out, yaml::DecodeString(n));
  return {};
}

vt::core::Error DecodeBool(const yaml::Node& node, bool* out) {
  const yaml::Node& n = yaml::Unwrap(node);
  // A null overwrites *out with false instead of keeping what was there, so it is not the same as
  // leaving the key out.
  if (IsNull(n)) {
    *out = false;
    return {};
  }
  VT_ASSIGN_OR_RETURN(*out, yaml::DecodeBool(n));
  return {};
}

vt::core::Error DecodeInt(const yaml::Node& node, int64_t* out) {
  const yaml::Node& n = yaml::Unwrap(node);
  if (IsNull(n)) {
    *out = 0;
    return {};
  }
  VT_ASSIGN_OR_RETURN(*out, yaml::DecodeInt(n));
  return {};
}

// The text of a mapping key, or empty for a key that is not a scalar.
std::string KeyText(const yaml::Node& key) {
  const yaml::Node& k = yaml::Unwrap(key);
  // An empty key matches no field name, so a sequence or mapping used as a key is skipped like an
  // unknown one.
  return k.kind == Kind::kScalar ? k.value : std::string();
}

// Writes straight into *out, so an error can leave earlier members already set. UnmarshalYAML
// passes the File of its local Config, which is dropped on error.
vt::core::Error DecodeFile(const yaml::Node& node, File* out) {
  const yaml::Node& n = yaml::Unwrap(node);
  // A null section keeps the File defaults: empty path, no rotation, age 0.
  if (IsNull(n)) return {};
  if (n.kind != Kind::kMapping) return CannotUnmarshal(n, "log.File");
  // Children alternate key and value. Testing i + 1 < size, rather than i < size - 1, keeps an
  // empty mapping from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const std::string key = KeyText(*n.children[i]);
    const yaml::Node& v = *n.children[i + 1];
    vt::core::Error err;
    if (key == "path") {
      err = DecodeString(v, &out->Path);
    } else if (key == "rotate") {
      err = DecodeBool(v, &out->Rotate);
    } else if (key == "rotate_max_age_days") {
      err = DecodeInt(v, &out->RotateMaxAge);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

// Decodes into a fresh local and replaces *this in the last step. Keys absent from the node
// therefore end at their defaults, not at the values this object held before the call.
vt::core::Error Config::UnmarshalYAML(const yaml::Node& node) {
  Config c;
  // Cleared so that given entries replace the default pair instead of joining it: `{a: b}` yields
  // only a, without "@service".
  c.StaticFields.clear();
  // An absent key and an empty map both leave c.StaticFields empty; this flag tells them apart at
  // the end.
  bool static_set = false;
  const yaml::Node& n = yaml::Unwrap(node);
  if (!IsNull(n)) {
    if (n.kind != Kind::kMapping) return CannotUnmarshal(n, "log.Config");
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const std::string key = KeyText(*n.children[i]);
      const yaml::Node& v = yaml::Unwrap(*n.children[i + 1]);
      vt::core::Error err;
      if (key == "level") {
        err = DecodeString(v, &c.LogLevel);
      } else if (key == "format") {
        err = DecodeString(v, &c.Format);
      } else if (key == "add_timestamp") {
        err = DecodeBool(v, &c.AddTimeStamp);
      } else if (key == "level_name") {
        err = DecodeString(v, &c.LevelName);
      } else if (key == "message_name") {
        err = DecodeString(v, &c.MessageName);
      } else if (key == "timestamp_name") {
        err = DecodeString(v, &c.TimestampName);
      } else if (key == "static_fields") {
        // Skipping before static_set is raised makes a null count as absent, so the default pair
        // comes back.
        if (IsNull(v)) continue;
        if (v.kind != Kind::kMapping) return CannotUnmarshal(v, "map[string]string");
        // Set before the loop, because `{}` never enters it and must still suppress the default.
        static_set = true;
        // A later key replaces an earlier one.
        for (size_t j = 0; j + 1 < v.children.size(); j += 2) {
          std::string fk, fv;
          // Keys go through DecodeString too, so a key it cannot read is an error here, whereas
          // KeyText would quietly give an empty name.
          if (auto e = DecodeString(*v.children[j], &fk)) return e;
          if (auto e = DecodeString(*v.children[j + 1], &fv)) return e;
          c.StaticFields[fk] = fv;
        }
      } else if (key == "file") {
        err = DecodeFile(v, &c.File);
      }
      if (err) return err;
    }
  }
  if (!static_set) c.StaticFields = DefaultStaticFields();
  *this = std::move(c);
  return {};
}

// The order matters to callers that index the result: `file` is at position 7.
docs::FieldSpecs Spec() {
  value::Object static_default;
  // Must stay equal to Config::DefaultStaticFields, which supplies the same pair when YAML is
  // decoded directly.
  static_default.emplace(value::Bytes("@service"), Value::String("morva"));
  return {
      docs::FieldString("level", "Set the minimum severity level for emitting logs.")
          .HasOptions({"OFF", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "ALL", "NONE"})
          .HasDefault(Value::String("INFO")),
      docs::FieldString("format", "Set the format of emitted logs.")
          .HasOptions({"json", "logfmt"})
          .HasDefault(Value::String("logfmt")),
      docs::FieldBool("add_timestamp", "Whether to include timestamps in logs.")
          .HasDefault(Value::Bool(false)),
      docs::FieldString("level_name",
                        "The name of the level field added to logs when the `format` is `json`.")
          .HasDefault(Value::String("level")),
      docs::FieldString("timestamp_name",
                        "The name of the timestamp field added to logs when `add_timestamp` is set "
                        "to `true` and the `format` is `json`.")
          .HasDefault(Value::String("time")),
      docs::FieldString("message_name",
                        "The name of the message field added to logs when the `format` is `json`.")
          .HasDefault(Value::String("msg")),
      docs::FieldString("static_fields", "A map of key/value pairs to add to each structured log.")
          .Map()
          .HasDefault(Value::MakeObject(std::move(static_default))),
      docs::FieldObject("file",
                        "Experimental: Specify fields for optionally writing logs to a file.")
          .WithChildren({
              docs::FieldString("path",
                                "The file path to write logs to, if the file does not exist it "
                                "will be created. Leave this field empty or unset to disable file "
                                "based logging.")
                  .HasDefault(Value::String("")),
              docs::FieldBool("rotate", "Whether to rotate log files automatically.")
                  .HasDefault(Value::Bool(false)),
              docs::FieldInt("rotate_max_age_days",
                             "The maximum number of days to retain old log files based on the "
                             "timestamp encoded in their filename, after which they are deleted. "
                             "Setting to zero disables this mechanism.")
                  .HasDefault(Value::Int(0)),
          }),
  };
}

vt::core::Result<Config> FromParsed(const docs::ParsedConfig& conf) {
  Config c;
  VT_ASSIGN_OR_RETURN(c.LogLevel, conf.FieldString({"level"}));
  VT_ASSIGN_OR_RETURN(c.Format, conf.FieldString({"format"}));
  VT_ASSIGN_OR_RETURN(c.AddTimeStamp, conf.FieldBool({"add_timestamp"}));
  VT_ASSIGN_OR_RETURN(c.LevelName, conf.FieldString({"level_name"}));
  VT_ASSIGN_OR_RETURN(c.MessageName, conf.FieldString({"message_name"}));
  VT_ASSIGN_OR_RETURN(c.TimestampName, conf.FieldString({"timestamp_name"}));
  VT_ASSIGN_OR_RETURN(c.StaticFields, conf.FieldStringMap({"static_fields"}));
  // `file` is the one field that may be missing; the others are read without such a test. Without
  // it the File defaults stay.
  if (conf.Contains({"file"})) {
    docs::ParsedConfig file = conf.Namespace({"file"});
    VT_ASSIGN_OR_RETURN(c.File.Path, file.FieldString({"path"}));
    VT_ASSIGN_OR_RETURN(c.File.Rotate, file.FieldBool({"rotate"}));
    VT_ASSIGN_OR_RETURN(c.File.RotateMaxAge, file.FieldInt({"rotate_max_age_days"}));
  }
  return c;
}

}  // namespace morva::log
