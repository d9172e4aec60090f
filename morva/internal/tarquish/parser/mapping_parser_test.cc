#include "morva/internal/tarquish/parser/mapping_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "morva/internal/tarquish/parser/parse_state.h"
#include "morva/internal/tarquish/testutil/language.h"

namespace morva::tarquish::parser {
namespace {

using testutil::RunMapping;

class MappingParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::StartLanguage()) << testutil::StartLanguage().message();
  }

  // The failure of a mapping as users see it ("line 1 char 5: expected whitespace"), or "ok".
  static std::string Failure(std::string_view mapping) {
    Result<mapping::ExecutorPtr> r = ParseMapping(testutil::LanguageContext(), mapping);
    if (r.ok()) return "ok";
    return r.Err->ErrorAtPosition(text::Runes::FromUTF8(mapping));
  }
  static bool Fatal(std::string_view mapping) {
    Result<mapping::ExecutorPtr> r = ParseMapping(testutil::LanguageContext(), mapping);
    return !r.ok() && r.Err->IsFatal();
  }
  using Files = std::map<std::string, std::string, std::less<>>;
  // The language's context, importing the files given by their names.
  static Context WithFiles(Files files) {
    return testutil::LanguageContext().CustomImporter(
        [files = std::move(files)](std::string_view path) -> vt::core::Result<std::string> {
          auto it = files.find(path);
          if (it == files.end()) return vt::core::Error("no such file");
          return it->second;
        });
  }
  static std::string Run(std::string_view mapping, std::string_view input = "{}") {
    return RunMapping(testutil::LanguageContext(), mapping, input);
  }
};

TEST_F(MappingParserTest, ReadingsAndWhatTheyRun) {
  struct Case {
    const char* mapping;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      // The three readings: a bare query is shorthand for the root assignment.
      {"this.foo", R"({"foo":{"a":1}})", R"({"a":1})"},
      {"root = this", R"({"a":1})", R"({"a":1})"},
      {R"(if this.a { "x" } else { "y" })", R"({"a":true})", "x"},
      {R"(if this.a { "x" } else { "y" })", R"({"a":false})", "y"},
      {"if this.a { root.x = 1 }", R"({"a":true})", R"({"x":1})"},
      {"if this.a { root.x = 1 }", R"({"a":false})", R"({"a":false})"},
      // Blank lines, comments and trailing blanks around statements.
      {"\n# leading\n\nroot.a = 1 # why\n\n# between\n  root.b = 2\t \n\n", "{}",
       R"({"a":1,"b":2})"},
      {"root.a = 1\r\nroot.b = 2\r\n", "{}", R"({"a":1,"b":2})"},
      // Paths: a leading root is dropped, quoted segments are one key each.
      {"root.a = this.b", R"({"b":2})", R"({"a":2})"},
      {"a = this.b", R"({"b":2})", R"({"a":2})"},
      {R"(root."a.b".c = 1)", "{}", R"({"a.b":{"c":1}})"},
      {R"(root."".x = 1)", "{}", R"({"":{"x":1}})"},
      {"this.foo = 1", "{}", R"({"this":{"foo":1}})"},
      {"from = 5", "{}", R"({"from":5})"},
      {"if = 1", "{}", R"({"if":1})"},
      {"letter = 1\nmapping = 2\nmetadata = 3\nimportant = 4", "{}",
       R"({"important":4,"letter":1,"mapping":2,"metadata":3})"},
      // Variables and metadata.
      {"let x = 5\nroot.v = $x", "{}", R"({"v":5})"},
      {"let \"foo bar\" = 5\nroot.v = $x", "{}",
       "Error(failed assignment (line 2): variable 'x' undefined)"},
      {"meta foo = \"bar\"\nmeta \"a b\" = \"x\"\nmeta c= 1\nroot.m = [@foo, @\"a b\", @c]", "{}",
       R"({"m":["bar","x",1]})"},
      {"meta = {\"k\": \"v\"}\nroot = @", "{}", R"({"k":"v"})"},
      // Statement-level if chains, else on another line, the { on the line after the condition.
      {"if this.n > 5 {\n  root.size = \"big\"\n} else if this.n > 2 {\n  root.size = \"mid\"\n}\n"
       "else {\n  root.size = \"small\"\n}",
       R"({"n":3})", R"({"size":"mid"})"},
      {"if this.n > 5\n{ root.size = \"big\" }", R"({"n":9})", R"({"size":"big"})"},
      {"if true {\n  if false { root.a = 1 } else { meta x = 2 }\n}\nroot.m = @x", "{}",
       R"({"m":2})"},
      // Named maps: defined in text order, usable before their definition, recursive.
      {"root = this.apply(\"twice\")\nmap twice {\n  root.n = this.n * 2\n}", R"({"n":4})",
       R"({"n":8})"},
      {"map count {\n  root = if this.n > 0 { {\"n\": this.n - 1}.apply(\"count\") + 1 } "
       "else { 0 }\n}\nroot.c = this.apply(\"count\")",
       R"({"n":5})", R"({"c":5})"},
      {"root = deleted()", "{}", "<Message deleted>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.mapping, c.input), c.want) << c.mapping;
  }
}

// A new document made by the statements starts with room for the members they assign outside any
// branch; the members a branch adds, a nested path and a list past its longest grow it as before.
TEST_F(MappingParserTest, DocumentsBuiltMemberByMember) {
  // 17 members, one more than an object keeps as a list; then one more, and the first changed.
  std::string many, many_want, more_want = R"({"a":0)";
  for (char c = 'a'; c <= 'q'; ++c) {
    many += std::string("root.") + c + " = \"" + c + "\"\n";
    const std::string member = std::string("\"") + c + "\":\"" + c + "\"";
    many_want += (many_want.empty() ? "{" : ",") + member;
    if (c != 'a') more_want += "," + member;
  }
  many_want += "}";
  more_want += R"(,"r":"r"})";
  struct Case {
    std::string mapping;
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {"root.id = 7\nroot.next = root.id + 1\nroot.score = root.id % 5\nroot.tags = [1]\n"
       "root.body = \"b\"",
       "{}", R"({"body":"b","id":7,"next":8,"score":2,"tags":[1]})"},
      {"root.e = 5\nroot.a = 1\nroot.d = 4\nroot.a = 0\nif this.more {\n  root.c = 3\n"
       "  root.b = 2\n}",
       R"({"more":true})", R"({"a":0,"b":2,"c":3,"d":4,"e":5})"},
      {"root.x.y = 1\nroot.x.z = 2\nroot.w = 3\nroot.x.y = 4", "{}",
       R"({"w":3,"x":{"y":4,"z":2}})"},
      {"root.a = this.missing\nroot.b = 2\nroot.c = deleted()", "{}", R"({"a":null,"b":2})"},
      {"root = this\nroot.b = 2\nroot.c = 3", R"({"a":1})", R"({"a":1,"b":2,"c":3})"},
      {many, "{}", many_want},
      {many + "root.r = \"r\"\nroot.a = 0", "{}", more_want},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.mapping, c.input), c.want) << c.mapping;
  }
}

TEST_F(MappingParserTest, PositionedFailures) {
  struct Case {
    const char* mapping;
    const char* want;
  };
  const Case cases[] = {
      {"root=this", "line 1 char 5: expected whitespace"},
      {"root.a = 1 root.b = 2", "line 1 char 12: expected line break"},
      {"this.foo\nroot.bar = 5",
       "line 2 char 1: expected the mapping to end here as the beginning is shorthand for `root = "
       "this.foo`, but this shorthand form cannot be followed with more assignments"},
      {"\n# c\nthis.foo.bar.baz\nroot.bar = 5",
       "line 4 char 1: expected the mapping to end here as the beginning is shorthand for `root = "
       "this.foo.bar...`, but this shorthand form cannot be followed with more assignments"},
      {"root = this.a.", "line 1 char 15: required: expected method or field path"},
      {"root.a = nope()", "line 1 char 16: unrecognised function 'nope'"},
      {"root = \"abc", "line 1 char 12: required: expected end quote"},
      {"root = this.a.map_each(x -> x.b.map_each(x -> x))",
       "line 1 char 42: context label `x` would shadow a parent context"},
      {"root = this.a.map_each(this -> 1)", "line 1 char 24: context label `this` is not allowed"},
      {"root = this.a.map_each(x -> y -> 1)",
       "line 1 char 24: it would be in poor taste to capture the same context under both 'x' and "
       "'y'"},
      {"root = {5: 1}", "line 1 char 8: object keys must be strings, received: int64"},
      {"root = match {}", "line 1 char 16: required: expected {"},
      {"map foo {\n  root = 1\n}\nmap foo {\n  root = 2\n}",
       "line 4 char 1: map name collision: foo"},
      {"", "line 1 char 1: expected import, map, or assignment"},
      {"# only\n# comments\n", "line 3 char 1: expected import, map, or assignment"},
      {"root = 1 # no line break", "line 1 char 25: expected line break"},
      {"root = 1\n# no line break", "line 2 char 1: expected import, map, or assignment"},
      // The statement reading fails at the first dot; the shorthand gets further.
      {"root.a. = 1", "line 1 char 9: required: expected method or field path"},
      {"root.a.-b = 1", "line 1 char 8: required: expected method or field path"},
      {"\"a\" = 1",
       "line 1 char 5: expected the mapping to end here as the beginning is shorthand for `root = "
       "\"a\"`, but this shorthand form cannot be followed with more assignments"},
      {"let x=5", "line 1 char 6: expected whitespace"},
      {"let = 5", "line 1 char 5: required: expected variable name"},
      {"meta foo =1", "line 1 char 11: expected whitespace"},
      {"map = 1", "line 1 char 5: required: expected map name"},
      {"import = 1", "line 1 char 8: required: expected filepath"},
      {"map foo{\n  root = 1\n}", "line 1 char 8: expected whitespace"},
      {"map foo\n{\n  root = 1\n}", "line 1 char 8: expected whitespace"},
      {"map foo {\n  meta x = 1\n}",
       "line 2 char 3: setting meta fields is not allowed within this block"},
      // No map or import inside blocks: those are plain assignments to fields of those names.
      {"map foo {\n  map bar {\n  }\n}", "line 2 char 7: expected ="},
      {"if true {\n  import \"x\"\n}", "line 2 char 10: expected ="},
      {"if this.a {\n  root = 1\n}  else  if this.b {\n  root = 2\n}",
       "line 3 char 4: expected line break"},
      // The condition reads the block as an object literal as far as it goes.
      {"if {\n  root = 1\n}", "line 2 char 8: required: expected query"},
      {"map m {\n  if true { meta x = 1 }\n}", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Failure(c.mapping), c.want) << c.mapping;
  }
  EXPECT_FALSE(Fatal("root=this"));
  EXPECT_TRUE(Fatal("let = 5"));
  EXPECT_TRUE(Fatal("root = this.a."));
}

TEST_F(MappingParserTest, StatementForms) {
  // Each form on its own, without the shorthand reading beside it.
  auto statement = [](std::string_view text, bool meta = true) {
    const text::Runes in = text::Runes::FromUTF8(text);
    Result<mapping::StatementPtr> r = mappingStatement(testutil::LanguageContext(), meta,
                                                       std::make_shared<query::MapTable>())(in);
    if (r.ok()) return "ok, left: " + r.Remaining.ToUTF8();
    return r.Err->ErrorAtPosition(in) + (r.Err->IsFatal() ? " (fatal)" : "");
  };
  EXPECT_EQ(statement("root.a. = 1"), "line 1 char 5: expected whitespace");
  EXPECT_EQ(statement("root.a.-b = 1"), "line 1 char 5: expected whitespace");
  EXPECT_EQ(statement("\"a\" = 1"), "line 1 char 1: expected import, map, or assignment");
  EXPECT_EQ(statement("if this.a {\n  root = 1\n}  else  if this.b {\n  root = 2\n}"),
            "ok, left:   else  if this.b {\n  root = 2\n}");
  EXPECT_EQ(statement("if this.a { root = 1 } else {}"), "ok, left: ");
  EXPECT_EQ(statement("if this.a { root = 1 } else if { root = 2 }"),
            "line 1 char 39: required: expected query (fatal)");
  EXPECT_EQ(statement("meta x = 1", false),
            "line 1 char 1: setting meta fields is not allowed within this block (fatal)");
  EXPECT_EQ(statement("meta x =", false), "line 1 char 9: expected whitespace");
  EXPECT_EQ(statement("map m {}\nroot = 1"), "ok, left: \nroot = 1");
}

TEST_F(MappingParserTest, ExecutorsAndTheirStatements) {
  const std::string text =
      "map inc {\n  root = this + 1\n}\nroot.a = 1\nif true {\n  root.b = 2\n}";
  Result<mapping::ExecutorPtr> r = ParseMapping(testutil::LanguageContext(), text);
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  const mapping::Executor& exec = *r.Payload;
  EXPECT_EQ(exec.Annotation(), "");
  EXPECT_EQ(exec.Input().ToUTF8(), text);
  EXPECT_EQ(exec.MaxMapStacks(), 5000);
  ASSERT_EQ(exec.Statements().size(), 2u);
  EXPECT_EQ(exec.Statements()[0]->Input().ToUTF8(), "root.a = 1\nif true {\n  root.b = 2\n}");
  EXPECT_EQ(exec.Statements()[1]->Input().ToUTF8(), "if true {\n  root.b = 2\n}");
  auto inc = std::dynamic_pointer_cast<const mapping::Executor>(exec.Maps().Get("inc"));
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(inc->Annotation(), "map inc");
  EXPECT_EQ(inc->Input().ToUTF8(), text);
  EXPECT_EQ(&inc->Maps(), &exec.Maps());
}

// Run-time failures name the line of the statement that failed, counted from the start of the
// text it was written in: inside a named map and inside the blocks of an if (at any depth) too.
TEST_F(MappingParserTest, RunTimeFailuresNameTheirOwnLine) {
  const struct {
    const char* name;
    const char* mapping;
    const char* want;
  } cases[] = {
      {"named map below other statements",
       "root.x = 1\n\nmap m {\n  root.a = 1\n  root.b = throw(\"no\")\n}\nroot = this.apply(\"m\")",
       "Error(failed assignment (line 7): failed assignment (line 5): no)"},
      {"if block", "root.a = 1\nif true {\n  root.b = 1\n  root.c = throw(\"no\")\n}",
       "Error(failed assignment (line 4): no)"},
      {"else if and else blocks",
       "if false {\n  root = 1\n} else if false {\n  root = 2\n} else {\n\n  root = "
       "throw(\"no\")\n}",
       "Error(failed assignment (line 7): no)"},
      {"nested ifs", "if true {\n  if true {\n    root.a = 1\n    root = throw(\"deep\")\n  }\n}",
       "Error(failed assignment (line 4): deep)"},
      {"a failing condition is the if's own", "root = 1\nif throw(\"c\") {\n  root = 2\n}",
       "Error(failed assignment (line 2): failed to check if condition 1: c)"},
      {"if inside a named map",
       "root = 0\nmap m {\n  if true {\n    root = throw(\"in map\")\n  }\n}\nroot = "
       "this.apply(\"m\")",
       "Error(failed assignment (line 7): failed assignment (line 4): in map)"},
      {"a map applied inside an if",
       "map m {\n  root = throw(\"m\")\n}\nif true {\n  root.a = 1\n  root.b = "
       "this.apply(\"m\")\n}",
       "Error(failed assignment (line 6): failed assignment (line 2): m)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.mapping), c.want) << c.name;
}

TEST_F(MappingParserTest, ImportsAndTheirCollisions) {
  const Files files = {
      {"ab.tq", "map a {\n  root = \"from a\"\n}\nmap b {\n  root = \"from b\"\n}\n"},
      {"plain.tq", "root = 1\n"},
      {"whole.tq", "root.whole = this.v\n"},
      {"broken.tq", "map x {\n  root = (\n}\n"},
      {"fails.tq", "\n\nmap f {\n\n  root = throw(\"f\")\n}\n"},
  };
  const Context ctx = WithFiles(files);
  auto failure = [&](std::string_view mapping) {
    Result<mapping::ExecutorPtr> r = ParseMapping(ctx, mapping);
    if (r.ok()) return std::string("ok");
    return r.Err->ErrorAtPosition(text::Runes::FromUTF8(mapping));
  };
  EXPECT_EQ(
      RunMapping(ctx, "import \"ab.tq\"\nroot = [this.apply(\"a\"), this.apply(\"b\")]", "{}"),
      R"(["from a","from b"])");
  EXPECT_EQ(RunMapping(ctx, "from \"whole.tq\"", R"({"v":3})"), R"({"whole":3})");
  EXPECT_EQ(failure("map a {\n  root = 0\n}\nimport \"ab.tq\""),
            "line 4 char 1: map name collisions from import 'ab.tq': [a]");
  EXPECT_EQ(failure("import \"ab.tq\"\nmap a {\n  root = 0\n}"),
            "line 2 char 1: map name collision: a");
  EXPECT_EQ(failure("import \"plain.tq\""), "line 1 char 1: no maps to import from 'plain.tq'");
  EXPECT_EQ(failure("import \"missing.tq\""), "line 1 char 1: failed to read import: no such file");
  // A failure inside an imported file names the file and its own position.
  EXPECT_EQ(failure("root = 1\nimport \"broken.tq\""),
            "line 2 char 1: failed to parse import 'broken.tq': line 3 char 1: expected query");
  // A statement of an imported map that fails names its file and its line there.
  EXPECT_EQ(RunMapping(ctx, "root = 1\n\nimport \"fails.tq\"\nroot = this.apply(\"f\")", "{}"),
            "Error(failed assignment (line 4): failed assignment (line 5 of 'fails.tq'): f)");
}

// A limit of the parse met inside an imported file is reported in that file, at its own line and
// column, below the import clause of every file on the way to it.
TEST_F(MappingParserTest, LimitsMetInsideImportsNameTheFileAndPosition) {
  const std::string deep =
      "map d {\n  root = " + std::string(200, '(') + "1" + std::string(200, ')') + "\n}\n";
  const Files files = {
      {"deep.tq", deep},
      {"outer.tq", "\nimport \"deep.tq\"\n"},
  };
  const Context ctx = WithFiles(files);
  const std::string depth =
      "maximum nesting depth of " + std::to_string(kMaxParseDepth) + " exceeded";
  // The column of the bracket that goes one level too deep, when `below` levels (the import
  // clauses on the way and the map's block) stand below the brackets; the first is at 10.
  auto at_bracket = [](int64_t below) {
    return "char " + std::to_string(9 + kMaxParseDepth - below + 1);
  };
  const std::string column = at_bracket(2);

  const std::string direct = "root = 1\nimport \"deep.tq\"";
  Result<mapping::ExecutorPtr> r = ParseMapping(ctx, direct);
  ASSERT_FALSE(r.ok());
  const text::Runes main = text::Runes::FromUTF8(direct);
  EXPECT_EQ(r.Err->ErrorAtPosition(main),
            "line 2 char 1: failed to parse import 'deep.tq': line 2 " + column + ": " + depth);
  EXPECT_THAT(r.Err->ErrorAtPositionStructured("main.tq", main),
              ::testing::StartsWith("main.tq: line 2 char 1: failed to parse import 'deep.tq'\n"));
  EXPECT_THAT(r.Err->ErrorAtPositionStructured("main.tq", main),
              ::testing::HasSubstr("\n\ndeep.tq: line 2 " + column + ": " + depth + "\n"));

  const std::string nested = "import \"outer.tq\"\nroot = 1";
  r = ParseMapping(ctx, nested);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->ErrorAtPosition(text::Runes::FromUTF8(nested)),
            "line 1 char 1: failed to parse import 'outer.tq': line 2 char 1: failed to parse "
            "import 'deep.tq': line 2 " +
                at_bracket(3) + ": " + depth);
  // The same text as a single root import.
  const std::string from = "from \"deep.tq\"";
  r = ParseMapping(ctx, from);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->ErrorAtPosition(text::Runes::FromUTF8(from)),
            "line 1 char 1: failed to parse import 'deep.tq': line 2 " + column + ": " + depth);
}

}  // namespace
}  // namespace morva::tarquish::parser
