#include "pkg/filecache/chunk_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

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

// A stretch of n chunks of file f whose chunk i is filled with 'a' + i (the last one `tail`
// bytes long), its buffer owned by the returned pointer.
struct TestStretch {
  ChunkStretch stretch;
  std::weak_ptr<const std::string> buffer;
};
TestStretch MakeStretch(MemChunkCache& c, const std::string& f, int n, int64_t tail = kChunkSize,
                        int64_t slack = 0) {
  auto buf = std::make_shared<std::string>();
  for (int i = 0; i < n; ++i) {
    buf->append(static_cast<size_t>(i + 1 < n ? kChunkSize : tail), static_cast<char>('a' + i));
  }
  TestStretch t;
  t.stretch.bytes = *buf;
  t.stretch.chunk_size = kChunkSize;
  t.stretch.owner_bytes = static_cast<int64_t>(buf->size()) + slack;
  for (int i = 0; i < n; ++i) t.stretch.keys.push_back(c.key("t", "b", f, i, kChunkSize));
  t.buffer = buf;
  t.stretch.owner = std::move(buf);
  return t;
}

// The chunks of file f, 0..n-1, that the cache holds, checked against MakeStretch's contents.
int HeldChunks(MemChunkCache& c, const std::string& f, int n, int64_t tail = kChunkSize) {
  int held = 0;
  for (int i = 0; i < n; ++i) {
    auto v = c.getShared("t", "b", f, i, kChunkSize);
    EXPECT_TRUE(v.ok());
    if (!v.ok() || !*v) continue;
    auto data = (*v)->Data(c.key("t", "b", f, i, kChunkSize));
    EXPECT_TRUE(data.ok()) << data.error().message();
    if (!data.ok()) continue;
    EXPECT_EQ(*data, std::string(static_cast<size_t>(i + 1 < n ? kChunkSize : tail),
                                 static_cast<char>('a' + i)));
    EXPECT_FALSE((*v)->Data(c.key("t", "b", f + "x", i, kChunkSize)).ok());
    ++held;
  }
  return held;
}

TEST(MemChunkCache, StretchesAreStoredAsSlicesAndLeaveTogether) {
  auto c = *MemChunkCache::New(6 * kChunkSize);
  TestStretch a = MakeStretch(*c, "a", 4, 100, 1000);
  c->putStretch(std::move(a.stretch));
  EXPECT_EQ(HeldChunks(*c, "a", 4, 100), 4);
  EXPECT_FALSE(a.buffer.expired());
  std::string layout;
  auto got = c->get(layout, "t", "b", "a", 3, kChunkSize);
  ASSERT_TRUE(got.ok() && *got);
  auto last = ParseChunkValue(layout, c->key("t", "b", "a", 3, kChunkSize));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, std::string(100, 'd'));
  // The owner's spare room is charged too.
  int64_t keys = 0;
  for (int i = 0; i < 4; ++i) keys += static_cast<int64_t>(c->key("t", "b", "a", i, 65536).size());
  EXPECT_EQ(c->Stats().curr_size_bytes, keys + 3 * kChunkSize + 100 + 1000);

  // Room for b's three chunks means evicting a's oldest: all of a leaves, its buffer freed.
  TestStretch b = MakeStretch(*c, "b", 3);
  c->putStretch(std::move(b.stretch));
  EXPECT_EQ(HeldChunks(*c, "a", 4, 100), 0);
  EXPECT_TRUE(a.buffer.expired());
  EXPECT_EQ(HeldChunks(*c, "b", 3), 3);
  ChunkCacheStats s = c->Stats();
  EXPECT_EQ(s.num_entries, 3);
  EXPECT_LE(s.curr_size_bytes, s.max_size_bytes);

  // A chunk of b replaced by a value of its own takes b's other chunks with it.
  std::string k = c->key("t", "b", "b", 1, kChunkSize);
  std::string v;
  AppendChunkValue(v, k, "fresh");
  c->putKey(k, v);
  EXPECT_TRUE(b.buffer.expired());
  EXPECT_EQ(c->Stats().num_entries, 1);
  auto fresh = c->getShared("t", "b", "b", 1, kChunkSize);
  ASSERT_TRUE(fresh.ok() && *fresh);
  EXPECT_EQ(*(*fresh)->Data(k), "fresh");

  // A lookup that holds a chunk keeps its bytes valid after its stretch left.
  TestStretch d = MakeStretch(*c, "d", 2);
  c->putStretch(std::move(d.stretch));
  auto held = c->getShared("t", "b", "d", 1, kChunkSize);
  ASSERT_TRUE(held.ok() && *held);
  c->putStretch(MakeStretch(*c, "e", 5).stretch);
  EXPECT_EQ(HeldChunks(*c, "d", 2), 0);
  EXPECT_FALSE(d.buffer.expired());
  EXPECT_EQ(*(*held)->Data(c->key("t", "b", "d", 1, kChunkSize)), std::string(kChunkSize, 'b'));
  held->reset();
  EXPECT_TRUE(d.buffer.expired());
}

TEST(MemChunkCache, AStretchAskingForCopiesOrHeavierThanTheCacheIsCopiedAndItsBufferFreed) {
  auto c = *MemChunkCache::New(3 * kChunkSize);
  TestStretch a = MakeStretch(*c, "a", 4);
  c->putStretch(std::move(a.stretch));
  EXPECT_TRUE(a.buffer.expired());
  // The last chunks stored fit; each is a copy of its own.
  EXPECT_EQ(HeldChunks(*c, "a", 4), 2);
  ChunkCacheStats s = c->Stats();
  EXPECT_EQ(s.num_puts, 4);
  EXPECT_LE(s.curr_size_bytes, s.max_size_bytes);

  TestStretch b = MakeStretch(*c, "b", 2, 10);
  b.stretch.copy = true;
  c->putStretch(std::move(b.stretch));
  EXPECT_TRUE(b.buffer.expired());
  EXPECT_EQ(HeldChunks(*c, "b", 2, 10), 2);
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
