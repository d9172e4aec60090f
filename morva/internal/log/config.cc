#include "morva/internal/log/config.h"

#include <yaml-cpp/yaml.h>

#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"

namespace morva::log {
namespace {

using value::Value;
using vt::core::Errorf;

// Until this reader moves onto our YAML tree: a yaml-cpp node's tag, plain scalars resolved by
// the tree's resolver.
std::string ShortTag(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  constexpr std::string_view kStd = "tag:yaml.org,2002:";
  if (tag.rfind(kStd, 0) == 0) return "!!" + tag.substr(kStd.size());
  if (!tag.empty() && tag != "?" && tag != "!") return tag;
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (!n.IsScalar()) return "!!null";
  if (tag == "!") return "!!str";
  return std::string(yaml::Resolve(n.Scalar()));
}

vt::core::Error CannotUnmarshal(const YAML::Node& n, std::string_view into) {
  return Errorf("yaml: line %d: cannot unmarshal %v into %v", n.Mark().line + 1, ShortTag(n), into);
}

vt::core::Error DecodeString(const YAML::Node& n, std::string* out) {
  if (n.IsNull()) {
    out->clear();
    return {};
  }
  if (!n.IsScalar()) return CannotUnmarshal(n, "string");
  *out = n.Scalar();
  return {};
}

vt::core::Error DecodeBool(const YAML::Node& n, bool* out) {
  if (n.IsNull()) {
    *out = false;
    return {};
  }
  bool b = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) return CannotUnmarshal(n, "bool");
  *out = b;
  return {};
}

vt::core::Error DecodeInt(const YAML::Node& n, int64_t* out) {
  if (n.IsNull()) {
    *out = 0;
    return {};
  }
  int64_t i = 0;
  if (!n.IsScalar() || !YAML::convert<int64_t>::decode(n, i)) return CannotUnmarshal(n, "int");
  *out = i;
  return {};
}

vt::core::Error DecodeFile(const YAML::Node& n, File* out) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return CannotUnmarshal(n, "log.File");
  for (const auto& kv : n) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    vt::core::Error err;
    if (key == "path") {
      err = DecodeString(kv.second, &out->Path);
    } else if (key == "rotate") {
      err = DecodeBool(kv.second, &out->Rotate);
    } else if (key == "rotate_max_age_days") {
      err = DecodeInt(kv.second, &out->RotateMaxAge);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

vt::core::Error Config::UnmarshalYAML(const YAML::Node& node) {
  Config c;
  c.StaticFields.clear();
  bool static_set = false;
  if (!node.IsNull() && node.IsDefined()) {
    if (!node.IsMap()) return CannotUnmarshal(node, "log.Config");
    for (const auto& kv : node) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      const YAML::Node& v = kv.second;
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
        if (v.IsNull()) continue;
        if (!v.IsMap()) return CannotUnmarshal(v, "map[string]string");
        static_set = true;
        for (const auto& f : v) {
          std::string fk, fv;
          if (auto e = DecodeString(f.first, &fk)) return e;
          if (auto e = DecodeString(f.second, &fv)) return e;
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

docs::FieldSpecs Spec() {
  value::Object static_default;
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
  if (conf.Contains({"file"})) {
    docs::ParsedConfig file = conf.Namespace({"file"});
    VT_ASSIGN_OR_RETURN(c.File.Path, file.FieldString({"path"}));
    VT_ASSIGN_OR_RETURN(c.File.Rotate, file.FieldBool({"rotate"}));
    VT_ASSIGN_OR_RETURN(c.File.RotateMaxAge, file.FieldInt({"rotate_max_age_days"}));
  }
  return c;
}

}  // namespace morva::log
