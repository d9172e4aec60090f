// The NATS Streaming input and output against the streaming fake over nats-server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "morva/internal/impl/nats/stan_fake.h"
#include "morva/internal/impl/nats/testing.h"
#include "morva/public/service/testplugins/plugins.h"
#include "tests/e2e/process.h"

namespace morva::impl::nats::testing {
namespace {

using namespace std::chrono_literals;
namespace tp = morva::pub::service::testplugins;

std::vector<std::string> Written(const std::string& name) {
  auto r = tp::RecordFor(name);
  std::lock_guard lock(r->mu);
  return r->written;
}

std::string Output(const NatsServer& s, const std::string& count, const std::string& interval) {
  return "input:\n  generate:\n    count: " + count + "\n    interval: '" + interval +
         "'\n    mapping: 'root = \"m\" + count(\"stan_out\").string()'\n"
         "output:\n  nats_stream:\n    urls: [" +
         s.URL() + "]\n    cluster_id: test-cluster\n    subject: events\n";
}

// Holds libnats' thread of connection callbacks (closed, error and streaming connection-lost
// handlers all run there, one after another) inside the closed callback of a connection of its
// own, so that whatever libnats queues meanwhile runs only after Release.
class CallbackThreadHold {
 public:
  explicit CallbackThreadHold(const std::string& url) {
    natsOptions* o = nullptr;
    natsConnection* nc = nullptr;
    if (natsOptions_Create(&o) != NATS_OK) return;
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetClosedCB(o, OnClosed, this);
    if (natsConnection_Connect(&nc, o) == NATS_OK) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    natsOptions_Destroy(o);
  }
  ~CallbackThreadHold() { Release(); }
  bool Holding() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static void OnClosed(natsConnection*, void* closure) {
    auto* h = static_cast<CallbackThreadHold*>(closure);
    std::unique_lock lock(h->mu_);
    h->entered_ = true;
    h->cv_.wait(lock, [h] { return h->released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// True once libnats' callback thread has run everything queued before this call.
bool CallbackThreadDrained(const std::string& url) {
  // Shared with the callback, which may come after a wait here has given up.
  auto done = std::make_shared<std::atomic<bool>>(false);
  natsOptions* o = nullptr;
  natsConnection* nc = nullptr;
  if (natsOptions_Create(&o) != NATS_OK) return false;
  natsOptions_SetURL(o, url.c_str());
  auto* held = new std::shared_ptr<std::atomic<bool>>(done);
  natsOptions_SetClosedCB(
      o,
      [](natsConnection*, void* c) {
        auto* d = static_cast<std::shared_ptr<std::atomic<bool>>*>(c);
        (*d)->store(true);
        delete d;
      },
      held);
  bool ok = natsConnection_Connect(&nc, o) == NATS_OK;
  if (!ok) delete held;
  if (ok) {
    natsConnection_Close(nc);
    ok = vt::e2e::WaitUntil([&] { return done->load(); }, 10s);
    natsConnection_Destroy(nc);
  }
  natsOptions_Destroy(o);
  return ok;
}

TEST(NATSStreamOutput, ClientIDsAreRandomAndDistinct) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  StanFake fake(s.URL(), "test-cluster");
  ASSERT_TRUE(fake.Started());
  // Made together, so that a clock-seeded draw would give both the same ID.
  RunningStream a(Output(s, "1", "")), b(Output(s, "1", ""));
  ASSERT_EQ(a.BuildError(), "");
  ASSERT_EQ(b.BuildError(), "");
  EXPECT_EQ(a.EndError(20s), "");
  EXPECT_EQ(b.EndError(20s), "");
  std::set<std::string> ids;
  for (const std::string& e : fake.Events()) {
    if (e.rfind("connect ", 0) != 0) continue;
    std::string id = e.substr(8);
    EXPECT_EQ(id.size(), 39u) << id;
    EXPECT_EQ(id.rfind("client-", 0), 0u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(fake.Count("pub events m"), 2u);
  EXPECT_EQ(fake.Count("close client-"), 2u);
}

TEST(NATSStreamOutput, LostConnectionGivesNotConnectedThenAFreshConnect) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  StanFake fake(s.URL(), "test-cluster");
  ASSERT_TRUE(fake.Started());
  // The client pings every few seconds: the run outlasts several pings.
  RunningStream stream(Output(s, "100", "100ms"));
  ASSERT_EQ(stream.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return fake.Count("pub events") >= 3; }, 10s));
  // The fake forgets the client: its next ping is refused and the client closes the connection;
  // the next write finds it closed and the output connects again with the same ID.
  fake.DropClients();
  EXPECT_EQ(stream.EndError(60s), "");
  std::vector<std::string> connects;
  std::set<std::string> published;
  for (const std::string& e : fake.Events()) {
    if (e.rfind("connect ", 0) == 0) connects.push_back(e);
    if (e.rfind("pub events ", 0) == 0) published.insert(e);
  }
  ASSERT_GE(connects.size(), 2u);
  EXPECT_EQ(connects[0], connects[1]);
  EXPECT_EQ(published.size(), 100u);
}

TEST(NATSStreamInput, DeliversAcknowledgesAndUnsubscribesOnlyWhenAsked) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  for (bool unsub : {true, false}) {
    SCOPED_TRACE(unsub);
    tp::ResetRecords();
    StanFake fake(s.URL(), "test-cluster");
    ASSERT_TRUE(fake.Started());
    fake.Publish("orders", "before");
    RunningStream stream(
        "input:\n  nats_stream:\n    urls: [" + s.URL() +
        "]\n    cluster_id: test-cluster\n    subject: orders\n    durable_name: d\n"
        "    unsubscribe_on_close: " +
        (unsub ? "true" : "false") +
        "\n    client_id: reader\npipeline:\n  processors:\n"
        "    - mapping: 'root = content().string() + \"@\" + @nats_stream_sequence + \"@\" + "
        "@nats_stream_subject'\noutput:\n  test_collect:\n    record: stan_in\n");
    ASSERT_EQ(stream.BuildError(), "");
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return fake.Has("sub orders durable=d start=4"); }, 10s))
        << ::testing::PrintToString(fake.Events());
    fake.Publish("orders", "after");
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return fake.Count("ack ") == 2; }, 10s))
        << ::testing::PrintToString(fake.Events());
    EXPECT_EQ(Written("stan_in"), (std::vector<std::string>{"before@1@orders", "after@2@orders"}));
    EXPECT_EQ(stream.Stop(), "");
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return fake.Has("close reader"); }, 10s));
    EXPECT_EQ(fake.Has("unsub orders"), unsub) << ::testing::PrintToString(fake.Events());
  }
}

TEST(NATSStreamInput, ALostConnectionIsFollowedByAFreshOneThatDelivers) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  StanFake fake(s.URL(), "test-cluster");
  ASSERT_TRUE(fake.Started());
  RunningStream stream("input:\n  nats_stream:\n    urls: [" + s.URL() +
                       "]\n    cluster_id: test-cluster\n    subject: orders\n"
                       "    client_id: reader\noutput:\n  test_collect:\n    record: stan_lost\n");
  ASSERT_EQ(stream.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return fake.Count("sub orders") == 1; }, 10s));
  // The next ping is refused; the input drops the connection and subscribes on a new one.
  fake.DropClients();
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return fake.Count("sub orders") == 2; }, 30s))
      << ::testing::PrintToString(fake.Events());
  fake.Publish("orders", "again");
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return fake.Count("ack ") >= 1; }, 10s))
      << ::testing::PrintToString(fake.Events());
  EXPECT_EQ(Written("stan_lost"), (std::vector<std::string>{"again"}));
  EXPECT_EQ(fake.Count("connect reader"), 2u);
  EXPECT_EQ(stream.Stop(), "");
}

TEST(NATSStreamInput, ALostConnectionReportedAfterStopTouchesNothing) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  StanFake fake(s.URL(), "test-cluster");
  ASSERT_TRUE(fake.Started());
  morva::pub::service::teststreams::RunningStream stream(
      TestEnv(),
      "input:\n  nats_stream:\n    urls: [" + s.URL() +
          "]\n    cluster_id: test-cluster\n    subject: orders\n    client_id: reader\n"
          "output:\n  drop: {}\n",
      morva::pub::service::teststreams::RunningStream::Logs::kKept);
  ASSERT_EQ(stream.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return fake.Has("sub orders durable= start=4"); }, 10s))
      << ::testing::PrintToString(fake.Events());
  CallbackThreadHold hold(s.URL());
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return hold.Holding(); }, 10s));
  // The next ping is refused: the client closes the connection and queues its lost handler
  // behind the hold. Only the fake's own connection is left on the server.
  fake.DropClients();
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return ConnectionNames(s).size() == 1; }, 20s))
      << ::testing::PrintToString(ConnectionNames(s));
  EXPECT_EQ(stream.Stop(), "");
  EXPECT_EQ(stream.Log().find("Connection lost"), std::string::npos);
  // The handler now runs for a connection the input has dropped and freed: it must find
  // nothing to act on.
  hold.Release();
  ASSERT_TRUE(CallbackThreadDrained(s.URL()));
  EXPECT_EQ(stream.Log().find("Connection lost"), std::string::npos) << stream.Log();
  EXPECT_EQ(fake.Count("connect reader"), 1u);
}

}  // namespace
}  // namespace morva::impl::nats::testing
