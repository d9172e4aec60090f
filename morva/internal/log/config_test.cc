/*
 * Checks the field specs and both ways of filling a Config, from a parsed configuration and from
 * YAML text. Defaults turns the specs into a complete section, which the FromParsed tests use as a
 * valid base and alter in one place. Parse supplies the nodes for the UnmarshalYAML tests. Failure
 * cases compare whole messages, so rewording an error or changing how a field path is printed
 * breaks them.
 */
#include "morva/internal/log/config.h"

#include <gtest/gtest.h>

#include "morva/internal/value/json.h"
#include "morva/internal/yaml/yaml.h"

namespace morva::log {
namespace {

using value::Value;

// The tree a configuration reader builds from the field defaults.
Value Defaults(const docs::FieldSpecs& specs) {
  value::Object o;
  for (const docs::FieldSpec& f : specs) {
    // A field with children gets its object from them, and its own Default is not read. A field
    // without children must have a Default, since it is dereferenced here.
    o.emplace(value::Bytes(f.Name), f.Children.empty() ? *f.Default : Defaults(f.Children));
  }
  return Value::MakeObject(std::move(o));
}

// Writes `name:type/kind` and a space for each field, so one string comparison covers names,
// types, kinds and order. The space also follows the last field, and the expected texts end with
// it.
std::string Names(const docs::FieldSpecs& specs) {
  std::string out;
  for (const auto& f : specs)
    out += f.Name + ":" + std::string(f.Type) + "/" + std::string(f.Kind) + " ";
  return out;
}

TEST(ConfigTest, Spec) {
  docs::FieldSpecs spec = Spec();
  EXPECT_EQ(Names(spec),
            "level:string/scalar format:string/scalar add_timestamp:bool/scalar "
            "level_name:string/scalar timestamp_name:string/scalar message_name:string/scalar "
            "static_fields:string/map file:object/scalar ");
  EXPECT_EQ(Names(spec[7].Children),
            "path:string/scalar rotate:bool/scalar rotate_max_age_days:int/scalar ");
  EXPECT_EQ(spec[0].Description, "Set the minimum severity level for emitting logs.");
  EXPECT_EQ(spec[0].Options, (std::vector<std::string>{"OFF", "FATAL", "ERROR", "WARN", "INFO",
                                                       "DEBUG", "TRACE", "ALL", "NONE"}));
  // Spec names no linter itself; this checks that the field builders attach one to `level`.
  EXPECT_FALSE(spec[0].Linter.empty());
  EXPECT_EQ(spec[1].Options, (std::vector<std::string>{"json", "logfmt"}));
  EXPECT_EQ(spec[7].Description,
            "Experimental: Specify fields for optionally writing logs to a file.");
  // The encoded keys come out sorted, not in spec order: `add_timestamp` leads although `level` is
  // the first spec.
  EXPECT_EQ(*value::EncodeJSON(Defaults(spec)),
            R"({"add_timestamp":false,"file":{"path":"","rotate":false,"rotate_max_age_days":0},)"
            R"("format":"logfmt","level":"INFO","level_name":"level","message_name":"msg",)"
            R"("static_fields":{"@service":"morva"},"timestamp_name":"time"})");
}

TEST(ConfigTest, FromParsedReadsEveryField) {
  // Each value differs from its default, so a field that FromParsed forgot to read would show up
  // below.
  auto tree = value::DecodeJSON(
      R"({"logger":{"level":"DEBUG","format":"json","add_timestamp":true,"level_name":"l",
          "message_name":"m","timestamp_name":"t","static_fields":{"a":"b"},
          "file":{"path":"/x.log","rotate":true,"rotate_max_age_days":3}}})");
  ASSERT_TRUE(tree.ok());
  auto c = FromParsed(docs::ParsedConfig(*tree).Namespace({"logger"}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->LogLevel, "DEBUG");
  EXPECT_EQ(c->Format, "json");
  EXPECT_TRUE(c->AddTimeStamp);
  EXPECT_EQ(c->LevelName, "l");
  EXPECT_EQ(c->MessageName, "m");
  EXPECT_EQ(c->TimestampName, "t");
  EXPECT_EQ(c->StaticFields, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(c->File.Path, "/x.log");
  EXPECT_TRUE(c->File.Rotate);
  EXPECT_EQ(c->File.RotateMaxAge, 3);

  // Without a file section the file settings stay at their defaults.
  Value no_file = Defaults(Spec());
  // Only `file` is removed, because FromParsed reads the other fields without asking whether they
  // exist.
  no_file.mutable_object().erase(std::string_view("file"));
  auto d = FromParsed(docs::ParsedConfig(no_file));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->File.Path, "");
  EXPECT_EQ(d->StaticFields, Config::DefaultStaticFields());
}

TEST(ConfigTest, FromParsedNamesTheFailingField) {
  struct Case {
    const char* key;
    const char* child;  // within file, or empty
    Value value;
    const char* want;
  };
  // Each case puts a value of the wrong type into one field of an otherwise valid section, so the
  // named field is the only one that can fail. The string "3" shows that text is not converted to
  // a number.
  const Case cases[] = {
      {"format", "", Value::Int(1), "expected field 'logger.format' to be a string, got int64"},
      {"add_timestamp", "", Value::String("yes"),
       "expected field 'logger.add_timestamp' to be a bool, got string"},
      {"static_fields", "", Value::String("a"),
       "expected field 'logger.static_fields' to be a string map, got string"},
      {"file", "rotate_max_age_days", Value::String("3"),
       "expected field 'logger.file.rotate_max_age_days' to be an int, got string"},
      {"file", "path", Value::Bool(true),
       "expected field 'logger.file.path' to be a string, got bool"},
  };
  for (const Case& c : cases) {
    Value section = Defaults(Spec());
    // A reference into section, so the assignments below change the tree that is parsed
    // afterwards.
    Value& v = section.mutable_object()[value::Bytes(c.key)];
    // An empty child replaces the whole field; otherwise the value goes one level deeper, as with
    // `rotate` style keys inside `file`.
    if (*c.child != '\0') {
      v.mutable_object()[value::Bytes(c.child)] = c.value;
    } else {
      v = c.value;
    }
    value::Object root;
    root.emplace(value::Bytes("logger"), section);
    // Going through Namespace is what puts "logger." in front of the field names in the messages.
    auto got = FromParsed(docs::ParsedConfig(Value::MakeObject(root)).Namespace({"logger"}));
    ASSERT_FALSE(got.ok()) << c.key;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Uses EXPECT because ASSERT macros need a function that returns void. After a failed parse the
// test is already marked as failed, and the empty scalar gives callers a node to dereference.
yaml::NodePtr Parse(const std::string& text) {
  auto n = yaml::Parse(text);
  EXPECT_TRUE(n.ok()) << n.error().message();
  return n.ok() ? *n : yaml::Node::Scalar("");
}

TEST(ConfigTest, UnmarshalYAML) {
  struct Case {
    const char* yaml;
    std::map<std::string, std::string> static_fields;
  };
  // An absent key, empty text and `~` keep the default pair, while `{}` removes it. A repeated key
  // keeps its last value, 12 is stored as the text "12", and the alias case reads a map anchored
  // under the unknown key x.
  const Case cases[] = {
      {"format: json", {{"@service", "morva"}}},
      {"", {{"@service", "morva"}}},
      {"static_fields: {}", {}},
      {"static_fields: ~", {{"@service", "morva"}}},
      {"static_fields: {a: b}", {{"a", "b"}}},
      {"static_fields: {a: b, a: c, n: 12}", {{"a", "c"}, {"n", "12"}}},
      {"x: &s {a: b}\nstatic_fields: *s", {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    Config conf;
    ASSERT_TRUE(conf.UnmarshalYAML(*Parse(c.yaml)).ok()) << c.yaml;
    EXPECT_EQ(conf.StaticFields, c.static_fields) << c.yaml;
  }

  Config conf;
  // The key f is itself ignored as unknown, yet its anchor supplies the whole `file` section. Here
  // 0x7 is hexadecimal for 7, and `warn` is stored as written, since decoding does not compare it
  // with the options listed in Spec.
  ASSERT_TRUE(conf.UnmarshalYAML(*Parse("level: warn\nformat: json\nadd_timestamp: true\n"
                                        "level_name: l\nmessage_name: m\ntimestamp_name: t\n"
                                        "unknown: 1\n"
                                        "f: &f\n  path: /a.log\n  rotate: True\n"
                                        "  rotate_max_age_days: 0x7\n"
                                        "file: *f\n"))
                  .ok());
  EXPECT_EQ(conf.LogLevel, "warn");
  EXPECT_EQ(conf.Format, "json");
  EXPECT_TRUE(conf.AddTimeStamp);
  EXPECT_EQ(conf.LevelName, "l");
  EXPECT_EQ(conf.MessageName, "m");
  EXPECT_EQ(conf.TimestampName, "t");
  EXPECT_EQ(conf.File.Path, "/a.log");
  EXPECT_TRUE(conf.File.Rotate);
  EXPECT_EQ(conf.File.RotateMaxAge, 7);
}

// Bools and integers read by the core schema of YAML 1.2: the YAML 1.1 words yes, no, on and off
// are text, so a bool field given one fails instead of guessing; a null is false or 0.
TEST(ConfigTest, UnmarshalYAMLScalarsByTheCoreSchema) {
  // A case sets one of the two checked fields and expects the other at its default. `0o17` is
  // octal, 1 * 8 + 7 = 15, and a negative age is decoded as it stands.
  struct Case {
    std::string yaml;
    bool add_timestamp;
    int64_t max_age;
  } good[] = {
      {"add_timestamp: true", true, 0},
      {"add_timestamp: TRUE", true, 0},
      {"add_timestamp: False", false, 0},
      {"add_timestamp: ~", false, 0},
      {"add_timestamp:", false, 0},
      {"file: {rotate_max_age_days: 0o17}", false, 15},
      {"file: {rotate_max_age_days: -3}", false, -3},
  };
  for (const Case& c : good) {
    Config conf;
    vt::core::Error err = conf.UnmarshalYAML(*Parse(c.yaml));
    ASSERT_TRUE(err.ok()) << c.yaml << ": " << err.message();
    EXPECT_EQ(conf.AddTimeStamp, c.add_timestamp) << c.yaml;
    EXPECT_EQ(conf.File.RotateMaxAge, c.max_age) << c.yaml;
  }

  // All cases but the last open with a valid `format: json`, so that a field has already been
  // decoded when the failure comes. 9223372036854775808 is 2^63, one more than int64 can hold. The
  // quoted "true" is a string, so it fails where the bare word passes.
  struct Bad {
    std::string yaml, error;
  } bad[] = {
      {"format: json\nadd_timestamp: yes", "yaml: line 2: cannot unmarshal !!str into bool"},
      {"format: json\nadd_timestamp: on", "yaml: line 2: cannot unmarshal !!str into bool"},
      {"format: json\nadd_timestamp: \"true\"", "yaml: line 2: cannot unmarshal !!str into bool"},
      {"format: json\nadd_timestamp: 1", "yaml: line 2: cannot unmarshal !!int into bool"},
      {"format: json\nfile:\n  rotate: sometimes",
       "yaml: line 3: cannot unmarshal !!str into bool"},
      {"format: json\nlevel: [1, 2]", "yaml: line 2: cannot unmarshal !!seq into string"},
      {"format: json\nfile: {rotate_max_age_days: 1.5}",
       "yaml: line 2: cannot unmarshal !!float into int64"},
      {"format: json\nfile: {rotate_max_age_days: 9223372036854775808}",
       "yaml: line 2: integer 9223372036854775808 is out of range for int64"},
      {"format: json\nfile: [a]", "yaml: line 2: cannot unmarshal !!seq into log.File"},
      {"format: json\nstatic_fields: [a]",
       "yaml: line 2: cannot unmarshal !!seq into map[string]string"},
      {"format: json\nstatic_fields: {a: [b]}", "yaml: line 2: cannot unmarshal !!seq into string"},
      {"- format: json", "yaml: line 1: cannot unmarshal !!seq into log.Config"},
  };
  for (const Bad& c : bad) {
    Config conf;
    vt::core::Error err = conf.UnmarshalYAML(*Parse(c.yaml));
    ASSERT_FALSE(err.ok()) << c.yaml;
    EXPECT_EQ(err.message(), c.error) << c.yaml;
    EXPECT_EQ(conf.Format, "logfmt") << c.yaml;  // a failed decode changes nothing
  }
}

}  // namespace
}  // namespace morva::log
