/*
 * Chooses a partition for each record. A Partitioner holds the settings, and its ForTopic makes a
 * separate TopicPartitioner that keeps the running state for one topic. Strategies that weigh
 * partitions by their backup answer through PartitionByBackup and treat Partition as unreachable,
 * so a caller has to try AsBackupPartitioner first. The sticky ones keep their choice in onPart,
 * where -1 means that a new one is due, and also choose again when the partition count no longer
 * covers it.
 */
#include "zolvane/pkg/zir/partitioner.h"

#include <chrono>
#include <limits>

#include "pkg/core/error.h"
#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/kbin/kbin.h"
#include "zolvane/pkg/zir/record.h"

namespace zolvane::zir {

// Null when the strategy does not use backups. The pointer refers to this same object and owns
// nothing.
TopicBackupPartitioner* TopicPartitioner::AsBackupPartitioner() {
  return dynamic_cast<TopicBackupPartitioner*>(this);
}

TopicPartitionerOnNewBatch* TopicPartitioner::AsOnNewBatch() {
  return dynamic_cast<TopicPartitionerOnNewBatch*>(this);
}

// Hashes four bytes at a time, then the remaining one to three, then mixes the result. Producers
// that must agree on a key's partition need identical results, so no constant, shift or step may
// change.
uint32_t murmur2(std::string_view b) {
  constexpr uint32_t m = 0x5BD1E995;
  uint32_t h = 0x9747B28C ^ static_cast<uint32_t>(b.size());
  // Read as unsigned bytes, so that values from 0x80 up are not sign-extended when widened.
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  size_t n = b.size();
  for (; n >= 4; n -= 4, p += 4) {
    uint32_t k =
        uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = (h * m) ^ k;
  }
  // The cases fall through to take in each leftover byte. The multiplication belongs to case 1, so
  // it is skipped when the length is a multiple of four.
  switch (n) {
    case 3:
      h ^= uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint32_t{p[0]};
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

PartitionerHasher KafkaHasher(std::function<uint32_t(std::string_view)> hash) {
  return [hash = std::move(hash)](std::string_view key, int n) {
    // Clearing the top bit keeps the value non-negative before the remainder: a hash of 0x80000005
    // becomes 5, and with n = 3 gives partition 2. n must be above zero.
    return static_cast<int>((hash(key) & 0x7FFFFFFF) % static_cast<uint32_t>(n));
  };
}

namespace {

uint64_t wallClockNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Only reachable through a bug in the producer: reported, and answered with an index that
// fails the record instead of the process.
int unreachablePartition() {
  vt::xerrors::NewInvariantViolation(vt::core::Error("unreachable"));
  return -1;
}

}  // namespace

partitionerRand::partitionerRand() : gen_(wallClockNanos()) {}

// The distribution includes both bounds, hence k - 1; k must be at least 1.
int partitionerRand::Intn(int k) { return std::uniform_int_distribution<int>(0, k - 1)(gen_); }

double partitionerRand::Float64() {
  for (;;) {
    double f = static_cast<double>(gen_() >> 1) / 9223372036854775808.0;  // 2^63
    if (f < 1.0) return f;  // the division can round up to exactly 1
  }
}

std::shared_ptr<TopicPartitioner> manualPartitioner::ForTopic(std::string_view) const {
  auto t = std::make_shared<basicTopicPartitioner>();
  // Returns the record's own partition without comparing it with the partition count.
  t->fn = [](const Record& r, int) { return static_cast<int>(r.Partition); };
  return t;
}

std::shared_ptr<const Partitioner> ManualPartitioner() {
  return std::make_shared<manualPartitioner>();
}

std::shared_ptr<TopicPartitioner> basicPartitioner::ForTopic(std::string_view topic) const {
  auto t = std::make_shared<basicTopicPartitioner>();
  t->fn = fn(topic);
  return t;
}

std::shared_ptr<const Partitioner> BasicPartitioner(
    std::function<std::function<int(const Record&, int)>(std::string_view topic)> fn) {
  auto p = std::make_shared<basicPartitioner>();
  p->fn = std::move(fn);
  return p;
}

int roundRobinTopicPartitioner::Partition(const Record&, int n) {
  // Wraps around, and also recovers when the count has shrunk below the counter. With n = 3 the
  // results run 0, 1, 2, 0.
  if (on >= n) on = 0;
  return on++;
}

std::shared_ptr<TopicPartitioner> roundRobinPartitioner::ForTopic(std::string_view) const {
  return std::make_shared<roundRobinTopicPartitioner>();
}

std::shared_ptr<const Partitioner> RoundRobinPartitioner() {
  return std::make_shared<roundRobinPartitioner>();
}

int leastBackupTopicPartitioner::Partition(const Record&, int) { return unreachablePartition(); }

int leastBackupTopicPartitioner::PartitionByBackup(const Record&, int n, TopicBackupIter& iter) {
  if (onPart != -1 && onPart < n) return onPart;
  int64_t least = std::numeric_limits<int64_t>::max();
  int count = 0;
  for (int i = 0; i < n; ++i) {
    auto next = iter.Next();
    if (next.second < least) {
      least = next.second;
      onPart = next.first;
      count = 1;
    } else {
      // Every candidate after the current least joins the draw, not only its equals.
      ++count;
      if (rng.Intn(count) == 0) onPart = next.first;
    }
  }
  return onPart;
}

std::shared_ptr<TopicPartitioner> leastBackupPartitioner::ForTopic(std::string_view) const {
  return std::make_shared<leastBackupTopicPartitioner>();
}

std::shared_ptr<const Partitioner> LeastBackupPartitioner() {
  return std::make_shared<leastBackupPartitioner>();
}

std::shared_ptr<TopicPartitioner> uniformBytesPartitioner::ForTopic(std::string_view) const {
  auto t = std::make_shared<uniformBytesTopicPartitioner>();
  // Each topic gets its own copy of the settings, so it does not depend on the partitioner staying
  // alive.
  t->u = *this;
  return t;
}

std::shared_ptr<const Partitioner> UniformBytesPartitioner(int64_t bytes, bool adaptive, bool keys,
                                                           PartitionerHasher hasher) {
  auto p = std::make_shared<uniformBytesPartitioner>();
  p->bytes = bytes;
  p->adaptive = adaptive;
  p->keys = keys;
  p->hasher = std::move(hasher);
  return p;
}

// Approximates the encoded size from lengths alone; a missing key or value counts as length 0. A
// 3-byte key and a 10-byte value without headers give 13 + 3 one-byte lengths + 3 = 19.
int64_t uniformBytesEstimate(const Record& r) {
  auto v = [](size_t x) { return static_cast<int64_t>(kbin::VarintLen(static_cast<int32_t>(x))); };
  size_t k = r.Key ? r.Key->size() : 0;
  size_t val = r.Value ? r.Value->size() : 0;
  int64_t s = static_cast<int64_t>(k + val) + v(k) + v(val) + v(r.Headers.size()) + 3;
  for (const RecordHeader& h : r.Headers) {
    s += static_cast<int64_t>(h.Key.size() + h.Value.size()) + v(h.Key.size()) + v(h.Value.size());
  }
  return s;
}

int uniformBytesTopicPartitioner::Partition(const Record&, int) { return unreachablePartition(); }

bool uniformBytesTopicPartitioner::RequiresConsistency(const Record& r) {
  return u.keys && r.Key.has_value();
}

int uniformBytesTopicPartitioner::PartitionByBackup(const Record& r, int n, TopicBackupIter& iter) {
  // Keyed records leave early, so they neither count towards the threshold nor move the current
  // partition.
  if (u.keys && r.Key) return u.hasher(*r.Key, n);
  int64_t s = uniformBytesEstimate(r);
  bytes += s;
  // With a threshold of 100 and records of 40, the count goes 40, 80, then 120, which resets it to
  // 40 and forces a new choice for the third record.
  if (bytes >= u.bytes) {
    // The record that crosses the threshold already belongs to the next choice.
    bytes = s;
    onPart = -1;
  }
  if (onPart >= 0 && onPart < n) return onPart;
  if (!u.adaptive) {
    onPart = rng.Intn(n);
    return onPart;
  }
  calc.clear();
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    auto next = iter.Next();
    // A smaller backup weighs more, and adding 1 avoids dividing by zero. Backups of 0, 1 and 3
    // weigh 1, 0.5 and 0.25, so the first is drawn in 4 of 7 cases.
    double w = 1.0 / (static_cast<double>(next.second) + 1.0);
    calc.push_back({w, next.first});
    sum += w;
  }
  double target = sum * rng.Float64();
  onPart = calc.back().n;  // rounding can leave the walk without a choice
  for (const weighted& c : calc) {
    target -= c.f;
    if (target <= 0) {
      onPart = c.n;
      break;
    }
  }
  return onPart;
}

int stickyTopicPartitioner::Partition(const Record&, int n) {
  if (onPart != -1 && onPart < n) return onPart;
  onPart = rng.Intn(n);
  // Moves on from the previous batch's partition: with n = 3 and lastPart 2, a draw of 2 becomes
  // 0. With a single partition the result stays 0.
  if (onPart == lastPart) onPart = (onPart + 1) % n;
  return onPart;
}

// Remembers the old partition before clearing it; in the other order lastPart would always be -1
// and the next draw could repeat the partition.
void stickyTopicPartitioner::OnNewBatch() {
  lastPart = onPart;
  onPart = -1;
}

int stickyKeyTopicPartitioner::Partition(const Record& r, int n) {
  // Keyed records follow the hash and leave the sticky choice alone, which serves only records
  // without a key.
  if (r.Key) return hasher(*r.Key, n);
  return stickyTopicPartitioner::Partition(r, n);
}

bool stickyKeyTopicPartitioner::RequiresConsistency(const Record& r) { return r.Key.has_value(); }

std::shared_ptr<TopicPartitioner> keyPartitioner::ForTopic(std::string_view) const {
  auto t = std::make_shared<stickyKeyTopicPartitioner>();
  t->hasher = hasher;
  return t;
}

std::shared_ptr<const Partitioner> StickyKeyPartitioner(PartitionerHasher hasher) {
  auto p = std::make_shared<keyPartitioner>();
  p->hasher = std::move(hasher);
  return p;
}

}  // namespace zolvane::zir
