#include "zolvane/pkg/zir/partitioner.h"

#include <gtest/gtest.h>

#include <set>

#include "zolvane/pkg/zir/record.h"

namespace zolvane::zir {
namespace {

// Candidates with fixed buffered counts, visited from the last down, as the producer's iterator
// visits them; counts how many entries were asked for.
class countsIter final : public TopicBackupIter {
 public:
  explicit countsIter(std::vector<int64_t> counts) : counts_(std::move(counts)) {}
  std::pair<int, int64_t> Next() override {
    ++calls;
    int i = static_cast<int>(counts_.size()) - 1 - taken_++;
    return {i, counts_[i]};
  }
  int Rem() override { return static_cast<int>(counts_.size()) - taken_; }
  void reset() { taken_ = 0; }
  int calls = 0;

 private:
  std::vector<int64_t> counts_;
  int taken_ = 0;
};

Record keyed(std::string key) {
  Record r;
  r.Key = std::move(key);
  return r;
}

// An unkeyed record whose uniform-bytes estimate is `estimate` (at least 6).
Record sized(int estimate) {
  Record r;
  r.Value = std::string(static_cast<size_t>(estimate - 6), 'v');
  return r;
}

TEST(Partitioner, RoundRobinWrapsWhenPartitionsShrink) {
  auto tp = RoundRobinPartitioner()->ForTopic("t");
  Record r;
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(tp->Partition(r, 3));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0}));
  tp->Partition(r, 3);
  tp->Partition(r, 3);  // `on` is now 3
  EXPECT_EQ(tp->Partition(r, 2), 0);
  EXPECT_FALSE(tp->RequiresConsistency(keyed("k")));
}

TEST(Partitioner, ManualAndBasicAnswerWhatTheyAreGiven) {
  auto manual = ManualPartitioner()->ForTopic("t");
  Record r;
  r.Partition = 7;
  EXPECT_EQ(manual->Partition(r, 3), 7);  // out of range: the producer fails the record
  EXPECT_TRUE(manual->RequiresConsistency(r));

  std::vector<std::string> topics;
  auto basic = BasicPartitioner([&](std::string_view topic) {
    topics.emplace_back(topic);
    return [](const Record& rec, int n) { return static_cast<int>(rec.Key->size()) % n; };
  });
  auto tp = basic->ForTopic("orders");
  EXPECT_EQ(tp->Partition(keyed("abcde"), 3), 2);
  EXPECT_TRUE(tp->RequiresConsistency(Record{}));
  EXPECT_EQ(topics, (std::vector<std::string>{"orders"}));
}

TEST(Partitioner, KafkaHasherStaysInRange) {
  PartitionerHasher h = KafkaHasher(murmur2);
  // Hashes with the top bit set must not turn negative.
  PartitionerHasher top = KafkaHasher([](std::string_view) { return 0xFFFFFFFFu; });
  for (int n : {1, 2, 3, 7, 1000}) {
    EXPECT_EQ(top("x", n), static_cast<int>(0x7FFFFFFFu % static_cast<uint32_t>(n)));
    for (std::string k : {"", "a", "\xff\x80", "a-little-bit-long-string"}) {
      int p = h(k, n);
      EXPECT_GE(p, 0);
      EXPECT_LT(p, n);
      if (n == 1) {
        EXPECT_EQ(p, 0);
      }
    }
  }
}

TEST(Partitioner, Murmur2Tails) {
  // The empty key is the final mix of the seed alone; 1 to 3 bytes take each tail branch, and
  // bytes of 0x80 and above are mixed unsigned.
  auto finalMix = [](uint32_t h) {
    h ^= h >> 13;
    h *= 0x5BD1E995;
    h ^= h >> 15;
    return h;
  };
  EXPECT_EQ(murmur2(""), finalMix(0x9747B28C));
  EXPECT_EQ(murmur2("a"), finalMix(((0x9747B28C ^ 1u) ^ 0x61u) * 0x5BD1E995));
  EXPECT_EQ(murmur2("\xff"), finalMix(((0x9747B28C ^ 1u) ^ 0xFFu) * 0x5BD1E995));
  EXPECT_EQ(murmur2("ab"), finalMix(((0x9747B28C ^ 2u) ^ (0x62u << 8) ^ 0x61u) * 0x5BD1E995));
  EXPECT_EQ(murmur2("abc"),
            finalMix(((0x9747B28C ^ 3u) ^ (0x63u << 16) ^ (0x62u << 8) ^ 0x61u) * 0x5BD1E995));
  EXPECT_EQ(static_cast<int32_t>(murmur2("abc")), 479470107);  // Kafka's own answer
}

TEST(Partitioner, UniformBytesKeyedRecordsGoByHashAndLeaveTheStickyState) {
  auto tp = std::dynamic_pointer_cast<uniformBytesTopicPartitioner>(
      UniformBytesPartitioner(100, false, true, KafkaHasher(murmur2))->ForTopic("t"));
  ASSERT_NE(tp, nullptr);
  countsIter it({0, 0, 0});
  int first = tp->PartitionByBackup(sized(60), 3, it);
  EXPECT_EQ(tp->bytes, 60);
  Record k = keyed("21");
  EXPECT_TRUE(tp->RequiresConsistency(k));
  EXPECT_FALSE(tp->RequiresConsistency(sized(60)));
  EXPECT_EQ(tp->PartitionByBackup(k, 3, it), KafkaHasher(murmur2)("21", 3));
  EXPECT_EQ(tp->bytes, 60);
  EXPECT_EQ(tp->onPart, first);

  // With keys not honoured, a keyed record is sticky and charged like any other.
  auto ignoring = std::dynamic_pointer_cast<uniformBytesTopicPartitioner>(
      UniformBytesPartitioner(100, false, false, KafkaHasher(murmur2))->ForTopic("t"));
  EXPECT_FALSE(ignoring->RequiresConsistency(k));
  int p = ignoring->PartitionByBackup(k, 3, it);
  EXPECT_EQ(ignoring->onPart, p);
  EXPECT_EQ(ignoring->bytes, uniformBytesEstimate(k));
}

TEST(Partitioner, UniformBytesEstimate) {
  Record r;
  EXPECT_EQ(uniformBytesEstimate(r), 6);  // three one-byte lengths and the three fixed bytes
  r.Key = std::string(64, 'k');           // 64 needs a two-byte zig-zag varint
  r.Value = "v";
  r.Headers.push_back({"hk", std::string(300, 'h')});
  EXPECT_EQ(uniformBytesEstimate(r), 64 + 1 + 2 + 1 + 1 + 3 + (2 + 300 + 1 + 2));
}

TEST(Partitioner, UniformBytesCrossingRecordStartsTheNextChoice) {
  auto tp = std::dynamic_pointer_cast<uniformBytesTopicPartitioner>(
      UniformBytesPartitioner(100, true, true, KafkaHasher(murmur2))->ForTopic("t"));
  countsIter it({0, 0, 0, 0});
  tp->PartitionByBackup(sized(60), 4, it);
  EXPECT_EQ(it.calls, 4);  // the first record draws over every candidate
  EXPECT_EQ(tp->bytes, 60);
  it.reset();
  tp->PartitionByBackup(sized(60), 4, it);  // 120 >= 100: charged alone to a new draw
  EXPECT_EQ(tp->bytes, 60);
  EXPECT_EQ(it.calls, 8);
  it.reset();
  int stuck = tp->onPart;
  EXPECT_EQ(tp->PartitionByBackup(sized(30), 4, it), stuck);  // 90: stays
  EXPECT_EQ(tp->bytes, 90);
  EXPECT_EQ(it.calls, 8);
  // A candidate list that shrank below the choice forces a new one.
  countsIter small({0});
  tp->onPart = 3;
  EXPECT_EQ(tp->PartitionByBackup(sized(6), 1, small), 0);
}

TEST(Partitioner, UniformBytesAdaptiveWeights) {
  struct {
    std::vector<int64_t> counts;
    std::vector<uniformBytesTopicPartitioner::weighted> want;  // in visiting order
  } cases[] = {
      {{0, 0}, {{1.0, 1}, {1.0, 0}}},
      {{0, 3}, {{0.25, 1}, {1.0, 0}}},
      {{4, 0, 1}, {{0.5, 2}, {1.0, 1}, {0.2, 0}}},
  };
  for (const auto& c : cases) {
    auto tp = std::dynamic_pointer_cast<uniformBytesTopicPartitioner>(
        UniformBytesPartitioner(1 << 20, true, false, nullptr)->ForTopic("t"));
    countsIter it(c.counts);
    int p = tp->PartitionByBackup(sized(10), static_cast<int>(c.counts.size()), it);
    EXPECT_EQ(tp->calc, c.want);
    EXPECT_GE(p, 0);
    EXPECT_LT(p, static_cast<int>(c.counts.size()));
  }
  // Over many fresh choices, a partition weighing 1 beats one weighing 1/4 about four to one.
  int lightly = 0;
  for (int i = 0; i < 2000; ++i) {
    auto tp = std::dynamic_pointer_cast<uniformBytesTopicPartitioner>(
        UniformBytesPartitioner(1 << 20, true, false, nullptr)->ForTopic("t"));
    countsIter it({0, 3});
    if (tp->PartitionByBackup(sized(10), 2, it) == 0) ++lightly;
  }
  EXPECT_GT(lightly, 1450);  // expected 1600, sd about 18
  EXPECT_LT(lightly, 1750);
}

TEST(Partitioner, UniformBytesNotAdaptiveIgnoresBacklog) {
  auto tp = std::dynamic_pointer_cast<uniformBytesTopicPartitioner>(
      UniformBytesPartitioner(1 << 20, false, false, nullptr)->ForTopic("t"));
  countsIter it({0, 0, 0});
  int p = tp->PartitionByBackup(sized(10), 3, it);
  EXPECT_EQ(it.calls, 0);
  EXPECT_EQ(tp->PartitionByBackup(sized(10), 3, it), p);
}

TEST(Partitioner, LeastBackupDrawsAmongThoseAfterTheLeast) {
  struct {
    std::vector<int64_t> counts;  // by index; visited from the last
    std::set<int> want;
  } cases[] = {
      {{9, 2, 5}, {0, 1}},     // visited 5, 2, 9: the 2 and the 9 after it
      {{9, 5, 2}, {0, 1, 2}},  // visited 2, 5, 9: all three
      {{1, 1, 0}, {0, 1, 2}},
      {{0, 3, 3}, {0}},  // the least comes last
  };
  for (const auto& c : cases) {
    std::set<int> got;
    int n = static_cast<int>(c.counts.size());
    for (int i = 0; i < 400; ++i) {
      auto tp = LeastBackupPartitioner()->ForTopic("t");
      auto* b = dynamic_cast<TopicBackupPartitioner*>(tp.get());
      ASSERT_NE(b, nullptr);
      countsIter it(c.counts);
      got.insert(b->PartitionByBackup(Record{}, n, it));
    }
    EXPECT_EQ(got, c.want) << c.counts[0] << "," << c.counts[1] << "," << c.counts[2];
  }
}

TEST(Partitioner, LeastBackupSticksUntilANewBatch) {
  auto tp = LeastBackupPartitioner()->ForTopic("t");
  auto* b = dynamic_cast<TopicBackupPartitioner*>(tp.get());
  auto* nb = dynamic_cast<TopicPartitionerOnNewBatch*>(tp.get());
  ASSERT_TRUE(b && nb);
  // The least visited last is the only outcome without a draw.
  countsIter first({0, 5, 5});
  EXPECT_EQ(b->PartitionByBackup(Record{}, 3, first), 0);
  countsIter second({9, 9, 0});
  EXPECT_EQ(b->PartitionByBackup(Record{}, 3, second), 0);
  EXPECT_EQ(second.calls, 0);
  nb->OnNewBatch();
  countsIter third({9, 0, 9});
  int p = b->PartitionByBackup(Record{}, 3, third);
  EXPECT_EQ(third.calls, 3);
  EXPECT_TRUE(p == 0 || p == 1) << p;
  // A candidate list that shrank below the choice forces a new one.
  countsIter one({4});
  dynamic_cast<leastBackupTopicPartitioner*>(tp.get())->onPart = 2;
  EXPECT_EQ(b->PartitionByBackup(Record{}, 1, one), 0);
  EXPECT_EQ(one.calls, 1);
}

TEST(Partitioner, BackupPartitionersRefusePlainPartition) {
  for (auto p :
       {LeastBackupPartitioner(), UniformBytesPartitioner(100, true, true, KafkaHasher(murmur2))}) {
    auto tp = p->ForTopic("t");
    int got = tp->Partition(Record{}, 3);  // reported as an invariant violation, not fatal
    EXPECT_TRUE(got < 0 || got >= 3) << got;
  }
}

TEST(Partitioner, StickyAvoidsTheFilledPartition) {
  auto tp = StickyKeyPartitioner(KafkaHasher(murmur2))->ForTopic("t");
  auto* nb = dynamic_cast<TopicPartitionerOnNewBatch*>(tp.get());
  ASSERT_NE(nb, nullptr);
  Record unkeyed;
  for (int i = 0; i < 50; ++i) {
    int p = tp->Partition(unkeyed, 4);
    EXPECT_EQ(tp->Partition(unkeyed, 4), p);
    // Keyed records in between do not move the sticky choice.
    EXPECT_EQ(tp->Partition(keyed("21"), 4), KafkaHasher(murmur2)("21", 4));
    EXPECT_EQ(tp->Partition(unkeyed, 4), p);
    nb->OnNewBatch();
    EXPECT_NE(tp->Partition(unkeyed, 4), p);
  }
  auto one = StickyKeyPartitioner(KafkaHasher(murmur2))->ForTopic("t");
  auto* oneNb = dynamic_cast<TopicPartitionerOnNewBatch*>(one.get());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(one->Partition(unkeyed, 1), 0);
    oneNb->OnNewBatch();
  }
  EXPECT_TRUE(tp->RequiresConsistency(keyed("")));  // an empty key is a key
  EXPECT_FALSE(tp->RequiresConsistency(unkeyed));
}

// The producer dispatches on what a partitioner answers for itself instead of casting it; a
// wrong answer would skip backlog choices or the new-batch notice.
TEST(Partitioner, AnswersWhatItIsAsACastWould) {
  struct own final : TopicPartitioner, TopicPartitionerOnNewBatch {
    int Partition(const Record&, int) override { return 0; }
    bool RequiresConsistency(const Record&) override { return false; }
    void OnNewBatch() override {}
  };
  struct ownBackup final : TopicBackupPartitioner {
    int Partition(const Record&, int) override { return 0; }
    int PartitionByBackup(const Record&, int, TopicBackupIter&) override { return 0; }
    bool RequiresConsistency(const Record&) override { return false; }
  };
  struct {
    const char* name;
    std::shared_ptr<TopicPartitioner> tp;
    bool backup;
    bool onNewBatch;
  } cases[] = {
      {"manual", ManualPartitioner()->ForTopic("t"), false, false},
      {"basic", BasicPartitioner([](std::string_view) {
                  return [](const Record&, int) { return 0; };
                })->ForTopic("t"),
       false, false},
      {"round robin", RoundRobinPartitioner()->ForTopic("t"), false, false},
      {"least backup", LeastBackupPartitioner()->ForTopic("t"), true, true},
      {"uniform bytes", UniformBytesPartitioner(100, true, true, KafkaHasher(murmur2))->ForTopic("t"),
       true, false},
      {"sticky key", StickyKeyPartitioner(KafkaHasher(murmur2))->ForTopic("t"), false, true},
      {"own, told of new batches", std::make_shared<own>(), false, true},
      {"own, by backlog", std::make_shared<ownBackup>(), true, false},
  };
  for (const auto& c : cases) {
    TopicPartitioner* tp = c.tp.get();
    EXPECT_EQ(tp->AsBackupPartitioner(), dynamic_cast<TopicBackupPartitioner*>(tp)) << c.name;
    EXPECT_EQ(tp->AsOnNewBatch(), dynamic_cast<TopicPartitionerOnNewBatch*>(tp)) << c.name;
    EXPECT_EQ(tp->AsBackupPartitioner() != nullptr, c.backup) << c.name;
    EXPECT_EQ(tp->AsOnNewBatch() != nullptr, c.onNewBatch) << c.name;
  }
}

TEST(Partitioner, RandomDrawsStayInRange) {
  partitionerRand r;
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    int v = r.Intn(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen.insert(v);
    double f = r.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace zolvane::zir
