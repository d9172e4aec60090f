/*
 * Exercises the awk processor from config to result: each test builds it from JSON, sends messages
 * through ProcessBatch and compares content, metadata, error and log text. The fixture's Make and
 * Run do this for one message with a new processor; tests about state shared between messages call
 * Make and keep the processor. The log collects over a whole test, so checks search it instead of
 * comparing all of it. The command tests start real tools such as echo, tr, ls and env, and keep
 * their files in a temporary directory.
 */
#include "morva/internal/impl/awk/processor.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::awk {
namespace {

using component::testing::Text;

// The constructor is not explicit and metadata has a default, so a test can write {"a b"} for a
// message with content alone.
struct Msg {
  Msg(std::string c, std::map<std::string, std::string> m = {})
      : content(std::move(c)), meta(std::move(m)) {}
  std::string content;
  std::map<std::string, std::string> meta;
};

// An empty error means the message went through. The whole part is kept as well, for checks on
// metadata.
struct Got {
  std::string content;
  std::string error;
  message::Part part;
};

class AWKProcTest : public ::testing::Test {
 protected:
  // The members at the end of the class are initialised before this body runs, so both the manager
  // and the log capture exist here.
  AWKProcTest() { mgr_->L = component::testing::DebugLogger(log_); }

  // Encodes the program as a JSON string, so its quotes, backslashes and newlines survive being
  // pasted into the config.
  static std::string Quote(const std::string& s) {
    vt::core::Result<std::string> q = value::EncodeJSON(value::Value::String(s));
    return q.ok() ? *q : "";
  }

  // extra is raw JSON placed before the closing brace, so it has to begin with a comma, as in
  // ,"max_call_depth":50. The codec is pasted in unescaped.
  vt::core::Result<component::processor::V1Ptr> Make(const std::string& codec,
                                                     const std::string& program,
                                                     const std::string& extra = "") {
    return newAWKProcFromConfig(
        pure::testing::Conf(AWKProcessorSpec(), R"({"codec":")" + codec + R"(","program":)" +
                                                    Quote(program) + extra + "}"),
        mgr_);
  }

  Got Run(const std::string& codec, const std::string& program, const Msg& in,
          const std::string& extra = "") {
    vt::core::Result<component::processor::V1Ptr> p = Make(codec, program, extra);
    EXPECT_TRUE(p.ok()) << program << ": " << (p.ok() ? "" : p.error().message());
    // After a failed build the caller gets an empty Got. The expectation above has already marked
    // the test as failed, so an empty expected content cannot hide it.
    if (!p.ok()) return {};
    message::Part part{value::Bytes(in.content)};
    for (const auto& [k, v] : in.meta) part.MetaSetMut(k, value::Value::String(v));
    vt::core::Result<std::vector<message::Batch>> out =
        vt::core::RunSync((*p)->ProcessBatch(vt::core::Context(), message::Batch({part})));
    // A failing message does not fail the batch. ProcessBatch still succeeds and the error sits on
    // the part, which is why it is read with ErrorGet below.
    EXPECT_TRUE(out.ok());
    if (!out.ok() || out->size() != 1 || (*out)[0].Len() != 1) return {};
    const message::Part& res = (*out)[0].At(0);
    return {Text(res), res.ErrorGet() ? res.ErrorGet().message() : "", res};
  }

  std::shared_ptr<log::testing::CaptureOutput> log_ =
      std::make_shared<log::testing::CaptureOutput>();
  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
};

TEST_F(AWKProcTest, CodecsFeedTheMessageInAndPrintedTextReplacesIt) {
  EXPECT_EQ(Run("text", "{print $2}", {"a b"}).content, "b");
  EXPECT_EQ(Run("text", "{x = 1}", {"keep me"}).content, "keep me");
  // Prints one newline, which is output, so the content is replaced by nothing. The assignment in
  // the case before prints nothing at all and leaves the content alone.
  EXPECT_EQ(Run("text", "{print \"\"}", {"gone"}).content, "");
  EXPECT_EQ(Run("text", "{n++} END {print n}", {"1\n2\n3\n"}).content, "3");
  EXPECT_EQ(Run("none", "{json_set(\"a.b\", \"c\")}", {R"({"x":1})"}).content,
            R"({"a":{"b":"c"},"x":1})");
  // With none and json the main rules run once, on a record of one space.
  EXPECT_EQ(Run("none", "{print NR, NF, \"[\" $0 \"]\"}", {"ignored"}).content, "1 0 [ ]");
  // Covers each rule of the flattening: the last array element wins, null reads as <nil>, the path
  // o.p.q becomes o_p_q, and 1.50 keeps its final zero.
  EXPECT_EQ(Run("json", "{print a, x, o_p_q, s}",
                {R"({"a":[1,2,3],"x":null,"o":{"p":{"q":1.50}},"s":"t u"})"})
                .content,
            "3 <nil> 1.50 t u");
  EXPECT_EQ(Run("json", "{print foo_bar_value, foo_created_at}",
                {R"({"foo":{"bar":{"value":10},"created_at":"2018-12-18T11:57:32Z"}})"})
                .content,
            "10 2018-12-18T11:57:32Z");
  const Msg keyed{R"({"k":1})", {{"kafka-key", "K1"}}};
  EXPECT_EQ(Run("text", "{print kafka_key}", keyed).content, "K1");
  EXPECT_EQ(Run("json", "{print kafka_key, k}", keyed).content, "K1 1");
  // The none codec makes no variables, not even from metadata, so kafka_key is unset and prints as
  // nothing.
  EXPECT_EQ(Run("none", "{print \"[\" kafka_key \"]\"}", keyed).content, "[]");
  // Parsing fails before the program runs, so its 1 never replaces the content.
  Got bad = Run("json", "{print 1}", {"not json"});
  EXPECT_NE(bad.error, "");
  EXPECT_EQ(bad.content, "not json");
  EXPECT_NE(log_->Text().find("Failed to parse part into json: "), std::string::npos);
}

TEST_F(AWKProcTest, ConstructionErrors) {
  vt::core::Result<component::processor::V1Ptr> bad = Make("text", "{ print $1 ");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(bad.error().message().rfind("failed to compile AWK program: awk: syntax error", 0), 0u)
      << bad.error().message();
  vt::core::Result<component::processor::V1Ptr> codec = Make("foo", "{print}");
  ASSERT_FALSE(codec.ok());
  EXPECT_EQ(codec.error().message(), "unrecognised codec: foo");
  // The program is compiled first.
  vt::core::Result<component::processor::V1Ptr> both = Make("foo", "{");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message().rfind("failed to compile AWK program: ", 0), 0u);
  vt::core::Result<component::processor::V1Ptr> dialect = Make("text", "BEGINFILE {}");
  ASSERT_FALSE(dialect.ok());
  EXPECT_EQ(dialect.error().message(),
            "failed to compile AWK program: awk: BEGINFILE is not supported");
  // A long chain of powers, which group to the right, is refused rather than parsed until the
  // stack runs out.
  std::string powers = "BEGIN { x = 1";
  for (int i = 0; i < 1'000'000; ++i) powers += "^1";
  vt::core::Result<component::processor::V1Ptr> deep = Make("text", powers + " }");
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("nesting too deep"), std::string::npos)
      << deep.error().message();
}

TEST_F(AWKProcTest, ExitStatusAndErrorsFailTheMessageButKeepItsEdits) {
  // The metadata is set before exit and stays on the failed message.
  Got exit2 = Run("text", "{metadata_set(\"seen\", \"yes\"); exit 2}", {"keep"});
  EXPECT_EQ(exit2.error,
            "non-fatal execution error: awk interpreter returned non-zero exit code: 2");
  EXPECT_EQ(exit2.content, "keep");
  EXPECT_EQ(exit2.part.MetaGetStr("seen"), "yes");
  EXPECT_NE(log_->Text().find("AWK: non-fatal execution error"), std::string::npos);
  // The second print is dropped: text on standard error fails the run before its output would be
  // stored.
  Got stderr_text = Run("text", "{print \"oops\" > \"/dev/stderr\"; print \"out\"}", {"x"});
  EXPECT_EQ(stderr_text.error, "oops\n");
  EXPECT_EQ(stderr_text.content, "x");
  EXPECT_NE(log_->Text().find("Execution error: oops"), std::string::npos);
  // json_set has already changed the document when the division fails, so the content shows the
  // new member. json_set writes a string, hence "1" in quotes.
  Got edited = Run("none", "{json_set(\"e\", \"1\"); print 1 / 0}", {R"({"a":1})"});
  EXPECT_EQ(edited.error, "awk: division by zero");
  EXPECT_EQ(edited.content, R"({"a":1,"e":"1"})");
  EXPECT_NE(log_->Text().find("Non-fatal execution error: awk: division by zero"),
            std::string::npos);
}

TEST_F(AWKProcTest, JSONFunctionsEditOneCopyOfTheDocument) {
  // t is taken before the write. The parsed 5 counts as float, and the 5 written by json_set_int
  // counts as int, which shows that a later json_type sees the edited document.
  const std::string prog =
      "{ t = json_type(\"n\"); json_set_int(\"n\", 5);"
      "  print t, json_type(\"n\"), json_type(\"missing\"), json_type(\"s\"), json_type(\"o\"),"
      "    json_type(\"a\"), json_type(\"b\"), json_type(\"z\"), json_type(\"f\") }";
  EXPECT_EQ(
      Run("none", prog, {R"({"n":5,"s":"x","o":{},"a":[],"b":true,"z":null,"f":1.5})"}).content,
      "float int undefined string object array bool null float");
  // Deleting a missing path is no error, and ~1 puts a literal dot into a key, so s.t~1u sets t.u
  // inside s. Setting x.y changes nothing because x holds the number 3, not an object.
  EXPECT_EQ(
      Run("none",
          "{ json_set_float(\"f\", 1.5); json_set_bool(\"b\", 1); json_delete(\"gone\");"
          "  json_delete(\"never\"); json_set(\"s.t~1u\", \"v\"); json_set(\"x.y\", \"no\") }",
          {R"({"gone":1,"x":3})"})
          .content,
      R"({"b":true,"f":1.5,"s":{"t.u":"v"},"x":3})");
  // Appending to a missing path starts a new array, and appending to a scalar turns it into the
  // first element: 1 becomes [1,2].
  EXPECT_EQ(Run("none",
                "{ json_append(\"new\", \"a\"); json_append_int(\"one\", 2);"
                "  json_append_bool(\"arr\", 0); json_append_float(\"arr\", 2.5) }",
                {R"({"one":1,"arr":[]})"})
                .content,
            R"({"arr":[false,2.5],"new":["a"],"one":[1,2]})");
  // json_length counts bytes for a string: the accented letter takes two in UTF-8, so the five
  // letters give 6. A null and a missing path both read as null, and an object is returned as JSON
  // text with < escaped.
  EXPECT_EQ(
      Run("none",
          "{ print json_get(\"s\"), json_get(\"o\"), json_get(\"a.1\"), json_get(\"z\"),"
          "    json_get(\"nope\"), json_length(\"s\"), json_length(\"a\"), json_length(\"o\") }",
          {R"({"s":"héllo","o":{"k":[1,"<"]},"a":[true,2],"z":null})"})
          .content,
      "h\xc3\xa9llo {\"k\":[1,\"\\u003c\"]} 2 null null 6 2 0");
  Got notjson = Run("none", "{ print json_get(\"a\") }", {"plain"});
  EXPECT_EQ(notjson.error.rfind("failed to parse message into json: ", 0), 0u) << notjson.error;
}

// The program of a documented example: the block under "program: |", dedented.
std::string ExampleProgram(const std::string& title) {
  // Returns an empty string if no example has the title or its config lacks the marker. Everything
  // after the marker is taken as program text, so the program has to be the last entry of the
  // example.
  for (const docs::AnnotatedExample& ex : AWKProcessorSpec().Examples) {
    if (ex.Title != title) continue;
    const std::string marker = "program: |\n";
    size_t at = ex.Config.find(marker);
    if (at == std::string::npos) return "";
    std::string out;
    for (at += marker.size(); at < ex.Config.size();) {
      size_t end = ex.Config.find('\n', at);
      // A last line without a newline ends at the end of the text; at then moves past the size and
      // the loop stops.
      if (end == std::string::npos) end = ex.Config.size();
      const std::string line = ex.Config.substr(at, end - at);
      // Ten columns is the indentation of the block in the examples. A line of ten characters or
      // fewer becomes an empty line, so re-indenting an example means changing this number.
      out += (line.size() > 10 ? line.substr(10) : "") + "\n";
      at = end + 1;
    }
    return out;
  }
  return "";
}

TEST_F(AWKProcTest, TheDocumentedExamplesWork) {
  const std::string prog = ExampleProgram("JSON Mapping and Arithmetic");
  // Catches a renamed example at once, instead of as a confusing failure in the runs below.
  ASSERT_NE(prog, "");
  EXPECT_EQ(Run("none", prog, {R"({"type":"add","doc":{"val1":5,"val2":10}})"}).content,
            R"({"doc":{"result":15,"val1":5,"val2":10},"type":"add"})");
  EXPECT_EQ(Run("none", prog, {R"({"type":"multiply","doc":{"val1":5,"val2":10}})"}).content,
            R"({"doc":{"result":50,"val1":5,"val2":10},"type":"multiply"})");
  // Without a known type the program takes its last branch, which writes an error member into the
  // document and logs a line. The message itself does not fail.
  EXPECT_EQ(Run("none", prog, {R"({"type":"x"})"}).content,
            R"({"error":"unknown document type","type":"x"})");
  EXPECT_NE(log_->Text().find("level=error msg=\"Document type not recognised: x\""),
            std::string::npos)
      << log_->Text();
  // Elements are kept in order of first appearance: a, b, a, c, b gives a, b, c.
  EXPECT_EQ(Run("none", ExampleProgram("Stuff With Arrays"),
                {R"({"path":{"to":{"foos":["a","b","a","c","b"]}}})"})
                .content,
            R"({"foos_unique":["a","b","c"],"path":{"to":{"foos":["a","b","a","c","b"]}}})");
}

TEST_F(AWKProcTest, MetadataLoggingBuildersAndBase64) {
  // A missing metadata key reads as an empty string, so nothing follows the bar. The sum 1 + 1 is
  // stored as the text 2.
  Got meta = Run("text",
                 "{ print metadata_get(\"a\") \"|\" metadata_get(\"none\"); "
                 "metadata_set(\"b\", 1 + 1) }",
                 {"x", {{"a", "A"}}});
  EXPECT_EQ(meta.content, "A|");
  EXPECT_EQ(meta.part.MetaGetStr("b"), "2");
  // Level names are case-sensitive: warn in lower case falls back to info, as does a missing
  // level. FATAL is logged as an error and does not end the process.
  Run("text",
      "{ print_log(\"w1\", \"warn\"); print_log(\"w2\", \"WARN\"); print_log(\"d1\", \"DEBUG\");"
      " print_log(\"e1\", \"FATAL\"); print_log(\"i1\") }",
      {"x"});
  const std::string logs = log_->Text();
  EXPECT_NE(logs.find("level=info msg=w1"), std::string::npos) << logs;
  EXPECT_NE(logs.find("level=warning msg=w2"), std::string::npos) << logs;
  EXPECT_NE(logs.find("level=debug msg=d1"), std::string::npos) << logs;
  EXPECT_NE(logs.find("level=error msg=e1"), std::string::npos) << logs;
  EXPECT_NE(logs.find("level=info msg=i1"), std::string::npos) << logs;
  // A key without a value at the end is dropped, so c does not appear. A repeated key keeps its
  // last value, numbers become strings, and the characters <, & and > are escaped.
  EXPECT_EQ(Run("none",
                "{ print create_json_object(\"a\", 1, \"b\", 2, \"c\"), create_json_object(),"
                " create_json_object(\"k\", \"x\", \"k\", \"<&>\"), create_json_array(1, \"b\"),"
                " create_json_array() }",
                {"{}"})
                .content,
            R"({"a":"1","b":"2"} {} {"k":"\u003c\u0026\u003e"} ["1","b"] [])");
  EXPECT_EQ(Run("none", "{ print base64_encode(\"hello\"), base64_decode(\"aGVsbG8=\") }", {"{}"})
                .content,
            "aGVsbG8= hello");
  EXPECT_NE(Run("none", "{ print base64_decode(\"!!\") }", {"{}"}).error, "");
  // A function the program defines takes precedence over a custom one.
  EXPECT_EQ(
      Run("none", "function base64_encode(s) { return \"own\" } { print base64_encode(\"x\") }",
          {"{}"})
          .content,
      "own");
}

TEST_F(AWKProcTest, TimeStampsAcrossTheLayouts) {
  struct Case {
    const char* date;
    int64_t unix;
  };
  // The same wall time with +0100 is an hour earlier than in UTC: 1545130652 against 1545134252.
  // Two-digit years from 69 count as 19xx and those up to 68 as 20xx, which is why one row is
  // negative and the next lies in 2068. Fractions of a second are cut off.
  const std::vector<Case> cases = {
      {"Tue Dec 18 11:57:32 +0100 2018", 1545130652},
      {"Tue, 18 Dec 2018 11:57:32 +0100", 1545130652},
      {"Tue, 18 Dec 2018 11:57:32 UTC", 1545134252},
      {"2018-12-18T11:57:32+01:00", 1545130652},
      {"2018-12-18T11:57:32Z", 1545134252},
      {"18 Dec 18 11:57 GMT", 1545134220},
      {"18 Dec 18 11:57 +0100", 1545130620},
      {"Sun, 2 Dec 2018 11:57:32 +0100", 1543748252},
      {"2018-12-18T11:57:32UTC", 1545134252},
      {"2018-12-18T11:57:32", 1545134252},
      {"2018-12-18 11:57:32", 1545134252},
      {"2018-12-18T11:57:32+0100", 1545130652},
      {"2018-12-18", 1545091200},
      {"18 Dec 69 11:57 +0000", -1166580},
      {"18 Dec 68 11:57 +0000", 3123057420},
      {"tue, 18 dec 2018 11:57:32 +0100", 1545130652},
      {"2018-12-18 11:57:32.5", 1545134252},
      {"Tue, 18 Dec 2018 11:57:32.123 +0100", 1545130652},
  };
  for (const Case& c : cases) {
    Got g = Run("none", std::string("{ print timestamp_unix(\"") + c.date + "\") }", {"{}"});
    EXPECT_EQ(g.error, "") << c.date;
    EXPECT_EQ(g.content, std::to_string(c.unix)) << c.date;
  }
  // The .25 becomes 250,000,000 nanoseconds after the second 1545134252.
  EXPECT_EQ(
      Run("none", "{ print timestamp_unix_nano(\"2018-12-18T11:57:32.25Z\") }", {"{}"}).content,
      "1545134252250000000");
  // The layout puts the day first, so this is 18 December at midnight UTC, the same number as the
  // row with only a date above.
  EXPECT_EQ(Run("none", "{ print timestamp_unix(\"18/12/2018\", \"02/01/2006\") }", {"{}"}).content,
            "1545091200");
  EXPECT_EQ(Run("none", "{ print timestamp_unix(\"yesterday\") }", {"{}"}).error,
            "failed to detect datetime format of: yesterday");
  EXPECT_NE(Run("none", "{ print timestamp_unix(\"2018\", \"02/01/2006\") }", {"{}"}).error, "");
  // An abbreviation the local zone does not use is refused, not read as UTC.
  EXPECT_EQ(
      Run("none", "{ print timestamp_unix(\"Tue, 18 Dec 2018 11:57:32 PST\") }", {"{}"}).error,
      "unknown time zone abbreviation \"PST\" in \"Tue, 18 Dec 2018 11:57:32 PST\"");
  // 1,500,000,000 nanoseconds are 1.5 seconds after the epoch, printed with three decimals as
  // 01.500. Without a format the result is in the RFC 3339 form.
  EXPECT_EQ(Run("none",
                "{ print timestamp_format(0), timestamp_format(1545134252, \"2006-01-02 15:04\"),"
                " timestamp_format_nano(1500000000, \"15:04:05.000\") }",
                {"{}"})
                .content,
            "1970-01-01T00:00:00Z 2018-12-18 11:57 00:00:01.500");
  // An empty date is accepted and gives a recent time. The check is only that it lies after
  // 1500000000, in July 2017, because no fixed value can be expected.
  EXPECT_EQ(Run("none", "{ t = timestamp_unix(\"\"); print (t > 1500000000) }", {"{}"}).content,
            "1");
}

TEST_F(AWKProcTest, HostileMessagesAndPrograms) {
  // Metadata cannot set the program's special variables.
  EXPECT_EQ(Run("text", "{print $1, NR}", {"a,b c", {{"FS", ","}, {"NR", "9"}}}).content, "a,b 1");
  // The record is a single space. Default splitting finds no field in it, while a comma as FS
  // would make the space itself the first field.
  EXPECT_EQ(Run("json", "{print $1}", {R"({"FS":",","OFS":"-"})"}).content, "");
  // n is taken before ENVIRON["PATH"] is read, because in AWK a reference to a missing element
  // creates it and would raise the count.
  EXPECT_EQ(
      Run("text", "BEGIN {n = length(ENVIRON); print ENVIRON[\"PATH\"] \"|\" n}", {"x"}).content,
      "|0");
  Got loop = Run("text", "BEGIN { while (1) ; }", {"x"}, R"(,"max_instructions":50000)");
  EXPECT_EQ(loop.error, "awk: instruction budget of 50000 exceeded");
  EXPECT_EQ(loop.content, "x");
  // The string doubles on every pass and reaches 1,048,576 characters after 20 of them, so the
  // memory budget is hit long before the default instruction budget.
  Got grow = Run("text", "BEGIN { s = \"x\"; while (1) s = s s }", {"x"},
                 R"(,"max_memory_bytes":1048576)");
  EXPECT_EQ(grow.error, "awk: memory budget of 1048576 bytes exceeded");
  // A command's output is held within what the budget has left, not gathered whole first.
  Got flood = Run("text", "BEGIN { \"yes\" | getline l }", {"x"}, R"(,"max_memory_bytes":1048576)");
  EXPECT_EQ(flood.error, "awk: memory budget of 1048576 bytes exceeded");
  Got deep = Run("text", "function f(n) { return f(n + 1) } BEGIN { f(0) }", {"x"},
                 R"(,"max_call_depth":50)");
  EXPECT_EQ(deep.error, "awk: call depth of 50 exceeded");
}

// glibc's high-water mark of the memory mapped for large blocks, which malloc_stats writes to
// standard error; 0 where the allocator does not keep it (a sanitizer's).
size_t PeakMappedBytes(const std::string& dir) {
  const std::string path = dir + "/malloc_stats";
  // Pushes out text buffered earlier, so that it does not land in the file once descriptor 2
  // points there.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(path.c_str(), "w");
  if (saved < 0 || f == nullptr) return 0;
  // malloc_stats has no parameter for its destination, so descriptor 2 itself is redirected. That
  // affects the whole process: no other thread should write to standard error meanwhile.
  dup2(fileno(f), 2);
  malloc_stats();
  // Has to come before the descriptor is restored; text still in the buffer would otherwise miss
  // the file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    // The wanted line starts with this label and has its number after the equals sign; stoull
    // skips the blanks between them.
    if (line.find("max mmap bytes") == 0 && eq != std::string::npos) {
      return std::stoull(line.substr(eq + 1));
    }
  }
  return 0;
}

// printf's output counts against the memory budget as it grows: a format whose conversions each
// fit in what is left, but not all of them together, fails without building the whole text.
TEST_F(AWKProcTest, PrintfOutputIsChargedAsItGrows) {
  const vt::core::testing::TempDir dir("awk_printf");
  // Large blocks are mapped apart from the heap at a fixed size, so the high-water mark of mapped
  // memory shows the most one run held at once.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  {
    // The probe is still alive during the measurement, so a working counter must report at least
    // its 1 MiB. A smaller figure means the allocator keeps no such mark, and the test would prove
    // nothing.
    const std::vector<char> probe(1 << 20);
    if (PeakMappedBytes(dir.path()) < probe.size()) {
      GTEST_SKIP() << "no glibc mapping counters in this build";
    }
  }
  // The same number as the 262144 in the configs below; change them together.
  const size_t budget = 256 << 10;
  const auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  // Each case would build more than the one before it, so that each can raise the mark.
  const struct {
    const char* name;
    std::string program;
  } cases[] = {
      {"sprintf widths", "BEGIN { x = sprintf(\"" + repeat("%200000d", 64) + "\", 1) }"},
      {"printf widths", "BEGIN { printf \"" + repeat("%200000d", 128) + "\", 1 }"},
      {"strings", "BEGIN { s = sprintf(\"%200000s\", \"\"); x = sprintf(\"" + repeat("%s", 192) +
                      "\"" + repeat(", s", 192) + ") }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // hblkhd is what is mapped now, while the peak is the highest figure so far in the process.
    // Both are read just before the run to serve as its baseline.
    const size_t mapped = mallinfo2().hblkhd;
    const size_t peak = PeakMappedBytes(dir.path());
    Got got = Run("text", c.program, {"x"}, R"(,"max_memory_bytes":262144)");
    EXPECT_EQ(got.error, "awk: memory budget of 262144 bytes exceeded");
    EXPECT_EQ(got.content, "x");
    // The peak never falls, so the run passes if it stays under the old peak or goes at most 8
    // times the budget, 2,097,152 bytes, above what was mapped before it.
    EXPECT_LE(PeakMappedBytes(dir.path()), std::max(peak, mapped + 8 * budget));
  }
  // Output that fits in the budget as a whole is written.
  EXPECT_EQ(Run("text", "BEGIN { print length(sprintf(\"%100000d%100000s\", 1, \"a\")) }", {"x"},
                R"(,"max_memory_bytes":262144)")
                .content,
            "200000");
}

// Copying and scanning large strings costs instructions too, so a short loop over a big string
// ends at the budget instead of running for hours on a pipeline thread.
TEST_F(AWKProcTest, WorkOnLargeStringsCountsAgainstTheInstructionBudget) {
  const vt::core::testing::TempDir dir("awk_work");
  const std::string big = "s = sprintf(\"%1000000s\", \"\"); ";
  // A million characters in a loop of 1,000 passes. Counted as statements, iterations and calls
  // alone, such a loop would stay well below 100,000, so the expected error shows that the size of
  // the strings is charged too.
  const struct {
    const char* name;
    std::string program;
  } cases[] = {
      {"concatenation", "BEGIN { " + big + "for (i = 0; i < 1000; i++) n += length(s s) }"},
      {"argument copies",
       "function f(x) { return 1 } BEGIN { " + big + "for (i = 0; i < 1000; i++) f(s) }"},
      {"scans by gsub",
       "BEGIN { " + big + "a[1] = s; for (i = 0; i < 1000; i++) gsub(/x/, \"y\", a[1]) }"},
      {"files read again", "BEGIN { " + big + "f = \"" + dir.path() +
                               "/big\"; print s > f; close(f); "
                               "for (i = 0; i < 1000; i++) { getline l < f; close(f) } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Got got = Run("text", c.program, {"x"}, R"(,"max_instructions":100000)");
    EXPECT_EQ(got.error, "awk: instruction budget of 100000 exceeded");
    EXPECT_EQ(got.content, "x");
  }
  // Ordinary programs on ordinary messages stay far inside the default budget.
  EXPECT_EQ(Run("text", "{ for (i = 0; i < 1000; i++) s = s $1; print length(s) }",
                {std::string(1000, 'a')})
                .content,
            "1000000");
}

// index() on a long needle that nearly matches at every position of a long text (message
// data can be both) takes time linear in the text.
TEST_F(AWKProcTest, IndexOfALongNearlyMatchingNeedleEnds) {
  // s is 8,000,000 times a, and t is 4,000,000 times a followed by b. Comparing afresh at each
  // position would take about 4,000,000 times 4,000,000 steps. t is not in s, hence 0; with a b
  // added to s it matches at the very end, starting at 8,000,001 - 4,000,001 + 1 = 4,000,001.
  Got got = Run("text",
                "{ s = sprintf(\"%8000000s\", \"\"); gsub(/ /, \"a\", s); "
                "t = substr(s, 1, 4000000) \"b\"; print index(s, t) \" \" index(s \"b\", t) }",
                {"x"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.content, "0 4000001");
}

// One processor, so one compiled program and one function table, used by eight threads at once.
TEST_F(AWKProcTest, EightThreadsShareOneProcessor) {
  // The pattern of gsub comes from a variable, so the expression is made from a string while the
  // threads run, not once when the program is compiled.
  vt::core::Result<component::processor::V1Ptr> p =
      Make("json",
           "{ json_set_int(\"sum\", a + b); k = \"[0-9]\"; s = id; gsub(k, \"d\", s);"
           " metadata_set(\"shape\", s) }");
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while the threads start. The rest
    // is captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Each message has its own id, so a mix-up between runs shows in the result. For t = 3 and
        // i = 7 the id is 3007, the sum 10 and the shape dddd.
        const std::string id = std::to_string(t * 1000 + i);
        message::Part part(value::Bytes(R"({"a":)" + std::to_string(t) + R"(,"b":)" +
                                        std::to_string(i) + R"(,"id":")" + id + "\"}"));
        vt::core::Result<std::vector<message::Batch>> out =
            vt::core::RunSync((*p)->ProcessBatch(vt::core::Context(), message::Batch({part})));
        // Mismatches are counted in the atomic and checked once, after the threads are joined.
        if (!out.ok() || (*out)[0].At(0).ErrorGet()) {
          ++wrong;
          continue;
        }
        const message::Part& got = (*out)[0].At(0);
        const std::string want = R"({"a":)" + std::to_string(t) + R"(,"b":)" + std::to_string(i) +
                                 R"(,"id":")" + id + R"(","sum":)" + std::to_string(t + i) + "}";
        if (Text(got) != want || got.MetaGetStr("shape") != std::string(id.size(), 'd')) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// gtest creates a new fixture for each test, so each one starts with its own empty directory.
class AWKCommandTest : public AWKProcTest {
 protected:
  vt::core::testing::TempDir dir_{"awk_cmd"};
};

TEST_F(AWKCommandTest, CommandsRunWithoutAShell) {
  EXPECT_EQ(Run("text", "BEGIN { system(\"echo hi there\") }", {"x"}).content, "hi there");
  // A failing command only hands its status to the program; the message goes through. The next
  // case fails because ls writes to standard error.
  EXPECT_EQ(Run("text", "BEGIN { r = system(\"false\"); print \"status\", r }", {"x"}).content,
            "status 1");
  Got err = Run("text", "BEGIN { system(\"ls /nonexistent-awk-path\") }", {"x"});
  EXPECT_EQ(err.error.rfind("ls: cannot access", 0), 0u) << err.error;
  EXPECT_EQ(err.content, "x");
  EXPECT_EQ(
      Run("text", "BEGIN { \"echo one two\" | getline line; print line; close(\"echo one two\") }",
          {"x"})
          .content,
      "one two");
  EXPECT_EQ(Run("text", "{ print $2 | \"tr a-z A-Z\" }", {"a bcd\ne fg"}).content, "BCD\nFG");
  // close gives a command's exit status; a command's lines count in NR.
  EXPECT_EQ(Run("text",
                "BEGIN { print \"x\" | \"false\"; a = close(\"false\"); \"echo 1\" | getline;"
                " b = close(\"echo 1\"); print a, b, NR, $0, close(\"never opened\") }",
                {"x"})
                .content,
            "1 0 1 1 -1");
  // After C++ and AWK unescape it, the command is printf '%s|' 'quoted; text' "two words". Quotes
  // group words, and a semicolon inside them is plain text. printf repeats its format for each of
  // the two arguments.
  EXPECT_EQ(
      Run("text", "BEGIN { system(\"printf '%s|' 'quoted; text' \\\"two words\\\"\") }", {"x"})
          .content,
      "quoted; text|two words|");
  // Shell syntax is refused before anything runs.
  const std::string victim = dir_.File("victim");
  { std::ofstream(victim) << "keep"; }
  // One command for each form: a sequence, a background job, a pipe, both kinds of substitution
  // and both redirections. In a shell several of them would delete or overwrite the victim, so its
  // content is checked afterwards.
  for (const std::string& cmd :
       {"echo a; rm " + victim, "rm " + victim + " &", "echo a | rm " + victim,
        "echo `rm " + victim + "`", "echo $(rm " + victim + ")", "cat < " + victim,
        "echo x > " + victim}) {
    Got g = Run("text", "BEGIN { system(\"" + cmd + "\") }", {"x"});
    EXPECT_EQ(g.error, "awk: shell syntax in commands is not supported") << cmd;
  }
  EXPECT_TRUE(std::filesystem::exists(victim));
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // Children get the scrubbed environment.
  setenv("AWK_TEST_SECRET_TOKEN", "s3cret", 1);
  // The pattern lets through PATH and any line with TOKEN, so a child that inherited the variable
  // set above would print its value.
  Got env = Run(
      "text", "BEGIN { while ((\"env\" | getline l) > 0) if (l ~ /TOKEN|^PATH=/) print l }", {"x"});
  unsetenv("AWK_TEST_SECRET_TOKEN");
  EXPECT_EQ(env.content.find("s3cret"), std::string::npos);
  EXPECT_NE(env.content.find("PATH="), std::string::npos);
}

TEST_F(AWKCommandTest, FilesOpenWithoutFollowingLinks) {
  const std::string file = dir_.File("out.txt");
  // The > empties the file when it is opened, and later writes go on from there, so both lines are
  // in the file. Nothing goes to standard output, so the content stays.
  EXPECT_EQ(
      Run("text", "{ print $1 > \"" + file + "\"; print $2 >> \"" + file + "\" }", {"a b"}).content,
      "a b");
  EXPECT_EQ(
      Run("text", "BEGIN { while ((getline l < \"" + file + "\") > 0) print \"got\", l }", {"x"})
          .content,
      "got a\ngot b");
  const std::string target = dir_.File("target");
  { std::ofstream(target) << "untouched"; }
  const std::string link = dir_.File("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Opening a link for writing fails the message instead of writing through to its target.
  Got g = Run("text", "BEGIN { print \"x\" > \"" + link + "\" }", {"x"});
  EXPECT_EQ(g.error.rfind("awk: cannot open " + link + " for writing", 0), 0u) << g.error;
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "untouched");
  // A name computed from the message that leaves the directory of its fixed part is written,
  // and logged once; a NUL byte in a name fails the message.
  const std::string escaping = "{ print \"v\" > (\"" + dir_.path() + "/a/\" $1) }";
  // The directory a must exist, because the system resolves a/../b1 step by step and would fail at
  // a missing a.
  std::filesystem::create_directory(dir_.File("a"));
  // A single processor takes both messages, since the warn-once flag belongs to it. Calling Run
  // twice would build two processors and log two warnings.
  vt::core::Result<component::processor::V1Ptr> p = Make("text", escaping);
  ASSERT_TRUE(p.ok());
  message::Batch two({message::Part(value::Bytes("../b1")), message::Part(value::Bytes("../b2"))});
  vt::core::Result<std::vector<message::Batch>> out =
      vt::core::RunSync((*p)->ProcessBatch(vt::core::Context(), std::move(two)));
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE((*out)[0].At(0).ErrorGet());
  EXPECT_FALSE((*out)[0].At(1).ErrorGet());
  EXPECT_TRUE(std::filesystem::exists(dir_.File("b1")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("b2")));
  const std::string logs = log_->Text();
  const size_t warned = logs.find("leaves the directory");
  ASSERT_NE(warned, std::string::npos) << logs;
  // The search resumes after the first hit, so a second warning would be found here.
  EXPECT_EQ(logs.find("leaves the directory", warned + 1), std::string::npos) << logs;
  // The NUL byte sits inside the name. A C function would take the name as ending there and open a
  // different file.
  Got nul =
      Run("text", "{ print 1 > (\"" + dir_.path() + "/n\" sprintf(\"%c\", 0) \"ul\") }", {"x"});
  EXPECT_EQ(nul.error.rfind("awk: the name ", 0), 0u) << nul.error;
  EXPECT_NE(nul.error.find("holds a NUL byte"), std::string::npos) << nul.error;
  // The program closes nothing, so the 33rd name exceeds the default of 32.
  Got many = Run(
      "text", "BEGIN { for (i = 0; i < 40; i++) print i > (\"" + dir_.path() + "/f\" i) }", {"x"});
  EXPECT_EQ(many.error, "awk: more than 32 open files and commands");
  Got few = Run("text", "BEGIN { for (i = 0; i < 5; i++) print i > (\"" + dir_.path() + "/g\" i) }",
                {"x"}, R"(,"max_open_files":3)");
  EXPECT_EQ(few.error, "awk: more than 3 open files and commands");
}

}  // namespace
}  // namespace morva::impl::awk
