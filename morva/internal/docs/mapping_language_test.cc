// The rules kept as mapping text (lint mappings, the options linter, the secret and URL
// scrubbers) and the parse checks of mapping fields, run by the real mapping language with its
// built-in catalogue.

#include "morva/internal/docs/mapping_language.h"

#include <gtest/gtest.h>

#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"

namespace morva::docs {
namespace {

using value::Value;

class MappingLanguageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const vt::core::Error started = tarquish::Start(tarquish::DefaultSteps());
    ASSERT_FALSE(started) << started.message();
  }

  void SetUp() override {
    lang_ = TarquishLanguage::Deactivated();
    ctx_ = NewLintContext(NewLintConfig(nullptr, lang_));
  }

  // The lints of the field's lint function for a value found at (line, column).
  std::vector<std::string> Lints(const FieldSpec& f, const Value& v, int line = 1, int column = 1) {
    LintFunc fn = f.GetLintFunc(lang_.get());
    if (!fn) return {"no lint function"};
    std::vector<std::string> out;
    for (const Lint& l : fn(ctx_, line, column, v)) {
      out.push_back(l.Text() + " #" + std::to_string(l.Type));
    }
    return out;
  }

  static std::string Scrub(const FieldSpec& f, const Value& v) {
    auto r = ScrubValue(f, v);
    if (!r.ok()) return "error: " + r.error().message();
    auto j = value::EncodeJSON(*r);
    return j.ok() ? *j : "?";
  }

  std::shared_ptr<const TarquishLanguage> lang_;
  LintContext ctx_;
  const std::vector<std::string> none_;
};

TEST_F(MappingLanguageTest, LintMappings) {
  const FieldSpec prefetch =
      FieldInt("prefetch_count", "")
          .LinterTarqu(
              "root = if this < 0 { [\"prefetch count must be greater than or equal to zero\"] }");
  EXPECT_EQ(
      Lints(prefetch, Value::Int(-1), 12),
      (std::vector<std::string>{"(12,1) prefetch count must be greater than or equal to zero #0"}));
  EXPECT_EQ(Lints(prefetch, Value::Int(5), 12), none_);

  struct Case {
    const char* mapping;
    std::vector<std::string> want;
  } cases[] = {
      {R"(root = {"type": 12, "what": "x"})", {"(1,1) x #12"}},
      {R"(root = {"what": "x"})", {"(1,1) x #0"}},
      {R"(root = ["a", "", ["b"]])", {"(1,1) a #0", "(1,1) b #0"}},
      {"root = deleted()", {}},
      {R"(root = throw("no"))", {"(1,1) failed assignment (line 1): no #0"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Lints(FieldString("f", "").LinterTarqu(c.mapping), Value()), c.want) << c.mapping;

  // A lint mapping that does not parse reports so for every value.
  const FieldSpec broken = FieldString("f", "").LinterTarqu("root = (");
  for (const Value& v : {Value::String("ok"), Value::Int(1)}) {
    auto got = Lints(broken, v, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("(3,1) field lint mapping itself failed to parse: ", 0), 0u) << got[0];
  }
}

TEST_F(MappingLanguageTest, ParseChecksPointIntoTheFile) {
  const FieldSpec mapping = FieldTarquish("mapping", "");
  // Found at line 10, column 9, failing on its own second line.
  EXPECT_EQ(Lints(mapping, Value::String("a = 1\nb ="), 10, 9),
            (std::vector<std::string>{"(11,13) expected whitespace, but reached end of input #7"}));
  EXPECT_EQ(Lints(mapping, Value::String("root = this\nroot = )"), 10, 9),
            (std::vector<std::string>{"(11,17) expected query, got: ) #7"}));
  EXPECT_EQ(Lints(mapping, Value::String(""), 10, 9), none_);
  EXPECT_EQ(Lints(mapping, Value::String("root = this.foo"), 10, 9), none_);
  // Unknown names fail to parse even though nothing runs.
  EXPECT_EQ(Lints(mapping, Value::String("root = nope_fn()"), 10, 9).size(), 1u);

  const FieldSpec interp = FieldString("path", "").IsInterpolated();
  auto open = Lints(interp, Value::String("a ${! this.foo"), 4, 3);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].rfind("(4,", 0), 0u) << open[0];
  EXPECT_NE(open[0].find(" #7"), std::string::npos) << open[0];
  EXPECT_EQ(Lints(interp, Value::String(""), 4, 3), none_);
  EXPECT_EQ(Lints(interp, Value::String("a ${! this.foo }"), 4, 3), none_);
}

TEST_F(MappingLanguageTest, OptionsLinter) {
  const FieldSpec codec = FieldString("codec", "").HasOptions({"JSON", "yaml", "a.b"});
  for (const char* ok : {"json", "Json", "YAML", "a.b", "A.B"}) {
    EXPECT_EQ(Lints(codec, Value::String(ok)), none_) << ok;
  }
  EXPECT_EQ(Lints(codec, Value::String("xml"), 2),
            (std::vector<std::string>{"(2,1) value xml is not a valid option for this field #3"}));
  EXPECT_EQ(Lints(codec, Value::String("XML")),
            (std::vector<std::string>{"(1,1) value XML is not a valid option for this field #3"}));
  EXPECT_EQ(Lints(codec, Value::String("a")),
            (std::vector<std::string>{"(1,1) value a is not a valid option for this field #3"}));
  EXPECT_EQ(Lints(FieldInt("n", "").HasOptions({"1"}), Value::Int(1)), none_);
  EXPECT_EQ(Lints(FieldInt("n", "").HasOptions({"2"}), Value::Int(1)),
            (std::vector<std::string>{"(1,1) value 1 is not a valid option for this field #3"}));
  EXPECT_EQ(Lints(FieldString("c", "").HasAnnotatedOptions({"Gzip", "compressed"}),
                  Value::String("gzip")),
            none_);
  // No options accept nothing.
  EXPECT_EQ(Lints(FieldString("c", "").HasOptions({}), Value::String("x")),
            (std::vector<std::string>{"(1,1) value x is not a valid option for this field #3"}));
}

TEST_F(MappingLanguageTest, SecretScrubber) {
  const FieldSpec f = FieldString("p", "").Secret();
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
  for (const Case& c : cases) EXPECT_EQ(Scrub(f, c.in), c.want) << c.want;
  EXPECT_EQ(Scrub(FieldString("p", ""), Value::String("x")), R"("x")");
  FieldSpec broken = FieldString("p", "");
  broken.Scrubber = "root = (";
  EXPECT_EQ(Scrub(broken, Value::String("x")).rfind("error: scrubber mapping failed to parse: ", 0),
            0u);
  broken.Scrubber = "root = deleted()";
  EXPECT_EQ(Scrub(broken, Value::String("x")), "null");
  broken.Scrubber = "root = this.number()";
  EXPECT_EQ(Scrub(broken, Value::String("x")).rfind("error: ", 0), 0u);
}

TEST_F(MappingLanguageTest, URLScrubber) {
  const FieldSpec f = FieldURL("u", "");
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
  for (const Case& c : cases) EXPECT_EQ(Scrub(f, Value::String(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace morva::docs
