// Idempotent producing against brokers that deduplicate by producer ID, epoch and sequence:
// failures in one partition and lost answers in another store no record twice, requests behind
// a lost answer go again in order, an exhausted epoch takes a new producer ID, and the data-loss
// callback runs on the client's own thread, free to produce again.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/generated/produce_response.h"
#include "kafkaproto/record_batch.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/partitioner.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/pkg/zir/scripted_produce_testing.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::Step;
using vt::core::Error;

// What the promises of the records produced so far saw, by value.
struct outcomes {
  std::mutex mu;
  std::map<std::string, Error> errs;
  std::map<std::string, int64_t> offsets;
  bool done(const std::string& v) {
    std::lock_guard lock(mu);
    return errs.count(v) > 0;
  }
};

// The values a partition's log holds, in log order, each with the epoch it was stored with.
std::vector<std::pair<std::string, int16_t>> storedValues(const FakeBroker& fb, int32_t partition) {
  std::vector<std::pair<std::string, int16_t>> out;
  for (const testing::StoredEntry& e : fb.Stored("t", partition)) {
    auto b = kafkaproto::ParseRecordBatch(e.bytes);
    if (!b.ok()) {
      out.emplace_back("<unparsable>", -1);
      continue;
    }
    kafkaproto::RecordStorage storage;
    auto recs = kafkaproto::DecodeRecords(*b, storage);
    if (!recs.ok()) {
      out.emplace_back("<undecodable>", -1);
      continue;
    }
    for (const auto& r : *recs)
      out.emplace_back(std::string(r.value.value_or("")), e.producer_epoch);
  }
  return out;
}

// A produce request answered with code for every partition, storing nothing.
Step refuseWith(int16_t code) {
  return Step::Expect(0).Answer([code](const kp::DecodedRequest& d) {
    std::atomic<int64_t> unused{0};
    std::unique_ptr<kp::Response> r = produceOK(d, unused);
    for (auto& t : dynamic_cast<kp::ProduceResponse&>(*r).Responses) {
      for (auto& p : t.PartitionResponses) {
        p.ErrorCode = code;
        p.BaseOffset = -1;
      }
    }
    return r;
  });
}

// Brokers 1 and 2, leading partitions 0 and 1 of "t", keeping what is produced to them and
// issuing producer ID 7 at epoch 0.
class EpochTest : public ::testing::Test {
 protected:
  void SetUp() override { brokers(); }
  // Fresh brokers: nothing stored, no producer known.
  void brokers() {
    fb_ = std::make_unique<FakeBroker>(2, std::vector<testing::FakeTopic>{{"t", {1, 2}}});
    fb_->KeepProduced();
    fb_->Handle(22, [](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
      auto r = std::make_unique<kp::InitProducerIdResponse>();
      r->ProducerId = 7;
      r->ProducerEpoch = 0;
      return r;
    });
  }
  void start(std::vector<Opt> extra) {
    std::vector<Opt> opts = {SeedBrokers({fb_->Address(1)}),
                             RecordPartitioner(ManualPartitioner())};
    opts.insert(opts.end(), extra.begin(), extra.end());
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    auto made = newClientWithClock(opts, clock_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
  }
  void TearDown() override {
    if (cl_) {
      ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    }
  }
  // pad dots after the value make the record larger; its outcome is kept under the value alone.
  static void produceTo(const std::shared_ptr<Client>& cl, const std::shared_ptr<outcomes>& seen,
                        const std::string& value, int32_t partition, size_t pad = 0) {
    auto r = std::make_shared<Record>();
    r->Topic = "t";
    r->Partition = partition;
    r->Value = value + std::string(pad, '.');
    cl->TryProduce(Context(), r, [seen, value](Record* rec, Error err) {
      std::lock_guard lock(seen->mu);
      seen->errs[value] = std::move(err);
      seen->offsets[value] = rec->Offset;
    });
  }
  void produce(const std::string& value, int32_t partition, size_t pad = 0) {
    produceTo(cl_, seen_, value, partition, pad);
  }
  bool stepUntil(const std::function<bool()>& cond) {
    return testutil::advanceUntil(clock_, 20ms, cond);
  }
  int producesTo(int32_t node) {
    int n = 0;
    for (const auto& f : fb_->Frames()) n += f.key == 0 && f.node == node;
    return n;
  }

  vt::core::FakeClock clock_;
  std::unique_ptr<FakeBroker> fb_;
  std::shared_ptr<outcomes> seen_ = std::make_shared<outcomes>();
  std::shared_ptr<Client> cl_;
};

// Broker 1 stores the first batch of partition 0 and its answer is lost; meanwhile broker 2
// answers partition 1 with an error until RecordRetries fail its record. Refusals that leave
// nothing stored keep the epoch; a time-out may have stored the refused batch, so a new epoch
// follows, and the batch whose answer was lost goes again under its old epoch and sequence
// first, where the broker recognises it. Either way every record is stored once at most, every
// acknowledged one exactly once, and no data loss is reported.
TEST_F(EpochTest, AFailedPartitionAndALostAnswerStoreNothingTwice) {
  struct tc {
    std::string name;
    int16_t refusal;
    const Error* refusalErr;
    int16_t epochAfter;  // the epoch of the records produced after the failure
  };
  std::vector<tc> cases = {
      {"too few replicas: nothing stored, the epoch stays", 19, &kerr::NotEnoughReplicas(), 0},
      {"a time-out: maybe stored, a new epoch", 7, &kerr::RequestTimedOut(), 1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    brokers();
    fb_->ScriptKey(1, 0, {Step::Expect(0).LoseAnswer().HoldUntil(c.name)});
    std::vector<Step> refusals = {refuseWith(c.refusal), refuseWith(c.refusal)};
    fb_->ScriptKey(2, 0, std::move(refusals));
    std::atomic<int> losses{0};
    start({RecordRetries(2),
           ProducerOnDataLossDetected([&](std::string_view, int32_t) { losses++; })});

    produce("a0", 0);
    produce("b0", 1);
    ASSERT_TRUE(stepUntil([&] { return producesTo(1) == 1 && seen_->done("b0"); }));
    // The next record of partition 1 starts after the failure, in the epoch it left.
    produce("b1", 1);
    ASSERT_TRUE(stepUntil([&] { return seen_->done("b1"); }));
    fb_->Release(c.name);
    ASSERT_TRUE(stepUntil([&] { return seen_->done("a0"); }));
    produce("a1", 0);
    ASSERT_TRUE(stepUntil([&] { return seen_->done("a1"); }));

    {
      std::lock_guard lock(seen_->mu);
      EXPECT_TRUE(vt::core::Is(seen_->errs["b0"], *c.refusalErr)) << seen_->errs["b0"].message();
      for (const char* v : {"a0", "a1", "b1"}) {
        EXPECT_FALSE(seen_->errs[v]) << v << ": " << seen_->errs[v].message();
      }
      // The resent batch is answered with the offset the broker stored it at.
      EXPECT_EQ(seen_->offsets["a0"], 0);
      EXPECT_EQ(seen_->offsets["a1"], 1);
      EXPECT_EQ(seen_->offsets["b1"], 0);
    }
    using stored = std::vector<std::pair<std::string, int16_t>>;
    EXPECT_EQ(storedValues(*fb_, 0), (stored{{"a0", 0}, {"a1", c.epochAfter}}));
    EXPECT_EQ(storedValues(*fb_, 1), (stored{{"b1", c.epochAfter}}));
    EXPECT_EQ(losses.load(), 0);
    EXPECT_TRUE(fb_->Failures().empty());

    ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    cl_.reset();
    seen_ = std::make_shared<outcomes>();
  }
}

// Four requests of one partition in flight; the broker stores the first of them and its
// connection closes before any answer, so the three behind it are never read. All four go again
// with the sequences they had: the broker recognises the stored one and answers it with its
// offset, and stores the others once, in order.
TEST_F(EpochTest, RequestsBehindALostAnswerGoAgainAndAreStoredOnceInOrder) {
  fb_->ScriptKey(1, 0, {Step::Expect(0).Default(), Step::Expect(0).LoseAnswer().HoldUntil("lost")});
  std::atomic<int> losses{0};
  // Records of 300 bytes never share a batch of 512.
  start({ProducerBatchMaxBytes(512),
         ProducerOnDataLossDetected([&](std::string_view, int32_t) { losses++; })});
  produce("a", 0, 300);
  ASSERT_TRUE(stepUntil([&] { return seen_->done("a"); }));
  for (const char* v : {"b", "c", "d", "e"}) produce(v, 0, 300);
  std::shared_ptr<sink> s;
  {
    std::shared_ptr<recBuf> rb =
        cl_->producer->topics.load()->at("t")->load()->partitions.at(0)->records;
    std::lock_guard lock(rb->mu);
    s = rb->sink;
  }
  ASSERT_TRUE(s);
  ASSERT_TRUE(testutil::eventually([&] { return s->inflightSem.GetCount() == 4; }));
  fb_->Release("lost");
  ASSERT_TRUE(stepUntil([&] {
    for (const char* v : {"b", "c", "d", "e"}) {
      if (!seen_->done(v)) return false;
    }
    return true;
  }));
  {
    std::lock_guard lock(seen_->mu);
    int64_t offset = 0;
    for (const char* v : {"a", "b", "c", "d", "e"}) {
      EXPECT_FALSE(seen_->errs[v]) << v << ": " << seen_->errs[v].message();
      EXPECT_EQ(seen_->offsets[v], offset++) << v;
    }
  }
  using stored = std::vector<std::pair<std::string, int16_t>>;
  stored want;
  for (const char* v : {"a", "b", "c", "d", "e"}) want.emplace_back(v + std::string(300, '.'), 0);
  EXPECT_EQ(storedValues(*fb_, 0), want);
  EXPECT_GE(producesTo(1), 2 + 4);
  EXPECT_EQ(losses.load(), 0);
  EXPECT_TRUE(fb_->Failures().empty());
}

// The batch whose answer was lost goes again under its old epoch after a new one began, and the
// broker refuses that epoch: nothing tells whether the broker holds the batch, so its records
// fail saying they may be stored, without a data-loss report; the partition goes on in the new
// epoch from sequence 0.
TEST_F(EpochTest, ABatchWhoseOldEpochIsRefusedFailsSayingItMayBeStored) {
  fb_->ScriptKey(1, 0, {Step::Expect(0).LoseAnswer().HoldUntil("lost"), refuseWith(47)});
  fb_->ScriptKey(2, 0, {refuseWith(7), refuseWith(7)});  // REQUEST_TIMED_OUT: a new epoch
  std::atomic<int> losses{0};
  start(
      {RecordRetries(2), ProducerOnDataLossDetected([&](std::string_view, int32_t) { losses++; })});
  produce("a0", 0);
  produce("b0", 1);
  ASSERT_TRUE(stepUntil([&] { return producesTo(1) == 1 && seen_->done("b0"); }));
  produce("b1", 1);
  ASSERT_TRUE(stepUntil([&] { return seen_->done("b1"); }));
  fb_->Release("lost");
  ASSERT_TRUE(stepUntil([&] { return seen_->done("a0"); }));
  produce("a1", 0);
  ASSERT_TRUE(stepUntil([&] { return seen_->done("a1"); }));
  {
    std::lock_guard lock(seen_->mu);
    const Error& a0 = seen_->errs["a0"];
    EXPECT_TRUE(vt::core::Is(a0, ErrRecordsMayBeStored())) << a0.message();
    EXPECT_TRUE(vt::core::Is(a0, kerr::InvalidProducerEpoch())) << a0.message();
    EXPECT_FALSE(seen_->errs["a1"]) << seen_->errs["a1"].message();
  }
  using stored = std::vector<std::pair<std::string, int16_t>>;
  EXPECT_EQ(storedValues(*fb_, 0), (stored{{"a0", 0}, {"a1", 1}}));
  EXPECT_EQ(losses.load(), 0);
  ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
  cl_.reset();
}

// Records failed at once while their batch is written and not yet answered: the broker stores
// the batch all the same, so the records produced next must not take its sequence numbers in its
// epoch, where the broker would take them for that batch again and store nothing of them.
TEST_F(EpochTest, RecordsAbortedInFlightLeaveTheirSequencesToTheBroker) {
  fb_->ScriptKey(1, 0, {Step::Expect(0).Default().HoldUntil("held")});
  start({});
  produce("a", 0);
  ASSERT_TRUE(fb_->WaitForRequest(0, 1, 10s));
  cl_->UnsafeAbortBufferedRecords();
  ASSERT_TRUE(stepUntil([&] { return seen_->done("a"); }));
  std::shared_ptr<recBuf> rb =
      cl_->producer->topics.load()->at("t")->load()->partitions.at(0)->records;
  fb_->Release("held");
  // The answer to the aborted batch is in: nothing of the partition is in flight any more.
  ASSERT_TRUE(stepUntil([&] {
    std::lock_guard lock(rb->mu);
    return rb->inflight == 0;
  }));
  produce("b", 0);
  ASSERT_TRUE(stepUntil([&] { return seen_->done("b"); }));
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_TRUE(vt::core::Is(seen_->errs["a"], ErrAborting())) << seen_->errs["a"].message();
    EXPECT_FALSE(seen_->errs["b"]) << seen_->errs["b"].message();
    EXPECT_EQ(seen_->offsets["b"], 1);
  }
  using stored = std::vector<std::pair<std::string, int16_t>>;
  EXPECT_EQ(storedValues(*fb_, 0), (stored{{"a", 0}, {"b", 1}}));
  EXPECT_TRUE(fb_->Failures().empty());
}

// A failure that may have stored its batch needs a new epoch; when the producer ID has no epoch
// left to bump to, the client asks for a new ID instead of wrapping the epoch, and the next
// records go under it from sequence 0.
TEST_F(EpochTest, AnExhaustedEpochTakesANewProducerID) {
  std::atomic<int> inits{0};
  fb_->Handle(22, [&inits](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto r = std::make_unique<kp::InitProducerIdResponse>();
    const bool first = inits.fetch_add(1) == 0;
    r->ProducerId = first ? 7 : 8;
    r->ProducerEpoch = first ? 32766 : 0;
    return r;
  });
  fb_->ScriptKey(1, 0, {refuseWith(7)});  // REQUEST_TIMED_OUT: maybe stored
  start({RecordRetries(1)});
  produce("a", 0);
  ASSERT_TRUE(stepUntil([&] { return seen_->done("a"); }));
  produce("b", 0);
  ASSERT_TRUE(stepUntil([&] { return seen_->done("b"); }));
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_TRUE(vt::core::Is(seen_->errs["a"], kerr::RequestTimedOut()))
        << seen_->errs["a"].message();
    EXPECT_FALSE(seen_->errs["b"]) << seen_->errs["b"].message();
  }
  EXPECT_EQ(inits.load(), 2);
  std::vector<testing::StoredEntry> log = fb_->Stored("t", 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].producer_id, 8);
  EXPECT_EQ(log[0].producer_epoch, 0);
  EXPECT_EQ(log[0].base_sequence, 0);
  EXPECT_TRUE(fb_->Failures().empty());
}

// A refused epoch is data loss: the callback runs on the client's own callback thread, under no
// lock of the producer, so producing to the very partition from it goes through; the refused
// batch goes again in a new epoch.
TEST_F(EpochTest, TheDataLossCallbackMayProduceToItsOwnPartition) {
  fb_->ScriptKey(1, 0, {refuseWith(45)});  // OUT_OF_ORDER_SEQUENCE_NUMBER
  std::atomic<int> calls{0};
  std::atomic<bool> onOwnThread{false};
  std::weak_ptr<Client> weak;
  std::shared_ptr<outcomes> seen = seen_;
  start({ProducerOnDataLossDetected([&, seen](std::string_view topic, int32_t partition) {
    std::shared_ptr<Client> cl = weak.lock();
    if (!cl) return;
    onOwnThread = cl->callbacks && cl->callbacks->get_executor().running_in_this_thread();
    if (calls.fetch_add(1) == 0 && topic == "t")
      produceTo(cl, seen, "from the callback", partition);
  })});
  weak = cl_;
  produce("first", 0);
  ASSERT_TRUE(stepUntil([&] { return seen_->done("first") && seen_->done("from the callback"); }));
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_FALSE(seen_->errs["first"]) << seen_->errs["first"].message();
    EXPECT_FALSE(seen_->errs["from the callback"]) << seen_->errs["from the callback"].message();
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(onOwnThread.load());
  using stored = std::vector<std::pair<std::string, int16_t>>;
  EXPECT_EQ(storedValues(*fb_, 0), (stored{{"first", 1}, {"from the callback", 1}}));
  // The callback refers to this test's values: the client ends before they do.
  ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
  cl_.reset();
}

}  // namespace
}  // namespace zolvane::zir
