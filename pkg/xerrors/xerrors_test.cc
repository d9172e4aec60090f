/*
 * Tests the HTTP, stream-service and invariant errors by building each one, wrapping it with `%w`
 * and checking that `Is` or `As` still finds it. The invariant tests go through process-wide
 * state: a panic flag, a default logger and a metrics client. The fixture points these at
 * in-memory recorders, so each test can compare the counts and the log line that one call
 * produced. The death tests use a client that writes to standard error instead, because the parent
 * process sees a dying child only through that stream.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <mutex>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/http_error.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::xerrors {
namespace {

using core::Error;

TEST(HTTPErrorTest, TextCodeAndBody) {
  struct Case {
    int status;
    std::string code, message;
    std::string want_text, want_code, want_json;
  };
  const Case cases[] = {
      {404, "", "m", "404::Not Found::m", "Not Found", R"({"code": "Not Found", "message": "m"})"},
      {400, "", "", "400::Bad Request::", "Bad Request",
       R"({"code": "Bad Request", "message": ""})"},
      {409, "TOPIC_EXISTS", "say \"x\"\n", "409::TOPIC_EXISTS::say \"x\"\n", "TOPIC_EXISTS",
       R"({"code": "TOPIC_EXISTS", "message": "say \"x\"\n"})"},
      {599, "", "bad \xff", "599::::bad \xff", "", R"({"code": "", "message": "bad \ufffd"})"},
  };
  for (const auto& c : cases) {
    Error err = NewHTTPError(c.status, c.code, c.message);
    EXPECT_EQ(err.message(), c.want_text);
    const auto* h = core::As<HTTPError>(err);
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Error(), c.want_text);
    EXPECT_EQ(h->VellumtideHTTPStatusCode(), c.status);
    EXPECT_EQ(h->VellumtideErrorCode(), c.want_code);
    EXPECT_EQ(h->VellumtideErrorMessage(), c.message);
    EXPECT_EQ(h->VellumtideJSON(), c.want_json);
    boost::system::error_code ec;
    // The comparison above fixes the exact bytes; parsing also proves that the escaped text is
    // well-formed JSON.
    auto v = boost::json::parse(h->VellumtideJSON(), ec);
    EXPECT_FALSE(ec) << h->VellumtideJSON();
  }
}

// Two HTTP errors match under `Is` even when status, code and message all differ, so `Is` tells
// the kind of error and `As` is needed to read its status. An error without the payload matches in
// neither direction.
TEST(HTTPErrorTest, AnyHTTPErrorMatches) {
  Error a = NewHTTPError(400, "", "a");
  Error b = NewHTTPError(503, "X", "b");
  EXPECT_TRUE(core::Is(a, b));
  EXPECT_TRUE(core::Is(core::Errorf("call failed: %w", b), a));
  EXPECT_FALSE(core::Is(Error("plain"), a));
  EXPECT_FALSE(core::Is(a, Error("plain")));
}

// 399 is the boundary: the table above builds an error from 400. The call ends the process, so the
// macro runs it in a child and matches the child's standard error.
TEST(HTTPErrorDeathTest, StatusBelow400Stops) {
  EXPECT_DEATH(NewHTTPError(399, "x", "y"), "illegal error status code: 399");
}

// The payload survives wrapping: `As` reaches it through the "commit failed" layer, and its text
// is still the bare "lane closed" without the prefix of the outer error.
TEST(VyreErrorTest, CarriesTheStreamError) {
  Error err = NewVyreError(std::make_shared<PlainStreamError>(13, "INTERNAL_ERROR", "lane closed"));
  EXPECT_EQ(err.message(), "lane closed");
  Error wrapped = core::Errorf("commit failed: %w", err);
  const auto* v = core::As<VyreError>(wrapped);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Err->CodeName(), "INTERNAL_ERROR");
  EXPECT_EQ(v->Err->Code(), 13);
  EXPECT_EQ(v->Error(), "lane closed");
}

TEST(ClusterIsLoadingTest, Sentinel) {
  EXPECT_EQ(ErrClusterIsLoading().message(), "cluster is loading");
  EXPECT_TRUE(
      core::Is(core::Errorf("attempt 3: %w", ErrClusterIsLoading()), ErrClusterIsLoading()));
  // Equal text is not enough to match; the error has to descend from the sentinel itself.
  EXPECT_FALSE(core::Is(Error("cluster is loading"), ErrClusterIsLoading()));
}

// Keeps each count as "name tags value", for example "invariant_count paging:true 1". The
// overridden method is const, so the mutex and the list have to be mutable.
class RecordingClient : public InvariantMetricsClient {
 public:
  void IncCounterRaw(std::string_view name, const instrumentation::types::TagSet& tags,
                     int64_t value) const override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(name) + " " + tags.ConcatTags() + " " + std::to_string(value));
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
};

// Writes each count to standard error, so a death test sees what happened before the stop.
class StderrClient : public InvariantMetricsClient {
 public:
  void IncCounterRaw(std::string_view name, const instrumentation::types::TagSet& tags,
                     int64_t value) const override {
    std::string s = "counted " + std::string(name) + " " + tags.ConcatTags() + " " +
                    std::to_string(value) + "\n";
    // One direct write bypasses stdio buffering, so the line is out before the process can die.
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    (void)n;
  }
};

// Holds log lines in memory. Each view is copied into a string, so the stored line does not depend
// on the caller's buffer.
class CaptureWriter : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Hands over the lines and leaves the list empty, so the next call returns only what was
    // logged since.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Gives each test a fresh writer and client, with the panic flag off so that violations return
// instead of ending the test process.
class InvariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetPanicOnInvariantForTesting(false);
    logging::ConfigureDefaultLoggerWithHandler(
        logging::NewJSONHandler(writer_, {logging::LevelDebug}));
    client_ = std::make_shared<RecordingClient>();
    // Registering the client already records one count of 0, so `calls` is not empty when a test
    // body starts. Tests therefore look at `calls.back()` or compare sizes.
    SetMetricsClientForInvariants(client_);
  }
  void TearDown() override { SetMetricsClientForInvariants(nullptr); }

  // The part of the one line logged after the process attributes.
  std::string LineTail() {
    // Draining the writer lets a test call this once after every logging step.
    auto lines = writer_->Take();
    EXPECT_EQ(lines.size(), 1u);
    // EXPECT does not leave the function, so this guard keeps `lines[0]` from being read on an
    // empty vector.
    if (lines.empty()) return "";
    const std::string& l = lines[0];
    auto level = l.find("\"level\"");
    auto tail = l.find("\"num_vcpus\":");
    tail = l.find(',', tail);
    // Joins two slices: from "level" up to the first comma after "msg", then from the comma that
    // follows num_vcpus to the end. With `"level":"WARN","msg":"m","num_vcpus":8,"k":1}` the
    // result is `"level":"WARN","msg":"m","k":1}`. A message that contains a comma would be cut
    // short.
    return l.substr(level, l.find(',', l.find("\"msg\"")) - level) + l.substr(tail);
  }

  std::shared_ptr<CaptureWriter> writer_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<RecordingClient> client_;
};

// Comparing the whole list shows that only the paging series is started at zero; no paging:false
// entry is written.
TEST_F(InvariantTest, PagingSeriesExistsFromTheStart) {
  EXPECT_EQ(client_->calls, std::vector<std::string>{"invariant_count paging:true 0"});
}

TEST_F(InvariantTest, NewInvariantViolationCountsLogsAndWraps) {
  Error cause("offset went backwards");
  Error v = NewInvariantViolation(cause);
  EXPECT_EQ(v.message(), "[invariant violation] offset went backwards");
  EXPECT_TRUE(IsInvariantViolation(v));
  EXPECT_TRUE(IsInvariantViolation(core::Errorf("outer: %w", v)));
  // Unwrapping yields the very same error object, not just one with equal text.
  EXPECT_TRUE(core::Unwrap(v).SameAs(cause));
  EXPECT_TRUE(core::Is(v, cause));
  EXPECT_EQ(client_->calls.back(), "invariant_count paging:true 1");
  EXPECT_EQ(
      LineTail(),
      R"("level":"ERROR","msg":"[invariant violation]","error":{"message":"offset went backwards"},"indexed":true})"
      "\n");
}

// The non-paging form still counts, logs and wraps, but under paging:false and at WARN, and
// `IsInvariantViolation` does not recognise it.
TEST_F(InvariantTest, NonPagingIsAnOrdinaryError) {
  Error cause("late");
  Error v = NewNonPagingInvariantViolation(cause);
  EXPECT_EQ(v.message(), "[non-paging invariant violation] late");
  EXPECT_FALSE(IsInvariantViolation(v));
  EXPECT_TRUE(core::Unwrap(v).SameAs(cause));
  EXPECT_EQ(client_->calls.back(), "invariant_count paging:false 1");
  EXPECT_EQ(
      LineTail(),
      R"("level":"WARN","msg":"[non-paging invariant violation]","error":{"message":"late"},"indexed":true})"
      "\n");
}

TEST_F(InvariantTest, FormatAndDefaultLoggerForms) {
  EXPECT_EQ(FormatInvariantViolation("two leaders"), "[invariant violation] two leaders");
  EXPECT_EQ(client_->calls.back(), "invariant_count paging:true 1");
  EXPECT_EQ(LineTail(),
            R"("level":"ERROR","msg":"[invariant violation] two leaders","indexed":true})"
            "\n");

  // The default-logger form logs without counting, so the number of recorded calls must stay where
  // the formatted form left it.
  size_t counted = client_->calls.size();
  LogInvariantViolationOnDefaultLogger("no owner", "lane", "l1");
  EXPECT_EQ(client_->calls.size(), counted);
  EXPECT_EQ(LineTail(),
            R"("level":"ERROR","msg":"[invariant violation] no owner","lane":"l1","indexed":true})"
            "\n");
}

// With no client registered the count is skipped, yet the error is still built and one line is
// still logged.
TEST_F(InvariantTest, NoClientStillLogsAndReturns) {
  SetMetricsClientForInvariants(nullptr);
  Error v = NewInvariantViolation(Error("x"));
  EXPECT_TRUE(IsInvariantViolation(v));
  EXPECT_EQ(writer_->Take().size(), 1u);
}

TEST(InvariantTagsTest, PagingTags) {
  EXPECT_EQ(PagingTag().ConcatTags(), "paging:true");
  EXPECT_EQ(NonPagingTag().ConcatTags(), "paging:false");
}

// With the flag on: NewInvariantViolation stops before counting or logging, the formatted form
// counts first and stops before logging, the logging forms log first and then stop.
TEST(InvariantDeathTest, StopsInTheDocumentedOrder) {
  // Called inside each death statement, so the flag, logger and client change only in the child.
  // Registering the client prints its zero count before "armed", and the patterns start at "armed"
  // to leave that line out.
  auto arm = [] {
    logging::SetPanicOnInvariantForTesting(true);
    logging::ConfigureDefaultLoggerWithHandler(logging::NewJSONHandler(logging::StderrWriter()));
    SetMetricsClientForInvariants(std::make_shared<StderrClient>());
    const char mark[] = "armed\n";
    ssize_t n = ::write(STDERR_FILENO, mark, sizeof(mark) - 1);
    (void)n;
  };
  EXPECT_DEATH(
      {
        arm();
        NewInvariantViolation(Error("boom"));
      },
      "armed\npanic: boom\n$");
  // The flag stops the non-paging form as well. The closing `$` in these patterns rejects output
  // after the panic line, and the adjoining lines reject a count or log entry in between.
  EXPECT_DEATH(
      {
        arm();
        NewNonPagingInvariantViolation(Error("np"));
      },
      "armed\npanic: np\n$");
  EXPECT_DEATH(
      {
        arm();
        FormatInvariantViolation("fmt");
      },
      "armed\ncounted invariant_count paging:true 1\npanic: fmt\n$");
  EXPECT_DEATH(
      {
        arm();
        LogInvariantViolationOnDefaultLogger("dflt", "k", 1);
      },
      R"(armed
\{.*"msg":"\[invariant violation\] dflt".*"k":1,"indexed":true\}
panic: dflt
$)");
}

// The flag comes from the environment at process start: the re-executed child of a threadsafe
// death test reads it afresh.
TEST(InvariantDeathTest, EnvironmentTurnsTheFlagOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The padded upper-case value must turn the flag on, so spaces and letter case do not matter.
  setenv("PANIC_ON_INVARIANT_VIOLATION", " TRUE ", 1);
  EXPECT_DEATH(NewInvariantViolation(Error("from env")),
               "panic on invariant violation is enabled(.|\n)*panic: from env");
  // "yes" does not turn the flag on: the child gets past the violation and exits with 0 only if
  // `PanicOnInvariant` is false.
  setenv("PANIC_ON_INVARIANT_VIOLATION", "yes", 1);
  EXPECT_EXIT(
      {
        NewInvariantViolation(Error("not fatal"));
        std::exit(PanicOnInvariant() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // The variable and the death-test style are process-wide, so both are put back for tests that
  // run later.
  unsetenv("PANIC_ON_INVARIANT_VIOLATION");
  GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
}  // namespace vt::xerrors
