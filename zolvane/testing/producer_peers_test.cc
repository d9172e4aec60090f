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
  const int kRecords = 20000;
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

}  // namespace
}  // namespace zolvane::testing
