/*
 * Runs small YAML components through sanitising and compares the emitted text. Specs stands in for
 * the documentation provider with three input components, and Sanitised parses, rewrites and
 * emits, returning a failure through an optional string. One test covers the switches and the
 * ordering of keys; the other covers scrubbing and checks that error messages do not reveal the
 * secret.
 */
#include "morva/internal/docs/sanitise.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/tarquish/startup.h"

namespace morva::docs {
namespace {

using value::Value;

// Knows inputs only. The client component carries the variety: a required field, a deprecated one,
// advanced ones at two levels and a nested secret, so a single config can reach several rules.
class Specs : public Provider {
 public:
  Specs() {
    Add("stdin", FieldComponent().WithChildren(
                     {FieldString("codec", "").HasDefault(Value::String("lines"))}));
    Add("client", FieldComponent().WithChildren({
                      FieldString("url", ""),
                      FieldString("old", "").Deprecated().Optional(),
                      FieldString("knob", "").Advanced().Optional(),
                      FieldObject("tls", "").WithChildren({
                          FieldBool("enabled", "").HasDefault(Value::Bool(false)),
                          FieldString("key", "").Secret().HasDefault(Value::String("")),
                          FieldString("tune", "").Advanced().HasDefault(Value::String("")),
                      }),
                  }));
    Add("plug", FieldComponent().WithChildren({FieldString("path", "")}), true);
  }
  // Returns a copy of the stored spec. An unknown name or another kind gives no spec, which
  // sanitising reports as a failure to obtain docs.
  std::optional<ComponentSpec> GetDocs(std::string_view name, Type type) const override {
    if (type != TypeInput) return std::nullopt;
    auto it = specs_.find(std::string(name));
    if (it == specs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void Add(std::string name, FieldSpec config, bool plugin = false) {
    ComponentSpec s;
    s.Name = name;
    s.Type = std::string(TypeInput);
    s.Plugin = plugin;
    s.Config = std::move(config);
    specs_[name] = s;
  }
  std::map<std::string, ComponentSpec> specs_;
};

// Without err, a failure fails the test. With err, the caller judges the message, which is empty
// on success, and the returned text shows the tree as far as it was rewritten.
std::string Sanitised(std::string_view text, SanitiseConfig conf, std::string* err = nullptr) {
  // Start runs once per process; another test of this binary may have run it first.
  static const vt::core::Error started = tarquish::Start(tarquish::DefaultSteps());
  (void)started;
  // Built once and never deleted, so the provider pointer stays valid for every call in the
  // process.
  static const Specs* specs = new Specs();
  conf.DocsProvider = specs;
  auto node = UnmarshalYAML(text);
  EXPECT_TRUE(node.ok());
  vt::core::Error e = SanitiseYAML(TypeInput, *node, conf);
  if (err != nullptr) *err = e ? e.message() : "";
  EXPECT_TRUE(err != nullptr || !e) << e.message();
  return yaml::Emit(**node);
}

TEST(SanitiseYAML, Switches) {
  struct Case {
    std::string name;
    std::string in;
    SanitiseConfig conf;
    std::string want;
  };
  SanitiseConfig remove_type;
  remove_type.RemoveTypeField = true;
  // Starts from remove_type because a skeleton is written only when the type field is removed;
  // ForExample alone would change nothing.
  SanitiseConfig example = remove_type;
  example.ForExample = true;
  SanitiseConfig no_deprecated;
  no_deprecated.RemoveDeprecated = true;
  SanitiseConfig filtered;
  // Rejects advanced fields. The filter is applied again inside tls, so both knob and the nested
  // tune go while enabled stays.
  filtered.Filter = [](const FieldSpec& f, const yaml::NodePtr&) { return !f.IsAdvanced; };
  const std::vector<Case> cases = {
      {"type kept", "type: stdin\nstdin: {}\n", {}, "type: stdin\nstdin: {}\n"},
      {"type removed", "type: stdin\nstdin: {}\n", remove_type, "stdin: {}\n"},
      {"skeleton", "type: client\n", remove_type, "client: {} # No default (required)\n"},
      {"skeleton for an example", "type: client\n", example,
       "client:\n  url: \"\" # No default (required)\n  old: \"\" # No default (optional)\n"
       "  knob: \"\" # No default (optional)\n  tls:\n    enabled: false\n    key: \"\"\n"
       "    tune: \"\"\n"},
      {"no skeleton without removal", "type: client\n", {}, "type: client\n"},
      {"deprecated kept", "client:\n  url: u\n  old: o\n", {}, "client:\n  url: u\n  old: o\n"},
      {"deprecated dropped", "client:\n  url: u\n  old: o\n", no_deprecated, "client:\n  url: u\n"},
      {"filter at every level", "client:\n  knob: k\n  tls:\n    tune: t\n    enabled: true\n",
       filtered, "client:\n  tls:\n    enabled: true\n"},
      {"spec order, later repeat wins, unknown keys go",
       "client:\n  tls: {}\n  url: a\n  url: b\n  nope: 1\n",
       {},
       "client:\n  url: b\n  tls: {}\n"},
      {"plugin renamed", "type: plug\nplugin:\n  path: p\n", remove_type, "plug:\n  path: p\n"},
      {"plugin of a non-plugin dropped", "stdin: {}\nplugin:\n  x: 1\n", {}, "stdin: {}\n"},
      {"label first, reserved after",
       "processors: [a]\nstdin: {}\nlabel: l\nfoo: 1\n",
       {},
       "label: l\nstdin: {}\nprocessors: [a]\n"},
  };
  // Comparing emitted text checks key order, comments and quoting together, with the case name
  // identifying a mismatch.
  for (const auto& c : cases) EXPECT_EQ(Sanitised(c.in, c.conf), c.want) << c.name;
}

TEST(SanitiseYAML, ScrubsSecretsAndKeepsTheirComment) {
  EXPECT_EQ(Sanitised("client:\n  tls:\n    key: abc # the key\n", {}),
            "client:\n  tls:\n    key: \"!!!SECRET_SCRUBBED!!!\" # the key\n");
  // A secret that is not text fails the scrubber, and the failure does not show it.
  std::string err;
  // Unquoted 1234567 is a YAML number, which the scrubber refuses. The message may name the kind
  // of value but must not contain the value itself.
  Sanitised("client:\n  tls:\n    key: 1234567\n", {}, &err);
  EXPECT_NE(err.find("expected string value, got number"), std::string::npos) << err;
  EXPECT_EQ(err.find("1234567"), std::string::npos) << err;
  // The same holds for a list: the message says array and leaves out the element.
  Sanitised("client:\n  tls:\n    key: [hunter2]\n", {}, &err);
  EXPECT_NE(err.find("got array"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  // There is no type key, so the name must be inferred from the keys present, and nope matches no
  // known input.
  Sanitised("nope: {}\n", {}, &err);
  EXPECT_EQ(err, "unable to infer input type from candidates: [nope]");
  // Here the type is stated, so inference is skipped and the provider lookup is what fails.
  Sanitised("type: nope\n", {}, &err);
  EXPECT_EQ(err, "failed to obtain docs for input type nope");
}

}  // namespace
}  // namespace morva::docs
