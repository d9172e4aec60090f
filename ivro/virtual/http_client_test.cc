/*
 * Tests the HTTP client against a transport held in memory, so no network is used. The fixture
 * gives the client and the test's deadlines one fake clock, which makes the time-out header and
 * the breaker's windows exact. Call runs one invocation to its end and flattens the outcome to a
 * string, while FakeTransport keeps the last request and a count of those sent. Tests change the
 * transport's public fields between calls to choose the next outcome.
 */
#include "ivro/virtual/http_client.h"

#include <gtest/gtest.h>

#include "ivro/virtual/protocol.h"

namespace vt::ivro::virtual_ {
namespace {

using std::chrono::seconds;

class StringBody final : public xhttp::BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  core::Task<core::Result<size_t>> Read(core::Context, char* p, size_t len) override {
    // The end is reported by a read of its own, after the data: "answer" gives 6 bytes first and
    // ErrEOF on the next read.
    if (pos_ >= s_.size()) co_return core::ErrEOF();
    size_t n = std::min(len, s_.size() - pos_);
    std::memcpy(p, s_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void Close() override {}

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Answers by the target host: a status and a body, or no answer at all.
class FakeTransport final : public xhttp::RoundTripper {
 public:
  core::Task<core::Result<xhttp::Response>> RoundTrip(const core::Context&,
                                                      xhttp::Request req) override {
    std::lock_guard lock(mu);
    // Counted and stored before the refusal, so `sent` includes calls that get no answer.
    sent++;
    last = req;
    if (refuse) co_return core::Error("connection refused");
    xhttp::Response resp;
    resp.status = status;
    resp.body_stream = std::make_shared<StringBody>(body);
    co_return resp;
  }
  std::mutex mu;
  bool refuse = false;
  int status = 200;
  std::string body = "answer";
  int sent = 0;
  xhttp::Request last;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  // Each client starts with no breakers of its own, but clients made in one test share the
  // transport and the clock.
  std::shared_ptr<RemoteClient> Make(bool disable = false) {
    ClientOptions opts;
    opts.DisableCircuitBreakers = disable;
    opts.Clock = &clock_;
    return NewHTTPClientFromClient(std::make_shared<xhttp::Client>(transport_), opts);
  }
  // Returns the body, or "error: " and the message, so one string comparison covers both outcomes.
  std::string Call(const std::shared_ptr<RemoteClient>& c, std::string actor = "a",
                   std::string address = "10.0.0.2:8080",
                   core::Context ctx = core::Context::Background()) {
    auto ref = *types::NewActorReference("DNS_SERVER_ID", -1, "ns", "m", actor, 1, address);
    // The inputs are parameters because a coroutine copies those into its frame; captures would
    // stay in the lambda object.
    auto task = [](std::shared_ptr<RemoteClient> c, core::Context ctx,
                   types::ActorReference ref) -> core::Task<core::Result<std::string>> {
      auto r =
          co_await c->InvokeActorRemote(ctx, 1, ref, "read", "payload", types::CreateIfNotExist());
      if (!r.ok()) co_return r.error();
      auto all = co_await ReadAll(core::Context::Background(), *r);
      (*r)->Close();
      co_return all;
    };
    auto r = core::RunSync(task(c, ctx, ref));
    return r.ok() ? *r : "error: " + r.error().message();
  }

  core::FakeClock clock_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(HTTPClientTest, SendsAV2DirectRequest) {
  auto c = Make();
  // The fake clock stands still during the call, so the header is exactly "5s".
  auto timed = core::WithTimeout(core::Context::Background(), seconds(5), clock_);
  EXPECT_EQ(Call(c, "a", "10.0.0.2:8080", timed.first), "answer");
  timed.second();
  // This refers to the transport's stored request, which the next call overwrites, so the checks
  // on it come before that call.
  const xhttp::Request& req = transport_->last;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://10.0.0.2:8080/api/v1/invoke-actor-direct");
  EXPECT_EQ(req.header.Get("Ivro-Rpc-Version"), "v2");
  EXPECT_EQ(req.header.Get("Ivro-Context-Timeout"), "5s");
  auto decoded = DecodeInvokeDirectV2(req.body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->ActorID, "a");
  EXPECT_EQ(decoded->ServerID, "DNS_SERVER_ID");
  EXPECT_EQ(decoded->Operation, "read");
  EXPECT_EQ(decoded->Payload, "payload");

  // Without a deadline no time-out travels.
  EXPECT_EQ(Call(c), "answer");
  EXPECT_EQ(transport_->last.header.Get("Ivro-Context-Timeout"), "");
}

TEST_F(HTTPClientTest, TheTimeLeftTravelsInTheDurationTextForm) {
  auto c = Make();
  struct Case {
    core::Duration left;
    const char* header;
  };
  // The cases cover a carry into minutes, a zero minutes part kept between hours and seconds, and
  // a fraction below one second.
  const Case cases[] = {
      {seconds(90), "1m30s"},
      {std::chrono::hours(2) + std::chrono::milliseconds(500), "2h0m0.5s"},
      {std::chrono::microseconds(1500), "1.5ms"},
  };
  for (const Case& cs : cases) {
    auto timed = core::WithTimeout(core::Context::Background(), cs.left, clock_);
    EXPECT_EQ(Call(c, "a", "10.0.0.2:8080", timed.first), "answer");
    timed.second();
    EXPECT_EQ(transport_->last.header.Get("Ivro-Context-Timeout"), cs.header);
  }
  // Read when the call is made: time that passed is no longer left.
  auto timed = core::WithTimeout(core::Context::Background(), seconds(90), clock_);
  // 90 s less the 60 s that passed leaves the 30 s expected below.
  clock_.Advance(seconds(60));
  EXPECT_EQ(Call(c, "a", "10.0.0.2:8080", timed.first), "answer");
  timed.second();
  EXPECT_EQ(transport_->last.header.Get("Ivro-Context-Timeout"), "30s");
}

TEST_F(HTTPClientTest, ErrorAnswers) {
  auto c = Make();
  struct Case {
    int status;
    std::string want;
  };
  // The same body comes with each status, so the differences in the expected text come from the
  // status alone. The 410 case also shows the server ID taken from the reference.
  const Case cases[] = {
      {429,
       "error: TooManyRequestsErr: HTTPClient: InvokeDirect(v2=true): error status code: "
       "429, msg: slow down"},
      {410,
       "error: BlacklistedActivationError(ServerID:[DNS_SERVER_ID]): HTTPClient: "
       "InvokeDirect(v2=true): error status code: 410, msg: slow down"},
      {500, "error: HTTPClient: InvokeDirect(v2=true): error status code: 500, msg: slow down"},
  };
  for (const Case& cs : cases) {
    transport_->status = cs.status;
    transport_->body = "slow down";
    EXPECT_EQ(Call(c), cs.want);
  }
}

TEST_F(HTTPClientTest, OnlyUnansweredCallsOpenTheBreakerOfOneActorAndAddress) {
  auto c = Make();
  // Error answers are answers: a thousand 500s leave the breaker closed.
  transport_->status = 500;
  for (int i = 0; i < 1000; i++) Call(c);
  transport_->status = 200;
  EXPECT_EQ(Call(c), "answer");

  // A fresh window: 30 of 100 calls get no answer.
  clock_.Advance(seconds(16));
  // The 16 s step leaves the 15 s window behind. Otherwise the 1001 earlier successes would count
  // too, and 30 failures of 1101 calls are under 3 %.
  for (int i = 0; i < 70; i++) ASSERT_EQ(Call(c), "answer");
  transport_->refuse = true;
  // The successes come first, so the breaker holds until the last of these: 29 failures in 99
  // calls are below the minimum count, and the next makes 30 in 100.
  for (int i = 0; i < 30; i++) Call(c);
  // Remembered so that the refusal can be shown to stop before the transport.
  int sent = transport_->sent;
  EXPECT_EQ(Call(c),
            "error: HTTPClient: InvokeDirect(v2=true): error running request: circuit breaker "
            "open, last error was Post \"http://10.0.0.2:8080/api/v1/invoke-actor-direct\": "
            "connection refused");
  EXPECT_EQ(transport_->sent, sent) << "a refused call is not sent";

  // Another actor, or the same actor on another agent, has a breaker of its own.
  transport_->refuse = false;
  // The transport answers again by now, so a refusal here could only come from a breaker shared by
  // mistake.
  EXPECT_EQ(Call(c, "b"), "answer");
  EXPECT_EQ(Call(c, "a", "10.0.0.3:8080"), "answer");

  // Exactly the breaker's delay, counted from its opening, as the clock has not moved since.
  clock_.Advance(seconds(15));
  EXPECT_EQ(Call(c), "answer");  // a trial call goes through
}

TEST_F(HTTPClientTest, WithoutBreakersEveryCallIsSent) {
  auto c = Make(true);
  transport_->refuse = true;
  // With the default breaker, sending would stop after the first 100 failures; a count of 200
  // shows that none was held back.
  for (int i = 0; i < 200; i++) Call(c);
  EXPECT_EQ(transport_->sent, 200);
}

TEST(BreakerKey, PartsAreSeparatedByZeroBytes) {
  auto ref = *types::NewActorReference("s", 1, "a", "b", "c", 1, "d");
  // The length is needed because the literal holds zero bytes, at which a plain conversion would
  // stop. Four letters and three separators make 7, and the server ID "s" does not appear.
  EXPECT_EQ(BreakerKey(ref), std::string("a\0b\0c\0d", 7));
}

}  // namespace
}  // namespace vt::ivro::virtual_
