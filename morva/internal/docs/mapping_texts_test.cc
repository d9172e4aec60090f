// The rules this library keeps as mapping text (the options linter, the secret and URL
// scrubbers), run by the real mapping language with its built-in catalogue, the way the library
// that runs them will: lint mappings onto a null root with pure functions only, scrubbers as a
// query of the value.

#include <gtest/gtest.h>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "morva/public/tarquish/environment.h"
#include "morva/public/tarquish/executor.h"

namespace morva::docs {
namespace {

using value::Value;

class MappingTextsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const vt::core::Error started = tarquish::Start(tarquish::DefaultSteps());
    ASSERT_FALSE(started) << started.message();
  }

  static std::shared_ptr<pub::tarquish::Executor> Parse(const std::string& text) {
    auto exec = pub::tarquish::GlobalEnvironment()->OnlyPure()->Parse(text);
    EXPECT_TRUE(exec.ok()) << exec.error().message() << "\n" << text;
    return exec.ok() ? *exec : nullptr;
  }

  static std::vector<std::string> Lints(const FieldSpec& f, const Value& v) {
    auto exec = Parse(f.Linter);
    if (!exec) return {"unparsed"};
    Value root;
    vt::core::Error err = exec->Overlay(v, &root);
    if (err) return {"error: " + err.message()};
    std::vector<std::string> out;
    for (const Lint& l : lintsFromAny(1, root))
      out.push_back(l.What + " #" + std::to_string(l.Type));
    return out;
  }

  static std::string Scrub(const std::string& scrubber, const Value& v) {
    auto exec = Parse(scrubber);
    if (!exec) return "unparsed";
    auto r = exec->Query(v);
    if (!r.ok()) return "error: " + r.error().message();
    auto j = value::EncodeJSON(*r);
    return j.ok() ? *j : "?";
  }
};

TEST_F(MappingTextsTest, OptionsLinter) {
  const FieldSpec codec = FieldString("codec", "").HasOptions({"JSON", "yaml", "a.b"});
  const std::vector<std::string> none;
  for (const char* ok : {"json", "Json", "YAML", "a.b", "A.B"}) {
    EXPECT_EQ(Lints(codec, Value::String(ok)), none) << ok;
  }
  EXPECT_EQ(Lints(codec, Value::String("xml")),
            (std::vector<std::string>{"value xml is not a valid option for this field #3"}));
  EXPECT_EQ(Lints(codec, Value::String("XML")),
            (std::vector<std::string>{"value XML is not a valid option for this field #3"}));
  EXPECT_EQ(Lints(codec, Value::String("a")),
            (std::vector<std::string>{"value a is not a valid option for this field #3"}));
  EXPECT_EQ(Lints(FieldInt("n", "").HasOptions({"1"}), Value::Int(1)), none);
  EXPECT_EQ(Lints(FieldInt("n", "").HasOptions({"2"}), Value::Int(1)),
            (std::vector<std::string>{"value 1 is not a valid option for this field #3"}));
  EXPECT_EQ(Lints(FieldString("c", "").HasAnnotatedOptions({"Gzip", "compressed"}),
                  Value::String("gzip")),
            none);
  // No options accept nothing.
  EXPECT_EQ(Lints(FieldString("c", "").HasOptions({}), Value::String("x")),
            (std::vector<std::string>{"value x is not a valid option for this field #3"}));
}

TEST_F(MappingTextsTest, SecretScrubber) {
  const std::string s = FieldString("p", "").Secret().Scrubber;
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value::String("hunter2"), R"("!!!SECRET_SCRUBBED!!!")"},
      {Value::String("${A}"), R"("${A}")"},
      {Value::String(" ${A} "), R"(" ${A} ")"},
      {Value::String("${A:${B}}"), R"("${A:${B}}")"},
      {Value::String("${A:default}"), R"("${A:default}")"},
      {Value::String("x${A}"), R"("!!!SECRET_SCRUBBED!!!")"},
      {Value::String("${A}${B}"), R"("!!!SECRET_SCRUBBED!!!")"},
      {Value::String(""), R"("")"},
      {Value(), R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scrub(s, c.in), c.want) << c.want;
}

TEST_F(MappingTextsTest, URLScrubber) {
  const std::string s = FieldURL("u", "").Scrubber;
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://example.com/x", R"("http://example.com/x")"},
      {"amqp://guest@localhost:5672/", R"("amqp://guest@localhost:5672/")"},
      {"amqp://guest:guest@localhost:5672/", R"("!!!SECRET_SCRUBBED!!!")"},
      {"amqp://guest:${PASS}@localhost:5672/", R"("amqp://guest:${PASS}@localhost:5672/")"},
      {"::not a url", R"("::not a url")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scrub(s, Value::String(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace morva::docs
