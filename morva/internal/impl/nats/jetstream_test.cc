// The JetStream input and output in streams against a nats-server of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "morva/internal/impl/nats/testing.h"
#include "morva/public/service/testplugins/plugins.h"
#include "tests/e2e/process.h"

namespace morva::impl::nats::testing {
namespace {

using namespace std::chrono_literals;
namespace tp = morva::pub::service::testplugins;

struct Js {
  std::shared_ptr<natsConnection> nc;
  jsCtx* js = nullptr;
  explicit Js(const NatsServer& s) : nc(Client(s.URL())) {
    if (nc) natsConnection_JetStream(&js, nc.get(), nullptr);
  }
  ~Js() { jsCtx_Destroy(js); }
  natsStatus AddStream(const char* name, const char* subject) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name;
    const char* subjects[] = {subject};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    natsStatus s = js_AddStream(&si, js, &cfg, nullptr, nullptr);
    jsStreamInfo_Destroy(si);
    return s;
  }
  // A durable consumer with explicit acknowledgements, for inputs that bind to it.
  natsStatus AddPullConsumer(const char* stream, const char* durable, const char* filter) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable;
    cc.AckPolicy = js_AckExplicit;
    cc.FilterSubject = filter;
    jsConsumerInfo* ci = nullptr;
    natsStatus s = js_AddConsumer(&ci, js, stream, &cc, nullptr, nullptr);
    jsConsumerInfo_Destroy(ci);
    return s;
  }
  natsStatus Publish(const char* subject, const std::string& data) {
    jsPubAck* ack = nullptr;
    natsStatus s =
        js_Publish(&ack, js, subject, data.data(), static_cast<int>(data.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    return s;
  }
  bool HasConsumer(const char* stream, const std::string& durable) {
    jsConsumerInfo* ci = nullptr;
    natsStatus s = js_GetConsumerInfo(&ci, js, stream, durable.c_str(), nullptr, nullptr);
    jsConsumerInfo_Destroy(ci);
    return s == NATS_OK;
  }
  // The durable consumer's state as the server keeps it: its ack wait, ack pending limit,
  // acknowledgement floor (stream sequence) and outstanding acknowledgements.
  struct ConsumerState {
    int64_t ackWait = -1;
    int64_t maxAckPending = -1;
    uint64_t ackFloor = 0;
    int64_t ackPending = -1;
  };
  ConsumerState Consumer(const char* stream, const std::string& durable) {
    ConsumerState out;
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js, stream, durable.c_str(), nullptr, nullptr) != NATS_OK) {
      return out;
    }
    if (ci->Config) {
      out.ackWait = ci->Config->AckWait;
      out.maxAckPending = ci->Config->MaxAckPending;
    }
    out.ackFloor = ci->AckFloor.Stream;
    out.ackPending = ci->NumAckPending;
    jsConsumerInfo_Destroy(ci);
    return out;
  }
  uint64_t Messages(const char* stream) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, stream, nullptr, nullptr) != NATS_OK) return 0;
    uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
  }
};

std::vector<std::string> Written(const std::string& name) {
  auto r = tp::RecordFor(name);
  std::lock_guard lock(r->mu);
  return r->written;
}

TEST(JetStreamInput, PushDurableStartsWhereItsDeliverPolicySays) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Js js(s);
  ASSERT_EQ(js.AddStream("ORDERS", "orders.>"), NATS_OK);
  ASSERT_EQ(js.Publish("orders.a", "1"), NATS_OK);
  ASSERT_EQ(js.Publish("orders.b", "2"), NATS_OK);
  ASSERT_EQ(js.Publish("orders.a", "3"), NATS_OK);
  struct Case {
    std::string deliver;
    std::vector<std::string> want;
  } cases[] = {
      {"all", {"1", "2", "3"}}, {"last", {"3"}}, {"last_per_subject", {"2", "3"}}, {"new", {}}};
  std::vector<std::unique_ptr<RunningStream>> streams;
  for (const Case& c : cases) {
    streams.push_back(std::make_unique<RunningStream>(
        "input:\n  nats_jetstream:\n    urls: [" + s.URL() +
        "]\n    subject: orders.>\n    durable: d_" + c.deliver + "\n    deliver: " + c.deliver +
        "\n    ack_wait: 7s\n    max_ack_pending: 9\noutput:\n  test_collect:\n    record: " +
        c.deliver + "\n"));
    ASSERT_EQ(streams.back()->BuildError(), "");
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(
        vt::e2e::WaitUntil([&] { return js.HasConsumer("ORDERS", "d_" + c.deliver); }, 10s));
  }
  ASSERT_EQ(js.Publish("orders.b", "4"), NATS_OK);
  for (Case c : cases) {
    SCOPED_TRACE(c.deliver);
    c.want.push_back("4");
    EXPECT_TRUE(
        vt::e2e::WaitUntil([&] { return Written(c.deliver).size() >= c.want.size(); }, 10s));
    EXPECT_EQ(Written(c.deliver), c.want);
    // Each written message was acknowledged to the server, up to the last one, and the
    // consumer was made with the configured ack wait and limit.
    Js::ConsumerState st;
    EXPECT_TRUE(vt::e2e::WaitUntil(
        [&] {
          st = js.Consumer("ORDERS", "d_" + c.deliver);
          return st.ackFloor == 4 && st.ackPending == 0;
        },
        10s))
        << "ack floor " << st.ackFloor << ", pending " << st.ackPending;
    EXPECT_EQ(st.ackWait, std::chrono::nanoseconds(7s).count());
    EXPECT_EQ(st.maxAckPending, 9);
  }
}

// Without a pending limit of its own (max_ack_pending 0 sends none) the consumer has the
// server's, and a burst of a few hundred stored messages reaches the stream at once: none is
// dropped on the way and left for redelivery after the ack wait.
TEST(JetStreamInput, PushWithoutAPendingLimitTakesABurstWhole) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Js js(s);
  ASSERT_EQ(js.AddStream("BURST", "burst.>"), NATS_OK);
  constexpr int kCount = 300;
  for (int i = 1; i <= kCount; ++i) {
    ASSERT_EQ(js.Publish("burst.x", std::to_string(i)), NATS_OK);
  }
  RunningStream stream("input:\n  nats_jetstream:\n    urls: [" + s.URL() +
                       "]\n    subject: burst.>\n    durable: burst\n    max_ack_pending: 0\n"
                       "output:\n  test_collect:\n    record: burst\n");
  ASSERT_EQ(stream.BuildError(), "");
  // Well inside the 30s ack wait: only a dropped message would take longer.
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] { return Written("burst").size() >= static_cast<size_t>(kCount); }, 10s))
      << Written("burst").size() << " of " << kCount;
  std::vector<std::string> want;
  for (int i = 1; i <= kCount; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(Written("burst"), want);
  Js::ConsumerState st;
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        st = js.Consumer("BURST", "burst");
        return st.ackFloor == kCount && st.ackPending == 0;
      },
      10s))
      << "ack floor " << st.ackFloor << ", pending " << st.ackPending;
  EXPECT_EQ(stream.Stop(), "");
}

// A connection the client has given up on (here: refused twice on reconnecting, as the server
// came back asking for a token) is not waited on for good: the input connects afresh once the
// server takes it again, and what is published then arrives.
TEST(JetStreamInput, AConnectionClosedForGoodIsOpenedAgain) {
  for (bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "pull" : "push");
    NatsServer s;
    ASSERT_TRUE(s.Started()) << s.Log();
    tp::ResetRecords();
    {
      Js js(s);
      ASSERT_EQ(js.AddStream("GONE", "gone.>"), NATS_OK);
      if (pull) ASSERT_EQ(js.AddPullConsumer("GONE", "gone", "gone.>"), NATS_OK);
    }
    RunningStream stream("input:\n  nats_jetstream:\n    urls: [" + s.URL() + "]\n" +
                         (pull ? "    stream: GONE\n    bind: true\n" : "    subject: gone.>\n") +
                         "    durable: gone\noutput:\n  test_collect:\n    record: gone\n");
    ASSERT_EQ(stream.BuildError(), "");
    {
      Js js(s);
      // The input's connection beside this one, and its consumer.
      ASSERT_TRUE(vt::e2e::WaitUntil(
          [&] { return ConnectionNames(s).size() == 2 && js.HasConsumer("GONE", "gone"); }, 10s));
    }
    const std::filesystem::path conf = s.Dir() / "server.conf";
    const std::string open = vt::e2e::ReadFile(conf);
    auto restartWith = [&](const std::string& text) {
      ASSERT_TRUE(s.Kill());
      std::ofstream(conf) << text;
      ASSERT_TRUE(s.Restart()) << s.Log();
    };
    restartWith(open + "authorization {\n  token: \"t\"\n}\n");
    // The input's connection is the only one: refused twice, the client has closed it.
    auto refusals = [&] {
      std::string log = s.Log();
      size_t n = 0;
      for (size_t at = log.find("authentication error"); at != std::string::npos;
           at = log.find("authentication error", at + 1)) {
        ++n;
      }
      return n;
    };
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return refusals() >= 2; }, 20s)) << s.Log();
    restartWith(open);
    Js js(s);
    ASSERT_EQ(js.Publish("gone.a", "after"), NATS_OK);
    EXPECT_TRUE(vt::e2e::WaitUntil([&] { return !Written("gone").empty(); }, 30s)) << s.Log();
    EXPECT_EQ(Written("gone"), std::vector<std::string>{"after"});
    EXPECT_EQ(stream.Stop(), "");
  }
}

TEST(JetStreamInput, ConfigurationErrors) {
  struct Case {
    std::string fields;
    std::string want;
  } cases[] = {
      {"    subject: x\n    deliver: foo\n", "deliver option foo was not recognised"},
      {"    bind: true\n", "stream or durable is required, when bind is true"},
      {"    durable: x\n", "subject is empty"},
      {"    subject: x\n    ack_wait: soon\n", "failed to parse ack wait duration"},
  };
  for (const Case& c : cases) {
    RunningStream stream("input:\n  nats_jetstream:\n    urls: [nats://127.0.0.1:1]\n" + c.fields +
                         "output:\n  drop: {}\n");
    // Inputs are made when the stream starts.
    std::string err = stream.BuildError() + stream.EndError(20s);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.want << " in " << err;
  }
}

TEST(JetStreamInput, BoundPullConsumerKeepsWaitingAndRedeliversANak) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Js js(s);
  ASSERT_EQ(js.AddStream("JOBS", "jobs.>"), NATS_OK);
  ASSERT_EQ(js.AddPullConsumer("JOBS", "puller", "jobs.>"), NATS_OK);
  // The first delivery is refused, so the message comes back with a second delivery count.
  RunningStream stream(
      "input:\n  nats_jetstream:\n    urls: [" + s.URL() +
      "]\n    stream: JOBS\n    durable: puller\n    bind: true\n"
      "pipeline:\n  processors:\n    - mapping: 'root = @'\n"
      "output:\n  switch:\n    cases:\n"
      "      - check: 'this.nats_num_delivered == \"1\"'\n        output:\n          reject: once\n"
      "      - output:\n          test_collect:\n            record: pulled\n");
  ASSERT_EQ(stream.BuildError(), "");
  // Several fetches time out before anything is published; the read goes on waiting.
  auto start = std::chrono::steady_clock::now();
  vt::e2e::WaitUntil([&] { return std::chrono::steady_clock::now() - start > 1500ms; }, 2s);
  natsMsg* m = nullptr;
  ASSERT_EQ(natsMsg_Create(&m, "jobs.one", nullptr, "job", 3), NATS_OK);
  ASSERT_EQ(natsMsgHeader_Set(m, "hk", "hv"), NATS_OK);
  jsPubAck* ack = nullptr;
  ASSERT_EQ(js_PublishMsg(&ack, js.js, m, nullptr, nullptr), NATS_OK);
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(m);
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return !Written("pulled").empty(); }, 15s));
  boost::json::object meta = boost::json::parse(Written("pulled")[0]).as_object();
  for (const char* k :
       {"nats_subject", "nats_sequence_stream", "nats_sequence_consumer", "nats_num_delivered",
        "nats_num_pending", "nats_domain", "nats_timestamp_unix_nano"}) {
    EXPECT_TRUE(meta.contains(k)) << k;
  }
  EXPECT_EQ(meta["nats_subject"], "jobs.one");
  EXPECT_EQ(meta["nats_num_delivered"], "2");
  EXPECT_EQ(meta["nats_sequence_stream"], "1");
  EXPECT_EQ(meta["nats_domain"], "");
  EXPECT_EQ(meta["hk"], "hv");
  EXPECT_EQ(stream.Stop(), "");
}

// With one message per transaction and with all four in one: every write was acknowledged by the
// stream before the run ended, and the message for a subject no stream holds failed alone
// instead of passing as sent.
TEST(JetStreamOutput, WriteReturnsOnlyOnceTheStreamHasTheMessage) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Js js(s);
  for (const char* batch : {"1", "4"}) {
    SCOPED_TRACE(batch);
    const std::string name = std::string("OUT") + batch;
    const std::string subject = std::string("out") + batch;
    ASSERT_EQ(js.AddStream(name.c_str(), (subject + ".>").c_str()), NATS_OK);
    RunningStream stream(
        "input:\n  generate:\n    count: 4\n    batch_size: " + std::string(batch) +
        "\n    interval: ''\n"
        "    mapping: 'root = if count(\"js_out" +
        batch +
        "\") == 3 { \"lost\" } else { \"kept\" }'\n"
        "output:\n  fallback:\n    - nats_jetstream:\n        urls: [" +
        s.URL() + "]\n        subject: '${! if content() == \"lost\" { \"nowhere\" } else { \"" +
        subject + ".x\" } }'\n    - test_collect:\n        record: unstored" + batch + "\n");
    ASSERT_EQ(stream.BuildError(), "");
    EXPECT_EQ(stream.EndError(30s), "");
    EXPECT_EQ(js.Messages(name.c_str()), 3u);
    EXPECT_EQ(Written(std::string("unstored") + batch), std::vector<std::string>{"lost"});
  }
}

// Many one-message transactions in flight at once are handed over in shared pool turns and
// answered by acknowledgements that come back together: each write still gets its own answer.
TEST(JetStreamOutput, WritesInFlightTogetherKeepTheirOwnAcknowledgements) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Js js(s);
  ASSERT_EQ(js.AddStream("MANY", "many.>"), NATS_OK);
  constexpr int kCount = 700;
  RunningStream stream("input:\n  generate:\n    count: " + std::to_string(kCount) +
                       "\n    interval: ''\n"
                       "    mapping: 'root = \"m\" + count(\"js_many\").string()'\n"
                       "output:\n  fallback:\n    - nats_jetstream:\n        urls: [" +
                       s.URL() +
                       "]\n        max_in_flight: 64\n"
                       "        subject: '${! if content().trim_prefix(\"m\").number() % 7 == 0 "
                       "{ \"nowhere\" } else { \"many.x\" } }'\n"
                       "    - test_collect:\n        record: many_unstored\n");
  ASSERT_EQ(stream.BuildError(), "");
  EXPECT_EQ(stream.EndError(30s), "");
  std::vector<std::string> unstored;
  for (int i = 7; i <= kCount; i += 7) unstored.push_back("m" + std::to_string(i));
  std::vector<std::string> written = Written("many_unstored");
  std::sort(written.begin(), written.end());
  std::sort(unstored.begin(), unstored.end());
  EXPECT_EQ(written, unstored);
  EXPECT_EQ(js.Messages("MANY"), static_cast<uint64_t>(kCount - kCount / 7));
}

// Transactions of many messages: one whose header cannot be sent fails alone while the others
// of its transaction are stored, and a transaction larger than the library's window of
// outstanding publishes (4,000 with max_in_flight 1) waits for room and still returns only
// once every message is stored.
TEST(JetStreamOutput, TransactionsOfManyMessagesKeepEachOutcome) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Js js(s);
  struct Case {
    const char* name;
    int count;
    int badEvery;  // 0: none
  };
  for (const Case& c : {Case{"HDR", 8, 3}, Case{"WIDE", 4500, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string subject = std::string("many") + c.name;
    ASSERT_EQ(js.AddStream(c.name, (subject + ".>").c_str()), NATS_OK);
    const std::string counter = std::string("js_batch") + c.name;
    const std::string every = std::to_string(c.badEvery > 0 ? c.badEvery : c.count + 1);
    RunningStream stream("input:\n  generate:\n    count: " + std::to_string(c.count) +
                         "\n    batch_size: " + std::to_string(c.count) +
                         "\n    interval: ''\n    mapping: |\n      let n = count(\"" + counter +
                         "\")\n      root = \"m\" + $n.string()\n      meta h = if $n % " + every +
                         " == 0 { \"a\\rb\" } else { \"ok\" }\n"
                         "output:\n  fallback:\n    - nats_jetstream:\n        urls: [" +
                         s.URL() + "]\n        max_in_flight: 1\n        subject: " + subject +
                         ".x\n        metadata:\n          include_prefixes: [h]\n"
                         "    - test_collect:\n        record: batch" +
                         c.name + "\n");
    ASSERT_EQ(stream.BuildError(), "");
    EXPECT_EQ(stream.EndError(60s), "");
    std::vector<std::string> failed;
    if (c.badEvery > 0) {
      for (int i = c.badEvery; i <= c.count; i += c.badEvery)
        failed.push_back("m" + std::to_string(i));
    }
    std::vector<std::string> written = Written(std::string("batch") + c.name);
    std::sort(written.begin(), written.end());
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(written, failed);
    EXPECT_EQ(js.Messages(c.name), static_cast<uint64_t>(c.count - failed.size()));
  }
}

}  // namespace
}  // namespace morva::impl::nats::testing
