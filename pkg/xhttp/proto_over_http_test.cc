#include "pkg/xhttp/proto_over_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pkg/build/build_info.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/compression.h"
#include "pkg/xhttp/test_message.pb.h"
#include "pkg/xhttp/test_util.h"

namespace vt::xhttp {
namespace {

using testing::Await;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;

// A stand-in control plane that records what arrives and answers as told.
class Backend {
 public:
  Backend() {
    ts_.mux().Handle("/api/v1/agent/stream",
                     [this](const core::Context&, const Request& req) -> core::Task<Response> {
                       std::lock_guard lock(mu_);
                       ++calls_;
                       last_ = req;
                       co_return answer_;
                     });
    ts_.Start();
  }
  void Answer(Response r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }
  Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string url() const { return ts_.URL("/api/v1/agent/stream"); }
  TestServer& server() { return ts_; }

 private:
  TestServer ts_;
  std::mutex mu_;
  Request last_;
  int calls_ = 0;
  Response answer_ = TextResponse(200, "");
};

std::shared_ptr<Client> DirectClient() {
  TransportOptions opts;
  opts.proxy = ProxyConfig();
  return std::make_shared<Client>(std::make_shared<Transport>(opts));
}

testpb::Ping SomePing() {
  testpb::Ping p;
  p.set_text("hello");
  p.set_number(42);
  return p;
}

TEST(ProtoOverHTTPTest, SendsTheMessageWithAgentHeadersAndTheTimeBudget) {
  Backend backend;
  testpb::Ping answer;
  answer.set_text("pong");
  Response ok;
  ok.status = 200;
  ok.body = answer.SerializeAsString();
  backend.Answer(ok);
  auto client = DirectClient();

  ProtoOverHTTPOptions opts;
  opts.ExtraHeaders[VellumtideApiKeyHeader] = "key-1";
  opts.ExtraHeaders["vellumtide-agent-pool-name"] = "pool";
  opts.ExtraHeaders["vellumtide-git-commit"] = "caller's";
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  auto r = Await(ProtoOverHTTP(ctx, SomePing(), *client, backend.url(), opts));
  cancel();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.httpStatusCode, 200);
  testpb::Ping got;
  ASSERT_TRUE(got.ParseFromString(r.respB));
  EXPECT_EQ(got.text(), "pong");

  Request seen = backend.last();
  EXPECT_EQ(seen.method, "POST");
  testpb::Ping sent;
  ASSERT_TRUE(sent.ParseFromString(seen.body));
  EXPECT_EQ(sent.text(), "hello");
  EXPECT_EQ(sent.number(), 42);
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/protobuf");
  EXPECT_EQ(seen.header.Get("Content-Length"), std::to_string(seen.body.size()));
  EXPECT_EQ(seen.header.Get("Vellumtide-Api-Key"), "key-1");
  EXPECT_EQ(seen.header.Get("Vellumtide-Agent-Pool-Name"), "pool");
  // The build headers win over a caller's entry of the same name.
  EXPECT_EQ(seen.header.Values("vellumtide-git-commit"),
            std::vector<std::string>{build::VcsRevision()});
  EXPECT_EQ(seen.header.Get("vellumtide-git-time"), FormatGitTime(build::VcsTime()));
  EXPECT_EQ(seen.header.Get("vellumtide-go-arch"), build::GOARCH());
  EXPECT_EQ(seen.header.Get("vellumtide-go-os"), build::GOOS());
  EXPECT_TRUE(seen.header.Has("vellumtide-go-os"));
  int64_t budget = std::stoll(seen.header.Get("vellumtide-timeout-ms"));
  EXPECT_GT(budget, 0);
  EXPECT_LE(budget, 30000);
}

TEST(ProtoOverHTTPTest, TimeBudgetHeaderFollowsTheDeadline) {
  Backend backend;
  auto client = DirectClient();
  ProtoOverHTTPOptions opts;
  opts.ExtraHeaders["vellumtide-timeout-ms"] = "777";

  // Without a deadline the caller's entry goes out as it is.
  auto r =
      Await(ProtoOverHTTP(core::Context::Background(), SomePing(), *client, backend.url(), opts));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(backend.last().header.Values("Vellumtide-Timeout-Ms"), std::vector<std::string>{"777"});
  r = Await(ProtoOverHTTP(core::Context::Background(), SomePing(), *client, backend.url(), {}));
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(backend.last().header.Has("Vellumtide-Timeout-Ms"));

  // With one it is replaced by the budget.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  r = Await(ProtoOverHTTP(ctx, SomePing(), *client, backend.url(), opts));
  cancel();
  ASSERT_FALSE(r.err);
  auto values = backend.last().header.Values("Vellumtide-Timeout-Ms");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_NE(values[0], "777");
  EXPECT_GT(std::stoll(values[0]), 1000);

  // A caller's content type replaces the default one.
  ProtoOverHTTPOptions typed;
  typed.ExtraHeaders["content-type"] = "application/x-test";
  r = Await(ProtoOverHTTP(core::Context::Background(), SomePing(), *client, backend.url(), typed));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(backend.last().header.Values("Content-Type"),
            std::vector<std::string>{"application/x-test"});
}

TEST(ProtoOverHTTPTest, PassedDeadlineSendsNothing) {
  Backend backend;
  auto client = DirectClient();
  auto [ctx, cancel] = core::WithDeadline(core::Context::Background(),
                                          core::SystemClock().Now() - std::chrono::milliseconds(1));
  auto r = Await(ProtoOverHTTP(ctx, SomePing(), *client, backend.url(), {}));
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), StartsWith("deadline has already been reached: "));
  EXPECT_FALSE(r.errRetryable);
  EXPECT_EQ(r.httpStatusCode, 0);
  EXPECT_EQ(backend.calls(), 0);
}

TEST(ProtoOverHTTPTest, ClassifiesStatuses) {
  Backend backend;
  auto client = DirectClient();
  struct Case {
    int status;
    std::string body;
    bool retryable;
  } cases[] = {
      {204, "", false},
      {301, "moved", false},
      {404, "no such path", false},
      {429, "slow down", true},
      {499, "client gone", false},
      {500, "boom", true},
      {503, "cluster is loading", true},
      {599, "odd", true},
  };
  for (const auto& c : cases) {
    Response resp;
    resp.status = c.status;
    resp.body = c.body;
    backend.Answer(resp);
    auto r =
        Await(ProtoOverHTTP(core::Context::Background(), SomePing(), *client, backend.url(), {}));
    ASSERT_TRUE(r.err) << c.status;
    EXPECT_EQ(r.err.message(),
              core::Sprintf("backend error, status code: %d, err: %s", c.status, c.body));
    EXPECT_EQ(r.errRetryable, c.retryable) << c.status;
    EXPECT_EQ(r.httpStatusCode, c.status);
    EXPECT_TRUE(r.respB.empty());
  }
  // A 200 with an empty body is an empty answer.
  backend.Answer(TextResponse(200, ""));
  auto ok =
      Await(ProtoOverHTTP(core::Context::Background(), SomePing(), *client, backend.url(), {}));
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.httpStatusCode, 200);
  EXPECT_TRUE(ok.respB.empty());
}

TEST(ProtoOverHTTPTest, TransportFailuresAreRetryableWithStatusZero) {
  auto client = DirectClient();
  std::string dead_url;
  {
    Backend gone;
    dead_url = gone.url();
  }
  auto refused =
      Await(ProtoOverHTTP(core::Context::Background(), SomePing(), *client, dead_url, {}));
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.err.message(), StartsWith("error communicating with backend: Post \""));
  EXPECT_TRUE(refused.errRetryable);
  EXPECT_EQ(refused.httpStatusCode, 0);

  // The caller's own cancellation counts the same, and stays recognisable.
  TestServer slow;
  core::Event release;
  slow.mux().Handle("/", [&](const core::Context&, const Request&) -> core::Task<Response> {
    auto [c, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    co_await testing::WaitEvent(release, c);
    cancel();
    co_return TextResponse(200, "");
  });
  slow.Start();
  auto [ctx, cancel] = core::WithCancelCause(core::Context::Background());
  auto timer = core::SystemClock().AfterFunc(std::chrono::milliseconds(100),
                                             [cancel = cancel] { cancel(core::Error()); });
  auto r = Await(ProtoOverHTTP(ctx, SomePing(), *client, slow.URL("/"), {}));
  release.Set();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(core::Is(r.err, core::ErrCanceled())) << r.err.message();
  EXPECT_TRUE(r.errRetryable);
  EXPECT_EQ(r.httpStatusCode, 0);

  auto bad_url =
      Await(ProtoOverHTTP(core::Context::Background(), SomePing(), *client, "::not a url::", {}));
  EXPECT_THAT(bad_url.err.message(), StartsWith("error creating new HTTP request: "));
  EXPECT_FALSE(bad_url.errRetryable);
  EXPECT_EQ(bad_url.httpStatusCode, 0);
}

TEST(ProtoOverHTTPTest, UnreadableAndOversizedAnswers) {
  Backend backend;
  // A 200 labelled gzip that is not: the body cannot be read.
  Response garbled = TextResponse(200, "not gzip at all");
  garbled.header.Set("Content-Encoding", "gzip");
  backend.Answer(garbled);
  TransportOptions direct;
  direct.proxy = ProxyConfig();
  Client gz(NewCompressionRoundTripper(std::make_shared<Transport>(direct), 1, false, true));
  auto r = Await(ProtoOverHTTP(core::Context::Background(), SomePing(), gz, backend.url(), {}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "error reading entire response from backend: gzip: invalid header");
  EXPECT_TRUE(r.errRetryable);
  EXPECT_EQ(r.httpStatusCode, 200);
  EXPECT_TRUE(r.respB.empty());

  // An answer above the cap is refused, and asking again would not help.
  backend.Answer(TextResponse(200, std::string(5000, 'a')));
  ProtoOverHTTPOptions capped;
  capped.MaxAnswerBytes = 4096;
  auto client = DirectClient();
  auto big =
      Await(ProtoOverHTTP(core::Context::Background(), SomePing(), *client, backend.url(), capped));
  ASSERT_TRUE(big.err);
  EXPECT_THAT(big.err.message(),
              StartsWith("error reading entire response from backend: answer larger than 4096"));
  EXPECT_TRUE(core::Is(big.err, ErrBodyTooLarge()));
  EXPECT_FALSE(big.errRetryable);
  EXPECT_EQ(big.httpStatusCode, 200);
  EXPECT_EQ(kMaxProtoAnswerBytes, 256 << 20);
  EXPECT_EQ(ProtoOverHTTPOptions().MaxAnswerBytes, kMaxProtoAnswerBytes);
}

}  // namespace
}  // namespace vt::xhttp
