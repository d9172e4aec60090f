/*
 * Checks the fetch containers on small hand-built fetches, then the offset builders and their text
 * forms. Records are told apart by offset alone, so an expected list of offsets proves both which
 * records were visited and in what order. No broker or client is involved.
 */
#include "zolvane/pkg/zir/fetches.h"

#include <gtest/gtest.h>

#include <map>

#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/types.h"

namespace zolvane::zir {
namespace {

using vt::core::Error;

std::shared_ptr<Record> rec(int64_t off) {
  auto r = std::make_shared<Record>();
  r->Offset = off;
  return r;
}

FetchPartition part(int32_t p, std::vector<int64_t> offs, Error err = {}) {
  FetchPartition fp;
  fp.Partition = p;
  fp.Err = std::move(err);
  for (int64_t o : offs) fp.Records.push_back(rec(o));
  return fp;
}

// fs is a const lvalue, so this exercises the iterator that borrows the list; the owning one is
// tested on temporaries.
std::vector<int64_t> iterOffsets(const Fetches& fs) {
  std::vector<int64_t> out;
  for (auto it = fs.RecordIter(); !it.Done();) out.push_back(it.Next()->Offset);
  return out;
}

TEST(FetchesTest, ErrorFetchShapes) {
  Fetches closed{errFetch(ErrClientClosed())};
  EXPECT_TRUE(closed.IsClientClosed());
  EXPECT_TRUE(closed.Empty());
  EXPECT_EQ(closed.NumRecords(), 0);
  auto errs = closed.Errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Topic, "");
  EXPECT_EQ(errs[0].Partition, -1);
  EXPECT_TRUE(vt::core::Is(closed.Err0(), ErrClientClosed()));

  // The check must see through wrapping, not compare the outermost error.
  Fetches wrapped{errFetch(Error::Wrap("poll: client closed", ErrClientClosed()))};
  EXPECT_TRUE(wrapped.IsClientClosed());
  Fetches other{errFetch(vt::core::ErrCanceled())};
  EXPECT_FALSE(other.IsClientClosed());
  // Every entry carries the right error here, yet a second fetch already breaks the lone-error
  // shape. The next case does the same with a second partition.
  Fetches two{errFetch(ErrClientClosed()), errFetch(ErrClientClosed())};
  EXPECT_FALSE(two.IsClientClosed());
  Fetch twoParts = errFetch(ErrClientClosed());
  twoParts.Topics[0].Partitions.push_back(part(1, {}));
  EXPECT_FALSE(Fetches{twoParts}.IsClientClosed());
}

TEST(FetchesTest, Err0LooksOnlyAtTheFirstPartition) {
  // These three cases stop at successive levels: no fetch, no topic, no partition. Each must give
  // an empty error instead of indexing into nothing.
  EXPECT_FALSE(Fetches{}.Err0());
  EXPECT_FALSE(Fetches{Fetch{}}.Err0());
  Fetch noParts;
  noParts.Topics.push_back(FetchTopic{"t", {}, {}});
  EXPECT_FALSE(Fetches{noParts}.Err0());

  Error e("boom");
  Fetch data;
  data.Topics.push_back(FetchTopic{"t", {}, {part(0, {1}), part(1, {}, e)}});
  Fetches fs{data};
  // The error sits in partition 1, so Err0 sees the error-free partition 0 and stays empty, while
  // Err searches on and finds it.
  EXPECT_FALSE(fs.Err0());
  EXPECT_TRUE(fs.Err().SameAs(e));
  std::vector<std::pair<std::string, int32_t>> seen;
  fs.EachError([&](const std::string& t, int32_t p, const Error&) { seen.push_back({t, p}); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int32_t>>{{"t", 1}}));
}

TEST(FetchesTest, IteratorSkipsWhatHoldsNoRecords) {
  Fetch empties;
  empties.Topics.push_back(FetchTopic{"a", {}, {part(0, {}), part(1, {}, Error("x"))}});
  empties.Topics.push_back(FetchTopic{"b", {}, {}});
  Fetch data;
  data.Topics.push_back(FetchTopic{"a", {}, {part(0, {}), part(2, {5, 6})}});
  data.Topics.push_back(FetchTopic{"c", {}, {part(0, {7})}});
  Fetch tail;
  tail.Topics.push_back(FetchTopic{"a", {}, {part(0, {8})}});
  Fetches fs{empties, Fetch{}, data, tail};

  // The walk passes the empty topics and the fetch without topics, takes 5 and 6 from partition 2
  // of a, 7 from c, then 8 from the last fetch. The second a is visited separately, since record
  // walks do not merge topics.
  EXPECT_EQ(iterOffsets(fs), (std::vector<int64_t>{5, 6, 7, 8}));
  EXPECT_EQ(fs.NumRecords(), 4);
  EXPECT_FALSE(fs.Empty());
  std::vector<int64_t> each;
  fs.EachRecord([&](Record* r) { each.push_back(r->Offset); });
  EXPECT_EQ(each, iterOffsets(fs));
  auto all = fs.Records();
  ASSERT_EQ(all.size(), 4u);
  // Shows that the list is reserved once from the record count and does not grow while being
  // filled.
  EXPECT_EQ(all.capacity(), 4u);
  EXPECT_EQ(all[3]->Offset, 8);
  EXPECT_EQ(data.Topics[0].Records().size(), 2u);

  // An iterator over a temporary keeps the fetches.
  auto kept = Fetches{data}.RecordIter();
  ASSERT_FALSE(kept.Done());
  EXPECT_EQ(kept.Next()->Offset, 5);
  auto it = Fetches{empties}.RecordIter();
  EXPECT_TRUE(it.Done());
  EXPECT_EQ(it.Next(), nullptr);  // reported as an invariant violation
  // With zero fetches the start index already equals the size, so the iterator is done at once.
  EXPECT_TRUE(Fetches{}.RecordIter().Done());
}

TEST(FetchesTest, EachTopicMergesAcrossFetches) {
  kafkaproto::Uuid id{};
  // A nonzero ID makes it visible whether EachTopic kept or dropped it.
  id[0] = 9;
  Fetch f1;
  f1.Topics.push_back(FetchTopic{"t", id, {part(0, {1})}});
  Fetch f2;
  f2.Topics.push_back(FetchTopic{"t", id, {part(1, {2})}});
  f2.Topics.push_back(FetchTopic{"u", id, {part(0, {3})}});

  std::vector<FetchTopic> one;
  Fetches{f1}.EachTopic([&](const FetchTopic& t) { one.push_back(t); });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].TopicID, id);

  std::map<std::string, FetchTopic> merged;
  // The topic is copied because the merged one lives only during the callback. Partitions 0 and 1
  // of t come from different fetches and keep fetch order.
  Fetches{f1, f2}.EachTopic([&](const FetchTopic& t) { merged[t.Topic] = t; });
  ASSERT_EQ(merged.size(), 2u);
  ASSERT_EQ(merged["t"].Partitions.size(), 2u);
  EXPECT_EQ(merged["t"].Partitions[0].Partition, 0);
  EXPECT_EQ(merged["t"].Partitions[1].Partition, 1);
  EXPECT_EQ(merged["t"].TopicID, kafkaproto::Uuid{});

  std::vector<std::string> parts;
  Fetches{f1, f2}.EachPartition([&](const FetchTopicPartition& p) {
    parts.push_back(p.Topic + "/" + std::to_string(p.Partition));
  });
  // Unlike EachTopic, this walk merges nothing, so the entries follow the order of the fetches.
  EXPECT_EQ(parts, (std::vector<std::string>{"t/0", "t/1", "u/0"}));
}

TEST(OffsetTest, Operations) {
  struct Case {
    const char* name;
    Offset got;
    Offset want;
  };
  Offset n = NewOffset();
  // The wanted values are position, relative distance, epoch and current epoch, then two flags.
  // AtCommitted sets the first flag, and AtStart leaves it set. AfterMilli sets the second, and a
  // later Relative clears it, as 1000 with distance 3 shows. At(-999) becomes -2, so only
  // AtCommitted yields -999 here.
  Case cases[] = {
      {"below start is start", n.At(-5), Offset{-2, 0, -1, 0, false, false}},
      {"end", n.At(-1), Offset{-1, 0, -1, 0, false, false}},
      {"committed number is start", n.At(-999), Offset{-2, 0, -1, 0, false, false}},
      {"timestamp then relative is exact", n.AfterMilli(1000).Relative(3),
       Offset{1000, 3, -1, 0, false, false}},
      {"timestamp clears distance and epoch", n.Relative(4).WithEpoch(2).AfterMilli(7),
       Offset{7, 0, -1, 0, false, true}},
      {"committed keeps distance and epoch", n.Relative(2).WithEpoch(3).AtCommitted(),
       Offset{-999, 2, 3, 0, true, false}},
      {"start keeps noReset", n.AtCommitted().AtStart(), Offset{-2, 0, -1, 0, true, false}},
      {"negative epoch is none", n.WithEpoch(-7), Offset{0, 0, -1, 0, false, false}},
      {"a default offset has no epoch", Offset().At(5), n.At(5)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(OffsetTest, TextAndJSON) {
  Offset reset = NewOffset().AtStart();
  EXPECT_EQ(reset.String(), "{-2 e-1 ce0}");
  EXPECT_EQ(reset.MarshalJSON(), R"({"At":-2,"Epoch":-1,"CurrentEpoch":0})");
  Offset back = NewOffset().AtEnd().Relative(-3);
  // The distance is written after the position with its sign, not added to it: -1 and -3 give
  // -1-3. A zero distance is left out of both forms, as above.
  EXPECT_EQ(back.String(), "{-1-3 e-1 ce0}");
  EXPECT_EQ(back.MarshalJSON(), R"({"At":-1,"Relative":-3,"Epoch":-1,"CurrentEpoch":0})");
  EXPECT_EQ(NewOffset().At(5).Relative(2).WithEpoch(4).String(), "{5+2 e4 ce0}");

  // The epoch decides first, so epoch 2 at offset 5 comes before epoch 3 at offset 0. Equal pairs
  // are not less, which keeps the ordering strict.
  EXPECT_TRUE((EpochOffset{2, 5}.Less(EpochOffset{3, 0})));
  EXPECT_FALSE((EpochOffset{3, 5}.Less(EpochOffset{3, 5})));
  EXPECT_EQ(NewOffset().At(9).WithEpoch(1).EpochOffset(), (EpochOffset{1, 9}));
}

}  // namespace
}  // namespace zolvane::zir
