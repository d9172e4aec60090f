// The evaluation budget of a mapping run, through mappings with the real catalogue: hostile
// mappings and messages end in an ordinary error of the run, never in a hang or an abort, no
// error-recovering form swallows that error, a mapping run by the tarquish method spends its
// caller's budget, and the limits are the executor's to set.

#include "morva/internal/tarquish/query/budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/builtins_testing.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "morva/public/tarquish/environment.h"
#include "morva/public/tarquish/executor.h"

namespace morva::tarquish {
namespace {

using value::Value;

class BudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { builtins_testing::StartOnce(); }

  // Parsed in the global environment, with the default limits.
  static mapping::ExecutorPtr Parse(std::string_view text) {
    vt::core::Result<mapping::ExecutorPtr> exec =
        Environment::GlobalEnvironment()->NewMapping(text);
    if (!exec.ok()) ADD_FAILURE() << exec.error().message();
    return exec.ok() ? *exec : nullptr;
  }

  // The new bytes of the message, or "Error(<text>)".
  static std::string Map(const mapping::ExecutorPtr& exec, const std::string& input) {
    if (exec == nullptr) return "Parse";
    message::Batch batch({message::Part(value::Bytes(input))});
    vt::core::Result<std::optional<message::Part>> out = exec->MapPart(0, batch);
    if (!out.ok()) return "Error(" + out.error().message() + ")";
    if (!out->has_value()) return "<deleted>";
    return (*out)->AsBytesChecked().value().str();
  }

  // Each mapping of `cases` maps `input` to its expected bytes; the times are printed.
  static void ExpectResults(const std::string& input,
                            const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [text, want] : cases) {
      SCOPED_TRACE(text);
      mapping::ExecutorPtr exec = Parse(text);
      if (exec == nullptr) continue;
      const auto start = std::chrono::steady_clock::now();
      const std::string out = Map(exec, input);
      std::printf("%.3f s for %zu bytes\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  input.size());
      EXPECT_EQ(out, want) << out.substr(0, 200);
    }
  }

  // {"m": text}: a message carrying mapping text for the tarquish method.
  static std::string Carrying(const std::string& text) {
    return R"({"m":)" + value::EncodeJSON(Value::String(text)).value() + "}";
  }
};

// A figure of /proc/self/status in bytes: "VmHWM" (the peak resident memory since the last
// reset) or "VmRSS" (resident now).
size_t Resident(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Resets the peak to what is resident now.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Each of these used to run for seconds to minutes, take gigabytes or end the process. Each must
// now be an error of the run (the run's own time limit among them). The memory guard is generous;
// the time each took is printed, not asserted.
TEST_F(BudgetTest, HostileInputsEndInAnError) {
  // Two named mappings that apply each other twice, each under catch, which swallowed the
  // nesting error: 2^5000 entries.
  const std::string mutual =
      "map a {\nroot = this.apply(\"b\").catch(0) + this.apply(\"b\").catch(0)\n}\n"
      "map b {\nroot = this.apply(\"a\").catch(0) + this.apply(\"a\").catch(0)\n}\n"
      "root = this.apply(\"a\")";
  std::string hundred_ranges;
  for (int i = 0; i < 100; ++i)
    hundred_ranges += "root.r" + std::to_string(i) + " = range(0, 1048576)\n";
  // 40,000 distinct numbers and the first once more at the end: about 229 KB.
  std::string items = "[";
  for (int i = 0; i < 40000; ++i) items += std::to_string(i * 7 + 100000) + ",";
  items += "100000]";
  // Definitions d0 to d40, each applying the next twice: every validation spends its own step
  // budget, and the run, catching each failure, validates again.
  std::string fan = R"({"$ref":"#/definitions/d0","definitions":{)";
  for (int i = 0; i < 40; ++i) {
    fan += "\"d" + std::to_string(i) + R"(":{"allOf":[{"$ref":"#/definitions/d)" +
           std::to_string(i + 1) + R"("},{"$ref":"#/definitions/d)" + std::to_string(i + 1) +
           "\"}]},";
  }
  fan += R"("d40":{"type":"string"}}})";
  // Forty doublings of a value that holds its previous self twice: 80 nodes that stand for a
  // tree of 2^40 leaves wherever it is written out or walked whole.
  const std::string halves = R"(range(0, 40).fold([1], t -> [t.tally, t.tally]))";
  const std::string empty_halves = R"(range(0, 40).fold({}, t -> {"a": t.tally, "b": t.tally}))";
  // 100,000 levels, each a line of its own indented once per level when written indented.
  const std::string deep = R"(range(0, 100000).fold([], t -> [t.tally]))";
  struct Case {
    std::string name;
    std::string mapping;
    std::string input;
    std::string want;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"shared halves as text", "root = " + halves + ".string().length()", "{}", "memory budget"},
      {"shared halves as text from the message", "root = this.tarquish(this.m)",
       Carrying("root = " + halves + ".string().length()"), "memory budget"},
      {"shared halves as bytes", "root = " + halves + ".bytes().length()", "{}", "memory budget"},
      {"shared halves as JSON", "root = " + halves + ".format_json().length()", "{}",
       "memory budget"},
      {"shared halves as YAML", "root = " + empty_halves + ".format_yaml().length()", "{}",
       "memory budget"},
      {"shared halves in a format", R"(root = "%v".format()" + halves + ").length()", "{}",
       "memory budget"},
      {"shared halves looked for", "root = [1].contains(" + halves + ")", "{}", "memory budget"},
      {"shared empty halves collapsed", "root = " + empty_halves + ".collapse().length()", "{}",
       "evaluation budget"},
      {"deep value as indented JSON", "root = " + deep + ".format_json().length()", "{}",
       "memory budget"},
      {"deep value as YAML", "root = " + deep + ".format_yaml().length()", "{}", "memory budget"},
      {"mutual maps from the message", "root = this.tarquish(this.m)", Carrying(mutual),
       "evaluation budget"},
      {"mutual maps in the mapping", mutual, "{}", "evaluation budget"},
      {"100 ranges", hundred_ranges, "{}", "memory budget"},
      {"100 ranges from the message", "root = this.tarquish(this.m)", Carrying(hundred_ranges),
       "memory budget"},
      {"doubling fold", R"(root = range(0, 64).fold("ab", t -> t.tally + t.tally))", "{}",
       "budget"},
      {"doubling fold of arrays", R"(root = range(0, 64).fold([1], t -> t.tally.merge(t.tally)))",
       "{}", "budget"},
      {"self-referencing allOf", R"(root = this.v.json_schema(this.s))",
       R"({"s":"{\"allOf\":[{\"$ref\":\"#\"},{\"$ref\":\"#\"}]}","v":1})", "Error("},
      {"uniqueItems on a long array", R"(root = this.v.json_schema("{\"uniqueItems\":true}"))",
       R"({"v":)" + items + "}", "Error("},
      {"fanning schema validated in a loop",
       "root = range(0, 100).map_each(i -> this.v.json_schema(this.s).catch(0))",
       R"({"v":1,"s":)" + value::EncodeJSON(Value::String(fan)).value() + "}", "budget"},
      // Flags keep the pattern on RE2, which reads to the end of the text for every match.
      {"re_find_all with a look-ahead on RE2", R"(root = this.s.re_find_all("(?i)a+b|a").length())",
       R"({"s":")" + std::string(80 << 10, 'a') + R"("})", "time limit"},
      // A program this long over this much text needs more memory than the backtracker takes.
      {"re_find_all with a long look-ahead on RE2",
       R"(root = this.s.re_find_all("a{300}a*b|a").length())",
       R"({"s":")" + std::string(80 << 10, 'a') + R"("})", "time limit"},
      {"re_find_all with a look-ahead on RE2, caught",
       R"(root = this.s.re_find_all("(?i)a+b|a").catch([]).length())",
       R"({"s":")" + std::string(80 << 10, 'a') + R"("})", "time limit"},
      {"re_replace_all amplification",
       R"(root = this.s.re_replace_all("", this.s).re_replace_all("", this.s))",
       R"({"s":")" + std::string(4096, 'x') + R"("})", "Error("},
      {"re_replace_all with a template repeating the match",
       R"(root = this.s.re_replace_all(".+", this.t))",
       R"({"s":")" + std::string(8000, 'x') + R"(","t":")" + Repeat("$0", 50000) + R"("})",
       "re_replace_all result of 400000000 bytes exceeds"},
      {"re_replace_all with a long template expanding to nothing",
       R"~(root = this.s.re_replace_all("()", this.t))~",
       R"({"s":")" + std::string(10000, 'x') + R"(","t":")" + Repeat("$1", 200000) + R"("})",
       "evaluation budget"},
      {"re_replace_all amplification in a loop",
       R"(root = range(0, 40).fold("xx", t -> t.tally.re_replace_all("x", "$0$0")))", "{}",
       "Error("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mapping::ExecutorPtr exec = Parse(c.mapping);
    ASSERT_NE(exec, nullptr);
    ResetPeak();
    const size_t before = Resident("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Map(exec, c.input);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t peak = Resident("VmHWM");
    const size_t grown = peak > before ? peak - before : 0;
    std::printf("%-40s %6.3f s, peak grew %6zu KiB: %.90s\n", c.name.c_str(), seconds, grown >> 10,
                out.c_str());
    EXPECT_EQ(out.rfind("Error(", 0), 0u) << out.substr(0, 200);
    EXPECT_NE(out.find(c.want), std::string::npos) << out.substr(0, 300);
    EXPECT_LT(grown, size_t{256} << 20);
  }
}

// Two values of forty doublings, each holding its previous self twice (80 nodes standing for
// 2^40 leaves), built apart: comparing them visits their nodes, not the trees they stand for.
TEST_F(BudgetTest, SharedTreesCompareByTheirNodes) {
  const std::string halves = R"(range(0, 40).fold([1], t -> [t.tally, t.tally]))";
  const std::string other = R"(range(0, 40).fold([1], t -> [t.tally, [t.tally].index(0)]))";
  ExpectResults("{}", {
                          {"root = " + halves + " == " + other, "true"},
                          {"root = " + halves + " != " + other, "false"},
                      });
}

// A pattern whose preferred alternative looks ahead to the end of the text without matching is
// an ordinary result, within the default budget: every search after the first finds at once
// that the look-ahead cannot match from where it stands. 80 KiB of a's, each a match of "a"; the
// same with groups, and on a budget of 120,000 steps (one per match and a few for the rest).
TEST_F(BudgetTest, LookAheadsToTheEndOfTheTextAreLinear) {
  const std::string input = R"({"s":")" + std::string(80 << 10, 'a') + R"("})";
  const std::string n = std::to_string(80 << 10);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(root = this.s.re_find_all("a+b|a").length())", n},
      {R"(root = this.s.re_find_all("a+b|a").unique())", R"(["a"])"},
      {R"~(root = this.s.re_find_all_submatch("(a+)b|(a)").index(81919))~", R"(["a","","a"])"},
      {R"(root = this.s.re_replace_all("a+b|a", "x").length())", n},
  };
  ExpectResults(input, cases);
  vt::core::Result<mapping::ExecutorPtr> tight =
      Environment::GlobalEnvironment()
          ->WithEvalLimits({.maxSteps = 120'000})
          ->NewMapping(R"(root = this.s.re_find_all("a+b|a").length())");
  ASSERT_TRUE(tight.ok()) << tight.error().message();
  EXPECT_EQ(Map(*tight, input), n);
}

// A search of a long text whose pattern reads little past each match is an ordinary result, even
// where a preferred alternative looks ahead: 80 KiB of runs of a's that each end in "b" or "c",
// where each "b" ends one long match of "a+b" and each a before a "c" is a match of its own. The
// reference is built with the text.
TEST_F(BudgetTest, LongSearchesWithShortLookAheadsAreResults) {
  std::string text, found = "[", replaced;
  for (int i = 0; text.size() < (80 << 10); ++i) {
    const std::string run(1 + i % 5, 'a');
    if (i % 3 == 0) {
      text += run + "c";
      for (char a : run) found += "\"" + std::string(1, a) + "\",";
      replaced += std::string(run.size(), '.') + "c";
    } else {
      text += run + "b";
      found += "\"" + run + "b\",";
      replaced += "<" + run + "b>";
    }
  }
  found.back() = ']';
  const std::string input = R"({"s":")" + text + R"("})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(root = this.s.re_find_all("a+b|a"))", found},
      {R"(root = this.s.re_replace_all("a+b|a", "<$0>").replace_all("<a>", "."))", replaced},
  };
  ExpectResults(input, cases);
}

// Nothing recovers from a spent budget: not catch, or, a default, a coalescing pipe, nor a
// mapping that goes on after a failure it caught.
TEST_F(BudgetTest, NoFormRecoversFromASpentBudget) {
  const std::string spend =
      R"(range(0, 20).fold(0, t -> range(0, 1000).map_each(x -> x + 1).sum() + t.tally))";
  const std::vector<std::string> forms = {
      "root = " + spend + ".catch(1)",
      "root = " + spend + ".or(1)",
      "root = " + spend + ".number(1)",
      "root = " + spend + ".string().bool(true)",
      "root = " + spend + " | 1",
      "root = this.tarquish(\"root = " + spend + "\").catch(1)",
      "root.a = " + spend + ".catch(1)\nroot.b = 2",
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    mapping::ExecutorPtr exec = Parse(text);
    ASSERT_NE(exec, nullptr);
    exec->SetEvalLimits({.maxSteps = 5000, .maxBytes = 0});
    // The failure is the statement's that spent the budget, not a later one's.
    const std::string out = Map(exec, "{}");
    EXPECT_EQ(out.rfind("Error(failed assignment (line 1): ", 0), 0u) << out;
    EXPECT_NE(out.find("mapping exceeded its evaluation budget of 5000 steps"), std::string::npos)
        << out;
  }
  // A form still recovers from any other failure.
  mapping::ExecutorPtr fine = Parse(R"(root = this.missing.number().catch(7))");
  fine->SetEvalLimits({.maxSteps = 5000, .maxBytes = 0});
  EXPECT_EQ(Map(fine, "{}"), "7");
}

// The limits are the executor's: an ordinary mapping fits the defaults, a tight limit stops it,
// a named mapping spends the budget of the run that applies it, and the dynamic mapping of the
// tarquish method spends the caller's (so each of them alone fits, but not together).
TEST_F(BudgetTest, LimitsAndSharing) {
  mapping::ExecutorPtr exec = Parse(R"(root = range(0, 1000).map_each(x -> x * 2).sum())");
  EXPECT_EQ(Map(exec, "{}"), "999000");
  exec->SetEvalLimits({.maxSteps = 500, .maxBytes = 0});
  EXPECT_NE(Map(exec, "{}").find("mapping exceeded its evaluation budget of 500 steps"),
            std::string::npos);
  exec->SetEvalLimits({.maxSteps = 0, .maxBytes = 1000});
  EXPECT_NE(Map(exec, "{}").find("mapping exceeded its memory budget of 1000 bytes"),
            std::string::npos);

  // 300 lambda calls and as many additions cost at least 600 steps, once in the named mapping
  // and once in the dynamic one.
  const std::string work = R"(range(0, 300).map_each(x -> x + 1).sum())";
  mapping::ExecutorPtr named =
      Parse("map w { root = " + work + " }\nroot.a = null.apply(\"w\")\nroot.b = " + work);
  mapping::ExecutorPtr dynamic = Parse("root.a = this.tarquish(this.m)\nroot.b = " + work);
  for (const mapping::ExecutorPtr& e : {named, dynamic}) {
    e->SetEvalLimits({.maxSteps = 1000, .maxBytes = 0});
    const std::string out = Map(e, Carrying("root = " + work));
    EXPECT_NE(out.find("evaluation budget of 1000 steps"), std::string::npos) << out;
    e->SetEvalLimits({.maxSteps = 4000, .maxBytes = 0});
    EXPECT_EQ(Map(e, Carrying("root = " + work)), R"({"a":45150,"b":45150})");
  }

  // The environment hands its limits to the mappings it parses, named ones included.
  EnvironmentPtr env = Environment::GlobalEnvironment()->WithEvalLimits({.maxSteps = 500});
  vt::core::Result<mapping::ExecutorPtr> parsed =
      env->NewMapping("map w { root = " + work + " }\nroot = null.apply(\"w\")");
  ASSERT_TRUE(parsed.ok());
  EXPECT_NE(Map(*parsed, "{}").find("evaluation budget of 500 steps"), std::string::npos);

  // An interpolation is a run of its own, with the default budget.
  vt::core::Result<std::shared_ptr<const field::Expression>> field =
      Environment::GlobalEnvironment()->NewField(
          R"(${! range(0, 64).fold("ab", t -> t.tally + t.tally) })");
  ASSERT_TRUE(field.ok()) << field.error().message();
  message::Batch batch({message::Part(value::Bytes("{}"))});
  vt::core::Result<std::string> interpolated = (*field)->String(0, &batch);
  ASSERT_FALSE(interpolated.ok());
  EXPECT_NE(interpolated.error().message().find("memory budget"), std::string::npos)
      << interpolated.error().message();
  // Its pieces share that one budget: each piece below takes about 800,000 of the 1,000,000
  // steps, so one fits and two do not.
  const std::string piece = "${! range(0, 400000).map_each(x -> x + 1).sum() }";
  for (const auto& [text, fits] :
       std::vector<std::pair<std::string, bool>>{{piece, true}, {piece + "-" + piece, false}}) {
    SCOPED_TRACE(text);
    vt::core::Result<std::shared_ptr<const field::Expression>> pieces =
        Environment::GlobalEnvironment()->NewField(text);
    ASSERT_TRUE(pieces.ok()) << pieces.error().message();
    vt::core::Result<std::string> got = (*pieces)->String(0, &batch);
    if (fits) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "8.00002e+10");
    } else {
      ASSERT_FALSE(got.ok()) << got->substr(0, 100);
      EXPECT_NE(got.error().message().find("evaluation budget of 1000000 steps"), std::string::npos)
          << got.error().message();
    }
  }

  // So does the public environment, to a value queried.
  pub::tarquish::EnvironmentPtr pub_env =
      pub::tarquish::GlobalEnvironment()->WithEvalLimits(0, 1000);
  vt::core::Result<std::shared_ptr<pub::tarquish::Executor>> pub_exec =
      pub_env->Parse("root = " + work);
  ASSERT_TRUE(pub_exec.ok());
  vt::core::Result<Value> queried = (*pub_exec)->Query(Value::Null());
  ASSERT_FALSE(queried.ok());
  EXPECT_NE(queried.error().message().find("memory budget of 1000 bytes"), std::string::npos)
      << queried.error().message();
}

// A chain of tails is as many calls as it has terms, however flat: a budget of N steps stops a
// chain of more than N terms, and every term pays for the text it builds, once.
TEST_F(BudgetTest, EachTermOfAChainIsACall) {
  const auto chain = [](std::string_view term, int terms) {
    std::string text = "root = this.s";
    for (int i = 0; i < terms; ++i) text += term;
    return Parse(text);
  };
  const std::string input = R"({"s":"abc"})";
  // Terms of one method, of a path after a method, and of two methods.
  const std::vector<std::pair<std::string, int>> terms = {
      {".trim()", 1}, {".string().length().string()", 3}, {".uppercase().lowercase()", 2}};
  for (const auto& [term, per] : terms) {
    SCOPED_TRACE(term);
    mapping::ExecutorPtr longer = chain(term, (1000 + 5 + per - 1) / per);
    mapping::ExecutorPtr shorter = chain(term, (1000 - 20) / per);
    ASSERT_NE(longer, nullptr);
    ASSERT_NE(shorter, nullptr);
    longer->SetEvalLimits({.maxSteps = 1000, .maxBytes = 0});
    shorter->SetEvalLimits({.maxSteps = 1000, .maxBytes = 0});
    EXPECT_NE(Map(longer, input).find("mapping exceeded its evaluation budget of 1000 steps"),
              std::string::npos)
        << Map(longer, input).substr(0, 200);
    EXPECT_EQ(Map(shorter, input).rfind("Error(", 0), std::string::npos)
        << Map(shorter, input).substr(0, 200);
  }

  // 200 terms, each building 1,000 bytes of new text.
  mapping::ExecutorPtr building = chain(".uppercase().lowercase()", 100);
  const std::string text = R"({"s":")" + std::string(1000, 'x') + R"("})";
  building->SetEvalLimits({.maxSteps = 0, .maxBytes = 100000});
  EXPECT_NE(Map(building, text).find("mapping exceeded its memory budget of 100000 bytes"),
            std::string::npos);
  building->SetEvalLimits({.maxSteps = 0, .maxBytes = 400000});
  EXPECT_EQ(Map(building, text), std::string(1000, 'x'));

  // A method whose argument comes from the message is built by each run, and what it builds is
  // still charged once: 20,000 bytes of new text.
  mapping::ExecutorPtr dynamic = Parse(R"(root = this.s.re_replace_all(this.p, "xx"))");
  const std::string as = R"({"p":"a","s":")" + std::string(10000, 'a') + R"("})";
  dynamic->SetEvalLimits({.maxSteps = 0, .maxBytes = 15000});
  EXPECT_NE(Map(dynamic, as).find("memory budget of 15000 bytes"), std::string::npos);
  dynamic->SetEvalLimits({.maxSteps = 0, .maxBytes = 30000});
  EXPECT_EQ(Map(dynamic, as), std::string(20000, 'x'));
}

// A search for a needle taken from the message compares the needle at every place its first byte
// occurs, and each comparison may read nearly the whole needle: 128 KiB of a's searched for 64 KiB
// of a's and a b reads 4 GiB. What the comparisons read is work of the run, so a tight budget
// stops such a search, while an ordinary search of the same text fits it.
TEST_F(BudgetTest, SearchesPayForWhatTheyCompare) {
  const std::string hay(128 << 10, 'a');
  const std::string needle = std::string(64 << 10, 'a') + "b";
  const std::string hostile = R"({"s":")" + hay + R"(","n":")" + needle + R"("})";
  const std::string ordinary = R"({"s":")" + hay + R"(","n":"ab"})";
  struct Case {
    std::string mapping;
    std::string ordinary_result;
  };
  const std::vector<Case> cases = {
      {"root = this.s.index_of(this.n)", "-1"},
      {"root = this.s.split(this.n).length()", "1"},
      {"root = this.s.replace_all(this.n, \"x\").length()", std::to_string(hay.size())},
      {"root = this.s.replace_all_many([this.n, \"x\"]).length()", std::to_string(hay.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    mapping::ExecutorPtr exec = Parse(c.mapping);
    ASSERT_NE(exec, nullptr);
    exec->SetEvalLimits({.maxSteps = 10000, .maxBytes = 0});
    const std::string out = Map(exec, hostile);
    EXPECT_NE(out.find("mapping exceeded its evaluation budget of 10000 steps"), std::string::npos)
        << out.substr(0, 200);
    EXPECT_EQ(Map(exec, ordinary), c.ordinary_result);
  }
}

// What a structure method builds below the top level of its result is paid for too: the keys
// that collapse writes, the copy of the remainder in every document that explode makes, the
// nested objects and arrays that a merge rewrites. Each hostile input is at most 12 KiB and makes
// megabytes; the ordinary one of the same shape fits the same budget.
TEST_F(BudgetTest, StructuresPayForWhatTheyBuild) {
  const auto array_of = [](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::to_string(i);
    return out + "]";
  };
  const auto keys_beside = [&](size_t keys) {
    std::string out = R"({"v":)" + array_of(500);
    for (size_t i = 0; i < keys; ++i) out += ",\"k" + std::to_string(i) + "\":0";
    return out + "}";
  };
  struct Case {
    std::string mapping;
    std::string hostile;
    std::string ordinary;
    std::string ordinary_result;
  };
  const std::vector<Case> cases = {
      // 2,000 keys of 1,000 bytes each.
      {"root = this.collapse().length()",
       R"({")" + std::string(1000, 'k') + R"(":)" + array_of(2000) + "}",
       R"({"k":)" + array_of(2000) + "}", "2000"},
      // 500 documents of 200 keys each.
      {R"(root = this.explode("v").length())", keys_beside(200), keys_beside(1), "500"},
      // The nested array grows by one at each step, and each step copies it.
      {R"(root = this.v.fold({}, t -> t.tally.merge({"g": [t.value]})).g.length())",
       R"({"v":)" + array_of(2000) + "}", R"({"v":)" + array_of(100) + "}", "100"},
      {R"(root = this.v.fold({}, t -> t.tally.assign({"g": {t.value.string(): 0}})).g.length())",
       R"({"v":)" + array_of(2000) + "}", R"({"v":)" + array_of(100) + "}", "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    mapping::ExecutorPtr exec = Parse(c.mapping);
    ASSERT_NE(exec, nullptr);
    exec->SetEvalLimits({.maxSteps = 0, .maxBytes = 1 << 20});
    const std::string out = Map(exec, c.hostile);
    EXPECT_NE(out.find("mapping exceeded its memory budget of 1048576 bytes"), std::string::npos)
        << out.substr(0, 200);
    EXPECT_EQ(Map(exec, c.ordinary), c.ordinary_result);
  }
}

// A call site whose argument comes from the message is built by each run, which pays for what
// its constructor makes: the parse of mapping text, the compilation of a pattern.
TEST_F(BudgetTest, CallSitesBuiltByARunArePaidByIt) {
  // 2,000 bytes of mapping text, charged as 32,000 bytes of parse.
  std::string text = "root = this";
  while (text.size() < 2000) text += "\nroot = this";
  mapping::ExecutorPtr dynamic = Parse("root = this.tarquish(this.m)");
  dynamic->SetEvalLimits({.maxSteps = 0, .maxBytes = 30000});
  EXPECT_NE(Map(dynamic, Carrying(text)).find("memory budget of 30000 bytes"), std::string::npos);
  dynamic->SetEvalLimits({.maxSteps = 0, .maxBytes = 40000});
  EXPECT_EQ(Map(dynamic, Carrying(text)), Carrying(text));

  // Patterns no run compiled before, each of at least 1 KiB of compiled cost.
  mapping::ExecutorPtr patterns =
      Parse(R"(root = range(0, 50).map_each(i -> "x".re_match("^budget-test-" + i.string())))");
  patterns->SetEvalLimits({.maxSteps = 0, .maxBytes = 20000});
  EXPECT_NE(Map(patterns, "{}").find("memory budget of 20000 bytes"), std::string::npos);
}

// A run whose allocation fails gets an error; the process goes on.
TEST_F(BudgetTest, AllocationFailureIsTheRunsError) {
  std::shared_ptr<query::FunctionSet> functions = query::FunctionSet::New();
  ASSERT_FALSE(functions->Add(
      query::NewFunctionSpec(query::FunctionCategoryGeneral, "exhaust", ""),
      [](const query::ParsedParamsPtr&) -> vt::core::Result<query::FunctionPtr> {
        return query::ClosureFunction("function exhaust",
                                      [](const query::FunctionContext&) -> vt::core::Result<Value> {
                                        throw std::bad_alloc();
                                      });
      }));
  const parser::Context ctx(functions, query::AllMethods(), parser::NewDisabledImporter());
  parser::Result<mapping::ExecutorPtr> exec =
      parser::ParseMapping(ctx, "root.a = 1\nroot.b = exhaust().catch(2)");
  ASSERT_TRUE(exec.ok());
  EXPECT_EQ(Map(exec.Payload, "{}"), "Error(mapping ran out of memory)");
  EXPECT_EQ(Map(exec.Payload, "{}"), "Error(mapping ran out of memory)");
}

}  // namespace
}  // namespace morva::tarquish
