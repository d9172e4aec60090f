/*
 * Exercises the aborted-transaction lookup mostly through Load, with small offset lists, and then
 * asks for positions in rising order as a fetch would. Further cases cover Reset from an answer
 * and input that must be refused.
 */
#include "pkg/kafka/agent/fetch/aborted.h"

#include <gtest/gtest.h>

namespace vt::kafka::agent::fetch {
namespace {

TEST(AbortedTransactionsTest, SkipsRecordsOfAbortedTransactions) {
  AbortedTransactions t;
  // Producer 7 aborted 100..102, producer 9 aborted 104 alone; fetch offset 100.
  ASSERT_FALSE(t.Load({7, 9}, {100, 104}, {102, 104}, 100, 100));
  struct Rec {
    int64_t pos, pid;
    bool aborted;
  };
  // Relative to base 100 the transactions are 0..2 and 4..4, so positions 3 and 5 fall just past
  // an end.
  for (Rec r : std::vector<Rec>{
           {0, 7, true}, {1, 7, true}, {2, 7, true}, {3, 7, false}, {4, 9, true}, {5, 9, false}}) {
    auto got = t.ShouldAbort(r.pos, r.pid);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, r.aborted) << "position " << r.pos;
  }
}

TEST(AbortedTransactionsTest, JumpOverWholeTransactionAndRepeatAndRewind) {
  AbortedTransactions t;
  ASSERT_FALSE(t.Load({5}, {10}, {12}, 0, 0));
  // Position 2 lies before the start at 10, so nothing is open yet.
  EXPECT_FALSE(*t.ShouldAbort(2, 5));
  EXPECT_FALSE(*t.ShouldAbort(50, 5));  // opened and closed in one step
  EXPECT_FALSE(*t.ShouldAbort(50, 5));  // same position, same answer
  auto back = t.ShouldAbort(49, 5);
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().message().find("you cannot rewind relative offsets"), std::string::npos);
}

TEST(AbortedTransactionsTest, TransactionStartedBeforeFetchOffset) {
  AbortedTransactions t;
  // Relative to base 100 this becomes -10..5: already open at position 0, still open at 5 and
  // closed at 6.
  ASSERT_FALSE(t.Load({3}, {90}, {105}, 100, 95));
  EXPECT_TRUE(*t.ShouldAbort(0, 3));
  EXPECT_TRUE(*t.ShouldAbort(5, 3));
  EXPECT_FALSE(*t.ShouldAbort(6, 3));
  // Producer 4 has no transaction in the list at all.
  EXPECT_FALSE(*t.ShouldAbort(7, 4));
}

TEST(AbortedTransactionsTest, ResetFromAnswer) {
  AbortedTransactions t;
  streampb::GetRecordsResponse resp;
  resp.add_aborted_transactions_producer_ids(1);
  resp.add_aborted_transactions_first_offset(0);
  resp.add_aborted_transactions_last_offset(3);
  // The answer lists a transaction but has no pointer to check it against, so Reset refuses it.
  core::Error err = t.Reset(&resp, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("empty pointers but non-empty aborted transactions"),
            std::string::npos);
  // Without aborted transactions every record is kept.
  streampb::GetRecordsResponse plain;
  plain.add_pointers()->set_offset(0);
  ASSERT_FALSE(t.Reset(&plain, nullptr));
  EXPECT_FALSE(*t.ShouldAbort(0, 1));
  EXPECT_FALSE(*t.ShouldAbort(1000, -1));
}

TEST(AbortedTransactionsTest, MalformedListsRefused) {
  struct Case {
    const char* name;
    std::vector<int64_t> pids;
    std::vector<uint64_t> firsts, lasts;
    uint64_t earliest;
    std::string want;
  };
  std::vector<Case> cases = {
      {"lengths", {1, 2}, {0}, {1, 2}, 0, "should all have the same length"},
      {"below pointers", {1}, {0}, {5}, 10, "entirely below the returned pointer range"},
      {"unsorted", {1, 2}, {10, 5}, {12, 20}, 0, "should be sorted by their FirstOffset"},
  };
  // Each case breaks one rule and must fail during Load, before any position is asked for.
  for (const Case& c : cases) {
    AbortedTransactions t;
    core::Error err = t.Load(c.pids, c.firsts, c.lasts, 0, c.earliest);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
  }
  // Two open transactions of one producer at once are an invariant violation.
  AbortedTransactions t;
  // Load accepts the overlap 0..5 and 1..6. It surfaces only at position 1, when the second
  // transaction opens while the first is still open.
  ASSERT_FALSE(t.Load({1, 1}, {0, 1}, {5, 6}, 0, 0));
  EXPECT_TRUE(*t.ShouldAbort(0, 1));
  EXPECT_FALSE(t.ShouldAbort(1, 1).ok());
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
