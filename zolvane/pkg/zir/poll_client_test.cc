// Polling what sources buffered: limits, order, pausing, error fetches, waiting and counters.
// Fetches are buffered on the sources by hand, as a fetch would leave them.

#include <gtest/gtest.h>

#include <future>

#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/fetch_buffer.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using testing::FakeBroker;
using vt::core::Error;

// Every unbuffered record: its topic-less identity (value) and whether it was polled.
class unbufferedLog final : public HookFetchRecordUnbuffered {
 public:
  // The tests read and clear the log under the same mutex. A record without a value is logged as
  // an empty string.
  void OnFetchRecordUnbuffered(Record* r, bool polled) override {
    std::lock_guard lock(mu);
    seen.emplace_back(r->Value.value_or(""), polled);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
};

// Runs one client against a fake broker with two nodes. Tests build a Fetch with addFetched, hand
// it to a source with bufferFetch, then poll and look at the cursors, the buffer counters and the
// hook's log.
class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewClient(
        {SeedBrokers({fb_.Address(1)}), ConsumeTopics({"t", "u"}), WithHooks({Hook(log_)})});
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
    // The tests dereference sourceOf(1) and sourceOf(2) without a null check, so setup must not
    // finish before both sources exist.
    ASSERT_TRUE(testutil::eventually([&] { return sourceOf(1) && sourceOf(2); }));
  }
  void TearDown() override {
    // A test that closes the client itself resets cl_ afterwards, which skips this second close.
    if (cl_) testutil::run(cl_->Close());
  }
  // Null until the client has a source for that node.
  std::shared_ptr<source> sourceOf(int32_t node) {
    std::shared_ptr<source> found;
    cl_->allSinksAndSources([&](sinkAndSource& ss) {
      if (ss.source && ss.source->nodeID == node) found = ss.source;
    });
    return found;
  }
  // A cursor of the source at offset `at`, in use by a request that fetched n records (values
  // "<topic><partition>-<offset>") and moved its position past them.
  std::shared_ptr<cursor> addFetched(const std::shared_ptr<source>& s, Fetch& f, usedOffsets& used,
                                     const std::string& topic, int32_t partition, int64_t at,
                                     int n) {
    auto c = std::make_shared<cursor>();
    c->topic = topic;
    c->partition = partition;
    c->source = s;
    c->offset = at;
    // Marks the cursor in use, which shows as useState false. The cursor's own offset stays at
    // `at`; the position past the records lives in `used` until polling applies it. For at = 100
    // and n = 10 that position is offset 110 with high watermark 115.
    cursorOffsetNext o = useCursor(c);
    o.pos.offset = at + n;
    o.pos.hwm = at + n + 5;
    // Keyed by topic and partition, so adding the same pair twice to one fetch would overwrite the
    // first entry.
    used[topic][partition] = o;
    FetchTopic* t = nullptr;
    // Partitions of one topic share a FetchTopic, so a second call for the same topic appends to
    // the entry already there.
    for (FetchTopic& have : f.Topics) {
      if (have.Topic == topic) t = &have;
    }
    if (t == nullptr) {
      f.Topics.push_back(FetchTopic{topic, {}, {}});
      // Taken after push_back, which may move the vector's elements; t is used before anything
      // else is added to f.Topics.
      t = &f.Topics.back();
    }
    FetchPartition p;
    p.Partition = partition;
    p.HighWatermark = at + n + 5;
    for (int i = 0; i < n; ++i) {
      auto r = std::make_shared<Record>();
      r->Topic = topic;
      r->Partition = partition;
      r->Offset = at + i;
      r->LeaderEpoch = 3;
      r->Value = topic + std::to_string(partition) + "-" + std::to_string(at + i);
      p.Records.push_back(std::move(r));
    }
    t->Partitions.push_back(std::move(p));
    return c;
  }
  static std::vector<std::string> values(const Fetches& fs) {
    std::vector<std::string> out;
    for (const auto& r : fs.Records()) out.emplace_back(r->Value.value_or(""));
    return out;
  }
  // With no context the poll returns at once even when nothing is buffered. A limit of zero or
  // less means no limit.
  Fetches poll(int n) { return testutil::run(cl_->PollRecords(std::nullopt, n)); }

  // Declared before cl_, so it is destroyed after it and the broker outlives the client's last
  // reference.
  FakeBroker fb_{2, {{"t", {1, 2}}, {"u", {2}}}};
  std::shared_ptr<unbufferedLog> log_ = std::make_shared<unbufferedLog>();
  std::shared_ptr<Client> cl_;
};

TEST_F(PollTest, LimitServesSourcesInReadyOrderAndKeepsCursorsInUseUntilDrained) {
  Fetch fa, fb;
  usedOffsets ua, ub;
  auto ca = addFetched(sourceOf(1), fa, ua, "t", 0, 100, 10);
  auto cb = addFetched(sourceOf(2), fb, ub, "u", 0, 0, 5);
  // Source 1 is buffered first and is therefore served first: its ten records go out before any of
  // source 2's.
  sourceOf(1)->bufferFetch(std::move(fa), std::move(ua));
  sourceOf(2)->bufferFetch(std::move(fb), std::move(ub));
  EXPECT_EQ(cl_->BufferedFetchRecords(), 15);
  // The records have no keys or headers, so the total is the value bytes: 60 + 20 = 80.
  EXPECT_EQ(cl_->BufferedFetchBytes(), 10 * 6 + 5 * 4);  // "t0-100".."t0-109", "u0-0".."u0-4"

  EXPECT_EQ(values(poll(3)), (std::vector<std::string>{"t0-100", "t0-101", "t0-102"}));
  EXPECT_EQ(ca->offset, 103);
  EXPECT_EQ(ca->lastConsumedEpoch, 3);
  // The high watermark, 100 + 10 + 5, is applied with the first part taken, whereas the offset
  // advances by just the three records polled.
  EXPECT_EQ(ca->hwm, 115);
  EXPECT_FALSE(ca->useState.load()) << "a partly taken partition stays in use";
  EXPECT_EQ(poll(3).NumRecords(), 3);
  EXPECT_EQ(poll(3).NumRecords(), 3);
  // Nine of source 1's ten records are gone, so this poll takes the last one and fills the
  // remaining two places from source 2.
  EXPECT_EQ(values(poll(3)), (std::vector<std::string>{"t0-109", "u0-0", "u0-1"}));
  EXPECT_EQ(ca->offset, 110);
  EXPECT_TRUE(ca->useState.load());
  EXPECT_FALSE(sourceOf(1)->hasBuffered());
  EXPECT_TRUE(sourceOf(2)->hasBuffered());
  EXPECT_EQ(cl_->BufferedFetchRecords(), 3);

  // Error fetches come after the real ones, even with the limit used up.
  cl_->consumer->addFakeReadyForDraining("u", 7, Error("broken"), "test");
  Fetches got = poll(1);
  EXPECT_EQ(values(got), std::vector<std::string>{"u0-2"});
  ASSERT_EQ(got.Errors().size(), 1u);
  EXPECT_EQ(got.Errors()[0].Topic, "u");
  EXPECT_EQ(got.Errors()[0].Partition, 7);
  EXPECT_EQ(got.Errors()[0].Err.message(), "broken");

  // A negative limit is none.
  EXPECT_EQ(values(poll(-5)), (std::vector<std::string>{"u0-3", "u0-4"}));
  EXPECT_EQ(cb->offset, 5);
  EXPECT_TRUE(cb->useState.load());
  EXPECT_EQ(cl_->BufferedFetchRecords(), 0);
  EXPECT_EQ(cl_->BufferedFetchBytes(), 0);
  EXPECT_TRUE(poll(0).empty());
  std::lock_guard lock(log_->mu);
  // All 15 records passed the hook once each, and the error fetch added no entry.
  EXPECT_EQ(log_->seen.size(), 15u);
}

TEST_F(PollTest, PausedDataIsDroppedWithItsPositionKept) {
  // Without a limit one poll both returns the unpaused data and drops the rest; a limit of 2 is
  // met by t0 alone, which leaves the drop to a second poll. Both passes share a client, so the
  // pauses are lifted at the end.
  for (int limit : {0, 2}) {
    SCOPED_TRACE(limit);
    Fetch f;
    usedOffsets used;
    auto c0 = addFetched(sourceOf(1), f, used, "t", 0, 10, 2);
    auto c1 = addFetched(sourceOf(1), f, used, "t", 1, 20, 2);
    auto cu = addFetched(sourceOf(1), f, used, "u", 0, 30, 2);
    cl_->PauseFetchPartitions({{"t", {1}}});
    cl_->PauseFetchTopics({"u"});
    sourceOf(1)->bufferFetch(std::move(f), std::move(used));
    {
      std::lock_guard lock(log_->mu);
      // Empties the log so that the count below covers this pass alone: three partitions of two
      // records.
      log_->seen.clear();
    }

    Fetches got = poll(limit);
    EXPECT_EQ(values(got), (std::vector<std::string>{"t0-10", "t0-11"}));
    // The limit was used up before the paused rest was reached: the next poll drops it and
    // returns nothing.
    if (limit > 0) {
      EXPECT_TRUE(poll(limit).empty());
    }
    EXPECT_EQ(c0->offset, 12);
    // Stays at 20 instead of moving to 22, so the dropped records are not skipped once the
    // partition is resumed.
    EXPECT_EQ(c1->offset, 20);
    EXPECT_EQ(cu->offset, 30);
    for (const auto& c : {c0, c1, cu}) EXPECT_TRUE(c->useState.load());
    EXPECT_FALSE(sourceOf(1)->hasBuffered());
    EXPECT_EQ(cl_->BufferedFetchRecords(), 0);
    {
      std::lock_guard lock(log_->mu);
      EXPECT_EQ(log_->seen.size(), 6u) << "dropped paused records pass the hook too";
      // Records dropped for a pause are reported as polled, unlike those thrown away by
      // discardBuffered.
      for (const auto& [v, polled] : log_->seen) EXPECT_TRUE(polled) << v;
    }
    cl_->ResumeFetchPartitions({{"t", {1}}});
    cl_->ResumeFetchTopics({"u"});
  }
}

TEST_F(PollTest, DiscardReturnsPositionsAndCountsUnpolled) {
  Fetch f;
  usedOffsets used;
  auto c = addFetched(sourceOf(1), f, used, "t", 0, 10, 4);
  sourceOf(1)->bufferFetch(std::move(f), std::move(used));
  sourceOf(1)->discardBuffered();
  // Back at 10, not 14: nothing was polled, so the fetched position is never applied and the
  // cursor can fetch the same records again.
  EXPECT_EQ(c->offset, 10);
  EXPECT_TRUE(c->useState.load());
  EXPECT_EQ(cl_->BufferedFetchRecords(), 0);
  std::lock_guard lock(log_->mu);
  ASSERT_EQ(log_->seen.size(), 4u);
  for (const auto& [v, polled] : log_->seen) EXPECT_FALSE(polled) << v;
}

TEST_F(PollTest, ContextsAndWaiting) {
  // No context, nothing buffered: empty at once.
  EXPECT_TRUE(poll(0).empty());

  // A done context answers its error fetch even with data buffered.
  Fetch f;
  usedOffsets used;
  addFetched(sourceOf(1), f, used, "t", 0, 0, 1);
  sourceOf(1)->bufferFetch(std::move(f), std::move(used));
  auto [done, cancelDone] = vt::core::WithCancel(Context());
  cancelDone();
  Fetches got = testutil::run(cl_->PollRecords(done, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.Err0().message(), done.Err().message());
  EXPECT_TRUE(got.Err0());
  EXPECT_EQ(got[0].Topics[0].Topic, "");
  EXPECT_EQ(got[0].Topics[0].Partitions[0].Partition, -1);
  // The cancelled poll took nothing from the buffer, so the record is still there for this one.
  EXPECT_EQ(poll(0).NumRecords(), 1);

  // With a context and nothing buffered it waits for an error fetch.
  auto waiting =
      std::async(std::launch::async, [&] { return testutil::run(cl_->PollRecords(Context(), 0)); });
  // A timeout here means the poll is still pending. The ten-second waits below are just upper
  // bounds that turn a hang into a failure.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  cl_->consumer->addFakeReadyForDraining("t", -1, Error("gone"), "test");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get().Err().message(), "gone");

  // ... or for its context.
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  // The init-capture gives the lambda its own copy of the context; ctx itself is read again at the
  // end for the expected error.
  auto ending = std::async(std::launch::async,
                           [&, c = ctx] { return testutil::run(cl_->PollRecords(c, 5)); });
  EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ending.get().Err0().message(), ctx.Err().message());

  // ... or for the client's closing.
  auto closing =
      std::async(std::launch::async, [&] { return testutil::run(cl_->PollRecords(Context(), 0)); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  // Closes the client while the poll is pending, which must wake it with the client-closed error.
  testutil::run(cl_->Close());
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(closing.get().IsClientClosed());
  // Already closed, so TearDown must find no client.
  cl_.reset();
}

TEST_F(PollTest, CloseReleasesWhatIsBufferedAndPolledRecordsOutliveIt) {
  // Consuming has begun: closing ends its session.
  ASSERT_TRUE(testutil::eventually([&] { return !cl_->consumer->currentSession()->isNone(); }));
  Fetch f;
  usedOffsets used;
  auto c = addFetched(sourceOf(1), f, used, "t", 0, 0, 3);
  sourceOf(1)->bufferFetch(std::move(f), std::move(used));
  // Takes one of three records, which moves the cursor from 0 to 1 and leaves two buffered for the
  // close to release.
  Fetches first = poll(1);
  testutil::run(cl_->Close());
  EXPECT_EQ(cl_->BufferedFetchRecords(), 0);
  // Closing drops what was not polled: the position stays after the last polled record.
  EXPECT_EQ(c->offset, 1);
  ASSERT_EQ(first.NumRecords(), 1);
  // The polled record is still readable after the close because `first` shares its ownership.
  EXPECT_EQ(first.Records()[0]->Value, "t0-0");
  cl_.reset();
}

TEST_F(PollTest, BlockingPollIsRefusedOnExecutorThreads) {
  Fetch f;
  usedOffsets used;
  addFetched(sourceOf(1), f, used, "t", 0, 0, 2);
  sourceOf(1)->bufferFetch(std::move(f), std::move(used));
  std::promise<Fetches> onExecutor;
  // Named, so that its captures outlive the task that runs it.
  auto body = [&]() -> Task<void> {
    // Runs on an executor thread, where the blocking call must answer an error fetch at once
    // instead of waiting. The promise carries that answer back to the test thread.
    onExecutor.set_value(cl_->PollRecordsBlocking(Context(), 0));
    co_return;
  };
  vt::core::Spawn(body());
  Fetches refused = onExecutor.get_future().get();
  EXPECT_TRUE(refused.Err0());
  EXPECT_EQ(refused.NumRecords(), 0);
  // The same call from the test's own thread is allowed and gets both records.
  EXPECT_EQ(cl_->PollRecordsBlocking(Context(), 0).NumRecords(), 2) << "the data stayed buffered";
}

TEST_F(PollTest, UpdateFetchMaxBytesStoresBoth) {
  // The negative partition limit is stored as given, neither clamped nor rejected.
  cl_->UpdateFetchMaxBytes(1000, -1);
  EXPECT_EQ(cl_->cfg.maxBytes.load(), 1000);
  EXPECT_EQ(cl_->cfg.maxPartBytes.load(), -1);
}

}  // namespace
}  // namespace zolvane::zir
