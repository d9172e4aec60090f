// zolvane's producer against librdkafka's mock cluster, read back by kcat: idempotent produce
// of many records to many partitions with every codec, each record once, in order, at the
// offset its promise reported, its fields intact.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using vt::core::Context;
using vt::core::Error;
using zir::Record;

std::string firstSeed(const MockCluster& mc) {
  std::string all = mc.BootstrapServers();
  return all.substr(0, all.find(','));
}

// Record i of a run: keys and values absent, empty or present in turn, a header on every
// third, a set timestamp on every fifth.
std::shared_ptr<Record> recordAt(const std::string& topic, int i) {
  auto r = std::make_shared<Record>();
  r->Topic = topic;
  switch (i % 3) {
    case 0:
      break;
    case 1:
      r->Key = "";
      break;
    default:
      r->Key = "k" + std::to_string(i % 97);
  }
  switch (i % 4) {
    case 0:
      break;
    case 1:
      r->Value = "";
      break;
    default:
      r->Value = "value-" + std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'v');
  }
  if (i % 3 == 0) r->Headers.push_back({"h" + std::to_string(i % 7), "hv" + std::to_string(i)});
  if (i % 5 == 0) {
    r->Timestamp = vt::core::WallTime(std::chrono::milliseconds(1700000000000LL + i));
  }
  return r;
}

// kcat prints an empty key or value as it prints an absent one.
std::string orNull(const zir::RecordBytes& s) {
  return s && !s->empty() ? std::string(*s) : "NULL";
}

// A codec and the name its topic and trace go by.
struct codec {
  std::string name;
  zir::CompressionCodec c;
};

TEST(ProducerPeers, IdempotentRecordsReadBackByKcatWithEveryCodec) {
  auto started = MockCluster::Start(3);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  std::vector<codec> codecs = {{"none", zir::NoCompression()},
                               {"gzip", zir::GzipCompression()},
                               {"snappy", zir::SnappyCompression()},
                               {"lz4", zir::Lz4Compression()},
                               {"zstd", zir::ZstdCompression()}};
  const int kRecords = 100000;
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    std::string topic = "produced-" + c.name;
    ASSERT_FALSE(mc->CreateTopic(topic, 16, 1));
    auto made =
        zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}), zir::ProducerBatchCompression({c.c}),
                        zir::MaxBufferedRecords(kRecords)});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    std::vector<std::shared_ptr<Record>> recs;
    for (int i = 0; i < kRecords; ++i) recs.push_back(recordAt(topic, i));
    zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), recs);
    ASSERT_EQ(res.size(), recs.size());
    ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();

    // Per partition, promises ran in offset order, each offset once.
    std::map<int32_t, int64_t> next;
    std::map<std::pair<int32_t, int64_t>, std::shared_ptr<Record>> at;
    for (const zir::ProduceResult& r : res) {
      EXPECT_EQ(r.Record->Offset, next[r.Record->Partition]++)
          << "partition " << r.Record->Partition;
      at[{r.Record->Partition, r.Record->Offset}] = r.Record;
      EXPECT_GE(r.Record->ProducerID, 0);
    }
    EXPECT_EQ(next.size(), 16u);
    ASSERT_FALSE(cl->CloseBlocking());

    std::string out;
    std::string err;
    ASSERT_TRUE(Kcat({"-C", "-b", mc->BootstrapServers(), "-t", topic, "-e", "-Z", "-X",
                      "check.crcs=true", "-q", "-f", "%p %o %T %k|%s|%h\\n"},
                     "", &out, &err))
        << err;
    std::istringstream lines(out);
    std::string line;
    size_t seen = 0;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      int32_t p = 0;
      int64_t o = 0;
      int64_t ts = 0;
      f >> p >> o >> ts;
      std::string rest;
      std::getline(f, rest);
      auto it = at.find({p, o});
      ASSERT_NE(it, at.end()) << line;
      const Record& want = *it->second;
      std::string hdrs;
      for (const auto& h : want.Headers) hdrs += (hdrs.empty() ? "" : ",") + h.Key + "=" + h.Value;
      EXPECT_EQ(rest, " " + orNull(want.Key) + "|" + orNull(want.Value) + "|" + hdrs) << line;
      EXPECT_EQ(ts, std::chrono::duration_cast<std::chrono::milliseconds>(
                        want.Timestamp.time_since_epoch())
                        .count());
      ++seen;
    }
    EXPECT_EQ(seen, recs.size());
  }
}

// Records whose promises ran may wait for the next produce call to be let go, on that call's
// thread; once nothing is buffered, none is kept, although no call follows. Both with large
// compressed requests (written off the I/O threads) and uncompressed ones.
TEST(ProducerPeers, FinishedRecordsAreLetGoOnceNothingIsBuffered) {
  auto started = MockCluster::Start(3);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  for (const codec& cd :
       {codec{"none", zir::NoCompression()}, codec{"lz4", zir::Lz4Compression()}}) {
    const std::string topic = "released-" + cd.name;
    SCOPED_TRACE(topic);
    ASSERT_FALSE(mc->CreateTopic(topic, 4, 1));
    constexpr int kRecords = 5000;
    auto made = zir::NewClient(
        {zir::SeedBrokers({firstSeed(*mc)}), zir::ProducerBatchCompression({cd.c}),
         zir::ProducerLinger(std::chrono::milliseconds(5)), zir::MaxBufferedRecords(kRecords)});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    struct tally {
      std::mutex mu;
      std::condition_variable changed;
      int gone = 0;
      int failed = 0;
    };
    auto t = std::make_shared<tally>();
    for (int i = 0; i < kRecords; ++i) {
      std::shared_ptr<Record> r(new Record, [t](Record* gone) {
        delete gone;
        std::lock_guard lock(t->mu);
        t->gone++;
        t->changed.notify_all();
      });
      r->Topic = topic;
      r->Key = "k" + std::to_string(i);
      r->Value = std::string(1000, static_cast<char>('a' + i % 16));
      cl->TryProduce(Context(), std::move(r), [t](Record*, Error err) {
        if (!err) return;
        std::lock_guard lock(t->mu);
        t->failed++;
      });
    }
    ASSERT_FALSE(zir::testutil::run(cl->Flush(Context())));
    {
      std::unique_lock lock(t->mu);
      EXPECT_TRUE(
          t->changed.wait_for(lock, std::chrono::seconds(30), [&] { return t->gone == kRecords; }))
          << t->gone << " of " << kRecords << " records let go";
      EXPECT_EQ(t->failed, 0);
    }
    ASSERT_FALSE(cl->CloseBlocking());
  }
}

// The bytes of every produce request written, as the write hook reports them.
class produceWrites final : public zir::HookBrokerWrite {
 public:
  void OnBrokerWrite(const zir::BrokerMetadata&, int16_t key, int64_t bytes, zir::Duration,
                     zir::Duration, const Error& err) override {
    if (key != 0 || err) return;
    std::lock_guard lock(mu_);
    sizes_.push_back(bytes);
  }
  std::vector<int64_t> sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> sizes_;
};

// One request carrying batches of a few bytes, of a few kilobytes and of hundreds, and a
// partition with none: the large batches go out from the buffers they were encoded into, the
// small ones inside the frame, and the broker takes the frame whole (its size counts every
// byte, each batch where it belongs); kcat reads every record back with its CRC checked. One
// record flushed first has the topic's partitions known, so that the others are buffered
// before the flush and no request goes out while records still wait for the topic.
TEST(ProducerPeers, OneRequestOfSmallAndLargeBatchesReadsBackWhole) {
  auto started = MockCluster::Start(1);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  const std::string topic = "mixed";
  ASSERT_FALSE(mc->CreateTopic(topic, 6, 1));
  auto writes = std::make_shared<produceWrites>();
  auto made =
      zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}),
                      zir::ProducerBatchCompression({zir::NoCompression()}), zir::ManualFlushing(),
                      zir::RecordPartitioner(zir::ManualPartitioner()), zir::WithHooks({writes})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zir::Client> cl = *made;
  std::map<int32_t, std::vector<std::string>> want;
  {
    auto r = std::make_shared<Record>();
    r->Topic = topic;
    r->Partition = 5;
    r->Value = "first";
    want[5].push_back("first");
    std::atomic<bool> ok{false};
    cl->TryProduce(Context(), std::move(r), [&ok](Record*, Error err) { ok.store(!err); });
    ASSERT_FALSE(zir::testutil::run(cl->Flush(Context())));
    ASSERT_TRUE(ok.load());
  }
  const size_t writesBefore = writes->sizes().size();
  // Partition, records, value bytes: the shapes of the batches; partition 5 gets none of them.
  struct shape {
    int32_t partition;
    int records;
    size_t bytes;
  };
  const shape shapes[] = {{0, 1, 3}, {1, 300, 1000}, {2, 1, 5000}, {3, 3, 10}, {4, 40, 3000}};
  int64_t userBytes = 0;
  std::atomic<int> failed{0};
  for (const shape& sh : shapes) {
    for (int i = 0; i < sh.records; ++i) {
      auto r = std::make_shared<Record>();
      r->Topic = topic;
      r->Partition = sh.partition;
      std::string v(sh.bytes, static_cast<char>('a' + (i + sh.partition) % 26));
      v.replace(0, std::min(v.size(), size_t{3}), std::to_string(i % 1000).substr(0, v.size()));
      r->Value = v;
      want[sh.partition].push_back(v);
      userBytes += static_cast<int64_t>(v.size());
      cl->TryProduce(Context(), std::move(r), [&failed](Record*, Error err) {
        if (err) failed.fetch_add(1);
      });
    }
  }
  // A frame whose size is off leaves the broker waiting for bytes that never come.
  auto flushCtx =
      vt::core::WithTimeout(Context(), std::chrono::seconds(30), vt::core::SystemClock());
  ASSERT_FALSE(zir::testutil::run(cl->Flush(flushCtx.first))) << "no answer to the request";
  flushCtx.second();
  EXPECT_EQ(failed.load(), 0);
  std::vector<int64_t> sizes = writes->sizes();
  ASSERT_EQ(sizes.size(), writesBefore + 1) << "every batch was to go in one request";
  EXPECT_GT(sizes.back(), userBytes) << "the bytes written leave out the batches written apart";
  ASSERT_FALSE(cl->CloseBlocking());

  std::string out;
  std::string err;
  ASSERT_TRUE(Kcat({"-C", "-b", mc->BootstrapServers(), "-t", topic, "-e", "-X", "check.crcs=true",
                    "-q", "-f", "%p %o %s\\n"},
                   "", &out, &err))
      << err;
  std::map<int32_t, std::vector<std::string>> got;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    int32_t p = -1;
    int64_t o = -1;
    std::string v;
    f >> p >> o >> v;
    EXPECT_EQ(o, static_cast<int64_t>(got[p].size())) << "partition " << p;
    got[p].push_back(v);
  }
  for (const auto& [p, vs] : want) {
    const std::vector<std::string>& g = got[p];
    size_t same = 0;
    while (same < g.size() && same < vs.size() && g[same] == vs[same]) ++same;
    EXPECT_TRUE(same == vs.size() && g.size() == vs.size())
        << "partition " << p << ": " << g.size() << " records read of " << vs.size()
        << ", lost, changed or out of order from the one at " << same;
  }
  EXPECT_EQ(got.size(), want.size()) << "records read from partitions that were given none";
}

// Produce answers the mock injects: retriable ones are retried until the records land, in order
// and each once; a final one or retries running out fails the records of the batch; acks 0
// reports no offsets.
// With manual flushing, records produced after a flush returned wait for the next one: the
// pass that an answer starts once its records are done (while the flush is still counted)
// must not take records the caller buffered after the flush ended. Each round flushes, then
// at once buffers a burst and finds no produce request written until it flushes again.
TEST(ProducerPeers, ManualFlushingSendsNothingBetweenFlushes) {
  auto started = MockCluster::Start(1);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  const std::string topic = "between";
  ASSERT_FALSE(mc->CreateTopic(topic, 4, 1));
  auto writes = std::make_shared<produceWrites>();
  auto made = zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}), zir::ManualFlushing(),
                              zir::RecordPartitioner(zir::ManualPartitioner()),
                              zir::WithHooks({writes})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zir::Client> cl = *made;
  std::atomic<int> failed{0};
  auto produce = [&](int round, int i) {
    auto r = std::make_shared<Record>();
    r->Topic = topic;
    r->Partition = i % 4;
    r->Value = std::to_string(round) + "-" + std::to_string(i);
    cl->TryProduce(Context(), std::move(r), [&failed](Record*, Error err) {
      if (err) failed.fetch_add(1);
    });
  };
  constexpr int kRounds = 500;
  constexpr int kBurst = 40;
  produce(0, 0);
  int leaked = 0;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_FALSE(zir::testutil::run(cl->Flush(Context())));
    const size_t flushed = writes->sizes().size();
    for (int i = 0; i < kBurst; ++i) produce(round, i);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (writes->sizes().size() != flushed) ++leaked;
  }
  ASSERT_FALSE(zir::testutil::run(cl->Flush(Context())));
  EXPECT_EQ(leaked, 0) << "rounds whose records went out before their flush";
  EXPECT_EQ(failed.load(), 0);
  ASSERT_FALSE(cl->CloseBlocking());

  std::string out;
  std::string err;
  ASSERT_TRUE(Kcat({"-C", "-b", mc->BootstrapServers(), "-t", topic, "-e", "-q", "-f", "%s\\n"},
                   "", &out, &err))
      << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + kRounds * kBurst) << "every record once";
}

TEST(ProducerPeers, ProduceErrorsRetryOrFailTheirRecords) {
  struct tc {
    std::string name;
    std::vector<int16_t> errors;
    std::vector<zir::Opt> opts;
    std::string wantErr;  // empty: every record lands
    bool offsetsKnown;
  };
  std::vector<tc> cases = {
      {"not leader, then success", {6, 6, 6}, {}, "", true},
      {"request timed out, then success", {7, 7}, {}, "", true},
      {"corrupt message fails", {2}, {}, "CORRUPT_MESSAGE", true},
      // Errors answer requests, and later batches in flight take some: more than the retries.
      {"retries run out",
       std::vector<int16_t>(10, 7),
       {zir::RecordRetries(2)},
       "REQUEST_TIMED_OUT",
       true},
      {"acks 0 has no offsets",
       {},
       {zir::RequiredAcks(zir::Acks{0}), zir::DisableIdempotentWrite()},
       "",
       false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = MockCluster::Start(3);
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::unique_ptr<MockCluster> mc = std::move(*started);
    ASSERT_FALSE(mc->CreateTopic("f", 1, 1));
    std::vector<zir::Opt> opts = {
        zir::SeedBrokers({firstSeed(*mc)}),
        zir::RetryBackoffFn([](int64_t) { return std::chrono::milliseconds(1); })};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    auto made = zir::NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    // The topic is known before the errors apply to produce requests.
    ASSERT_FALSE(cl->ProduceSyncBlocking(Context(), {recordAt("f", 2)}).FirstErr());
    mc->PushRequestErrors(0, c.errors);
    std::vector<std::shared_ptr<Record>> recs;
    for (int i = 0; i < 50; ++i) recs.push_back(recordAt("f", 2 + 4 * i));
    zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), recs);
    ASSERT_EQ(res.size(), recs.size());
    if (c.wantErr.empty()) {
      ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();
    } else {
      ASSERT_TRUE(res.FirstErr());
      EXPECT_NE(res.FirstErr().message().find(c.wantErr), std::string::npos)
          << res.FirstErr().message();
    }
    for (size_t i = 0; i < res.size(); ++i) {
      EXPECT_EQ(res[i].Record, recs[i]);  // one partition: promises in produce order
      if (!c.wantErr.empty()) continue;
      if (!c.offsetsKnown) {
        EXPECT_EQ(res[i].Record->Offset, -1);
      } else if (i > 0) {
        EXPECT_GT(res[i].Record->Offset, res[i - 1].Record->Offset);
      }
    }
    ASSERT_FALSE(cl->CloseBlocking());
    if (!c.wantErr.empty() || !c.offsetsKnown) continue;
    std::string out;
    ASSERT_TRUE(Kcat({"-C", "-b", mc->BootstrapServers(), "-t", "f", "-e", "-q", "-X",
                      "check.crcs=true", "-f", "%o %s\\n"},
                     "", &out));
    // The mock checks no sequences: a batch it wrote while an earlier one in flight was refused
    // is written again, whole, when both are resent. Each record stands at the offset its
    // promise reported, and the log holds nothing else.
    std::map<int64_t, std::string> log;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      size_t sp = line.find(' ');
      ASSERT_NE(sp, std::string::npos) << line;
      log[std::stoll(line.substr(0, sp))] = line.substr(sp + 1);
    }
    EXPECT_EQ(log[0], *recordAt("f", 2)->Value);
    std::set<std::string> values;
    for (size_t i = 0; i < res.size(); ++i) {
      EXPECT_EQ(log[res[i].Record->Offset], *recs[i]->Value) << i;
      values.emplace(*recs[i]->Value);
    }
    for (const auto& [offset, value] : log) {
      if (offset > 0) {
        EXPECT_TRUE(values.count(value)) << offset << " " << value;
      }
    }
  }
}

// A topic the cluster answers UNKNOWN_TOPIC_OR_PARTITION for: the wait for its partitions takes
// four such answers and fails the records on the fifth (UnknownTopicRetries' default of 4), or on
// the answer past another limit; every record fails once and nothing stays buffered.
TEST(ProducerPeers, UnknownTopicAnswersFailTheRecordsPastTheLimit) {
  struct tc {
    std::string name;
    std::vector<zir::Opt> opts;
    int answers;  // failed loads seen when the records fail
  };
  std::vector<tc> cases = {{"the default limit", {}, 5},
                           {"UnknownTopicRetries 1", {zir::UnknownTopicRetries(1)}, 2}};
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = MockCluster::Start(3);
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::unique_ptr<MockCluster> mc = std::move(*started);
    mc->SetTopicError("nowhere", 3);
    auto logs = std::make_shared<zir::testutil::recordingLogger>(zir::LogLevelInfo);
    std::vector<zir::Opt> opts = {
        zir::SeedBrokers({firstSeed(*mc)}), zir::WithLogger(logs),
        zir::MetadataMinAge(std::chrono::milliseconds(10)),
        zir::RetryBackoffFn([](int64_t) { return std::chrono::milliseconds(1); })};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    auto made = zir::NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    std::vector<std::shared_ptr<Record>> recs;
    for (int i = 0; i < 3; ++i) recs.push_back(recordAt("nowhere", 2 + 4 * i));
    zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), recs);
    ASSERT_EQ(res.size(), recs.size());
    for (size_t i = 0; i < res.size(); ++i) {
      EXPECT_EQ(res[i].Record, recs[i]);
      EXPECT_TRUE(vt::core::Is(res[i].Err, kerr::UnknownTopicOrPartition()))
          << res[i].Err.message();
    }
    // A promise still sees its own record counted; the count drops right after it ran.
    EXPECT_TRUE(zir::testutil::eventually([&] { return cl->BufferedProduceRecords() == 0; }));
    // Each failed load before the last was waited out; the last ended the wait.
    int retried = 0;
    for (const auto& l : logs->lines()) {
      if (l.msg != "new topic metadata wait failed, retrying wait") continue;
      ++retried;
      bool unknown = false;
      for (size_t k = 0; k + 1 < l.kv.size(); k += 2) {
        if (const auto* e = std::any_cast<Error>(&l.kv[k + 1])) {
          unknown = vt::core::Is(*e, kerr::UnknownTopicOrPartition());
        }
      }
      EXPECT_TRUE(unknown);
    }
    EXPECT_EQ(retried, c.answers);
    EXPECT_EQ(logs->count("new topic metadata wait failed, done retrying, failing all records"), 1);
    ASSERT_FALSE(cl->CloseBlocking());
  }
}

// OUT_OF_ORDER_SEQUENCE_NUMBER on a client that is not transactional: the data-loss callback
// runs once and the records go again under a new epoch with sequences from 0; with
// stop-on-data-loss they fail instead.
TEST(ProducerPeers, OutOfOrderSequencesStartANewEpochOrStop) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop on data loss" : "new epoch");
    auto started = MockCluster::Start(1);
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::unique_ptr<MockCluster> mc = std::move(*started);
    ASSERT_FALSE(mc->CreateTopic("oo", 1, 1));
    std::atomic<int> lost{0};
    vt::core::Event reported;
    std::vector<zir::Opt> opts = {
        zir::SeedBrokers({mc->BootstrapServers()}),
        zir::RetryBackoffFn([](int64_t) { return std::chrono::milliseconds(1); }),
        zir::ProducerOnDataLossDetected([&](std::string_view topic, int32_t partition) {
          EXPECT_EQ(topic, "oo");
          EXPECT_EQ(partition, 0);
          lost.fetch_add(1);
          reported.Set();
        })};
    if (stop) opts.push_back(zir::StopProducerOnDataLossDetected());
    auto made = zir::NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    zir::ProduceResults first = cl->ProduceSyncBlocking(Context(), {recordAt("oo", 2)});
    ASSERT_FALSE(first.FirstErr()) << first.FirstErr().message();
    const int16_t epoch = first[0].Record->ProducerEpoch;
    mc->PushRequestErrors(0, {45});
    std::vector<std::shared_ptr<Record>> recs;
    for (int i = 0; i < 20; ++i) recs.push_back(recordAt("oo", 6 + 4 * i));
    zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), recs);
    ASSERT_EQ(res.size(), recs.size());
    if (stop) {
      EXPECT_EQ(lost.load(), 0);
      ASSERT_TRUE(res.FirstErr());
      EXPECT_TRUE(vt::core::Is(res.FirstErr(), kerr::OutOfOrderSequenceNumber()))
          << res.FirstErr().message();
    } else {
      // The callback runs on the client's callback thread, apart from the records' promises.
      EXPECT_TRUE(reported.WaitBlockingFor(std::chrono::seconds(10)));
      EXPECT_EQ(lost.load(), 1);
      ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();
      EXPECT_GT(res[0].Record->ProducerEpoch, epoch);
      for (const auto& r : res) EXPECT_EQ(r.Record->ProducerID, first[0].Record->ProducerID);
    }
    ASSERT_FALSE(cl->CloseBlocking());
  }
}

// Transactions on the mock: records are refused outside one; commit and abort end transactions
// whose partitions span brokers; a coordinator still busy with the previous transaction
// (CONCURRENT_TRANSACTIONS on AddPartitionsToTxn or EndTxn) is waited out.
TEST(ProducerPeers, TransactionsCommitAndAbortAcrossBrokers) {
  auto started = MockCluster::Start(3);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  ASSERT_FALSE(mc->CreateTopic("txn", 6, 1));
  // Partition i led by broker i % 3 + 1: every transaction spans all three.
  for (int p = 0; p < 6; ++p) ASSERT_FALSE(mc->SetPartitionLeader("txn", p, p % 3 + 1));

  auto made = zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}), zir::TransactionalID("txn-peers"),
                              zir::MaxBufferedRecords(1000)});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zir::Client> cl = *made;
  auto batch = [](int from) {
    std::vector<std::shared_ptr<Record>> recs;
    for (int i = from; i < from + 60; ++i) {
      auto r = std::make_shared<Record>();
      r->Topic = "txn";
      r->Key = "k" + std::to_string(i);
      r->Value = "v" + std::to_string(i);
      recs.push_back(r);
    }
    return recs;
  };
  auto partitionsOf = [](const zir::ProduceResults& res) {
    std::set<int32_t> ps;
    for (const auto& r : res) ps.insert(r.Record->Partition);
    return ps;
  };

  zir::ProduceResults outside = cl->ProduceSyncBlocking(Context(), batch(0));
  EXPECT_TRUE(vt::core::Is(outside.FirstErr(), zir::errNotInTransaction()))
      << outside.FirstErr().message();
  // Ending when no transaction began does nothing.
  EXPECT_FALSE(cl->EndTransactionBlocking(Context(), true));

  struct round {
    std::string name;
    bool commit;
    int16_t key;  // the request answered CONCURRENT_TRANSACTIONS first; 0 for none
  };
  std::vector<round> rounds = {{"commit", true, 0},
                               {"abort", false, 0},
                               {"end busy three times", true, 26},
                               {"add busy three times", true, 24}};
  int from = 0;
  for (const round& rd : rounds) {
    SCOPED_TRACE(rd.name);
    ASSERT_FALSE(cl->BeginTransactionBlocking());
    Error again = cl->BeginTransactionBlocking();
    EXPECT_EQ(again.message(),
              "invalid attempt to begin a transaction while already in a transaction");
    if (rd.key != 0) mc->PushRequestErrors(rd.key, {51, 51, 51});
    zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), batch(from));
    from += 60;
    ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();
    EXPECT_EQ(partitionsOf(res).size(), 6u);
    for (const auto& r : res) EXPECT_GE(r.Record->ProducerID, 0);
    EXPECT_FALSE(cl->EndTransactionBlocking(Context(), rd.commit));
    if (rd.key != 0) mc->ClearRequestErrors(rd.key);
  }
  ASSERT_FALSE(cl->CloseBlocking());

  // The mock keeps no markers: every record produced is there, aborted ones too.
  std::string out;
  std::string err;
  ASSERT_TRUE(Kcat({"-C", "-b", mc->BootstrapServers(), "-t", "txn", "-e", "-q", "-f", "%s\\n"}, "",
                   &out, &err))
      << err;
  std::set<std::string> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(seen.insert(line).second) << line;
  EXPECT_EQ(seen.size(), static_cast<size_t>(from));
}

// A partition the coordinator refuses fails the records that were to go to it, sending none;
// an EndTxn the coordinator refuses is reported. Both show the requests are made.
TEST(ProducerPeers, TransactionsReportWhatTheCoordinatorRefuses) {
  auto started = MockCluster::Start(3);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  ASSERT_FALSE(mc->CreateTopic("refused", 1, 1));
  auto rec = [](std::string v) {
    auto r = std::make_shared<Record>();
    r->Topic = "refused";
    r->Value = std::move(v);
    return r;
  };
  {
    auto made =
        zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}), zir::TransactionalID("refused-add")});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    ASSERT_FALSE(cl->BeginTransactionBlocking());
    mc->PushRequestErrors(24, {53});  // TRANSACTIONAL_ID_AUTHORIZATION_FAILED
    zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), {rec("never")});
    EXPECT_TRUE(vt::core::Is(res.FirstErr(), kerr::TransactionalIDAuthorizationFailed()))
        << res.FirstErr().message();
    ASSERT_FALSE(cl->CloseBlocking());
  }
  {
    auto made =
        zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}), zir::TransactionalID("refused-end")});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    ASSERT_FALSE(cl->BeginTransactionBlocking());
    zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), {rec("kept")});
    ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();
    mc->PushRequestErrors(26, {48});  // INVALID_TXN_STATE
    EXPECT_TRUE(vt::core::Is(cl->EndTransactionBlocking(Context(), true), kerr::InvalidTxnState()));
    ASSERT_FALSE(cl->CloseBlocking());
  }
  {
    // A coordinator that stays busy past the transaction timeout fails the records rather than
    // holding the broker's records back for good.
    auto made =
        zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}), zir::TransactionalID("busy-add"),
                        zir::TransactionTimeout(std::chrono::milliseconds(300)),
                        zir::ConcurrentTransactionsBackoff(std::chrono::milliseconds(10))});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    ASSERT_FALSE(cl->BeginTransactionBlocking());
    mc->PushRequestErrors(24, std::vector<int16_t>(500, 51));
    zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), {rec("never either")});
    EXPECT_TRUE(vt::core::Is(res.FirstErr(), kerr::ConcurrentTransactions()))
        << res.FirstErr().message();
    mc->ClearRequestErrors(24);
    ASSERT_FALSE(cl->CloseBlocking());
  }
  std::string out;
  std::string err;
  ASSERT_TRUE(Kcat({"-C", "-b", mc->BootstrapServers(), "-t", "refused", "-e", "-q", "-f", "%s\\n"},
                   "", &out, &err))
      << err;
  EXPECT_EQ(out, "kept\n");
}

// Aborting buffered records on slow brokers: records not yet sent fail with ErrAborting, those
// in flight get their answers; unsafely, every record fails at once. Either way each promise
// runs once and nothing stays buffered.
TEST(ProducerPeers, AbortingBufferedRecordsFailsWhatIsUnsent) {
  auto started = MockCluster::Start(1);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  ASSERT_FALSE(mc->CreateTopic("slow", 1, 1));
  ASSERT_FALSE(mc->SetBrokerRTT(1, 300));
  for (bool unsafe : {false, true}) {
    SCOPED_TRACE(unsafe ? "unsafe" : "safe");
    // One 600-byte record per batch: after the first answer up to four batches are in flight,
    // the others wait for them.
    auto made = zir::NewClient(
        {zir::SeedBrokers({mc->BootstrapServers()}), zir::ProducerBatchMaxBytes(1024)});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    // The topic's partitions known first, so that the records go into the partition's buffer.
    auto first = std::make_shared<Record>();
    first->Topic = "slow";
    ASSERT_FALSE(cl->ProduceSyncBlocking(Context(), {first}).FirstErr());
    const int kRecords = 10;
    std::mutex mu;
    std::vector<Error> errs;
    for (int i = 0; i < kRecords; ++i) {
      auto r = std::make_shared<Record>();
      r->Topic = "slow";
      r->Value = std::string(600, static_cast<char>('a' + i));
      cl->TryProduce(Context(), r, [&](Record*, Error err) {
        std::lock_guard lock(mu);
        errs.push_back(err);
      });
    }
    if (unsafe) {
      cl->UnsafeAbortBufferedRecords();
      ASSERT_FALSE(vt::core::RunSync(cl->Flush(Context())));
    } else {
      ASSERT_FALSE(cl->AbortBufferedRecordsBlocking(Context()));
    }
    EXPECT_EQ(cl->BufferedProduceRecords(), 0);
    std::lock_guard lock(mu);
    ASSERT_EQ(errs.size(), static_cast<size_t>(kRecords));
    int aborted = 0;
    for (const Error& e : errs) {
      if (e) {
        EXPECT_TRUE(vt::core::Is(e, zir::ErrAborting())) << e.message();
        ++aborted;
      }
    }
    EXPECT_GE(aborted, unsafe ? kRecords : kRecords - 4);
    if (!unsafe) {
      EXPECT_EQ(zir::ErrAborting().message(), "client is aborting buffered records");
    }
    ASSERT_FALSE(cl->CloseBlocking());
  }
}

// INVALID_PRODUCER_EPOCH on a Produce fails the partition's records and the producer ID: a
// commit is then not attempted, while an abort or the next begin recovers the ID with a new
// epoch, and the next transaction produces and commits.
TEST(ProducerPeers, TransactionsRecoverARejectedProducerID) {
  auto started = MockCluster::Start(3);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  ASSERT_FALSE(mc->CreateTopic("fenced", 1, 1));
  auto rec = [](std::string v) {
    auto r = std::make_shared<Record>();
    r->Topic = "fenced";
    r->Value = std::move(v);
    return r;
  };
  for (bool commitFirst : {true, false}) {
    SCOPED_TRACE(commitFirst ? "commit" : "abort");
    auto made = zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}),
                                zir::TransactionalID(commitFirst ? "fenced-c" : "fenced-a")});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;
    ASSERT_FALSE(cl->BeginTransactionBlocking());
    zir::ProduceResults ok = cl->ProduceSyncBlocking(Context(), {rec("before")});
    ASSERT_FALSE(ok.FirstErr()) << ok.FirstErr().message();
    const int16_t epoch = ok.front().Record->ProducerEpoch;
    mc->PushRequestErrors(0, {47});
    zir::ProduceResults failed = cl->ProduceSyncBlocking(Context(), {rec("rejected")});
    EXPECT_TRUE(vt::core::Is(failed.FirstErr(), kerr::InvalidProducerEpoch()))
        << failed.FirstErr().message();
    Error end = cl->EndTransactionBlocking(Context(), commitFirst);
    if (commitFirst) {
      EXPECT_TRUE(vt::core::Is(end, kerr::OperationNotAttempted())) << end.message();
    } else {
      EXPECT_FALSE(end) << end.message();
    }
    ASSERT_FALSE(cl->BeginTransactionBlocking());
    zir::ProduceResults after = cl->ProduceSyncBlocking(Context(), {rec("after")});
    ASSERT_FALSE(after.FirstErr()) << after.FirstErr().message();
    EXPECT_GT(after.front().Record->ProducerEpoch, epoch);
    EXPECT_FALSE(cl->EndTransactionBlocking(Context(), true));
    ASSERT_FALSE(cl->CloseBlocking());
  }
}

TEST(ProducerPeers, TransactionsNeedATransactionalID) {
  auto started = MockCluster::Start(1);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto made = zir::NewClient({zir::SeedBrokers({(*started)->BootstrapServers()})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zir::Client> cl = *made;
  EXPECT_TRUE(vt::core::Is(cl->BeginTransactionBlocking(), zir::errNotTransactional()));
  EXPECT_EQ(zir::errNotTransactional().message(),
            "invalid attempt to begin a transaction with a non-transactional client");
  EXPECT_FALSE(cl->EndTransactionBlocking(Context(), true));
  auto onEnd = [](const Context&, Error e) { return e; };
  for (auto how : {zir::Client::EndBeginTxnHow::EndBeginTxnSafe,
                   zir::Client::EndBeginTxnHow::EndBeginTxnUnsafe}) {
    EXPECT_TRUE(vt::core::Is(cl->EndAndBeginTransactionBlocking(Context(), how, true, onEnd),
                             zir::errNotTransactional()));
  }
  ASSERT_FALSE(cl->CloseBlocking());

  // A group consumer's offsets would need the same transaction: refused before anything.
  made = zir::NewClient({zir::SeedBrokers({(*started)->BootstrapServers()}),
                         zir::TransactionalID("grouped"), zir::ConsumerGroup("g"),
                         zir::ConsumeTopics({"t"})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  cl = *made;
  bool called = false;
  Error err = cl->EndAndBeginTransactionBlocking(
      Context(), zir::Client::EndBeginTxnHow::EndBeginTxnSafe, true, [&](const Context&, Error e) {
        called = true;
        return e;
      });
  EXPECT_EQ(err.message(), "cannot use EndAndBeginTransaction with EOS");
  EXPECT_FALSE(called);
  ASSERT_FALSE(cl->CloseBlocking());
}

// Ending and beginning in one call: from outside a transaction it begins one; a safe end
// pauses producing and hands its outcome to the callback; an unsafe one keeps producing and
// adds the partitions written meanwhile to the next transaction, which the next end then ends
// even with nothing new in it. Every record lands once.
TEST(ProducerPeers, EndAndBeginTransactionKeepsATransactionOpen) {
  auto started = MockCluster::Start(3);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  ASSERT_FALSE(mc->CreateTopic("eb", 3, 1));
  auto made =
      zir::NewClient({zir::SeedBrokers({firstSeed(*mc)}), zir::TransactionalID("eb-peers")});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zir::Client> cl = *made;
  using How = zir::Client::EndBeginTxnHow;
  int next = 0;
  auto batch = [&] {
    std::vector<std::shared_ptr<Record>> recs;
    for (int i = 0; i < 30; ++i, ++next) {
      auto r = std::make_shared<Record>();
      r->Topic = "eb";
      r->Value = "v" + std::to_string(next);
      recs.push_back(r);
    }
    return recs;
  };
  std::vector<std::string> ends;       // what each callback was given
  std::atomic<int> endsOnExecutor{0};  // the callback is the caller's code: never on the executor
  auto onEnd = [&](const Context&, Error e) {
    ends.push_back(e ? e.message() : "ok");
    if (zir::onExecutorThread()) endsOnExecutor++;
    return e;
  };

  // From idle: begins, and records are accepted without BeginTransaction.
  ASSERT_FALSE(cl->EndAndBeginTransactionBlocking(Context(), How::EndBeginTxnSafe, true, onEnd));
  zir::ProduceResults res = cl->ProduceSyncBlocking(Context(), batch());
  ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();

  // Safe: the end commits what was produced, and the next transaction is open at once.
  ASSERT_FALSE(cl->EndAndBeginTransactionBlocking(Context(), How::EndBeginTxnSafe, true, onEnd));
  res = cl->ProduceSyncBlocking(Context(), batch());
  ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();

  // Unsafe: the partitions of the ended transaction join the next one again.
  ASSERT_FALSE(cl->EndAndBeginTransactionBlocking(Context(), How::EndBeginTxnUnsafe, true, onEnd));
  EXPECT_TRUE(cl->producer->readded);
  EXPECT_TRUE(cl->producer->inTxn);
  ASSERT_FALSE(cl->EndTransactionBlocking(Context(), true));
  EXPECT_FALSE(cl->producer->readded);
  EXPECT_EQ(ends, (std::vector<std::string>{"ok", "ok", "ok"}));

  // After a plain end, records are refused again until a transaction begins.
  res = cl->ProduceSyncBlocking(Context(), batch());
  EXPECT_TRUE(vt::core::Is(res.FirstErr(), zir::errNotInTransaction()));
  next -= 30;
  // A commit with the producer ID failed is not attempted; the callback sees why and its
  // result is the call's.
  ASSERT_FALSE(cl->BeginTransactionBlocking());
  res = cl->ProduceSyncBlocking(Context(), batch());
  ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();
  std::shared_ptr<const zir::producerID> cur = cl->producer->id.load();
  cl->failProducerID(cur->id, cur->epoch, kerr::InvalidProducerEpoch());
  Error err = cl->EndAndBeginTransactionBlocking(Context(), How::EndBeginTxnSafe, true,
                                                 [&](const Context&, Error e) {
                                                   ends.push_back(e.message());
                                                   return Error("from the callback");
                                                 });
  EXPECT_EQ(err.message(), "from the callback");
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_NE(ends[3].find("OPERATION_NOT_ATTEMPTED"), std::string::npos) << ends[3];
  ASSERT_FALSE(cl->CloseBlocking());

  std::string out;
  std::string kerrOut;
  ASSERT_TRUE(Kcat({"-C", "-b", mc->BootstrapServers(), "-t", "eb", "-e", "-q", "-f", "%s\\n"}, "",
                   &out, &kerrOut))
      << kerrOut;
  std::set<std::string> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(seen.insert(line).second) << line;
  EXPECT_EQ(seen.size(), static_cast<size_t>(next));
  EXPECT_EQ(endsOnExecutor.load(), 0);
}

}  // namespace
}  // namespace zolvane::testing
