// Accepting records: the buffer limits in records and bytes, waiting for room and giving up on
// it, flushing, the hooks around buffering, and records that wait for their topic's first
// metadata. The brokers are scripted fakes on a stepped clock; records stay in their partition
// buffers until a purge or the client's close fails them.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/partitioner.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/pkg/zir/scripted_metadata_testing.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::run;
using vt::core::Error;

// One record's promise, observable from the test thread; the promise keeps its state alive,
// so a record failed after the test's end (at the client's close) finds it.
class outcome {
 public:
  Client::ProducePromise promise() {
    std::shared_ptr<state> st = st_;
    return [st](Record*, Error e) {
      {
        std::lock_guard lock(st->mu);
        st->err = std::move(e);
      }
      st->ran.store(true);
    };
  }
  bool ran() const { return st_->ran.load(); }
  Error error() {
    std::lock_guard lock(st_->mu);
    return st_->err;
  }
  bool waitRan() {
    return eventually([&] { return ran(); });
  }

 private:
  struct state {
    std::atomic<bool> ran{false};
    std::mutex mu;
    Error err;
  };
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

std::shared_ptr<Record> rec(std::string topic, std::string value) {
  auto r = std::make_shared<Record>();
  r->Topic = std::move(topic);
  r->Value = std::move(value);
  return r;
}

// Counts the records announced as buffered and as unbuffered.
class bufferHooks final : public HookProduceRecordBuffered, public HookProduceRecordUnbuffered {
 public:
  void OnProduceRecordBuffered(Record*) override { buffered.fetch_add(1); }
  void OnProduceRecordUnbuffered(Record*, const Error&) override { unbuffered.fetch_add(1); }
  std::atomic<int> buffered{0};
  std::atomic<int> unbuffered{0};
};

class ProduceTest : public ::testing::Test {
 protected:
  // A client that knows topic "t" (two partitions) before the test produces.
  void start(std::vector<Opt> extra = {}) {
    // Produce requests fail (the connection closes unanswered), so records stay buffered,
    // retried after back-offs on the stepped clock, until the test fails them.
    fb_.Handle(0, [](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
      return nullptr;
    });
    meta_.set({{"t", {{0, 1}, {1, 2}}}, {"later", {}, 3}});
    std::vector<Opt> opts = {SeedBrokers({fb_.Address(1)}), WithLogger(logger_)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    auto made = newClientWithClock(opts, clock_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
    cl_->producer->topics.storeTopics({"t"});
    clock_.Advance(6s);
    std::pair<int64_t, vt::core::Event> next = cl_->metawait.nextPass();
    cl_->ForceMetadataRefresh();
    ASSERT_TRUE(next.second.WaitBlockingFor(20s));
    ASSERT_FALSE(cl_->producer->topics.load()->at("t")->load()->partitions.empty());
  }
  void TearDown() override {
    if (cl_) closeClient();
  }
  void closeClient() { ASSERT_TRUE(testutil::closeStepping(cl_, clock_)); }
  // Starts a blocking Produce on the executor; `done` fires when the call returns.
  vt::core::Event produceInBackground(Context ctx, std::shared_ptr<Record> r, outcome& o) {
    vt::core::Event done;
    vt::core::Spawn([](std::shared_ptr<Client> cl, Context ctx, std::shared_ptr<Record> r,
                       Client::ProducePromise p, vt::core::Event done) -> Task<void> {
      co_await cl->Produce(ctx, std::move(r), std::move(p));
      done.Set();
    }(cl_, ctx, std::move(r), o.promise(), done));
    return done;
  }
  void purgeT() {
    std::vector<std::string> topics = {"t"};
    run(cl_->PurgeTopicsFromProducing(topics));
  }

  vt::core::FakeClock clock_;
  FakeBroker fb_{3};
  scriptedMetadata meta_{fb_};
  std::shared_ptr<testutil::recordingLogger> logger_ =
      std::make_shared<testutil::recordingLogger>();
  std::shared_ptr<Client> cl_;
};

// Records produced once the client closed fail with the close, whether their topic is known
// or not; none stays counted as buffered.
TEST_F(ProduceTest, RecordsProducedAfterTheCloseFailWithIt) {
  start();
  closeClient();
  outcome known, fresh;
  cl_->TryProduce(Context(), rec("t", "a"), known.promise());
  cl_->TryProduce(Context(), rec("brandnew", "b"), fresh.promise());
  ASSERT_TRUE(known.waitRan());
  ASSERT_TRUE(fresh.waitRan());
  EXPECT_TRUE(vt::core::Is(known.error(), ErrClientClosed())) << known.error().message();
  EXPECT_TRUE(vt::core::Is(fresh.error(), ErrClientClosed())) << fresh.error().message();
  EXPECT_TRUE(eventually([&] { return cl_->BufferedProduceRecords() == 0; }));
  cl_.reset();
}

// A record the partitioner cannot place was counted when it was accepted: its failure gives
// its room back, so that neither the buffer limit nor a flush waits for it.
// Records waiting for their topic that fail with the topic's load give their room back.
TEST_F(ProduceTest, ParkedRecordsFailedByTheirTopicsLoadGiveTheirRoomBack) {
  start();
  meta_.set({{"t", {{0, 1}, {1, 2}}}, {"denied", {}, 29}});
  outcome o;
  cl_->TryProduce(Context(), rec("denied", "a"), o.promise());
  ASSERT_TRUE(testutil::advanceUntil(clock_, 100ms, [&] { return o.ran(); }));
  EXPECT_TRUE(vt::core::Is(o.error(), kerr::TopicAuthorizationFailed())) << o.error().message();
  EXPECT_TRUE(eventually([&] { return cl_->BufferedProduceRecords() == 0; }, 2s));
}

TEST_F(ProduceTest, ARecordThatCannotBePartitionedGivesItsRoomBack) {
  start({RecordPartitioner(ManualPartitioner()), MaxBufferedRecords(1)});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    outcome o;
    std::shared_ptr<Record> r = rec("t", "a");
    r->Partition = 5;
    cl_->TryProduce(Context(), r, o.promise());
    ASSERT_TRUE(o.waitRan());
    EXPECT_EQ(o.error().message(), "invalid record partitioning choice of 5 from 2 available");
    EXPECT_TRUE(eventually([&] { return cl_->BufferedProduceRecords() == 0; }));
    EXPECT_TRUE(eventually([&] { return cl_->BufferedProduceBytes() == 0; }));
  }
  auto [ctx, cancel] = vt::core::WithTimeout(Context(), 10s);
  EXPECT_FALSE(run(cl_->Flush(ctx)));
  cancel();
}

// At the record limit a non-blocking produce fails at once; a blocking one waits, counted, and
// goes on once a buffered record's promise has run.
TEST_F(ProduceTest, TheRecordLimitRefusesOrBlocksUntilAPromiseRuns) {
  start({MaxBufferedRecords(1)});
  outcome first, refused, waited;
  cl_->TryProduce(Context(), rec("t", "a"), first.promise());
  cl_->TryProduce(Context(), rec("t", "b"), refused.promise());
  ASSERT_TRUE(refused.waitRan());
  EXPECT_TRUE(vt::core::Is(refused.error(), ErrMaxBuffered())) << refused.error().message();
  EXPECT_EQ(refused.error().message(),
            "the maximum amount of records are buffered, cannot buffer more");
  EXPECT_FALSE(first.ran());
  EXPECT_EQ(cl_->BufferedProduceRecords(), 1);

  vt::core::Event done = produceInBackground(Context(), rec("t", "c"), waited);
  ASSERT_TRUE(eventually([&] { return cl_->BufferedProduceRecords() == 2; }));
  EXPECT_EQ(cl_->BufferedProduceBytes(), 2);
  EXPECT_FALSE(done.IsSet());
  EXPECT_TRUE(eventually([&] {
    return logger_->count(
               "blocking Produce because we are either over max buffered records or "
               "max buffered bytes") == 1;
  }));

  purgeT();
  ASSERT_TRUE(first.waitRan());
  EXPECT_TRUE(vt::core::Is(first.error(), errPurged()));
  ASSERT_TRUE(done.WaitBlockingFor(20s));
  EXPECT_FALSE(waited.ran());
  EXPECT_EQ(cl_->BufferedProduceRecords(), 1);
}

// A record's room comes back as soon as its own promise has run, not once for its batch: the
// promises after it in the batch see it gone, in the count and in the room a record produced
// from a promise finds; once the batch is done only what that promise produced is left.
TEST_F(ProduceTest, PromisesSeeTheRoomOfThoseBeforeThemInTheirBatch) {
  start({MaxBufferedRecords(3)});
  std::vector<int64_t> seen;  // written by the promises only, read once they all ran
  outcome inner;
  std::vector<outcome> outcomes(3);
  for (int i = 0; i < 3; ++i) {
    auto r = rec("t", "v");
    r->Key = "k";  // one partition, so that the purge fails the three as one batch
    Client::ProducePromise note = outcomes[i].promise();
    cl_->TryProduce(Context(), r, [this, i, note, &seen, &inner](Record* r, Error e) {
      seen.push_back(cl_->BufferedProduceRecords());
      if (i == 2) {
        cl_->TryProduce(Context(), rec("t", "again"), inner.promise());
        seen.push_back(cl_->BufferedProduceRecords());
      }
      note(r, std::move(e));
    });
  }
  EXPECT_EQ(cl_->BufferedProduceRecords(), 3);
  purgeT();
  ASSERT_TRUE(outcomes[2].waitRan());
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 2, 1, 2}));
  EXPECT_FALSE(inner.ran() && vt::core::Is(inner.error(), ErrMaxBuffered()))
      << inner.error().message();
  EXPECT_TRUE(eventually([&] { return cl_->BufferedProduceRecords() == 1; }));
}

// Producing threads that race for the last room take exactly what the limit allows: room is
// reserved without the producer's lock when records alone are limited, and under it when bytes
// are too. Nothing drains here, so every record accepted stays counted.
TEST_F(ProduceTest, RacingProducersTakeNoMoreThanTheLimit) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  constexpr int kLimit = 37;
  struct {
    const char* name;
    Opt limit;
  } cases[] = {
      {"records", MaxBufferedRecords(kLimit)},
      {"bytes", MaxBufferedBytes(kLimit)},  // one byte a record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({c.limit});
    std::vector<outcome> outcomes(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          cl_->TryProduce(Context(), rec("t", "x"), outcomes[t * kEach + i].promise());
        }
      });
    }
    for (std::thread& th : threads) th.join();
    int refused = 0;
    ASSERT_TRUE(eventually([&] {
      refused = 0;
      for (outcome& o : outcomes) refused += o.ran() ? 1 : 0;
      return refused == kThreads * kEach - kLimit;
    })) << refused;
    for (outcome& o : outcomes) {
      if (o.ran()) {
        EXPECT_TRUE(vt::core::Is(o.error(), ErrMaxBuffered())) << o.error().message();
      }
    }
    EXPECT_EQ(cl_->BufferedProduceRecords(), kLimit);
    EXPECT_EQ(cl_->BufferedProduceBytes(), kLimit);
    closeClient();
    cl_.reset();
    for (outcome& o : outcomes) EXPECT_TRUE(o.ran());
  }
}

TEST_F(ProduceTest, ManualFlushingNeverBlocksAtTheLimit) {
  start({MaxBufferedRecords(1), ManualFlushing()});
  outcome first, second;
  cl_->TryProduce(Context(), rec("t", "a"), first.promise());
  vt::core::Event done = produceInBackground(Context(), rec("t", "b"), second);
  ASSERT_TRUE(done.WaitBlockingFor(20s));
  ASSERT_TRUE(second.waitRan());
  EXPECT_TRUE(vt::core::Is(second.error(), ErrMaxBuffered()));
  EXPECT_EQ(cl_->BufferedProduceRecords(), 1);
}

// A record larger than the byte limit can never fit; one of exactly the limit is accepted, and
// then the limit counts bytes, not records.
TEST_F(ProduceTest, TheByteLimitChargesUserSize) {
  start({MaxBufferedBytes(10)});
  outcome big, exact, more;
  cl_->TryProduce(Context(), rec("t", std::string(11, 'x')), big.promise());
  ASSERT_TRUE(big.waitRan());
  EXPECT_TRUE(vt::core::Is(big.error(), kerr::MessageTooLarge())) << big.error().message();
  auto r = rec("t", std::string(6, 'x'));
  r->Key = "kk";
  r->Headers.push_back({"h", "v"});
  cl_->TryProduce(Context(), r, exact.promise());
  EXPECT_EQ(cl_->BufferedProduceBytes(), 10);
  cl_->TryProduce(Context(), rec("t", "y"), more.promise());
  ASSERT_TRUE(more.waitRan());
  EXPECT_TRUE(vt::core::Is(more.error(), ErrMaxBuffered()));
  EXPECT_FALSE(exact.ran());
  EXPECT_EQ(cl_->BufferedProduceRecords(), 1);
}

// Giving up on the wait, through the call's context or the client's close, fails the record
// with that reason and leaves the counters as they were.
TEST_F(ProduceTest, AWaitThatEndsRestoresTheCounters) {
  start({MaxBufferedRecords(1)});
  outcome first, canceled, closed;
  cl_->TryProduce(Context(), rec("t", "aaaa"), first.promise());
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  vt::core::Event done = produceInBackground(ctx, rec("t", "bb"), canceled);
  ASSERT_TRUE(eventually([&] { return cl_->BufferedProduceBytes() == 6; }));
  cancel();
  ASSERT_TRUE(done.WaitBlockingFor(20s));
  ASSERT_TRUE(canceled.waitRan());
  EXPECT_TRUE(vt::core::Is(canceled.error(), ctx.Err())) << canceled.error().message();
  EXPECT_EQ(cl_->BufferedProduceRecords(), 1);
  EXPECT_EQ(cl_->BufferedProduceBytes(), 4);

  vt::core::Event done2 = produceInBackground(Context(), rec("t", "cc"), closed);
  ASSERT_TRUE(eventually([&] { return cl_->BufferedProduceRecords() == 2; }));
  closeClient();
  ASSERT_TRUE(done2.WaitBlockingFor(20s));
  ASSERT_TRUE(closed.waitRan());
  ASSERT_TRUE(first.waitRan());
  EXPECT_TRUE(vt::core::Is(closed.error(), ErrClientClosed())) << closed.error().message();
  // The accepted record fails with the close too, or with the request it was in when the
  // close cut it short.
  EXPECT_TRUE(first.error());
  EXPECT_EQ(cl_->BufferedProduceRecords(), 0);
  EXPECT_EQ(cl_->BufferedProduceBytes(), 0);
}

TEST_F(ProduceTest, FlushWaitsUntilNothingIsBuffered) {
  start();
  EXPECT_FALSE(run(cl_->Flush(Context())));

  outcome o;
  cl_->TryProduce(Context(), rec("t", "a"), o.promise());
  auto [ended, cancel] = vt::core::WithCancel(Context());
  cancel();
  Error err = run(cl_->Flush(ended));
  EXPECT_TRUE(vt::core::Is(err, ended.Err())) << err.message();
  EXPECT_EQ(cl_->BufferedProduceRecords(), 1);

  vt::core::Event flushed;
  std::atomic<bool> flushErr{true};
  vt::core::Spawn([](std::shared_ptr<Client> cl, vt::core::Event flushed,
                     std::atomic<bool>* flushErr) -> Task<void> {
    Error e = co_await cl->Flush(Context());
    flushErr->store(static_cast<bool>(e));
    flushed.Set();
  }(cl_, flushed, &flushErr));
  ASSERT_TRUE(eventually([&] { return cl_->producer->flushing.load() == 1; }));
  EXPECT_FALSE(flushed.IsSet());
  purgeT();
  ASSERT_TRUE(flushed.WaitBlockingFor(20s));
  EXPECT_FALSE(flushErr.load());
  EXPECT_TRUE(o.ran());
}

// Where each record was partitioned, as a user's hook sees it.
class partitionedHook final : public HookProduceRecordPartitioned {
 public:
  void OnProduceRecordPartitioned(Record* r, int32_t) override {
    std::lock_guard lock(mu);
    partitions.insert(r->Partition);
    records++;
  }
  std::mutex mu;
  std::set<int32_t> partitions;
  int records = 0;
};

// Partitioners that stick to one partition move on when its batch fills: unkeyed records that
// fill several batches reach both partitions of the topic. The linger, on the stepped clock, keeps
// records buffered until their batch fills: without it a sink that drains each record before the
// next is produced leaves no backup, and the least-backup partitioner rightly stays on the first.
// A full batch may drain before the next record comes, leaving both partitions without backup, and
// then either partitioner draws its next partition: records of 200 bytes fill a batch two at a
// time, so the 50 records open about 25 batches and all staying on one partition is a 2^-24
// chance.
TEST_F(ProduceTest, StickyPartitionersMoveOnWhenABatchFills) {
  const std::vector<std::pair<std::string, std::shared_ptr<const Partitioner>>> cases = {
      {"sticky key", StickyKeyPartitioner(KafkaHasher(murmur2))},
      {"least backup", LeastBackupPartitioner()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto hook = std::make_shared<partitionedHook>();
    start({WithHooks({hook}), RecordPartitioner(c.second), ProducerBatchMaxBytes(512),
           ProducerLinger(1s)});
    ASSERT_TRUE(cl_);
    std::vector<outcome> outcomes(50);
    for (int i = 0; i < 50; ++i) {
      cl_->TryProduce(Context(), rec("t", std::string(200, 'a' + i % 26)), outcomes[i].promise());
    }
    {
      std::lock_guard lock(hook->mu);
      EXPECT_EQ(hook->records, 50);
      EXPECT_EQ(hook->partitions, (std::set<int32_t>{0, 1}));
    }
    closeClient();
    cl_.reset();
  }
}

// Every record announced buffered is announced unbuffered exactly once, also those failed at
// once; a record without a topic takes the default topic, and without one fails.
TEST_F(ProduceTest, HooksPairUpAndTheDefaultTopicApplies) {
  auto hooks = std::make_shared<bufferHooks>();
  start({WithHooks({hooks})});
  outcome noTopic;
  cl_->TryProduce(Context(), rec("", "a"), noTopic.promise());
  ASSERT_TRUE(noTopic.waitRan());
  EXPECT_EQ(noTopic.error().message(), "cannot produce record with no topic and no default topic");
  EXPECT_EQ(hooks->buffered.load(), 1);
  EXPECT_EQ(hooks->unbuffered.load(), 1);
  EXPECT_EQ(cl_->BufferedProduceRecords(), 0);

  closeClient();
  cl_.reset();
  start({WithHooks({hooks}), DefaultProduceTopic("t")});
  outcome defaulted;
  auto r = rec("", "a");
  cl_->TryProduce(Context(), r, defaulted.promise());
  EXPECT_EQ(r->Topic, "t");
  EXPECT_FALSE(defaulted.ran());
  EXPECT_EQ(cl_->BufferedProduceRecords(), 1);
  closeClient();
  ASSERT_TRUE(defaulted.waitRan());
  EXPECT_EQ(hooks->buffered.load(), 2);
  EXPECT_EQ(hooks->unbuffered.load(), 2);
}

TEST_F(ProduceTest, ATransactionalClientRefusesRecordsOutsideATransaction) {
  start({TransactionalID("tx")});
  outcome o;
  cl_->TryProduce(Context(), rec("t", "a"), o.promise());
  ASSERT_TRUE(o.waitRan());
  EXPECT_EQ(o.error().message(), "cannot produce record transactionally if not in a transaction");
}

// With a linger time, a record waits it out on the clock before its buffer is drained; a flush
// drains at once.
TEST_F(ProduceTest, LingerHoldsRecordsUntilItPassesOrAFlush) {
  start({ProducerLinger(100ms)});
  outcome a;
  cl_->TryProduce(Context(), rec("t", "a"), a.promise());
  std::shared_ptr<recBuf> rb;
  for (const auto& p : cl_->producer->topics.load()->at("t")->load()->partitions) {
    std::lock_guard lock(p->records->mu);
    if (!p->records->batches.empty()) rb = p->records;
  }
  ASSERT_TRUE(rb);
  std::shared_ptr<sink> s;
  {
    std::lock_guard lock(rb->mu);
    EXPECT_TRUE(rb->lingering);
    s = rb->sink;
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(s->drains(), 0);
  cl_->TryProduce(Context(), rec("t", "b"), nullptr);  // rides along, asks nothing
  EXPECT_EQ(s->drains(), 0);
  clock_.Advance(99ms);
  EXPECT_EQ(s->drains(), 0);
  clock_.Advance(1ms);
  ASSERT_TRUE(eventually([&] { return s->drains() >= 1; }));

  // Flushing drains at once, without waiting for the clock.
  std::shared_ptr<recBuf> other;
  for (const auto& p : cl_->producer->topics.load()->at("t")->load()->partitions) {
    if (p->records != rb) other = p->records;
  }
  ASSERT_TRUE(other);
  auto r = rec("t", "c");
  auto pr = std::make_shared<promisedRec>();
  pr->Record = r;
  pr->promise = noPromise;
  {
    std::lock_guard counted(cl_->producer->mu);
    cl_->producer->bufferedRecords += 1;
  }
  other->bufferRecord(pr, false);
  std::shared_ptr<sink> os;
  {
    std::lock_guard lock(other->mu);
    EXPECT_TRUE(other->lingering);
    os = other->sink;
  }
  const int64_t before = os->drains();
  auto [ended, cancel] = vt::core::WithCancel(Context());
  cancel();
  (void)run(cl_->Flush(ended));
  EXPECT_GT(os->drains(), before);
  std::lock_guard lock(other->mu);
  EXPECT_FALSE(other->lingering);
}

// ProduceSync returns once every promise ran, with each record's outcome.
TEST_F(ProduceTest, ProduceSyncCollectsEveryOutcome) {
  start();
  EXPECT_TRUE(run(cl_->ProduceSync(Context(), {})).empty());
  ProduceResults res = run(cl_->ProduceSync(Context(), {rec("", "x"), rec("", "y")}));
  ASSERT_EQ(res.size(), 2u);
  ASSERT_TRUE(res[0].Record && res[0].Record->Value) << (res[0].Record ? "novalue" : "norecord");
  ASSERT_TRUE(res[1].Record && res[1].Record->Value);
  EXPECT_EQ(*res[0].Record->Value, "x");
  EXPECT_EQ(*res[1].Record->Value, "y");
  EXPECT_TRUE(vt::core::Is(res.FirstErr(), errNoTopic()));
}

// A record promise that lets go of the last reference to its client frees the client on the
// client's own promise thread, which cannot wait for itself: the thread is stopped and freed
// once the promise has returned.
TEST_F(ProduceTest, AClientLetGoFromItsOwnPromiseIsFreed) {
  start();
  closeClient();
  std::shared_ptr<Client> held = std::move(cl_);
  std::weak_ptr<Client> weak = held;
  vt::core::Event dropped;
  vt::core::Event ran;
  std::atomic<bool> failed{false};
  held->TryProduce(Context(), rec("", "x"),
                   [keep = held, dropped, ran, &failed](Record*, Error err) mutable {
                     failed.store(vt::core::Is(err, errNoTopic()));
                     // The test's own reference goes first, so that this one is the last but
                     // the task's that runs the promise.
                     (void)dropped.WaitBlockingFor(20s);
                     keep.reset();
                     ran.Set();
                   });
  held.reset();
  dropped.Set();
  ASSERT_TRUE(ran.WaitBlockingFor(20s));
  EXPECT_TRUE(failed.load());
  // Nothing announces the end of a client: its last reference goes when the promise's task ends.
  for (int i = 0; i < 20000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}

// Records for a topic without metadata wait together behind one waiting task; they are
// partitioned in arrival order once the topic appears.
TEST_F(ProduceTest, RecordsForANewTopicWaitForItsMetadata) {
  start();
  outcome a, b;
  cl_->TryProduce(Context(), rec("fresh", "a"), a.promise());
  cl_->TryProduce(Context(), rec("fresh", "b"), b.promise());
  std::shared_ptr<unknownTopicProduces> entry;
  {
    std::lock_guard lock(cl_->producer->unknownTopicsMu);
    ASSERT_EQ(cl_->producer->unknownTopics.count("fresh"), 1u);
    entry = cl_->producer->unknownTopics.at("fresh");
    EXPECT_EQ(entry->buffered.size(), 2u);
  }
  EXPECT_TRUE(eventually([&] {
    return logger_->count(
               "producing to a new topic for the first time, fetching metadata to "
               "learn its partitions") == 1;
  }));
  meta_.set({{"t", {{0, 1}, {1, 2}}}, {"fresh", {{0, 3}}}});
  ASSERT_TRUE(testutil::advanceUntil(clock_, 10ms, [&] { return entry->wait->Closed(); }));
  ASSERT_TRUE(
      eventually([&] { return logger_->count("done waiting for metadata for new topic") == 1; }));
  std::shared_ptr<recBuf> rb =
      cl_->producer->topics.load()->at("fresh")->load()->partitions[0]->records;
  std::lock_guard lock(rb->mu);
  ASSERT_EQ(rb->batches.size(), 2u);
  EXPECT_EQ(*rb->batches[0]->Record->Value, "a");
  EXPECT_EQ(*rb->batches[1]->Record->Value, "b");
}

TEST_F(ProduceTest, RecordsWaitingForATopicTimeOut) {
  start({RecordDeliveryTimeout(1s)});
  outcome a;
  cl_->TryProduce(Context(), rec("later", "a"), a.promise());
  ASSERT_TRUE(testutil::advanceUntil(clock_, 50ms, [&] { return a.ran(); }));
  EXPECT_TRUE(vt::core::Is(a.error(), ErrRecordTimeout())) << a.error().message();
  EXPECT_EQ(cl_->BufferedProduceRecords(), 0);
}

// Waiting ends on the fifth unknown-topic answer, not the fourth; with RecordRetries the count
// of any failed load ends it, the last error kept as the cause.
TEST_F(ProduceTest, UnknownTopicAnswersEndTheWaitAtTheLimit) {
  struct tc {
    std::vector<Opt> opts;
    int errorsBefore;
    Error offered;
    std::string want;
  };
  std::vector<tc> cases = {
      {{}, 4, kerr::UnknownTopicOrPartition(), kerr::UnknownTopicOrPartition().message()},
      {{RecordRetries(2), UnknownTopicRetries(-1)},
       1,
       kerr::LeaderNotAvailable(),
       "no partitions available after attempting to refresh metadata 2 times, last err: " +
           kerr::LeaderNotAvailable().message()},
  };
  for (tc& c : cases) {
    start(c.opts);
    // The record is parked directly, for a topic the metadata loop is never asked about: every
    // error offered to its wait comes from the test.
    outcome a;
    auto pr = std::make_shared<promisedRec>();
    pr->Record = rec("q", "a");
    pr->promise = a.promise();
    std::shared_ptr<unknownTopicProduces> entry;
    {
      std::lock_guard counted(cl_->producer->mu);
      cl_->producer->bufferedRecords += 1;
    }
    {
      std::lock_guard lock(cl_->producer->unknownTopicsMu);
      cl_->addUnknownTopicRecord(pr);
      entry = cl_->producer->unknownTopics.at("q");
    }
    int retried = logger_->count("new topic metadata wait failed, retrying wait");
    for (int i = 0; i < c.errorsBefore; ++i) {
      Error e = c.offered;
      ASSERT_FALSE(entry->wait->TrySend(std::move(e)));
      ++retried;
      ASSERT_TRUE(eventually([&] {
        return logger_->count("new topic metadata wait failed, retrying wait") == retried;
      }));
    }
    EXPECT_FALSE(a.ran());
    Error e = c.offered;
    ASSERT_FALSE(entry->wait->TrySend(std::move(e)));
    ASSERT_TRUE(a.waitRan());
    EXPECT_EQ(a.error().message(), c.want);
    EXPECT_TRUE(vt::core::Is(a.error(), c.offered));
    closeClient();
    cl_.reset();
  }
}

}  // namespace
}  // namespace zolvane::zir
