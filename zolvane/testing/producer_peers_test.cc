// zolvane's producer against librdkafka's mock cluster, read back by kcat: idempotent produce
// of many records to many partitions with every codec, each record once, in order, at the
// offset its promise reported, its fields intact.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zolvane/pkg/zir/client.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using vt::core::Context;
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
std::string orNull(const std::optional<std::string>& s) { return s && !s->empty() ? *s : "NULL"; }

TEST(ProducerPeers, IdempotentRecordsReadBackByKcatWithEveryCodec) {
  auto started = MockCluster::Start(3);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<MockCluster> mc = std::move(*started);
  struct codec {
    std::string name;
    zir::CompressionCodec c;
  };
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

// Produce answers the mock injects: retriable ones are retried until the records land, in order
// and each once; a final one or retries running out fails the records of the batch; acks 0
// reports no offsets.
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
      {"retries run out", {7, 7, 7}, {zir::RecordRetries(2)}, "REQUEST_TIMED_OUT", true},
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
      EXPECT_EQ(res[i].Record->Offset, c.offsetsKnown ? static_cast<int64_t>(i) + 1 : -1);
    }
    ASSERT_FALSE(cl->CloseBlocking());
    if (!c.wantErr.empty() || !c.offsetsKnown) continue;
    std::string out;
    ASSERT_TRUE(Kcat({"-C", "-b", mc->BootstrapServers(), "-t", "f", "-e", "-q", "-X",
                      "check.crcs=true", "-f", "%o %s\\n"},
                     "", &out));
    std::istringstream lines(out);
    std::string line;
    int64_t n = 0;
    while (std::getline(lines, line)) {
      std::string want =
          std::to_string(n) + " " + *(n == 0 ? recordAt("f", 2) : recs[n - 1])->Value;
      EXPECT_EQ(line, want);
      ++n;
    }
    EXPECT_EQ(n, 51);
  }
}

}  // namespace
}  // namespace zolvane::testing
