#include "morva/internal/docs/markdown.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/test_language.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/value.h"

namespace morva::docs {
namespace {

using value::Value;

const auto* const kStart = ::testing::AddGlobalTestEnvironment(new StartLanguage);

class SpecProvider : public Provider {
 public:
  void Add(ComponentSpec s) { specs_[{s.Type, s.Name}] = std::move(s); }
  std::optional<ComponentSpec> GetDocs(std::string_view name, Type type) const override {
    auto it = specs_.find({std::string(type), std::string(name)});
    if (it == specs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, ComponentSpec> specs_;
};

Value FromJSON(std::string_view text) {
  auto v = value::DecodeJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// The example of a component: its name over the skeleton of its fields with their defaults.
Value FullExample(const ComponentSpec& s) {
  auto conf = yaml::DecodeValue(*ToYAML(s.Config, true));
  EXPECT_TRUE(conf.ok());
  value::Object o;
  o.insert_or_assign(value::Bytes(s.Name), *conf);
  return Value::MakeObject(std::move(o));
}

std::string Page(const ComponentSpec& s, bool nest = false) {
  SpecProvider p;
  p.Add(s);
  auto page = AsMarkdown(s, p, nest, FullExample(s));
  EXPECT_TRUE(page.ok()) << page.error().message();
  return page.ok() ? *page : "";
}

ComponentSpec Spec(std::string name, Type type, FieldSpecs fields) {
  ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::string(type);
  s.Summary = "Does one thing.";
  s.Config = FieldComponent().WithChildren(std::move(fields));
  return s;
}

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(DOCS_FIXTURES_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A page with every section: banner, version, tabs of common and advanced fields, a secret and
// an interpolated field, options both ways, examples, fields after the annotated examples, and
// footnotes.
TEST(Markdown, FullPageMatchesCommittedText) {
  ComponentSpec s = Spec(
      "http_push", TypeOutput,
      {
          FieldURL("url", "Where to send messages.", {Value::String("http://localhost:4195/post")}),
          FieldString("verb", "").HasOptions({"POST", "PUT"}).HasDefault(Value::String("POST")),
          FieldString("codec", "How to write messages.")
              .HasAnnotatedOptions({"lines", "One message per line.", "all-bytes", "As is."})
              .HasDefault(Value::String("lines")),
          FieldString("path", "The request path.").IsInterpolated().HasDefault(Value::String("/")),
          FieldObject("auth", "Credentials.")
              .WithChildren({FieldString("user", "The user.").HasDefault(Value::String("")),
                             FieldString("password", "The password.")
                                 .Secret()
                                 .HasDefault(Value::String("hunter2"))})
              .Advanced(),
          FieldString("timeout", "  How long to wait.\n")
              .HasDefault(Value::String("5s"))
              .AtVersion("1.2.0"),
          FieldInt("old_retries", "Gone.").Deprecated().HasDefault(Value::Int(3)),
      });
  s.Status = "beta";
  s.Version = "1.1.0";
  s.Categories = {"Network", "Services"};
  s.Description = "\nSends each message as the body of a request.";
  s.Examples = {{"Basic", "Post every message.", "output:\n  http_push:\n    url: http://x\n"}};
  s.Footnotes = "\nRetries were removed.";
  EXPECT_EQ(Page(s, true), ReadFixture("markdown_page.md"));
}

TEST(Markdown, ExampleConfigurations) {
  // Without advanced fields one block; deprecated fields and their children appear nowhere.
  const ComponentSpec plain =
      Spec("plain", TypeProcessor,
           {FieldString("a", "").HasDefault(Value::String("x")),
            FieldObject("gone", "")
                .WithChildren({FieldString("inner", "").HasDefault(Value::String(""))})
                .Deprecated()});
  const std::string page = Page(plain);
  EXPECT_NE(page.find("```yml\n# Config fields, showing default values\nplain:\n  a: x\n```"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("Common"), std::string::npos);
  EXPECT_EQ(page.find("gone"), std::string::npos);
  EXPECT_EQ(page.find("inner"), std::string::npos);

  // Advanced fields are left out of the common block at every level.
  const ComponentSpec nested =
      Spec("nested", TypeInput,
           {FieldString("a", "").HasDefault(Value::String("x")),
            FieldObject("o", "").WithChildren(
                {FieldInt("b", "").HasDefault(Value::Int(1)),
                 FieldInt("c", "").HasDefault(Value::Int(2)).Advanced()})});
  SpecProvider p;
  p.Add(nested);
  auto configs = genExampleConfigs(p, TypeInput, true, FullExample(nested));
  ASSERT_TRUE(configs.ok()) << configs.error().message();
  EXPECT_EQ(configs->first, "input:\n  nested:\n    a: x\n    o:\n      b: 1\n");
  EXPECT_EQ(configs->second, "input:\n  nested:\n    a: x\n    o:\n      b: 1\n      c: 2\n");
  // The type key goes, the name key carries the configuration, in field order; unknown keys go.
  auto typed = genExampleConfigs(
      p, TypeInput, false,
      FromJSON(R"({"type":"nested","label":"in","nested":{"zz":1,"o":{"c":5},"a":"y"}})"));
  ASSERT_TRUE(typed.ok()) << typed.error().message();
  EXPECT_EQ(typed->second, "label: in\nnested:\n  a: y\n  o:\n    c: 5\n");
  // Only a type: the skeleton of the configuration is written out under the name.
  auto bare = genExampleConfigs(p, TypeInput, false, FromJSON(R"({"type":"nested"})"));
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_EQ(bare->second, "nested:\n  a: x\n  o:\n    b: 1\n    c: 2\n");
  // A plug-in's configuration under "plugin" comes out under its name.
  ComponentSpec plugin = nested;
  plugin.Name = "plug";
  plugin.Plugin = true;
  p.Add(plugin);
  auto plugged =
      genExampleConfigs(p, TypeInput, false, FromJSON(R"({"type":"plug","plugin":{"a":"z"}})"));
  ASSERT_TRUE(plugged.ok()) << plugged.error().message();
  EXPECT_EQ(plugged->second, "plug:\n  a: z\n");
  auto unknown = genExampleConfigs(p, TypeInput, false, FromJSON(R"({"type":"nope"})"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "failed to obtain docs for input type nope");
}

TEST(Markdown, FieldsSectionPlacement) {
  auto with_fields = [](FieldSpecs fs) {
    ComponentSpec s = Spec("c", TypeProcessor, std::move(fs));
    s.Examples = {{"Ex", "", "c: {}\n"}};
    const std::string page = Page(s);
    const size_t fields = page.find("## Fields");
    const size_t examples = page.find("## Examples");
    if (fields == std::string::npos) return std::string("none");
    return std::string(fields < examples ? "before" : "after");
  };
  auto str = [](const char* n) { return FieldString(n, "").HasDefault(Value::String("")); };
  EXPECT_EQ(with_fields({}), "none");
  EXPECT_EQ(with_fields({str("a"), str("b"), str("c")}), "before");
  EXPECT_EQ(with_fields({str("a"), str("b"), str("c"), str("d")}), "before");
  EXPECT_EQ(
      with_fields({str("a"), FieldObject("o", "").WithChildren({str("x"), str("y"), str("z")})}),
      "after");
}

TEST(Markdown, FlattenedFieldsAndTheirTypes) {
  const FieldSpec root = FieldComponent().WithChildren({
      FieldObject("urls", "").Array().WithChildren({FieldString("url", "")}),
      FieldObject("headers", "").Map().WithChildren({FieldString("value", "")}),
      FieldObject("grid", "").ArrayOfArrays().WithChildren({FieldString("cell", "")}),
      FieldString("tags", "  tagged  ").Array(),
      FieldString("d", "").HasDefault(Value::Null()),
      FieldObject("old", "").WithChildren({FieldString("inner", "")}).Deprecated(),
  });
  std::string got;
  for (const FieldSpecCtx& f : FlattenChildrenForDocs(root)) {
    got += f.FullName + " [" + f.DefaultMarshalled + "] " + f.Spec.Description + "\n";
  }
  EXPECT_EQ(got,
            "urls [] Sorry! This field is missing documentation.\n"
            "urls[].url [] Sorry! This field is missing documentation.\n"
            "headers [] Sorry! This field is missing documentation.\n"
            "headers.<name>.value [] Sorry! This field is missing documentation.\n"
            "grid [] Sorry! This field is missing documentation.\n"
            "grid[][].cell [] Sorry! This field is missing documentation.\n"
            "tags [] tagged\n"
            "d [null] Sorry! This field is missing documentation.\n");
  // A root that is itself an array or a map prefixes its children.
  const FieldSpec list = FieldObject("", "").Array().WithChildren({FieldString("url", "")});
  EXPECT_EQ(FlattenChildrenForDocs(list).at(0).FullName, "[].url");
  const FieldSpec map = FieldObject("", "").Map().WithChildren({FieldString("v", "")});
  EXPECT_EQ(FlattenChildrenForDocs(map).at(0).FullName, "<name>.v");

  const std::string page =
      Page(Spec("t", TypeProcessor,
                {FieldString("tags", "").Array().HasDefault(Value::MakeArray()),
                 FieldString("labels", "").Map().HasDefault(Value::MakeObject()),
                 FieldString("grid", "").ArrayOfArrays().HasDefault(Value::MakeArray()),
                 FieldString("wait", "").HasDefault(Value::String("1s"))}));
  EXPECT_NE(page.find("### `tags`\n\nSorry! This field is missing documentation.\n\nType: `array`  "
                      "\nDefault: `[]`"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("### `labels`\n\nSorry! This field is missing documentation.\n\nType: "
                      "`object`  \nDefault: `{}`"),
            std::string::npos);
  EXPECT_NE(page.find("Type: `two-dimensional array`"), std::string::npos);
  EXPECT_NE(page.find("Default: `\"1s\"`"), std::string::npos);
}

TEST(Markdown, SummaryWithEmptyLinesIsRefused) {
  ComponentSpec s = Spec("multi", TypeInput, {});
  s.Summary = "One.\n\nTwo.";
  SpecProvider p;
  p.Add(s);
  auto page = AsMarkdown(s, p, false, FullExample(s));
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message(), "input component 'multi' has a summary containing empty lines");
}

TEST(Markdown, StatusBannersAndNesting) {
  ComponentSpec s = Spec("p", TypeProcessor, {FieldString("a", "").HasDefault(Value::String(""))});
  EXPECT_NE(Page(s).find("status: stable\n"), std::string::npos);
  EXPECT_EQ(Page(s).find(":::"), std::string::npos);
  s.Status = "experimental";
  EXPECT_NE(Page(s).find(":::caution EXPERIMENTAL\nThis component is experimental"),
            std::string::npos);
  s.Status = "deprecated";
  EXPECT_NE(Page(s).find(":::warning DEPRECATED\n"), std::string::npos);
  EXPECT_NE(Page(s, true).find("# Config fields, showing default values\nprocessor:\n  p:\n"),
            std::string::npos);
}

}  // namespace
}  // namespace morva::docs
