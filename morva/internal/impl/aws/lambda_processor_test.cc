// The aws_lambda processor against a recording fake of Lambda's Invoke (REST-JSON), its retry
// waits on the stepped clock.

#include "morva/internal/impl/aws/lambda_processor.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/clocked_test_util.h"
#include "morva/internal/impl/aws/service_fakes_test.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws {
namespace {

using testing::Clock;
using testing::RecordingFake;
using testing::RunClocked;
using testing::Written;

// Each message shown as "<content> | <lambda_function_error or none> | <error or none>".
std::string Stream(const RecordingFake& fake, const std::string& record,
                   const std::vector<std::string>& lines, const std::string& fields) {
  std::string y = "input:\n  test_batch_lines:\n    record: " + record + "\n    lines:\n";
  for (const std::string& l : lines) y += "      - '" + l + "'\n";
  return y +
         "pipeline:\n  processors:\n    - aws_lambda:\n        region: eu-west-1\n"
         "        endpoint: '" +
         fake.URL() + "'\n        credentials: {id: LKEY, secret: s}\n" + fields +
         "    - mapping: 'root = content().string() + \" | \" + "
         "meta(\"lambda_function_error\").or(\"none\") + \" | \" + if errored() { error() } "
         "else { \"none\" }'\n"
         "output:\n  test_collect: {record: " +
         record + "}\n";
}

// The function echoes its payload; "throw" makes it fail as a function that ran.
vt::xhttp::Response Echo(const RecordingFake::Request& r, size_t) {
  if (r.body == "throw") {
    vt::xhttp::Response resp = RecordingFake::Reply(
        200, R"({"errorMessage":"boom","errorType":"Error"})", "application/json");
    resp.header.Set("X-Amz-Function-Error", "Unhandled");
    return resp;
  }
  return RecordingFake::Reply(200, "echo " + r.body, "application/json");
}

// The content is the payload and the answer the new content; a function error is carried in
// the metadata and does not fail the message; in parallel every message gets its own answer.
TEST(LambdaProcessor, InvokeAndFunctionErrors) {
  RecordingFake fake(Echo);
  vt::core::Error err =
      RunClocked(Stream(fake, "lambda-seq", {"a", "throw"}, "        function: 'my:fn'\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("lambda-seq"),
            (std::vector<std::string>{
                "echo a | none | none",
                R"({"errorMessage":"boom","errorType":"Error"} | Unhandled | none)"}));
  std::vector<RecordingFake::Request> reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/2015-03-31/functions/my%3Afn/invocations");
  EXPECT_EQ(reqs[0].body, "a");
  EXPECT_NE(reqs[0].header.Get("Authorization").find("/eu-west-1/lambda/aws4_request"),
            std::string::npos);

  err = RunClocked(Stream(fake, "lambda-par", {"x", "y", "z"},
                          "        function: fn\n        parallel: true\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("lambda-par"),
            (std::vector<std::string>{"echo x | none | none", "echo y | none | none",
                                      "echo z | none | none"}));
  EXPECT_EQ(fake.Count(), 5u);
}

// A function that cannot be reached: retries 3 is four calls, each retry only after a wait on
// the clock, then the message fails with the last error and keeps its content; retries 0 is
// one call.
TEST(LambdaProcessor, RetriesWaitABackOff) {
  std::mutex mu;
  std::vector<vt::core::TimePoint> at;  // the stepped clock's time of each call
  RecordingFake fake([&](const RecordingFake::Request&, size_t nth) {
    {
      std::lock_guard<std::mutex> l(mu);
      at.push_back(Clock().Now());
    }
    return RecordingFake::Reply(500, R"({"message":"down )" + std::to_string(nth) + "\"}",
                                "application/json");
  });
  vt::core::Error err;
  std::thread run(
      [&] { err = RunClocked(Stream(fake, "lambda-retry", {"keep"}, "        function: fn\n")); });
  // The clock moves only while a wait is armed; a retry without a wait would come at the same
  // stepped time as the call before it.
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        if (fake.Count() >= 4) return true;
        if (Clock().PendingTimers() > 0) Clock().Advance(std::chrono::seconds(1));
        return false;
      },
      std::chrono::seconds(20)));
  run.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fake.Count(), 4u);
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(at.size(), 4u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i], at[i - 1]) << i;
  }
  EXPECT_EQ(Written("lambda-retry"),
            std::vector<std::string>{"keep | none | lambda: Invoke: status 500 : down 3"});

  err = RunClocked(
      Stream(fake, "lambda-once", {"one"}, "        function: fn\n        retries: 0\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fake.Count(), 5u);
}

// A rate limit that lets one call through per 200 ms: the second message's invocation comes
// only once the limit's window has passed. The `local` limit counts its window on the system
// clock and the processor waits what it is told on its own (stepped) clock, asking again after
// each wait, so the bound is on real time: no sooner than 200 ms after the limit was made.
TEST(LambdaProcessor, RateLimitWaits) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  RecordingFake fake([&](const RecordingFake::Request& r, size_t nth) {
    {
      std::lock_guard<std::mutex> l(mu);
      at.push_back(std::chrono::steady_clock::now());
    }
    return Echo(r, nth);
  });
  const std::chrono::steady_clock::time_point before = std::chrono::steady_clock::now();
  vt::core::Error err;
  std::thread run([&] {
    err = RunClocked(
        "rate_limit_resources:\n  - label: rl\n    local: {count: 1, interval: 200ms}\n" +
        Stream(fake, "lambda-rl-wait", {"a", "b"},
               "        function: fn\n        rate_limit: rl\n"));
  });
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        if (fake.Count() >= 2) return true;
        if (Clock().PendingTimers() > 0) Clock().Advance(std::chrono::milliseconds(100));
        return false;
      },
      std::chrono::seconds(20)));
  run.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("lambda-rl-wait"),
            (std::vector<std::string>{"echo a | none | none", "echo b | none | none"}));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - before, std::chrono::milliseconds(200)) << "the second call did not wait";
}

// An invocation that outlasts `timeout` fails that attempt.
TEST(LambdaProcessor, TimeoutFailsTheAttempt) {
  RecordingFake fake(Echo, std::chrono::seconds(1));
  vt::core::Error err =
      RunClocked(Stream(fake, "lambda-slow", {"a"},
                        "        function: fn\n        timeout: 50ms\n        retries: 0\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> w = Written("lambda-slow");
  ASSERT_EQ(w.size(), 1u);
  // Content kept, no function error, flagged with the deadline.
  EXPECT_EQ(w[0].rfind("a | none | ", 0), 0u) << w[0];
  EXPECT_NE(w[0].find("context deadline exceeded"), std::string::npos) << w[0];
  EXPECT_EQ(fake.Count(), 1u);
}

TEST(LambdaProcessor, ConstructionErrors) {
  RecordingFake fake(Echo);
  vt::core::Error err = RunClocked(Stream(fake, "lambda-empty", {"a"}, "        function: ''\n"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("lambda function must not be empty"), std::string::npos)
      << err.message();
  err = RunClocked(
      Stream(fake, "lambda-rl", {"a"}, "        function: fn\n        rate_limit: nope\n"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rate limit resource 'nope' was not found"), std::string::npos)
      << err.message();
  EXPECT_EQ(fake.Count(), 0u);
}

}  // namespace
}  // namespace morva::impl::aws
