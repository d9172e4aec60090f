// The client against scripted loopback brokers, byte for byte: the ApiVersions fall-back, size
// checks, correlation, throttling, SASL exchanges and re-authentication, acks 0, idle reaping and
// controller routing. Time-driven behaviour runs on a stepped clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "kafkaproto/generated/sasl_authenticate_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "kafkaproto/header.h"
#include "pkg/blob/driver_util.h"
#include "pkg/core/test_heap.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/sasl/plain/plain.h"
#include "zolvane/pkg/sasl/scram/scram.h"
#include "zolvane/pkg/zir/broker_cxn.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::Frame;
using testing::Step;
using testutil::run;
namespace kp = kafkaproto;

std::string be32(int32_t v) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
  return out;
}

std::shared_ptr<kp::MetadataRequest> metadataAll() {
  auto req = std::make_shared<kp::MetadataRequest>();
  req->Topics.reset();
  return req;
}

// The decoded request of a recorded frame.
std::unique_ptr<kp::Request> decoded(const FakeBroker::Recorded& f) {
  auto d = kp::DecodeRequest(f.frame);
  if (!d.ok()) return nullptr;
  return std::move(d->request);
}

// (key, version) of every frame on one connection, raw frames as key -1.
std::vector<std::pair<int16_t, int16_t>> keysOn(const FakeBroker& fb, int32_t node, int conn) {
  std::vector<std::pair<int16_t, int16_t>> out;
  for (const auto& f : fb.Frames()) {
    if (f.node == node && f.conn == conn) out.emplace_back(f.key, f.version);
  }
  return out;
}

std::vector<int16_t> onlyKeys(const std::vector<std::pair<int16_t, int16_t>>& kv) {
  std::vector<int16_t> out;
  for (const auto& p : kv) out.push_back(p.first);
  return out;
}

std::unique_ptr<kp::ApiVersionsResponse> apiVersionsWith(std::map<int16_t, int16_t> caps) {
  auto resp = std::make_unique<kp::ApiVersionsResponse>();
  for (int16_t key : kp::RequestKeys()) {
    std::unique_ptr<kp::Request> req = kp::NewRequest(key);
    kp::ApiVersionsResponse::ApiVersion v;
    v.ApiKey = key;
    v.MinVersion = req->MinVersion();
    v.MaxVersion = caps.count(key) != 0 ? caps[key] : req->MaxVersion();
    if (v.MaxVersion >= 0) resp->ApiKeys.push_back(v);
  }
  return resp;
}

struct clientBuilder {
  std::vector<Opt> opts;
  vt::core::Clock* clock = &vt::core::SystemClock();
  std::shared_ptr<Client> build(const FakeBroker& fb) {
    std::vector<Opt> all = {SeedBrokers({fb.Address(1)}),
                            RetryBackoffFn([](int64_t) { return Duration(1ms); })};
    all.insert(all.end(), opts.begin(), opts.end());
    for (const Opt& o : testutil::debugOpts()) all.push_back(o);
    auto made = newClientWithClock(all, *clock);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : nullptr;
  }
};

// ---- ApiVersions and the size check ----

TEST(FakeBrokerClient, ShortUnsupportedVersionAnswersRetryAtVersion0) {
  const std::string bodies[] = {std::string("\x00\x23\x00\x00\x00\x00", 6),
                                std::string("\x00\x23", 2) + std::string(8, '\0')};
  for (const std::string& body : bodies) {
    FakeBroker fb(1);
    fb.Script(
        1, 0,
        {Step::Expect(18, 3, 3).Raw(Frame(be32(0) + body)), Step::Expect(18, 0, 0).Default()});
    auto cl = clientBuilder().build(fb);
    RequestResult r = run(cl->Request(Context(), metadataAll()));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(keysOn(fb, 1, 0), (std::vector<std::pair<int16_t, int16_t>>{
                                    {18, 3}, {18, 0}, {3, kp::MetadataRequest::kMaxVersion}}))
        << body.size();
    run(cl->Close());
  }
}

TEST(FakeBrokerClient, OversizedFirstBytesNameWhatAnswered) {
  struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 400 Bad Request\r\n\r\n",
       "invalid large response size 1213486160 > limit 104857600; the four size bytes are 'HTTP' "
       "in ascii, the beginning of an HTTP response; is your broker port correct?"},
      {std::string("\x15\x03\x03\x00\x02\x02\x46", 7),
       "invalid large response size 352518912 > limit 104857600; the first three bytes received "
       "appear to be a tls alert record for TLS v1.2; is this a plaintext connection speaking to a "
       "tls endpoint?"},
      {std::string("\x15\x03\x09\x00\x02\x02\x46", 7),
       "invalid large response size 352520448 > limit 104857600; the first three bytes received "
       "appear to be a tls alert record for unknown TLS version (hex 309); is this a plaintext "
       "connection speaking to a tls endpoint?"},
      {std::string("\x80\x00\x00\x00", 4), "invalid negative response size -2147483648"},
      {std::string("\x07\x00\x00\x00", 4),
       "invalid large response size 117440512 > limit 104857600"},
  };
  for (const auto& c : cases) {
    FakeBroker fb(1);
    fb.Script(1, 0, {Step::Expect(18).Raw(c.bytes)});
    clientBuilder b;
    b.opts = {RequestRetries(0)};
    auto cl = b.build(fb);
    RequestResult r = run(cl->Request(Context(), metadataAll()));
    EXPECT_EQ(r.err.message(), c.want);
    run(cl->Close());
  }
}

// A connection killed by a failed read may be replaced, and its last reference dropped, by
// another request while its response task is still killing it. The disconnect hook holds the
// response task there; the connection must outlive it (under the address sanitizer a freed
// connection is reported here).
TEST(FakeBrokerClient, AConnectionOutlivesTheResponseTaskThatKillsIt) {
  class slowDisconnect final : public HookBrokerDisconnect {
   public:
    void OnBrokerDisconnect(const BrokerMetadata&, Conn*) override {
      if (disconnects.fetch_add(1) != 0) return;
      entered.set_value();
      std::this_thread::sleep_for(500ms);
    }
    std::atomic<int> disconnects{0};
    std::promise<void> entered;
  };
  FakeBroker fb(1);
  fb.Script(1, 0,
            {Step::Expect(18).Default(), Step::Expect(3).Raw(std::string("\x80\x00\x00\x00", 4))});
  fb.Script(1, 1, {Step::Expect(3).Default()});  // the broker's versions are known by then
  auto hook = std::make_shared<slowDisconnect>();
  clientBuilder b;
  b.opts = {RequestRetries(0), WithHooks({hook})};
  auto cl = b.build(fb);
  auto first =
      std::async(std::launch::async, [&] { return run(cl->Request(Context(), metadataAll())); });
  ASSERT_EQ(hook->entered.get_future().wait_for(10s), std::future_status::ready);
  // Sent while the first connection's response task sits in the hook.
  RequestResult next = run(cl->Request(Context(), metadataAll()));
  EXPECT_FALSE(next.err) << next.err.message();
  EXPECT_EQ(first.get().err.message(), "invalid negative response size -2147483648");
  EXPECT_EQ(onlyKeys(keysOn(fb, 1, 1)), (std::vector<int16_t>{3}));
  run(cl->Close());
}

// A response of exactly the read limit is read; one byte more is refused.
TEST(FakeBrokerClient, ReadLimitIsInclusive) {
  for (int extra : {0, 1}) {
    FakeBroker fb(1);
    auto ok = apiVersionsWith({});
    std::string frame = testing::ResponseFrame(*ok, 0);
    // Padding after the body is allowed; the frame's size is what is checked.
    const int32_t limit = 2048;
    std::string body = frame.substr(4);
    body.resize(limit + extra, '\0');
    fb.Script(1, 0, {Step::Expect(18, 0, 0).Raw(Frame(body))});
    clientBuilder b;
    kversion::Versions v = kversion::Stable();
    v.SetMaxKeyVersion(18, 0);
    b.opts = {RequestRetries(0), BrokerMaxReadBytes(limit), FetchMaxBytes(1024), MaxVersions(v)};
    auto cl = b.build(fb);
    RequestResult r = run(cl->Request(Context(), metadataAll()));
    if (extra == 0) {
      EXPECT_THAT(r.err.message(), ::testing::Not(::testing::HasSubstr("invalid large")));
    } else {
      EXPECT_EQ(r.err.message(), "invalid large response size 2049 > limit 2048");
    }
    run(cl->Close());
  }
}

// An answer's size is only a promise: the body grows as its bytes arrive, so twenty brokers that
// announce 100 MiB each and send ten bytes cost the client kilobytes, not 2 GiB.
TEST(FakeBrokerClient, AnnouncedSizesAreNotAllocatedUpFront) {
  constexpr int kBrokers = 20;
  FakeBroker fb(kBrokers + 1);
  for (int32_t n = 2; n <= kBrokers + 1; ++n) {
    fb.Script(n, 0,
              {Step::Expect(18).Default(), Step::Expect(3).Raw(be32(100 << 20) + "0123456789")});
  }
  clientBuilder b;
  b.opts = {RequestTimeoutOverhead(60s)};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);
  const size_t before = vt::core::testing::HeapInUse();

  auto [ctx, cancel] = vt::core::WithCancel(Context());
  std::vector<std::future<RequestResult>> pending;
  for (int32_t n = 2; n <= kBrokers + 1; ++n) {
    pending.push_back(std::async(std::launch::async, [&cl, c = ctx, n] {
      return run(cl->Broker(n).Request(c, metadataAll()));
    }));
  }
  ASSERT_TRUE(fb.WaitForRequest(3, kBrokers + 1, 20s));
  // Every connection is inside its read of the announced body.
  ASSERT_TRUE(testutil::eventually([&] {
    for (int32_t n = 2; n <= kBrokers + 1; ++n) {
      std::shared_ptr<broker> br = Client::findBroker(cl->brokers, n);
      std::shared_ptr<brokerCxn> cxn = br ? br->slot(cxnSlot::normal) : nullptr;
      if (!cxn || !cxn->reading.load()) return false;
    }
    return true;
  }));
  const size_t after = vt::core::testing::HeapInUse();
  EXPECT_LT(after > before ? after - before : 0, size_t{4} << 20);
  cancel();
  for (auto& p : pending) EXPECT_TRUE(p.get().err);
  run(cl->Close());
}

// A request the codec cannot write at the chosen version fails by itself, with nothing sent; the
// connection serves the next request.
TEST(FakeBrokerClient, UnencodableRequestFailsAloneAndTheConnectionLives) {
  FakeBroker fb(1);
  kversion::Versions v = kversion::Stable();
  v.SetMaxKeyVersion(3, 4);  // a string's size is two bytes before the flexible versions
  clientBuilder b;
  b.opts = {MaxVersions(v)};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Broker(1).Request(Context(), metadataAll())).err);
  const size_t sent = fb.Frames().size();
  const int conns = fb.Connections(1);

  auto bad = std::make_shared<kp::MetadataRequest>();
  bad->Topics.emplace(1);
  (*bad->Topics)[0].Name = std::string(40000, 'n');
  RequestResult r = run(cl->Broker(1).Request(Context(), bad));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), ::testing::HasSubstr("unable to encode Metadata v4"));
  EXPECT_EQ(fb.Frames().size(), sent);

  ASSERT_FALSE(run(cl->Broker(1).Request(Context(), metadataAll())).err);
  EXPECT_EQ(fb.Connections(1), conns);
  run(cl->Close());
}

// ---- Correlation and throttling ----

std::unique_ptr<kp::Response> emptyMetadata(const kp::DecodedRequest&) {
  return std::make_unique<kp::MetadataResponse>();
}

// Metadata requests the client has written in full to node.
int metadataWritesTo(const testutil::writeCounter& writes, int32_t node) {
  int n = 0;
  for (const auto& w : writes.of(3)) n += w.node == node ? 1 : 0;
  return n;
}

TEST(FakeBrokerClient, CorrelationMismatchKillsTheConnection) {
  FakeBroker fb(1);
  // The seed's connection is the broker's first; the discovered broker 1 dials a second.
  fb.Script(1, 1,
            {Step::Expect(18).Default(),
             Step::Expect(3).Answer(emptyMetadata).WithCorrelationID(99).HoldUntil("go"),
             Step::Expect(3).Silent(), Step::Expect(3).Silent()});
  auto writes = std::make_shared<testutil::writeCounter>();
  clientBuilder b;
  b.opts = {WithHooks({writes})};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);

  // Three requests at once: each from a thread of its own, so all three are written before
  // the first answer comes back.
  std::vector<std::future<RequestResult>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(std::async(
        std::launch::async, [&] { return run(cl->Broker(1).Request(Context(), metadataAll())); }));
  }
  ASSERT_TRUE(testutil::eventually([&] { return metadataWritesTo(*writes, 1) == 3; }));
  fb.Release("go");
  std::vector<RequestResult> got;
  for (auto& f : pending) got.push_back(f.get());
  int mismatch = 0, dead = 0;
  for (const RequestResult& r : got) {
    mismatch += vt::core::Is(r.err, errCorrelationIDMismatch()) ? 1 : 0;
    dead += vt::core::Is(r.err, errChosenBrokerDead()) ? 1 : 0;
  }
  EXPECT_EQ(mismatch, 1);
  EXPECT_EQ(dead, 2);
  // The next request dials a new connection and succeeds.
  RequestResult again = run(cl->Broker(1).Request(Context(), metadataAll()));
  EXPECT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(fb.Connections(1), 3);
  run(cl->Close());
}

// A Metadata answer naming the first topic its request asked for, so that a caller can tell its
// own answer from another's.
std::unique_ptr<kp::Response> echoTopic(const kp::DecodedRequest& d) {
  auto r = std::make_unique<kp::MetadataResponse>();
  const auto& req = dynamic_cast<const kp::MetadataRequest&>(*d.request);
  kp::MetadataResponse::MetadataResponseTopic t;
  t.Name = req.Topics && !req.Topics->empty() ? (*req.Topics)[0].Name : std::nullopt;
  r->Topics.push_back(std::move(t));
  return r;
}

std::shared_ptr<kp::MetadataRequest> topicRequest(int i) {
  auto req = std::make_shared<kp::MetadataRequest>();
  req->Topics.emplace();
  req->Topics->emplace_back().Name = "topic-" + std::to_string(i);
  return req;
}

// Answer i names the topic of request i.
void expectOwnAnswers(std::vector<std::future<RequestResult>>& pending) {
  for (size_t i = 0; i < pending.size(); ++i) {
    RequestResult r = pending[i].get();
    ASSERT_FALSE(r.err) << r.err.message();
    auto* md = dynamic_cast<kp::MetadataResponse*>(r.resp.get());
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(md->Topics.size(), 1u);
    EXPECT_EQ(md->Topics[0].Name.value_or(""), "topic-" + std::to_string(i));
  }
}

// Eight requests pipelined on one connection, their answers read back to back: each caller gets
// the answer to its own request, whatever thread resumes it.
TEST(FakeBrokerClient, PipelinedAnswersReachTheirOwnCallers) {
  FakeBroker fb(1);
  std::vector<Step> steps = {Step::Expect(18).Default(),
                             Step::Expect(3).Answer(echoTopic).HoldUntil("go")};
  for (int i = 1; i < 8; ++i) steps.push_back(Step::Expect(3).Answer(echoTopic));
  fb.Script(1, 1, std::move(steps));
  auto writes = std::make_shared<testutil::writeCounter>();
  clientBuilder b;
  b.opts = {WithHooks({writes})};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);

  std::vector<std::future<RequestResult>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(std::async(std::launch::async, [&cl, req = topicRequest(i)] {
      return run(cl->Broker(1).Request(Context(), req));
    }));
  }
  ASSERT_TRUE(testutil::eventually([&] { return metadataWritesTo(*writes, 1) == 8; }));
  fb.Release("go");
  expectOwnAnswers(pending);
  EXPECT_EQ(fb.Connections(1), 2) << "no answer was lost or failed the connection";
  run(cl->Close());
}

// The blocking form runs each request on its caller's own thread: requests from eight threads at
// once are all written before the first answer is given, each caller gets its own answer, and a
// caller whose context ends while the broker keeps its answer gets the context's error instead of
// waiting. On an executor thread the blocking form refuses to wait.
TEST(FakeBrokerClient, BlockingRequestsFromCallerThreads) {
  FakeBroker fb(1);
  auto writes = std::make_shared<testutil::writeCounter>();
  clientBuilder b;
  b.opts = {WithHooks({writes})};
  auto cl = b.build(fb);
  ASSERT_FALSE(cl->RequestBlocking(Context(), metadataAll()).err);
  const int before = writes->count(3);

  // Whichever connection each request takes (the seed's or the discovered broker's). The
  // broker's own answers name the requested topic and list the brokers as they are: an answer
  // listing none would stop the discovered broker and send what it has outstanding again.
  std::vector<Step> steps;
  for (int i = 0; i < 8; ++i) steps.push_back(Step::Expect(3).Default().HoldUntil("go"));
  steps.push_back(Step::Expect(3).Silent());
  fb.ScriptKey(1, 3, std::move(steps));

  std::vector<std::future<RequestResult>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(std::async(std::launch::async, [&cl, req = topicRequest(i)] {
      return cl->RequestBlocking(Context(), req);
    }));
  }
  // All eight written, on the seed's connection or the discovered broker's; the broker reads no
  // further behind a held answer.
  ASSERT_TRUE(testutil::eventually([&] { return writes->count(3) - before == 8; }));
  fb.Release("go");
  expectOwnAnswers(pending);
  EXPECT_EQ(fb.Connections(1), 2) << "no answer was lost or failed a connection";

  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithCancel(Context());
  auto waiting = std::async(std::launch::async, [&cl, c = ctx.first, req = topicRequest(8)] {
    return cl->RequestBlocking(c, req);
  });
  ASSERT_TRUE(fb.WaitForRequest(3, 10, 20s));
  ctx.second();
  RequestResult cancelled = waiting.get();
  EXPECT_TRUE(vt::core::Is(cancelled.err, vt::core::ErrCanceled())) << cancelled.err.message();

  auto onExecutor = [](std::shared_ptr<Client> c) -> Task<RequestResult> {
    co_return c->RequestBlocking(Context(), metadataAll());
  };
  RequestResult refused = run(onExecutor(cl));
  EXPECT_THAT(refused.err.message(), ::testing::HasSubstr("cannot run on an executor thread"));
  run(cl->Close());
}

// Callers outside the client's loops write their own requests, and the caller that finds the
// queue empty writes what others queue behind it, up to a ring's worth, before the loop takes
// over: with more callers than a ring holds, every request is written once, in step with its
// correlation ID, and every caller gets its own answer on the connections it started with.
// The broker's own answers name each requested topic and list the brokers as they are, so no
// answer changes the broker list: an answer listing no brokers would stop the discovered broker
// and fail what it has outstanding, and those requests would be sent again.
TEST(FakeBrokerClient, BlockingCallersBeyondARingGetTheirOwnAnswers) {
  FakeBroker fb(1);
  auto cl = clientBuilder().build(fb);
  ASSERT_FALSE(cl->RequestBlocking(Context(), metadataAll()).err);

  constexpr int kThreads = 24;
  constexpr int kEach = 12;
  std::vector<std::future<std::vector<std::string>>> pending;
  for (int t = 0; t < kThreads; ++t) {
    pending.push_back(std::async(std::launch::async, [&cl, t] {
      std::vector<std::string> wrong;
      for (int k = 0; k < kEach; ++k) {
        const int i = t * kEach + k;
        RequestResult r = cl->RequestBlocking(Context(), topicRequest(i));
        auto* md = dynamic_cast<kp::MetadataResponse*>(r.resp.get());
        const std::string want = "topic-" + std::to_string(i);
        if (r.err) {
          wrong.push_back(want + ": " + r.err.message());
        } else if (md == nullptr || md->Topics.size() != 1 ||
                   md->Topics[0].Name.value_or("") != want) {
          wrong.push_back(want + ": another's answer");
        }
      }
      return wrong;
    }));
  }
  for (auto& p : pending) EXPECT_THAT(p.get(), ::testing::IsEmpty());

  // Each request reached the broker once: none was lost and sent again.
  std::map<std::string, int> sent;
  for (const auto& f : fb.Frames()) {
    if (f.key != 3) continue;
    std::unique_ptr<kp::Request> req = decoded(f);
    auto* md = dynamic_cast<kp::MetadataRequest*>(req.get());
    ASSERT_NE(md, nullptr);
    if (md->Topics) {
      for (const auto& t : *md->Topics) ++sent[t.Name.value_or("")];
    }
  }
  std::vector<std::string> notOnce;
  for (int i = 0; i < kThreads * kEach; ++i) {
    const std::string name = "topic-" + std::to_string(i);
    if (sent[name] != 1) notOnce.push_back(name + " x" + std::to_string(sent[name]));
  }
  EXPECT_THAT(notOnce, ::testing::IsEmpty());
  // One connection for the seed's broker and one for the discovered one, both in use from the
  // start (the any-broker choice takes them in turn): a connection that failed would have been
  // replaced by a third.
  EXPECT_EQ(fb.Connections(1), 2) << "no answer was lost or failed a connection";
  run(cl->Close());
}

TEST(FakeBrokerClient, ThrottleAfterAnswerHoldsTheNextWrite) {
  vt::core::FakeClock clock;
  FakeBroker fb(1);
  auto throttled = [](const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto r = std::make_unique<kp::MetadataResponse>();
    r->ThrottleTimeMs = 500;
    return r;
  };
  fb.Script(1, 1,
            {Step::Expect(18).Default(), Step::Expect(3).Answer(throttled),
             Step::Expect(3).Answer(throttled)});
  auto writes = std::make_shared<testutil::writeCounter>(&clock);
  clientBuilder b;
  b.clock = &clock;
  b.opts = {WithHooks({writes})};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);
  ASSERT_FALSE(run(cl->Broker(1).Request(Context(), metadataAll())).err);
  const size_t idle = clock.PendingTimers();  // the metadata ticker and the reaper

  auto next = std::async(std::launch::async,
                         [&] { return run(cl->Broker(1).Request(Context(), metadataAll())); });
  // The request waits out the throttle on a timer of the clock before it is written.
  ASSERT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == idle + 1; }));
  EXPECT_FALSE(fb.WaitForRequest(3, 3, 100ms));
  clock.Advance(499ms);
  clock.Advance(1ms);
  EXPECT_FALSE(next.get().err);
  std::vector<testutil::writeCounter::write> w = writes->of(3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].at - w[1].at, Duration(500ms));

  // A request whose context ends during the wait fails with the context's error, unwritten, and
  // the connection goes as after any failed write.
  std::shared_ptr<brokerCxn> cxn = Client::findBroker(cl->brokers, 1)->slot(cxnSlot::normal);
  std::pair<Context, vt::core::CancelFunc> c = vt::core::WithCancel(Context());
  auto cancelled = std::async(std::launch::async, [&, ctx = c.first] {
    return run(cl->Broker(1).Request(ctx, metadataAll()));
  });
  ASSERT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == idle + 1; }));
  c.second();
  RequestResult gone = cancelled.get();
  EXPECT_TRUE(vt::core::Is(gone.err, vt::core::ErrCanceled())) << gone.err.message();
  EXPECT_EQ(writes->count(3), 3);
  EXPECT_TRUE(testutil::eventually([&] { return cxn->dead.load(); }));
  run(cl->Close());
}

// A connection's reads and writes keep one context from request to request: what ends or was
// armed for an earlier request (its caller's context, its deadlines) leaves the later requests and
// the connection alone, while a caller's context that ends during its read still cuts that read.
TEST(FakeBrokerClient, EndsOfEarlierRequestsLeaveTheConnectionAlone) {
  vt::core::FakeClock clock;
  FakeBroker fb(1);
  fb.Script(1, 1,
            {Step::Expect(18).Default(), Step::Expect(3).Default(), Step::Expect(3).Default(),
             Step::Expect(3).Answer(emptyMetadata).HoldUntil("go")});
  clientBuilder b;
  b.clock = &clock;
  b.opts = {RequestTimeoutOverhead(10s), ConnIdleTimeout(10min), MetadataMaxAge(1h),
            MetadataMinAge(1h)};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);

  std::pair<Context, vt::core::CancelFunc> first = vt::core::WithCancel(Context());
  ASSERT_FALSE(run(cl->Broker(1).Request(first.first, metadataAll())).err);
  std::shared_ptr<brokerCxn> cxn = Client::findBroker(cl->brokers, 1)->slot(cxnSlot::normal);
  ASSERT_TRUE(cxn);
  first.second();
  clock.Advance(11s);  // past the first request's write and read deadlines
  RequestResult second = run(cl->Broker(1).Request(Context(), metadataAll()));
  EXPECT_FALSE(second.err) << second.err.message();
  EXPECT_FALSE(cxn->dead.load());
  EXPECT_EQ(Client::findBroker(cl->brokers, 1)->slot(cxnSlot::normal), cxn);
  EXPECT_EQ(fb.Connections(1), 2);

  std::pair<Context, vt::core::CancelFunc> third = vt::core::WithCancel(Context());
  auto waiting = std::async(std::launch::async, [&, ctx = third.first] {
    return run(cl->Broker(1).Request(ctx, metadataAll()));
  });
  ASSERT_TRUE(fb.WaitForRequest(3, 4, 20s));
  third.second();
  RequestResult cut = waiting.get();
  EXPECT_TRUE(vt::core::Is(cut.err, vt::core::ErrCanceled())) << cut.err.message();
  // The read it waited in ends with it, and the connection with the read.
  EXPECT_TRUE(testutil::eventually([&] { return cxn->dead.load(); }));
  fb.Release("go");
  run(cl->Close());
}

// A caller whose context ends during its read kills the connection, the stream being out of
// step; a request written behind it on that connection fails with it and goes through the retry
// loop like any failed try: sent again on a new connection once the back-off has passed, not
// before, and answered there.
TEST(FakeBrokerClient, ARequestBehindACutReadIsSentAgainAfterTheBackOff) {
  constexpr Duration kBackoff = 300ms;
  vt::core::FakeClock clock;
  FakeBroker fb(1);
  fb.Script(1, 1,
            {Step::Expect(18).Default(), Step::Expect(3).Answer(emptyMetadata).HoldUntil("go")});
  auto writes = std::make_shared<testutil::writeCounter>(&clock);
  clientBuilder b;
  b.clock = &clock;
  b.opts = {RequestTimeoutOverhead(10s),
            ConnIdleTimeout(10min),
            MetadataMaxAge(1h),
            MetadataMinAge(1h),
            RetryBackoffFn([kBackoff](int64_t) { return kBackoff; }),
            WithHooks({writes})};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);

  std::pair<Context, vt::core::CancelFunc> held = vt::core::WithCancel(Context());
  auto cut = std::async(std::launch::async, [&, ctx = held.first] {
    return run(cl->Broker(1).Request(ctx, metadataAll()));
  });
  ASSERT_TRUE(fb.WaitForRequest(3, 2, 20s));
  std::shared_ptr<brokerCxn> cxn = Client::findBroker(cl->brokers, 1)->slot(cxnSlot::normal);
  ASSERT_TRUE(cxn);
  auto behind = std::async(std::launch::async, [&] {
    return run(cl->Broker(1).RetriableRequest(Context(), topicRequest(1)));
  });
  // Written behind the held request (ApiVersions, the held one and this one).
  ASSERT_TRUE(testutil::eventually([&] { return metadataWritesTo(*writes, 1) == 2; }));

  held.second();
  RequestResult gone = cut.get();
  EXPECT_TRUE(vt::core::Is(gone.err, vt::core::ErrCanceled())) << gone.err.message();
  ASSERT_TRUE(testutil::eventually([&] { return cxn->dead.load(); }));
  // The failed try waits out its back-off on the clock, and nothing is sent meanwhile.
  ASSERT_TRUE(testutil::eventually([&] { return clock.NextDue() == clock.Now() + kBackoff; }));
  EXPECT_FALSE(fb.WaitForRequest(3, 4, 100ms));
  EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout);
  clock.Advance(kBackoff);
  RequestResult r = behind.get();
  ASSERT_FALSE(r.err) << r.err.message();
  auto* md = dynamic_cast<kp::MetadataResponse*>(r.resp.get());
  ASSERT_TRUE(md != nullptr && md->Topics.size() == 1);
  EXPECT_EQ(md->Topics[0].Name.value_or(""), "topic-1");
  EXPECT_EQ(fb.Connections(1), 3);  // the seed's, the cut one and its replacement
  fb.Release("go");
  run(cl->Close());
}

// ---- SASL ----

std::shared_ptr<const sasl::Mechanism> plainMech(std::string user = "user",
                                                 std::string pass = "pass") {
  sasl::plain::Auth a;
  a.User = std::move(user);
  a.Pass = std::move(pass);
  return a.AsMechanism();
}

// A mechanism of a given name that sends "hello" and is done once it got any answer.
class namedMech final : public sasl::Mechanism {
 public:
  explicit namedMech(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Task<vt::core::Result<sasl::Start>> Authenticate(Context, std::string) const override {
    class session final : public sasl::Session {
     public:
      Task<vt::core::Result<sasl::Step>> Challenge(std::string) override { co_return sasl::Done(); }
    };
    co_return sasl::Begin(std::make_shared<session>(), "hello");
  }

 private:
  std::string name_;
};

std::unique_ptr<kp::Response> handshakeOK(const kp::DecodedRequest&) {
  return std::make_unique<kp::SaslHandshakeResponse>();
}
std::unique_ptr<kp::Response> authOK(const kp::DecodedRequest&) {
  return std::make_unique<kp::SaslAuthenticateResponse>();
}

// The server half of SCRAM-SHA-512 for one user: answers the client's first and final messages.
class scramServer {
 public:
  scramServer(std::string user, std::string pass)
      : user_(std::move(user)), pass_(std::move(pass)) {}

  std::string first(const std::string& clientFirst) {
    bare_ = clientFirst.substr(clientFirst.find("n=", 2));
    std::string cnonce = bare_.substr(bare_.find(",r=") + 3);
    nonce_ = cnonce + "srvnonce";
    serverFirst_ = "r=" + nonce_ + ",s=" + vt::blob::Base64Encode(salt_) + ",i=4096";
    return serverFirst_;
  }
  // The server-final message, or empty when the proof does not check.
  std::string final(const std::string& clientFinal) {
    std::string withoutProof = clientFinal.substr(0, clientFinal.find(",p="));
    std::string proof = *vt::blob::Base64Decode(clientFinal.substr(clientFinal.find(",p=") + 3));
    std::string authMsg = bare_ + "," + serverFirst_ + "," + withoutProof;
    std::string salted(64, '\0');
    PKCS5_PBKDF2_HMAC(pass_.data(), static_cast<int>(pass_.size()),
                      reinterpret_cast<const unsigned char*>(salt_.data()),
                      static_cast<int>(salt_.size()), 4096, EVP_sha512(), 64,
                      reinterpret_cast<unsigned char*>(salted.data()));
    std::string clientKey = hmac(salted, "Client Key");
    std::string storedKey(64, '\0');
    SHA512(reinterpret_cast<const unsigned char*>(clientKey.data()), clientKey.size(),
           reinterpret_cast<unsigned char*>(storedKey.data()));
    std::string sig = hmac(storedKey, authMsg);
    std::string want(64, '\0');
    for (size_t i = 0; i < 64; ++i) want[i] = static_cast<char>(clientKey[i] ^ sig[i]);
    if (proof != want) return "";
    std::string serverKey = hmac(salted, "Server Key");
    return "v=" + vt::blob::Base64Encode(hmac(serverKey, authMsg));
  }

 private:
  static std::string hmac(const std::string& key, const std::string& msg) {
    unsigned char out[64];
    unsigned int n = 0;
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  std::string user_, pass_, salt_ = "saltsalt", bare_, nonce_, serverFirst_;
};

std::string authBytes(const FakeBroker::Recorded& f) {
  auto req = decoded(f);
  auto* a = dynamic_cast<kp::SaslAuthenticateRequest*>(req.get());
  return a ? std::string(a->AuthBytes.view()) : std::string();
}

// PLAIN and SCRAM over SaslHandshake v1 and each SaslAuthenticate version.
TEST(FakeBrokerClient, SaslPlainAndScramOverEveryAuthenticateVersion) {
  for (int16_t authVersion = 0; authVersion <= 2; ++authVersion) {
    for (bool useScram : {false, true}) {
      SCOPED_TRACE(std::string(useScram ? "SCRAM" : "PLAIN") + " v" + std::to_string(authVersion));
      FakeBroker fb(1);
      auto versions = [authVersion](const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
        return apiVersionsWith({{36, authVersion}});
      };
      auto server = std::make_shared<scramServer>("scram-user", "scram-pass");
      std::vector<Step> steps = {Step::Expect(18).Answer(versions),
                                 Step::Expect(17, 1, 1).Answer(handshakeOK)};
      if (!useScram) {
        steps.push_back(Step::Expect(36, authVersion, authVersion).Answer(authOK));
      } else {
        steps.push_back(Step::Expect(36, authVersion, authVersion)
                            .Answer([server](const kp::DecodedRequest& d) {
                              auto r = std::make_unique<kp::SaslAuthenticateResponse>();
                              auto& a = dynamic_cast<kp::SaslAuthenticateRequest&>(*d.request);
                              r->AuthBytes = server->first(std::string(a.AuthBytes.view()));
                              return r;
                            }));
        steps.push_back(Step::Expect(36, authVersion, authVersion)
                            .Answer([server](const kp::DecodedRequest& d) {
                              auto r = std::make_unique<kp::SaslAuthenticateResponse>();
                              auto& a = dynamic_cast<kp::SaslAuthenticateRequest&>(*d.request);
                              std::string fin = server->final(std::string(a.AuthBytes.view()));
                              if (fin.empty()) r->ErrorCode = 58;
                              r->AuthBytes = fin;
                              return r;
                            }));
      }
      steps.push_back(Step::Expect(3).Default());
      fb.Script(1, 0, steps);
      clientBuilder b;
      sasl::scram::Auth sa;
      sa.User = "scram-user";
      sa.Pass = "scram-pass";
      b.opts = {SASL({useScram ? sa.AsSha512Mechanism() : plainMech()}), RequestRetries(0)};
      auto cl = b.build(fb);
      RequestResult r = run(cl->Request(Context(), metadataAll()));
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
      std::vector<FakeBroker::Recorded> frames = fb.Frames();
      if (!useScram) {
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(authBytes(frames[2]), std::string("\0user\0pass", 10));
      }
      run(cl->Close());
    }
  }
}

TEST(FakeBrokerClient, RawSaslFramesAfterHandshakeV0AndForGSSAPI) {
  {
    FakeBroker fb(1);
    fb.Script(1, 0,
              {Step::Expect(18).Answer([](const kp::DecodedRequest&) {
                 return apiVersionsWith({{17, 0}});
               }),
               Step::Expect(17, 0, 0).Answer(handshakeOK), Step::ExpectRawFrame().Raw(Frame("")),
               Step::Expect(3).Default()});
    clientBuilder b;
    b.opts = {SASL({plainMech()}), RequestRetries(0)};
    auto cl = b.build(fb);
    RequestResult r = run(cl->Request(Context(), metadataAll()));
    EXPECT_FALSE(r.err) << r.err.message();
    std::vector<FakeBroker::Recorded> frames = fb.Frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[2].key, -1);
    EXPECT_EQ(frames[2].frame, std::string("\0user\0pass", 10));
    run(cl->Close());
  }
  {
    FakeBroker fb(1);
    fb.Script(1, 0,
              {Step::Expect(18).Default(), Step::ExpectRawFrame().Raw(Frame("token")),
               Step::Expect(3).Default()});
    clientBuilder b;
    b.opts = {SASL({std::make_shared<namedMech>("GSSAPI")}), RequestRetries(0)};
    auto cl = b.build(fb);
    RequestResult r = run(cl->Request(Context(), metadataAll()));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(onlyKeys(keysOn(fb, 1, 0)), (std::vector<int16_t>{18, -1, 3}));
    EXPECT_EQ(fb.Frames()[1].frame, "hello");
    run(cl->Close());
  }
}

TEST(FakeBrokerClient, SaslFallsBackToTheBrokersMechanismAndReportsItsMessage) {
  {
    FakeBroker fb(1);
    auto unsupported = [](const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
      auto r = std::make_unique<kp::SaslHandshakeResponse>();
      r->ErrorCode = 33;  // UNSUPPORTED_SASL_MECHANISM
      r->Mechanisms = {"SCRAM-SHA-256", "PLAIN"};
      return r;
    };
    fb.Script(1, 0,
              {Step::Expect(18).Default(), Step::Expect(17).Answer(unsupported),
               Step::Expect(17).Answer(handshakeOK), Step::Expect(36).Answer(authOK),
               Step::Expect(3).Default()});
    clientBuilder b;
    b.opts = {SASL({std::make_shared<namedMech>("A"), plainMech()}), RequestRetries(0)};
    auto cl = b.build(fb);
    RequestResult r = run(cl->Request(Context(), metadataAll()));
    EXPECT_FALSE(r.err) << r.err.message();
    std::vector<FakeBroker::Recorded> frames = fb.Frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(dynamic_cast<kp::SaslHandshakeRequest&>(*decoded(frames[1])).Mechanism, "A");
    EXPECT_EQ(dynamic_cast<kp::SaslHandshakeRequest&>(*decoded(frames[2])).Mechanism, "PLAIN");
    run(cl->Close());
  }
  {
    FakeBroker fb(1);
    auto refused = [](const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
      auto r = std::make_unique<kp::SaslAuthenticateResponse>();
      r->ErrorCode = 58;
      r->ErrorMessage = "Authentication failed: Invalid username or password";
      return r;
    };
    fb.Script(1, 0,
              {Step::Expect(18).Default(), Step::Expect(17).Answer(handshakeOK),
               Step::Expect(36).Answer(refused)});
    clientBuilder b;
    b.opts = {SASL({plainMech()}), RequestRetries(0)};
    auto cl = b.build(fb);
    RequestResult r = run(cl->Request(Context(), metadataAll()));
    EXPECT_TRUE(vt::core::Is(r.err, kerr::SaslAuthenticationFailed()));
    EXPECT_EQ(r.err.message(), "Authentication failed: Invalid username or password: " +
                                   kerr::SaslAuthenticationFailed().message());
    run(cl->Close());
  }
}

// A 10 s session after a 2 s exchange is renewed 7.8 s later, never while a response is
// outstanding; a failed renewal is retried once on a new connection.
TEST(FakeBrokerClient, SaslReauthenticationTiming) {
  vt::core::FakeClock clock;
  FakeBroker fb(1);
  auto limited = [](const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto r = std::make_unique<kp::SaslAuthenticateResponse>();
    r->SessionLifetimeMs = 10000;
    return r;
  };
  auto refused = [](const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto r = std::make_unique<kp::SaslAuthenticateResponse>();
    r->ErrorCode = 58;
    return r;
  };
  // The seed's connection authenticates with no lifetime.
  fb.Script(1, 0,
            {Step::Expect(18).Default(), Step::Expect(17).Answer(handshakeOK),
             Step::Expect(36).Answer(authOK), Step::Expect(3).Default()});
  fb.Script(1, 1,
            {Step::Expect(18).Default(), Step::Expect(17).Answer(handshakeOK),
             Step::Expect(36).Answer(limited).HoldUntil("auth"), Step::Expect(3).Default(),
             Step::Expect(3).Default().HoldUntil("held"), Step::Expect(17).Answer(handshakeOK),
             Step::Expect(36).Answer(limited), Step::Expect(3).Default(),
             Step::Expect(17).Answer(handshakeOK), Step::Expect(36).Answer(refused)});
  fb.Script(1, 2,
            {Step::Expect(17).Answer(handshakeOK), Step::Expect(36).Answer(authOK),
             Step::Expect(3).Default()});
  clientBuilder b;
  b.clock = &clock;
  b.opts = {SASL({plainMech()}), RequestTimeoutOverhead(60s)};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);

  auto request = [&] {
    return std::async(std::launch::async,
                      [&] { return run(cl->Broker(1).Request(Context(), metadataAll())); });
  };
  auto first = request();
  ASSERT_TRUE(fb.WaitForRequest(36, 2, 20s));
  clock.Advance(2s);  // the exchange takes 2 s
  fb.Release("auth");
  ASSERT_FALSE(first.get().err);

  clock.Advance(7799ms);  // 1 ms before the renewal is due
  auto held = request();
  ASSERT_TRUE(fb.WaitForRequest(3, 3, 20s));
  EXPECT_EQ(fb.Frames().back().key, 3);  // written without renewing
  clock.Advance(2ms);
  auto renewing = request();
  EXPECT_FALSE(fb.WaitForRequest(17, 3, 200ms));  // not while the held answer is outstanding
  fb.Release("held");
  ASSERT_FALSE(held.get().err);
  ASSERT_FALSE(renewing.get().err);
  EXPECT_EQ(onlyKeys(keysOn(fb, 1, 1)), (std::vector<int16_t>{18, 17, 36, 3, 3, 17, 36, 3}));

  // The renewal took no time, so the next is due 10 s - 1 s (the least pessimism) later. It is
  // refused: the connection is dropped and a new one authenticates.
  clock.Advance(9001ms);
  RequestResult after = run(cl->Broker(1).Request(Context(), metadataAll()));
  EXPECT_FALSE(after.err) << after.err.message();
  EXPECT_EQ(onlyKeys(keysOn(fb, 1, 2)), (std::vector<int16_t>{17, 36, 3}));
  run(cl->Close());
  // The refusal was released as often as it was held: the shared record of its code is whole.
  EXPECT_TRUE(kerr::ErrorForCode(58).SameAs(kerr::SaslAuthenticationFailed()));
  EXPECT_EQ(kerr::As(kerr::ErrorForCode(58))->Code, 58);
}

// ---- Produce with acks 0 ----

TEST(FakeBrokerClient, AcksZeroProduceCompletesOnWriteAndTheSilentReaderExits) {
  vt::core::FakeClock clock;
  FakeBroker fb(1);
  fb.Script(1, 1, {Step::Expect(18).Default(), Step::Expect(0).Silent(), Step::Expect(0).Silent()});
  auto logger = std::make_shared<testutil::recordingLogger>();
  clientBuilder b;
  b.clock = &clock;
  b.opts = {RequiredAcks(Acks{0}), DisableIdempotentWrite(), WithLogger(logger),
            ProduceRequestTimeout(3s), RequestTimeoutOverhead(5s)};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);

  auto produce = [] {
    auto req = std::make_shared<kp::ProduceRequest>();
    req->Acks = -1;
    req->TimeoutMs = 1;
    req->TopicData.resize(1);
    req->TopicData[0].Name = "t";
    return req;
  };
  const size_t idle = clock.PendingTimers();
  RequestResult r = run(cl->Broker(1).Request(Context(), produce()));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->ApiKey(), 0);
  EXPECT_EQ(r.resp->GetVersion(), kp::ProduceRequest::kMaxVersion);
  ASSERT_TRUE(fb.WaitForRequest(0, 1, 20s));
  std::unique_ptr<kp::Request> sent;
  for (const auto& f : fb.Frames()) {
    if (f.key == 0) sent = decoded(f);
  }
  ASSERT_TRUE(sent);
  auto& p = dynamic_cast<kp::ProduceRequest&>(*sent);
  EXPECT_EQ(p.Acks, 0);
  EXPECT_EQ(p.TimeoutMs, 3000);

  // The reader of the produce connection waits 3 x 5 s + 3 s for a first answer, then leaves
  // the connection alive.
  ASSERT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == idle + 1; }));
  clock.Advance(17999ms);
  std::shared_ptr<broker> b1 = Client::findBroker(cl->brokers, 1);
  ASSERT_TRUE(b1);
  EXPECT_EQ(clock.PendingTimers(), idle + 1);
  clock.Advance(1ms);
  ASSERT_TRUE(testutil::eventually([&] {
    return logger->count(
               "produce acks==0 discard goroutine exiting; this broker looks to correctly not "
               "reply to ack==0 produce requests") == 1;
  }));
  std::shared_ptr<brokerCxn> cxn = b1->slot(cxnSlot::produce);
  ASSERT_TRUE(cxn);
  EXPECT_FALSE(cxn->dead.load());
  ASSERT_FALSE(run(cl->Broker(1).Request(Context(), produce())).err);
  EXPECT_EQ(fb.Connections(1), 2);
  run(cl->Close());
}

// ---- Idle reaping ----

TEST(FakeBrokerClient, ReaperKillsIdleConnectionsNeverOneMidRead) {
  vt::core::FakeClock clock;
  FakeBroker fb(1);
  fb.Script(1, 1, {Step::Expect(18).Default(), Step::Expect(3).Default()});
  fb.Script(1, 2, {Step::Expect(3).Default().HoldUntil("read")});
  clientBuilder b;
  b.clock = &clock;
  b.opts = {ConnIdleTimeout(1s), RequestTimeoutOverhead(60s)};
  auto cl = b.build(fb);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);
  ASSERT_FALSE(run(cl->Broker(1).Request(Context(), metadataAll())).err);
  std::shared_ptr<broker> b1 = Client::findBroker(cl->brokers, 1);
  std::shared_ptr<brokerCxn> idle = b1->slot(cxnSlot::normal);
  ASSERT_TRUE(idle);

  // Idle for exactly one period at the first tick: kept; reaped at the second. Between ticks
  // the clock holds the reaper's next tick and the metadata ticker.
  const size_t idleTimers = clock.PendingTimers();
  clock.Advance(1s);
  ASSERT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == idleTimers; }));
  EXPECT_FALSE(idle->dead.load());
  clock.Advance(1s);
  ASSERT_TRUE(testutil::eventually([&] { return idle->dead.load(); }));

  // A connection waiting for an answer is never reaped.
  auto waiting = std::async(std::launch::async,
                            [&] { return run(cl->Broker(1).Request(Context(), metadataAll())); });
  ASSERT_TRUE(fb.WaitForRequest(3, 3, 20s));
  std::shared_ptr<brokerCxn> reading;
  ASSERT_TRUE(testutil::eventually([&] {
    reading = b1->slot(cxnSlot::normal);
    return reading && reading != idle && reading->reading.load();
  }));
  for (int i = 0; i < 5; ++i) {
    // The held read's deadline is on the clock too, so one more timer than between ticks.
    ASSERT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == idleTimers + 1; }));
    clock.Advance(1s);
  }
  ASSERT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == idleTimers + 1; }));
  EXPECT_FALSE(reading->dead.load());
  fb.Release("read");
  EXPECT_FALSE(waiting.get().err);
  run(cl->Close());
}

// ---- Controller routing ----

TEST(FakeBrokerClient, NotControllerGoesToTheNewController) {
  FakeBroker fb(3);
  fb.Handle(19, [&fb](int32_t node, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
    auto& req = dynamic_cast<kp::CreateTopicsRequest&>(*d.request);
    auto r = std::make_unique<kp::CreateTopicsResponse>();
    r->Topics.resize(1);
    r->Topics[0].Name = req.Topics[0].Name;
    if (node == 1) {
      r->Topics[0].ErrorCode = 41;  // NOT_CONTROLLER: the controller moved to node 2
      fb.SetController(2);
    }
    return r;
  });
  auto writes = std::make_shared<testutil::writeCounter>();
  clientBuilder b;
  b.opts = {WithHooks({writes})};
  auto cl = b.build(fb);
  auto req = std::make_shared<kp::CreateTopicsRequest>();
  req->Topics.resize(1);
  req->Topics[0].Name = "new";
  req->Topics[0].NumPartitions = 1;
  req->Topics[0].ReplicationFactor = 1;
  RequestResult r = run(cl->Request(Context(), req));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(dynamic_cast<kp::CreateTopicsResponse&>(*r.resp).Topics[0].ErrorCode, 0);
  std::vector<int32_t> nodes;
  for (const auto& w : writes->of(19)) nodes.push_back(w.node);
  EXPECT_EQ(nodes, (std::vector<int32_t>{1, 2}));
  run(cl->Close());
}

// ---- The broker list ----

// Requests without a broker of their own go through the discovered brokers in a random order,
// then one seed, then a fresh order. Answers listing the brokers already known leave that order
// alone; a changed list replaces the brokers it changes and starts a fresh order over the new
// list.
TEST(FakeBrokerClient, MetadataAnswersKeepTheBrokerOrderUntilTheListChanges) {
  FakeBroker fb(3);
  std::mutex mu;
  std::vector<std::pair<int32_t, int32_t>> listed = {// node, port
                                                     {1, fb.Port(1)},
                                                     {2, fb.Port(2)},
                                                     {3, fb.Port(3)}};
  fb.Handle(3, [&](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto r = std::make_unique<kp::MetadataResponse>();
    r->ControllerId = 1;
    std::lock_guard lock(mu);
    for (const auto& [node, port] : listed) {
      kp::MetadataResponse::MetadataResponseBroker b;
      b.NodeId = node;
      b.Host = "127.0.0.1";
      b.Port = port;
      r->Brokers.push_back(b);
    }
    return r;
  });
  auto writes = std::make_shared<testutil::writeCounter>();
  clientBuilder b;
  b.opts = {WithHooks({writes})};
  auto cl = b.build(fb);
  auto metadataTo = [&] {
    RequestResult r = run(cl->Request(Context(), metadataAll()));
    EXPECT_FALSE(r.err) << r.err.message();
    return writes->of(3).back().node;
  };
  auto ids = [](std::vector<int32_t> v) { return std::set<int32_t>(v.begin(), v.end()); };
  const int32_t seed = seedNodeID(0);

  // The first answer discovers 1, 2 and 3; eight more answers list the same three.
  ASSERT_EQ(metadataTo(), seed);
  std::vector<int32_t> to;
  for (int i = 0; i < 8; ++i) to.push_back(metadataTo());
  EXPECT_EQ(ids({to[0], to[1], to[2]}), (std::set<int32_t>{1, 2, 3}))
      << ::testing::PrintToString(to);
  EXPECT_EQ(to[3], seed);
  EXPECT_EQ(ids({to[4], to[5], to[6]}), (std::set<int32_t>{1, 2, 3}));
  EXPECT_EQ(to[7], seed);

  // Node 3 leaves and node 2 moves to node 3's old port: the next answer applies both and the
  // order starts again over the two brokers left.
  {
    std::lock_guard lock(mu);
    listed = {{1, fb.Port(1)}, {2, fb.Port(3)}};
  }
  metadataTo();
  std::vector<int32_t> discovered;
  for (const Broker& d : cl->DiscoveredBrokers()) discovered.push_back(d.id());
  EXPECT_EQ(discovered, (std::vector<int32_t>{1, 2}));
  const size_t framesBefore = fb.Frames().size();
  to.clear();
  for (int i = 0; i < 3; ++i) to.push_back(metadataTo());
  EXPECT_EQ(ids({to[0], to[1]}), (std::set<int32_t>{1, 2})) << ::testing::PrintToString(to);
  EXPECT_EQ(to[2], seed);
  // Node 2's request went to its new address.
  std::vector<int32_t> listeners;
  const std::vector<FakeBroker::Recorded> frames = fb.Frames();
  for (size_t i = framesBefore; i < frames.size(); ++i) {
    if (frames[i].key == 3) listeners.push_back(frames[i].node);
  }
  EXPECT_EQ(std::count(listeners.begin(), listeners.end(), 2), 0);
  EXPECT_EQ(std::count(listeners.begin(), listeners.end(), 3), 1);
  run(cl->Close());
}

// ---- Options ----

// Each option the connection, routing and metadata code reads, set away from its default, with
// the effect it has. Options shown elsewhere: SASL and TLS (the SASL tests here and the
// end-to-end tests), WithHooks (every write counted), ConnIdleTimeout (the reaper test),
// MetadataMinAge (the metadata loop's retry spacing) and ConsiderMissingTopicDeletedAfter (the
// merge's purge of missing topics).
TEST(FakeBrokerClient, EachOptionTakesEffect) {
  struct env {
    FakeBroker& fb;
    Client& cl;
    vt::core::FakeClock& clock;
  };
  auto frames = [](const FakeBroker& fb, int16_t key) {
    std::vector<FakeBroker::Recorded> out;
    for (const auto& f : fb.Frames()) {
      if (f.key == key) out.push_back(f);
    }
    return out;
  };
  // A request on the stepped clock: back-offs and deadlines pass as the clock is stepped.
  auto request = [](env& e) {
    auto pending =
        std::async(std::launch::async, [&] { return run(e.cl.Request(Context(), metadataAll())); });
    EXPECT_TRUE(testutil::advanceUntil(
        e.clock, 1ms, [&] { return pending.wait_for(0s) == std::future_status::ready; }));
    return pending.get();
  };
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto backoffs = std::make_shared<std::vector<int64_t>>();
  auto backoffMu = std::make_shared<std::mutex>();
  auto logs = std::make_shared<testutil::recordingLogger>();
  kversion::Versions metadataMax4 = kversion::Stable();
  metadataMax4.SetMaxKeyVersion(3, 4);
  kversion::Versions metadataMin12;  // a minimum for Metadata only
  metadataMin12.SetMaxKeyVersion(3, 12);
  // The first connection drops the first Metadata request; later ones answer.
  auto dropFirstMetadata = [](FakeBroker& fb) {
    fb.Script(1, 0, {Step::Expect(18).Default(), Step::Expect(3).Close()});
  };

  struct row {
    const char* name;
    std::vector<Opt> opts;
    std::function<void(FakeBroker&)> script;
    std::function<void(env&)> check;
  };
  std::vector<row> rows = {
      {"ClientID",
       {ClientID("effect-id")},
       nullptr,
       [&](env& e) {
         ASSERT_FALSE(request(e).err);
         for (const auto& f : e.fb.Frames()) {
           auto h = kp::ParseRequestHeader(f.frame);
           ASSERT_TRUE(h.ok());
           EXPECT_EQ(h->header.client_id.value_or("<null>"), "effect-id") << f.key;
         }
       }},
      {"SoftwareNameAndVersion",
       {SoftwareNameAndVersion("effect-soft", "1.2.3")},
       nullptr,
       [&](env& e) {
         ASSERT_FALSE(request(e).err);
         auto av = frames(e.fb, 18);
         ASSERT_FALSE(av.empty());
         std::unique_ptr<kp::Request> d = decoded(av[0]);
         auto& req = dynamic_cast<kp::ApiVersionsRequest&>(*d);
         EXPECT_EQ(req.ClientSoftwareName, "effect-soft");
         EXPECT_EQ(req.ClientSoftwareVersion, "1.2.3");
       }},
      {"WithLogger",
       {WithLogger(logs)},
       nullptr,
       [&](env& e) {
         ASSERT_FALSE(request(e).err);
         EXPECT_GE(logs->count("opening connection to broker"), 1);
       }},
      {"Dialer",
       {Dialer([dials](Context ctx, std::string, std::string addr) {
         dials->fetch_add(1);
         return DialTCP(std::move(ctx), std::move(addr), Duration(0));
       })},
       nullptr,
       [&](env& e) {
         ASSERT_FALSE(request(e).err);
         EXPECT_GE(dials->load(), 1);
       }},
      {"MaxVersions",
       {MaxVersions(metadataMax4)},
       nullptr,
       [&](env& e) {
         RequestResult r = request(e);
         ASSERT_FALSE(r.err) << r.err.message();
         EXPECT_EQ(r.resp->GetVersion(), 4);
       }},
      {"MinVersions",
       {MinVersions(metadataMin12)},
       [](FakeBroker& fb) {
         fb.Script(1, 0, {Step::Expect(18).Answer([](const kp::DecodedRequest&) {
                     return apiVersionsWith({{3, 9}});
                   })});
       },
       [&](env& e) {
         RequestResult r = request(e);
         EXPECT_TRUE(vt::core::Is(r.err, errBrokerTooOld())) << r.err.message();
         EXPECT_TRUE(frames(e.fb, 3).empty());
       }},
      {"RetryBackoffFn",
       {RetryBackoffFn([backoffs, backoffMu](int64_t failures) {
         std::lock_guard lock(*backoffMu);
         backoffs->push_back(failures);
         return Duration(1ms);
       })},
       dropFirstMetadata,
       [&](env& e) {
         ASSERT_FALSE(request(e).err);
         std::lock_guard lock(*backoffMu);
         ASSERT_FALSE(backoffs->empty());
         EXPECT_EQ(backoffs->front(), 1);
       }},
      {"RequestRetries",
       {RequestRetries(0)},
       dropFirstMetadata,
       [&](env& e) {
         // With retries the dropped request is issued again and succeeds; without, it fails.
         EXPECT_TRUE(request(e).err);
         EXPECT_EQ(frames(e.fb, 3).size(), 1u);
       }},
      {"RetryTimeout",
       {RetryTimeout(1ns)},
       dropFirstMetadata,
       [&](env& e) {
         EXPECT_TRUE(request(e).err);
         EXPECT_EQ(frames(e.fb, 3).size(), 1u);
       }},
      {"RetryTimeoutFn",
       {RetryTimeoutFn([](int16_t key) { return key == 3 ? 1ns : 30s; })},
       dropFirstMetadata,
       [&](env& e) {
         EXPECT_TRUE(request(e).err);
         EXPECT_EQ(frames(e.fb, 3).size(), 1u);
       }},
      {"AllowAutoTopicCreation",
       {AllowAutoTopicCreation()},
       nullptr,
       [&](env& e) {
         // The client's own metadata requests ask for the topics to be made.
         e.cl.producer->topics.storeTopics({"auto"});
         e.cl.ForceMetadataRefresh();
         bool asked = false;
         ASSERT_TRUE(testutil::advanceUntil(e.clock, 1ms, [&] {
           for (const auto& f : frames(e.fb, 3)) {
             std::unique_ptr<kp::Request> d = decoded(f);
             auto& req = dynamic_cast<kp::MetadataRequest&>(*d);
             if (req.Topics && !req.Topics->empty()) asked = req.AllowAutoTopicCreation;
             if (asked) return true;
           }
           return false;
         }));
         EXPECT_TRUE(asked);
       }},
      {"MetadataMaxAge",
       {MetadataMaxAge(2s), MetadataMinAge(100ms)},
       nullptr,
       [&](env& e) {
         // A topic the producer holds is refreshed once it is older than the maximum age; at
         // the default of five minutes these ten seconds would see nothing.
         e.cl.producer->topics.storeTopics({"t"});
         e.cl.ForceMetadataRefresh();
         ASSERT_TRUE(
             testutil::advanceUntil(e.clock, 1ms, [&] { return !frames(e.fb, 3).empty(); }));
         const size_t before = frames(e.fb, 3).size();
         EXPECT_TRUE(testutil::advanceUntil(
             e.clock, 100ms, [&] { return frames(e.fb, 3).size() > before; }, 100, 2ms));
       }},
      {"RequestTimeoutOverhead",
       {RequestTimeoutOverhead(1s)},
       [](FakeBroker& fb) {
         fb.Script(1, 0, {Step::Expect(18).Default(), Step::Expect(3).Silent()});
       },
       [&](env& e) {
         // The silent broker's read gives up after the overhead and the retry's new connection
         // answers; at the default of ten seconds these six seconds would not get there.
         auto pending = std::async(std::launch::async,
                                   [&] { return run(e.cl.Request(Context(), metadataAll())); });
         ASSERT_TRUE(e.fb.WaitForRequest(3, 1, 20s));
         EXPECT_TRUE(testutil::advanceUntil(
             e.clock, 100ms, [&] { return pending.wait_for(0s) == std::future_status::ready; }, 60,
             2ms));
         e.clock.Advance(1h);  // lets a stuck request end either way
         EXPECT_FALSE(pending.get().err);
         // At least the silent connection and the retry's; while the clock is stepped faster
         // than a loaded machine answers, the retry's read may give up once more too.
         EXPECT_GE(e.fb.Connections(1), 2);
       }},
      {"BrokerMaxReadBytes",
       {BrokerMaxReadBytes(1024), FetchMaxBytes(1024)},
       [](FakeBroker& fb) {
         fb.SetTopics({{"big", std::vector<int32_t>(100, 1)}});
       },
       [&](env& e) {
         // A Metadata answer of a hundred partitions is above a kilobyte.
         RequestResult r = request(e);
         EXPECT_THAT(r.err.message(), ::testing::HasSubstr("> limit 1024"));
       }},
  };

  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vt::core::FakeClock clock;
    FakeBroker fb(1, {{"t", {1}}});
    if (r.script) r.script(fb);
    clientBuilder b;
    b.clock = &clock;
    b.opts = r.opts;
    auto cl = b.build(fb);
    ASSERT_TRUE(cl);
    env e{fb, *cl, clock};
    r.check(e);
    run(cl->Close());
  }
}

}  // namespace
}  // namespace zolvane::zir
