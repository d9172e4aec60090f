// The core NATS input, output and request-reply processor in streams against a nats-server of
// the test's own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/testing.h"
#include "morva/public/service/testplugins/plugins.h"
#include "tests/e2e/process.h"

namespace morva::impl::nats::testing {
namespace {

using namespace std::chrono_literals;
namespace tp = morva::pub::service::testplugins;

struct SubFree {
  void operator()(natsSubscription* s) const {
    natsSubscription_Unsubscribe(s);
    natsSubscription_Destroy(s);
  }
};
using SubPtr = std::unique_ptr<natsSubscription, SubFree>;

SubPtr SyncSub(natsConnection* nc, const std::string& subject) {
  natsSubscription* s = nullptr;
  EXPECT_EQ(natsConnection_SubscribeSync(&s, nc, subject.c_str()), NATS_OK);
  EXPECT_EQ(natsConnection_Flush(nc), NATS_OK);
  return SubPtr(s);
}

// The next message's body and first value of `header` ("-" when absent), or "timeout".
std::pair<std::string, std::string> Next(natsSubscription* sub, const char* header = "h") {
  natsMsg* m = nullptr;
  if (natsSubscription_NextMsg(&m, sub, 10000) != NATS_OK) return {"timeout", ""};
  std::string body(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
  const char* v = nullptr;
  std::string h = natsMsgHeader_Get(m, header, &v) == NATS_OK ? v : "-";
  natsMsg_Destroy(m);
  return {body, h};
}

std::string Bridge(const NatsServer& s, const std::string& extra_in = "",
                   const std::string& extra_out = "") {
  return "input:\n  label: nats_in\n  nats:\n    urls: [" + s.URL() + "]\n    subject: in\n" +
         extra_in + "output:\n  label: nats_out\n  nats:\n    urls: [" + s.URL() +
         "]\n    subject: out.${! meta(\"nats_subject\") }\n"
         "    headers:\n      h: '${! meta(\"h\") }-x'\n"
         "    metadata:\n      include_prefixes: [nats_]\n" +
         extra_out;
}

TEST(NATSCore, RoundTripCarriesSubjectAndHeadersAndNamesItsConnections) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  auto nc = Client(s.URL());
  ASSERT_TRUE(nc);
  SubPtr out = SyncSub(nc.get(), "out.>");
  RunningStream stream(Bridge(s));
  ASSERT_EQ(stream.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Subscribed(s, "nats_in", "in"); }, 10s));

  natsMsg* m = nullptr;
  ASSERT_EQ(natsMsg_Create(&m, "in", nullptr, "hello", 5), NATS_OK);
  ASSERT_EQ(natsMsgHeader_Set(m, "h", "v1"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishMsg(nc.get(), m), NATS_OK);
  natsMsg_Destroy(m);
  EXPECT_EQ(Next(out.get()), std::make_pair(std::string("hello"), std::string("v1-x")));
  EXPECT_EQ(natsConnection_PublishString(nc.get(), "in", "plain"), NATS_OK);
  natsMsg* got = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&got, out.get(), 10000), NATS_OK);
  EXPECT_STREQ(natsMsg_GetSubject(got), "out.in");
  const char* v = nullptr;
  EXPECT_EQ(natsMsgHeader_Get(got, "nats_subject", &v), NATS_OK);
  EXPECT_STREQ(v ? v : "", "in");
  natsMsg_Destroy(got);

  // A header of the metadata's own name replaces it.
  ASSERT_EQ(natsMsg_Create(&m, "in", nullptr, "over", 4), NATS_OK);
  ASSERT_EQ(natsMsgHeader_Set(m, "nats_subject", "elsewhere"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishMsg(nc.get(), m), NATS_OK);
  natsMsg_Destroy(m);
  ASSERT_EQ(natsSubscription_NextMsg(&got, out.get(), 10000), NATS_OK);
  EXPECT_STREQ(natsMsg_GetSubject(got), "out.elsewhere");
  natsMsg_Destroy(got);

  // Each component's connection carries its label as its name.
  std::vector<std::string> names = ConnectionNames(s);
  EXPECT_NE(std::find(names.begin(), names.end(), "nats_in"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "nats_out"), names.end());
  EXPECT_EQ(stream.Stop(), "");
}

// Messages taken from the input's queue a chunk at a time and those a read waited for come in
// the order they were published, over bursts (of several chunks each) with the input idle
// between them.
TEST(NATSCore, MessagesKeepTheirOrderOverBurstsAndPauses) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  RunningStream stream("input:\n  label: ordered\n  nats:\n    urls: [" + s.URL() +
                       "]\n    subject: seq\noutput:\n  test_collect:\n    record: ordered\n");
  ASSERT_EQ(stream.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Subscribed(s, "ordered", "seq"); }, 10s));
  auto nc = Client(s.URL());
  auto rec = tp::RecordFor("ordered");
  constexpr int kBurst = 2000;
  int sent = 0;
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ(natsConnection_PublishString(nc.get(), "seq", std::to_string(sent++).c_str()),
                NATS_OK);
    }
    ASSERT_EQ(natsConnection_Flush(nc.get()), NATS_OK);
    // Once all have arrived the input has nothing left and waits for the next burst.
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] {
          std::lock_guard lock(rec->mu);
          return rec->written.size() >= static_cast<size_t>(sent);
        },
        30s));
  }
  {
    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->written.size(), static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i) ASSERT_EQ(rec->written[i], std::to_string(i)) << i;
  }
  EXPECT_EQ(stream.Stop(), "");
}

TEST(NATSCore, QueueGroupSharesTheMessages) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  auto yaml = [&](const std::string& name) {
    return "input:\n  label: " + name + "\n  nats:\n    urls: [" + s.URL() +
           "]\n    subject: work\n    queue: workers\n"
           "output:\n  test_collect:\n    record: " +
           name + "\n";
  };
  RunningStream a(yaml("qa")), b(yaml("qb"));
  ASSERT_EQ(a.BuildError(), "");
  ASSERT_EQ(b.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Subscribed(s, "qa", "work") && Subscribed(s, "qb", "work"); }, 10s));
  auto nc = Client(s.URL());
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(natsConnection_PublishString(nc.get(), "work", std::to_string(i).c_str()), NATS_OK);
  }
  auto count = [](const std::string& name) {
    auto r = tp::RecordFor(name);
    std::lock_guard lock(r->mu);
    return r->written.size();
  };
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return count("qa") + count("qb") == 40; }, 10s))
      << count("qa") << " + " << count("qb");
  EXPECT_GT(count("qa"), 0u);
  EXPECT_GT(count("qb"), 0u);
}

TEST(NATSCore, AcknowledgementsArePublishedToTheReplySubject) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  const std::string noReplay = "    auto_replay_nacks: false\n";
  const std::string traced = "    extract_tracing_map: 'root = @'\n";
  struct Case {
    std::string output;
    std::string fields;
    std::string want;
  } cases[] = {
      {"  drop: {}\n", noReplay, "+ACK"},
      {"  reject: no\n", noReplay, "-NAK"},
      {"  reject: no\n", noReplay + "    nak_delay: 1m\n", "-NAK {\"delay\":60000000000}"},
      // Through the replaying layer, and through the extract mapping's wrapper.
      {"  drop: {}\n", "", "+ACK"},
      {"  drop: {}\n", traced, "+ACK"},
      {"  reject: no\n", noReplay + traced, "-NAK"},
  };
  auto nc = Client(s.URL());
  SubPtr acks = SyncSub(nc.get(), "acks");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " with\n" + c.fields);
    RunningStream stream("input:\n  label: acked\n  nats:\n    urls: [" + s.URL() +
                         "]\n    subject: acked\n" + c.fields + "output:\n" + c.output);
    ASSERT_EQ(stream.BuildError(), "");
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Subscribed(s, "acked", "acked"); }, 10s));
    ASSERT_EQ(natsConnection_PublishRequestString(nc.get(), "acked", "acks", "m"), NATS_OK);
    EXPECT_EQ(Next(acks.get()).first, c.want);
    // A message without a reply subject is acknowledged without anything sent.
    ASSERT_EQ(natsConnection_PublishString(nc.get(), "acked", "no reply"), NATS_OK);
    EXPECT_EQ(stream.Stop(), "");
  }
  natsMsg* extra = nullptr;
  EXPECT_EQ(natsSubscription_NextMsg(&extra, acks.get(), 200), NATS_TIMEOUT);
}

// The delivery thread waits for room in a full queue; each read that makes room wakes it, by
// count and by bytes. Both queues: the one of libnats messages and the one of the core input's
// parts, which a read takes a chunk at a time.
template <class Queue, class Push, class Drain>
void PushesWaitForRoom(Push push, Drain drain) {
  // Destroying a message needs the library's collector.
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  natsMsg* sample = nullptr;
  ASSERT_EQ(natsMsg_Create(&sample, "s", nullptr, "0123456789", 10), NATS_OK);
  const size_t one = MsgBytes(sample);
  natsMsg_Destroy(sample);
  struct Case {
    size_t max_msgs, max_bytes, held;  // held: the most the queue may hold
  } cases[] = {{2, 1 << 20, 2}, {100, 2 * one, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_msgs);
    Queue q(c.max_msgs, c.max_bytes);
    constexpr int kMsgs = 20;
    std::atomic<int> pushed{0};
    std::thread delivery([&] {
      for (int i = 0; i < kMsgs; ++i) {
        natsMsg* m = nullptr;
        ASSERT_EQ(natsMsg_Create(&m, "s", nullptr, "0123456789", 10), NATS_OK);
        push(q, m);
        pushed.fetch_add(1);
      }
    });
    int read = 0;
    int most = 0;  // the most messages pushed and not yet read, as seen by the reader
    EXPECT_TRUE(vt::e2e::WaitUntil(
        [&] {
          most = std::max(most, pushed.load() - read);
          read += drain(q);
          return read == kMsgs;
        },
        10s))
        << read << " read, " << pushed.load() << " pushed";
    // A push returns only once its message is in the queue, so what was pushed and not read
    // is in the queue, and the queue held no more than its bounds allow.
    EXPECT_LE(most, static_cast<int>(c.held));
    q.Close();
    delivery.join();
  }
}

TEST(NATSMsgQueue, APushWaitingForRoomGoesOnOnceAReadMakesRoom) {
  PushesWaitForRoom<MsgQueue>([](MsgQueue& q, natsMsg* m) { q.Push(m); },
                              [](MsgQueue& q) {
                                int n = 0;
                                while (std::optional<MsgPtr> m = q.TryPop()) ++n;
                                return n;
                              });
}

TEST(NATSPartQueue, APushWaitingForRoomGoesOnOnceAReadMakesRoom) {
  PushesWaitForRoom<PartQueue>(
      [](PartQueue& q, natsMsg* m) { PartQueue::OnMsg(nullptr, nullptr, m, &q); },
      [](PartQueue& q) {
        int n = 0;
        while (std::optional<Delivered> d = q.TryTake()) ++n;
        return n;
      });
}

// The parts come out in the order their messages came, over chunks, whole and partly filled,
// with the subject, the reply subject (empty for none) and the headers as metadata, and the
// reply subject to acknowledge to; a read finding nothing gets an event the next push sets,
// and the close sets it too.
TEST(NATSPartQueue, PartsKeepTheirOrderAndMetadataOverChunks) {
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  PartQueue q(1 << 20, 1 << 30);
  auto push = [&q](const std::string& subject, const char* reply, const std::string& body,
                   const char* header) {
    natsMsg* m = nullptr;
    ASSERT_EQ(
        natsMsg_Create(&m, subject.c_str(), reply, body.data(), static_cast<int>(body.size())),
        NATS_OK);
    if (header != nullptr) {
      ASSERT_EQ(natsMsgHeader_Set(m, "h", header), NATS_OK);
    }
    PartQueue::OnMsg(nullptr, nullptr, m, &q);
  };
  std::optional<vt::core::Event> pushed = q.WaitHandle();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_FALSE(pushed->IsSet());
  // More than two chunks, mostly plain messages on one subject, some on another, some with a
  // reply subject, one with headers (which a null connection leaves out).
  const int n = static_cast<int>(2 * PartQueue::kChunk + 10);
  for (int i = 0; i < n; ++i) {
    const std::string subject = i % 100 == 7 ? "other" : "s";
    push(subject, i % 50 == 3 ? ("r" + std::to_string(i)).c_str() : nullptr, std::to_string(i),
         i == 11 ? "v" : nullptr);
  }
  EXPECT_TRUE(pushed->IsSet());
  EXPECT_FALSE(q.WaitHandle().has_value());
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    std::optional<Delivered> d = q.TryTake();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::string(d->part.AsBytes().view()), std::to_string(i));
    EXPECT_EQ(d->part.MetaGetStr("nats_subject"), i % 100 == 7 ? "other" : "s");
    const std::string reply = i % 50 == 3 ? "r" + std::to_string(i) : "";
    EXPECT_EQ(d->part.MetaGetStr("nats_reply_subject"), reply);
    EXPECT_NE(d->part.MetaGet("nats_reply_subject"), nullptr);
    EXPECT_EQ(d->reply, reply);
    EXPECT_EQ(d->part.MetaGet("h"), nullptr);
  }
  EXPECT_FALSE(q.TryTake().has_value());
  std::optional<vt::core::Event> later = q.WaitHandle();
  ASSERT_TRUE(later.has_value());
  q.Close();
  EXPECT_TRUE(later->IsSet());
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.WaitHandle().has_value());
}

TEST(NATSCore, NegativePrefetchIsRefused) {
  NatsServer s;
  ASSERT_TRUE(s.Started());
  RunningStream stream("input:\n  nats:\n    urls: [" + s.URL() +
                       "]\n    subject: x\n    prefetch_count: -1\noutput:\n  drop: {}\n");
  EXPECT_NE(stream.BuildError().find("prefetch count must be greater than or equal to zero"),
            std::string::npos)
      << stream.BuildError();
}

TEST(NATSCore, ServerWithoutHeaderSupportGetsNoHeaders) {
  NatsServer s("no_header_support: true\n");
  ASSERT_TRUE(s.Started()) << s.Log();
  auto nc = Client(s.URL());
  SubPtr out = SyncSub(nc.get(), "out.>");
  RunningStream stream(Bridge(s));
  ASSERT_EQ(stream.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Subscribed(s, "nats_in", "in"); }, 10s));
  ASSERT_EQ(natsConnection_PublishString(nc.get(), "in", "bare"), NATS_OK);
  natsMsg* got = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&got, out.get(), 10000), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(got)), "bare");
  const char** keys = nullptr;
  int n = 0;
  EXPECT_NE(natsMsgHeader_Keys(got, &keys, &n), NATS_OK);
  EXPECT_EQ(n, 0);
  free(static_cast<void*>(keys));
  natsMsg_Destroy(got);
}

// With one message per transaction and with both in one, and through the tracing mapping's
// wrapper too (which hands the output plug-in messages): the clean message goes out and only the
// one with a line break goes to the fallback.
TEST(NATSCore, LineBreakInAHeaderValueFailsThatWrite) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  auto nc = Client(s.URL());
  for (const char* traced : {"", "        inject_tracing_map: 'meta = @'\n"}) {
    for (const char* batch : {"1", "2"}) {
      const std::string name = std::string(*traced ? "t" : "") + batch;
      SCOPED_TRACE(name);
      const std::string subject = "hdr" + name;
      SubPtr out = SyncSub(nc.get(), subject);
      RunningStream stream(
          "input:\n  generate:\n    count: 2\n    batch_size: " + std::string(batch) +
          "\n    interval: ''\n"
          "    mapping: |\n      root = \"m\" + count(\"crlf" +
          name +
          "\").string()\n"
          "      meta x = if count(\"crlf_meta" +
          name +
          "\") == 1 { \"a\\r\\nInjected: yes\" } else { \"fine\" }\n"
          "output:\n  fallback:\n    - nats:\n        urls: [" +
          s.URL() + "]\n        subject: " + subject +
          "\n        metadata:\n          include_prefixes: [x]\n" + traced +
          "    - test_collect:\n        record: refused" + name + "\n");
      ASSERT_EQ(stream.BuildError(), "");
      EXPECT_EQ(stream.EndError(20s), "");
      std::pair<std::string, std::string> m = Next(out.get(), "x");
      EXPECT_EQ(m, std::make_pair(std::string("m2"), std::string("fine")));
      natsMsg* extra = nullptr;
      EXPECT_EQ(natsSubscription_NextMsg(&extra, out.get(), 200), NATS_TIMEOUT);
      auto rec = tp::RecordFor("refused" + name);
      std::lock_guard lock(rec->mu);
      EXPECT_EQ(rec->written, std::vector<std::string>{"m1"});
    }
  }
}

// A subject computed from a message can hold a space or a line break, which would end the
// protocol line that carries it and let the message publish elsewhere: such a write fails
// alone with "nats: invalid subject", nothing but the next message reaches the server, for the
// core and JetStream outputs and the request-reply processor alike.
TEST(NATSCore, WhitespaceInAComputedSubjectFailsThatMessage) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  auto nc = Client(s.URL());
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc.get(), nullptr), NATS_OK);
  std::unique_ptr<jsCtx, void (*)(jsCtx*)> jsFree(js, jsCtx_Destroy);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "SAFE";
  const char* subjects[] = {"safe.js.>"};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  ASSERT_EQ(js_AddStream(nullptr, js, &cfg, nullptr, nullptr), NATS_OK);
  natsSubscription* raw = nullptr;
  auto responder = [](natsConnection* c, natsSubscription*, natsMsg* m, void*) {
    natsConnection_PublishString(c, natsMsg_GetReply(m), "re");
    natsMsg_Destroy(m);
  };
  ASSERT_EQ(natsConnection_Subscribe(&raw, nc.get(), "safe.rr.>", responder, nullptr), NATS_OK);
  SubPtr responding(raw);
  struct Case {
    std::string name;
    std::string pipeline;
    std::string output;
  } cases[] = {
      {"core", "",
       "  fallback:\n    - nats:\n        urls: [" + s.URL() +
           "]\n        subject: 'safe.core.${! @t }'\n"
           "    - test_collect:\n        record: subj_core\n"},
      {"js", "",
       "  fallback:\n    - nats_jetstream:\n        urls: [" + s.URL() +
           "]\n        subject: 'safe.js.${! @t }'\n"
           "    - test_collect:\n        record: subj_js\n"},
      {"rr",
       "pipeline:\n  processors:\n    - nats_request_reply:\n        urls: [" + s.URL() +
           "]\n        subject: 'safe.rr.${! @t }'\n"
           "    - mapping: 'root = if errored() { content().string() + \" \" + error() } else "
           "{ deleted() }'\n",
       "  test_collect:\n    record: subj_rr\n"},
  };
  // The counters of the mappings are the process's: a repeated run counts under new names.
  static int run = 0;
  ++run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubPtr seen = SyncSub(nc.get(), "*.>");
    const std::string counter = "subj_" + c.name + std::to_string(run);
    RunningStream stream(
        "input:\n  generate:\n    count: 2\n    interval: ''\n"
        "    mapping: |\n      root = \"m\" + count(\"" +
        counter +
        "\").string()\n"
        "      meta t = if count(\"meta_" +
        counter +
        "\") == 1 { \"x 0\\r\\n\\r\\nPUB other.cmd 5\\r\\nhello\\r\\nPUB safe.y\" "
        "} else { \"ok\" }\n" +
        c.pipeline + "output:\n" + c.output);
    ASSERT_EQ(stream.BuildError(), "");
    EXPECT_EQ(stream.EndError(20s), "");
    // Everything on the test's own subjects up to the second message, which comes last.
    const std::string last = "safe." + c.name + ".ok";
    std::vector<std::string> got;
    while (got.empty() || got.back() != last) {
      natsMsg* m = nullptr;
      ASSERT_EQ(natsSubscription_NextMsg(&m, seen.get(), 10000), NATS_OK) << got.size();
      std::string subject = natsMsg_GetSubject(m);
      natsMsg_Destroy(m);
      if (subject.rfind("safe.", 0) == 0 || subject.rfind("other.", 0) == 0) {
        got.push_back(subject);
      }
    }
    EXPECT_EQ(got, std::vector<std::string>{last});
    auto rec = tp::RecordFor("subj_" + c.name);
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->written,
              std::vector<std::string>{c.name == "rr" ? "m1 nats: invalid subject" : "m1"});
  }
}

// Many one-message transactions in flight at once share pool turns: each still gets its own
// outcome, so exactly the messages with a line break reach the fallback and all others the
// subscriber.
TEST(NATSCore, WritesInFlightTogetherKeepTheirOwnOutcomes) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  auto nc = Client(s.URL());
  SubPtr out = SyncSub(nc.get(), "many");
  constexpr int kCount = 700;
  RunningStream stream(
      "input:\n  generate:\n    count: " + std::to_string(kCount) +
      "\n    interval: ''\n"
      "    mapping: |\n      root = \"m\" + count(\"many\").string()\n"
      "      meta x = if count(\"many_meta\") % 7 == 0 { \"a\\r\\nInjected: yes\" } else "
      "{ \"fine\" }\n"
      "output:\n  fallback:\n    - nats:\n        urls: [" +
      s.URL() +
      "]\n        subject: many\n        max_in_flight: 64\n"
      "        metadata:\n          include_prefixes: [x]\n"
      "    - test_collect:\n        record: many_refused\n");
  ASSERT_EQ(stream.BuildError(), "");
  EXPECT_EQ(stream.EndError(30s), "");
  std::set<std::string> sent, refused;
  for (int i = 1; i <= kCount; ++i) (i % 7 == 0 ? refused : sent).insert("m" + std::to_string(i));
  std::set<std::string> got;
  for (size_t i = 0; i < sent.size(); ++i) {
    std::pair<std::string, std::string> m = Next(out.get(), "x");
    ASSERT_NE(m.first, "timeout") << got.size();
    EXPECT_EQ(m.second, "fine") << m.first;
    got.insert(m.first);
  }
  natsMsg* extra = nullptr;
  EXPECT_EQ(natsSubscription_NextMsg(&extra, out.get(), 200), NATS_TIMEOUT);
  EXPECT_EQ(got, sent);
  auto rec = tp::RecordFor("many_refused");
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(std::set<std::string>(rec->written.begin(), rec->written.end()), refused);
  EXPECT_EQ(rec->written.size(), refused.size());
}

// A server that completes the handshake of one client and then reads nothing more, so that
// what the client writes fills the socket's buffers and stays there.
class StuckServer {
 public:
  StuckServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StuckServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Shutting the sockets down wakes the accept and fails a write stuck on the client.
    ::shutdown(fd_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (int c = conn_.load(); c >= 0) ::close(c);
    ::close(fd_);
  }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  bool Handshaken() const { return handshaken_.load(); }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    conn_.store(c);
    const std::string info =
        "INFO {\"server_id\":\"stuck\",\"version\":\"2.10.0\",\"proto\":1,"
        "\"max_payload\":1048576,\"headers\":true}\r\n";
    if (::send(c, info.data(), info.size(), MSG_NOSIGNAL) < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("PING\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    if (::send(c, "PONG\r\n", 6, MSG_NOSIGNAL) < 0) return;
    handshaken_.store(true);
    // Nothing is read from here on.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stop_; });
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<bool> handshaken_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Publishing to a server that has stopped reading fails once the socket's buffers are full and
// the write's deadline has passed, instead of holding the write (and the connection's lock) for
// good: the messages then go to the fallback and the stream ends.
TEST(NATSCore, PublishToAServerThatStoppedReadingFailsInBoundedTime) {
  StuckServer peer;
  tp::ResetRecords();
  RunningStream stream(
      "input:\n  generate:\n    count: 48\n    interval: ''\n"
      "    mapping: 'root = range(0, 120000)'\n"
      "output:\n  fallback:\n    - nats:\n        urls: [" +
      peer.URL() +
      "]\n        subject: stuck\n        max_in_flight: 1\n"
      "    - test_collect:\n        record: stuck\n");
  ASSERT_EQ(stream.BuildError(), "");
  EXPECT_EQ(stream.EndError(60s), "");
  EXPECT_TRUE(peer.Handshaken());
  auto rec = tp::RecordFor("stuck");
  std::lock_guard lock(rec->mu);
  EXPECT_FALSE(rec->written.empty());
}

TEST(NATSRequestReply, ReplyReplacesContentAndHeadersBecomeMetadata) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  auto nc = Client(s.URL());
  natsSubscription* raw = nullptr;
  auto responder = [](natsConnection* c, natsSubscription*, natsMsg* m, void*) {
    natsMsg* reply = nullptr;
    std::string body = "re:" + std::string(natsMsg_GetData(m));
    const char* h = nullptr;
    std::string got = natsMsgHeader_Get(m, "k", &h) == NATS_OK ? h : "-";
    natsMsg_Create(&reply, natsMsg_GetReply(m), nullptr, body.data(),
                   static_cast<int>(body.size()));
    natsMsgHeader_Add(reply, "seen", got.c_str());
    natsMsgHeader_Add(reply, "seen", "second");
    natsConnection_PublishMsg(c, reply);
    natsMsg_Destroy(reply);
    natsMsg_Destroy(m);
  };
  ASSERT_EQ(natsConnection_Subscribe(&raw, nc.get(), "svc", responder, nullptr), NATS_OK);
  SubPtr sub(raw);
  ASSERT_EQ(natsConnection_Flush(nc.get()), NATS_OK);
  RunningStream stream(
      "input:\n  generate:\n    count: 1\n    interval: ''\n    mapping: |\n      root = \"q\"\n"
      "      meta k = \"kv\"\n      meta keep = \"yes\"\n"
      "pipeline:\n  processors:\n    - nats_request_reply:\n        urls: [" +
      s.URL() +
      "]\n        subject: svc\n        metadata:\n          include_prefixes: [k]\n"
      "    - mapping: 'root = content().string() + \"|\" + meta(\"seen\") + \"|\" + "
      "meta(\"keep\")'\n"
      "output:\n  test_collect:\n    record: rr\n");
  ASSERT_EQ(stream.BuildError(), "");
  EXPECT_EQ(stream.EndError(20s), "");
  auto rec = tp::RecordFor("rr");
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(rec->written, std::vector<std::string>{"re:q|kv|yes"});
}

TEST(NATSRequestReply, ErrorsOfTheRequestAndOfTheConnection) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  RunningStream stream(
      "input:\n  generate:\n    count: 1\n    interval: ''\n    mapping: 'root = \"q\"'\n"
      "pipeline:\n  processors:\n    - nats_request_reply:\n        urls: [" +
      s.URL() +
      "]\n        subject: nobody\n    - mapping: 'root = error()'\n"
      "output:\n  test_collect:\n    record: nores\n");
  ASSERT_EQ(stream.BuildError(), "");
  EXPECT_EQ(stream.EndError(20s), "");
  {
    auto rec = tp::RecordFor("nores");
    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->written.size(), 1u);
    EXPECT_NE(rec->written[0].find("nats: no responders available for request"), std::string::npos)
        << rec->written[0];
  }
  RunningStream bad(
      "input:\n  generate:\n    count: 1\n    mapping: 'root = 1'\n"
      "pipeline:\n  processors:\n    - nats_request_reply:\n        urls: [" +
      s.URL() +
      "]\n        subject: x\n        inbox_prefix: a.\n"
      "output:\n  drop: {}\n");
  // Processors are made when the stream starts.
  std::string err = bad.BuildError() + bad.EndError(20s);
  EXPECT_NE(err.find("nats: invalid custom prefix"), std::string::npos) << err;
}

}  // namespace
}  // namespace morva::impl::nats::testing
