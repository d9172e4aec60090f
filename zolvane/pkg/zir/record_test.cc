#include "zolvane/pkg/zir/record.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/xerrors/invariant.h"

namespace zolvane::zir {
namespace {

using vt::core::Error;

TEST(RecordAttrs, Bits) {
  struct {
    uint8_t attrs;
    int8_t timestampType;
    uint8_t compression;
    bool transactional;
    bool control;
  } cases[] = {{0x00, 0, 0, false, false},  {0x08, 1, 0, false, false}, {0x88, -1, 0, false, false},
               {0x80, -1, 0, false, false}, {0x34, 0, 4, true, true},   {0x43, 0, 3, false, false},
               {0x17, 0, 7, true, false}};
  for (const auto& c : cases) {
    RecordAttrs a{c.attrs};
    EXPECT_EQ(a.TimestampType(), c.timestampType) << int{c.attrs};
    EXPECT_EQ(a.CompressionType(), c.compression) << int{c.attrs};
    EXPECT_EQ(a.IsTransactional(), c.transactional) << int{c.attrs};
    EXPECT_EQ(a.IsControl(), c.control) << int{c.attrs};
  }
}

TEST(Record, UserSizeCountsPayloadBytesOnly) {
  Record r;
  EXPECT_EQ(userSize(r), 0);
  r.Key = "abc";
  r.Headers.push_back({"hk", "hvalu"});
  EXPECT_EQ(userSize(r), 10);
  r.Value = "";
  r.Headers.push_back({"", ""});
  EXPECT_EQ(userSize(r), 10);
  r.Value = "12345";
  EXPECT_EQ(userSize(r), 15);
  promisedRec pr{vt::core::Context::Background(), noPromise, std::make_shared<Record>(r)};
  EXPECT_EQ(pr.userSize(), 15);
}

// Records and promises share slabs that threads carve and give back once their last allocation
// ends: records made on threads that have ended, freed on others, and of every size up to past
// what a slab takes, keep their bytes while the slabs around them are carved again.
TEST(NewRecord, BytesSurviveTheirThreadAndTheReuseOfTheirMemory) {
  const std::vector<size_t> sizes = {0, 1, 15, 16, 17, 1000, 1024 + 16, 4000, 8000, 9000,
                                     70000};
  auto bytes = [](size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
  };
  struct made {
    std::shared_ptr<Record> r;
    std::shared_ptr<promisedRec> pr;
    std::string key, value;
  };
  std::vector<made> kept;
  for (int round = 0; round < 6; ++round) {
    std::vector<made> batch;
    std::thread maker([&] {
      for (int i = 0; i < 300; ++i) {
        const size_t n = sizes[static_cast<size_t>(i) % sizes.size()];
        made m;
        m.key = bytes(n % 37, static_cast<char>(i));
        m.value = bytes(n, static_cast<char>(i + round));
        m.r = NewRecord("t", m.key, m.value);
        m.pr = newPromisedRec();
        m.pr->Record = m.r;
        m.pr->size = userSize(*m.r);
        batch.push_back(std::move(m));
      }
    });
    maker.join();
    // Records of even rounds are all freed, on a thread of their own, so that their slabs are
    // carved again by the rounds after; of odd rounds every other one outlives those rounds.
    std::vector<made> freed;
    for (size_t i = 0; i < batch.size(); ++i) {
      (round % 2 == 0 || i % 2 == 0 ? freed : kept).push_back(std::move(batch[i]));
    }
    std::thread freer([&freed] { freed.clear(); });
    freer.join();
  }
  for (const made& m : kept) {
    ASSERT_TRUE(m.r->Key.has_value());
    EXPECT_EQ(m.r->Key.view(), m.key);
    EXPECT_EQ(m.r->Value.view(), m.value);
    EXPECT_EQ(m.pr->Record, m.r);
    EXPECT_EQ(m.pr->userSize(), static_cast<int64_t>(m.key.size() + m.value.size()));
  }
}

TEST(Record, CancelingCtxPrefersTheProduceCallsContext) {
  auto bg = vt::core::Context::Background();
  auto [callCtx, cancelCall] = vt::core::WithCancel(bg);
  auto [recCtx, cancelRec] = vt::core::WithCancel(bg);
  auto rec = std::make_shared<Record>();

  promisedRec neither{bg, noPromise, rec};
  EXPECT_FALSE(neither.cancelingCtx().has_value());

  rec->Context = recCtx;
  promisedRec onlyRecord{bg, noPromise, rec};
  ASSERT_TRUE(onlyRecord.cancelingCtx().has_value());
  cancelRec();
  EXPECT_TRUE(onlyRecord.cancelingCtx()->IsDone());

  promisedRec both{callCtx, noPromise, rec};
  ASSERT_TRUE(both.cancelingCtx().has_value());
  EXPECT_FALSE(both.cancelingCtx()->IsDone());  // the call's, not the ended record one
  cancelCall();
  EXPECT_TRUE(both.cancelingCtx()->IsDone());

  // A derived context that adds no cancellation cannot end either.
  promisedRec detached{vt::core::WithoutCancel(callCtx), noPromise, std::make_shared<Record>()};
  EXPECT_FALSE(detached.cancelingCtx().has_value());
}

// The walk that fetches records ahead hands every index over once, in order, whether the list
// is shorter or longer than how far it fetches ahead, and lets each step drop its own record
// (as releasing them does) without the fetches ahead touching a dropped one.
TEST(PromisedRecs, EachPrefetchedVisitsEveryIndexOnceInOrder) {
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100}) {
    std::vector<std::shared_ptr<promisedRec>> recs;
    for (size_t i = 0; i < n; ++i) {
      // Every third entry has no promised record; every fifth promised one has no record.
      if (i % 3 == 2) {
        recs.push_back(nullptr);
        continue;
      }
      auto r = i % 5 == 4 ? nullptr : NewRecord("t", std::nullopt, std::string(i, 'v'));
      recs.push_back(newPromisedRec(vt::core::Context(), noPromise, r, r ? userSize(*r) : 0));
    }
    std::vector<size_t> seen;
    eachPrefetched(recs, [&](size_t i) {
      seen.push_back(i);
      recs[i].reset();
    });
    std::vector<size_t> want(n);
    for (size_t i = 0; i < n; ++i) want[i] = i;
    EXPECT_EQ(seen, want) << n;
    for (const auto& pr : recs) EXPECT_EQ(pr, nullptr) << n;
  }
}

// Records let go by releaseEach leave their topic names' room to the records made after them:
// a record made next has exactly its own topic, whether its name is shorter or longer than the
// room it may find, and a record or promised record that someone else still holds keeps its
// name whole.
TEST(PromisedRecs, ReleaseEachKeepsEveryTopicNameItsOwn) {
  const std::string longName(40, 'L');
  const std::string otherLong = "another-topic-name-of-some-length";
  std::vector<std::shared_ptr<promisedRec>> recs;
  std::shared_ptr<Record> heldRecord;
  std::shared_ptr<promisedRec> heldPromised;
  for (int i = 0; i < 50; ++i) {
    auto r = NewRecord(longName + std::to_string(i), std::nullopt, "v");
    recs.push_back(newPromisedRec(vt::core::Context(), noPromise, r, userSize(*r)));
    if (i == 10) heldRecord = r;
    if (i == 20) heldPromised = recs.back();
  }
  releaseEach(recs);
  for (const auto& pr : recs) EXPECT_EQ(pr, nullptr);
  EXPECT_EQ(heldRecord->Topic, longName + "10");
  ASSERT_TRUE(heldPromised->Record);
  EXPECT_EQ(heldPromised->Record->Topic, longName + "20");

  // Names of every length, fitting the room left behind or not, in an order that takes it.
  const std::vector<std::string> names = {otherLong,
                                          "short",
                                          std::string(300, 'x'),
                                          longName,
                                          otherLong,
                                          std::string(16, 'y'),
                                          "",
                                          longName + longName};
  std::vector<std::shared_ptr<Record>> made;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& n : names) {
      made.push_back(NewRecord(n, std::string("k"), std::nullopt));
      EXPECT_EQ(made.back()->Topic, n);
    }
  }
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i]->Topic, names[i % names.size()]);
  EXPECT_EQ(heldRecord->Topic, longName + "10");
}

TEST(ProduceResults, FirstAndFirstErr) {
  auto a = std::make_shared<Record>();
  auto b = std::make_shared<Record>();
  Error x("x"), y("y");
  ProduceResults rs{{a, Error()}, {b, x}, {a, y}};
  EXPECT_EQ(rs.FirstErr().message(), "x");
  auto first = rs.First();
  EXPECT_EQ(first.first, a);
  EXPECT_FALSE(first.second);
  EXPECT_FALSE(ProduceResults{}.FirstErr());
  EXPECT_FALSE((ProduceResults{{a, Error()}, {b, Error()}}).FirstErr());
}

TEST(ProduceResults, FirstOfNoneIsReportedNotFatal) {
  auto first = ProduceResults{}.First();
  EXPECT_EQ(first.first, nullptr);
  ASSERT_TRUE(first.second);
  EXPECT_TRUE(vt::xerrors::IsInvariantViolation(first.second));
}

}  // namespace
}  // namespace zolvane::zir
