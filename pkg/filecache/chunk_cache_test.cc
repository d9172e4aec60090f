#include "pkg/filecache/chunk_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/xerrors/invariant.h"

namespace vt::filecache {
namespace {

TEST(ChunkValue, RoundTripsAndRefusesCorruptOrForeignValues) {
  std::string key = ChunkKey("agent-binary", "file:///b", "seg/1", 3, kChunkSize);
  std::string v;
  AppendChunkValue(v, key, "hello");
  auto data = ParseChunkValue(v, key);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(*data, "hello");

  std::string other = ChunkKey("agent-binary", "file:///b", "seg/2", 3, kChunkSize);
  std::string too_long_key;
  too_long_key.push_back(static_cast<char>(40));  // key length 20, nothing follows
  std::string too_long_data;
  too_long_data.push_back(static_cast<char>(2));   // key length 1
  too_long_data.push_back(static_cast<char>(20));  // data length 10
  too_long_data.push_back('k');
  struct Case {
    std::string value, key, want;
  } cases[] = {
      {"", key, "corrupt chunk: missing key length"},
      {too_long_key, key, "corrupt chunk: keyLenVarint: 20 > remaining: 0"},
      {std::string(1, '\x02'), key, "corrupt chunk: keyLenVarint: 1 > remaining: 0"},
      {std::string(1, '\0'), "", "corrupt chunk: missing value length"},
      {too_long_data, "k", "corrupt chunk: vLenVarInt: 10 > remaining: 1"},
      {std::string("\x02\x04ka", 4), "k", "corrupt chunk: vLen: 2 > remaining: 1"},
      {v, other, "stored key differs"},
  };
  for (const Case& c : cases) {
    auto r = ParseChunkValue(c.value, c.key);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_TRUE(xerrors::IsInvariantViolation(r.error())) << c.want;
  }
}

TEST(ChunkKey, FilesWhoseNamesJoinAlikeGetDifferentKeys) {
  EXPECT_NE(ChunkKey("t", "a-b", "c", 0, kChunkSize), ChunkKey("t", "a", "b-c", 0, kChunkSize));
  EXPECT_NE(ChunkKey("t", "b", "f", 1, kChunkSize), ChunkKey("t", "b", "f", 10, kChunkSize));
}

TEST(MemChunkCache, BoundedInBytesWithStatistics) {
  EXPECT_FALSE(MemChunkCache::New(0).ok());
  auto c = MemChunkCache::New(3 * kChunkSize);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 5; ++i) {
    std::string k = (*c)->key("t", "b", "f", i, kChunkSize);
    std::string v;
    AppendChunkValue(v, k, std::string(kChunkSize, static_cast<char>('a' + i)));
    (*c)->putKey(k, std::move(v));
  }
  ChunkCacheStats s = (*c)->Stats();
  EXPECT_EQ(s.num_puts, 5);
  EXPECT_LE(s.curr_size_bytes, s.max_size_bytes);
  EXPECT_EQ(s.num_entries, 2);  // 64 KiB chunks plus keys: two fit, three do not

  std::string buf;
  auto miss = (*c)->get(buf, "t", "b", "f", 0, kChunkSize);
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(*miss);
  auto hit = (*c)->get(buf, "t", "b", "f", 4, kChunkSize);
  ASSERT_TRUE(hit.ok());
  ASSERT_TRUE(*hit);
  auto data = ParseChunkValue(buf, (*c)->key("t", "b", "f", 4, kChunkSize));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, std::string(kChunkSize, 'e'));
  s = (*c)->Stats();
  EXPECT_EQ(s.num_gets, 2);
  EXPECT_EQ(s.num_misses, 1);

  EXPECT_FALSE((*c)->get(buf, "", "b", "f", 4, kChunkSize).ok());
}

}  // namespace
}  // namespace vt::filecache

namespace vt::filecache {
namespace {

// Keeps the last gauge value and the sum of counter increments per name.
class Recorder final : public instrumentation::MetricsScope {
 public:
  void Distribution(std::string_view, const instrumentation::TagSet&, double,
                    const instrumentation::BucketSet&) const override {}
  void DistributionLowCard(std::string_view, const instrumentation::TagSet&, double,
                           const instrumentation::BucketSet&) const override {}
  void DistributionRaw(std::string_view, const instrumentation::TagSet&, double,
                       const instrumentation::BucketSet&) const override {}
  void IncCounter(std::string_view n, const instrumentation::TagSet&, int64_t v) const override {
    values[std::string(n)] += static_cast<double>(v);
  }
  void IncCounterLowCard(std::string_view, const instrumentation::TagSet&, int64_t) const override {
  }
  void IncCounterRaw(std::string_view, const instrumentation::TagSet&, int64_t) const override {}
  void Latency(std::string_view, const instrumentation::TagSet&, core::Duration,
               const instrumentation::BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const instrumentation::TagSet&, core::Duration,
                      const instrumentation::BucketSet&) const override {}
  void LatencyRaw(std::string_view, const instrumentation::TagSet&, core::Duration,
                  const instrumentation::BucketSet&) const override {}
  void SetGauge(std::string_view n, const instrumentation::TagSet&, double v) const override {
    values[std::string(n)] = v;
  }
  void SetGaugeLowCard(std::string_view, const instrumentation::TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const instrumentation::TagSet&, double) const override {}
  mutable std::map<std::string, double> values;
};

TEST(MemChunkCache, MetricsCountTheChangeSinceThePreviousTick) {
  auto c = *MemChunkCache::New(1 << 20);
  std::string k = c->key("t", "b", "f", 0, kChunkSize);
  std::string v;
  AppendChunkValue(v, k, "data");
  c->putKey(k, v);
  std::string buf;
  (void)c->get(buf, "t", "b", "f", 0, kChunkSize);
  (void)c->get(buf, "t", "b", "f", 1, kChunkSize);

  Recorder m;
  ChunkCacheStats prev;
  c->EmitMetrics(m, prev);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_max_size_bytes"], 1 << 20);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_num_entries"], 1);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_curr_size_bytes"],
            static_cast<double>(k.size() + v.size()));
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_num_puts"], 1);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_num_gets"], 2);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_num_misses"], 1);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_num_hits"], 1);

  (void)c->get(buf, "t", "b", "f", 0, kChunkSize);
  c->EmitMetrics(m, prev);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_num_gets"], 3);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_num_hits"], 2);
  EXPECT_EQ(m.values["agent_file_cache_server_chunk_cache_num_puts"], 1);
}

}  // namespace
}  // namespace vt::filecache
