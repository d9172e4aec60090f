// Loading the producer ID against librdkafka's mock cluster: the first load asks the cluster,
// later loads bump the epoch locally until it runs out, and the answers that make a load retry,
// continue without an ID, or fail the producer for good.

#include <gtest/gtest.h>

#include <atomic>

#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/pkg/zir/topics.h"
#include "zolvane/testing/mock_cluster.h"

namespace zolvane::zir {
namespace {

using testing::MockCluster;
using testutil::run;
using testutil::writeCounter;
using vt::core::Error;

constexpr int16_t kInitProducerID = 22;

class ProducerIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MockCluster::Start(3);
    ASSERT_TRUE(started.ok()) << started.error().message();
    mc_ = std::move(*started);
  }
  void start(std::vector<Opt> extra = {}) {
    // One seed; the other brokers are discovered.
    std::string all = mc_->BootstrapServers();
    std::vector<Opt> opts = {SeedBrokers({all.substr(0, all.find(','))}), WithHooks({writes_})};
    opts.insert(opts.end(), extra.begin(), extra.end());
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    auto made = NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
  }
  void TearDown() override {
    if (cl_) run(cl_->Close());
  }
  Client::ProducerIDResult load() { return run(cl_->producerID(Context())); }
  void store(int64_t id, int16_t epoch, Error err) {
    cl_->producer->id.store(std::make_shared<const producerID>(producerID{id, epoch, err}));
  }
  std::shared_ptr<const producerID> stored() { return cl_->producer->id.load(); }

  std::unique_ptr<MockCluster> mc_;
  std::shared_ptr<writeCounter> writes_ = std::make_shared<writeCounter>();
  std::shared_ptr<Client> cl_;
};

// The first load asks; a reload with epochs left bumps locally and resets every partition's
// sequences; at epoch 32766 the reload asks the cluster again.
TEST_F(ProducerIDTest, TheFirstLoadAsksLaterOnesBumpTheEpochLocally) {
  ASSERT_FALSE(mc_->CreateTopic("t", 2, 1));
  start();
  Client::ProducerIDResult got = load();
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_GE(got.id, 0);
  EXPECT_GE(got.epoch, 0);
  EXPECT_EQ(writes_->count(kInitProducerID), 1);
  EXPECT_EQ(stored()->id, got.id);
  EXPECT_GE(cl_->producer->idVersion.load(), 0);
  // A usable ID is returned as it is.
  EXPECT_EQ(load().id, got.id);
  EXPECT_EQ(writes_->count(kInitProducerID), 1);

  // The record's answer is awaited: a sink still sending it would start its next batch with the
  // reset sequences and clear the flags looked at below.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto rec = std::make_shared<Record>();
  rec->Value = "v";
  rec->Topic = "t";
  cl_->TryProduce(Context(), rec, [sent](Record*, vt::core::Error) { sent->store(true); });
  ASSERT_TRUE(testutil::eventually([&] {
    auto tps = cl_->producer->topics.load();
    return sent->load() && tps->count("t") == 1 && tps->at("t")->load()->partitions.size() == 2;
  }));
  store(got.id, 32765, errReloadProducerID());
  Client::ProducerIDResult bumped = load();
  ASSERT_FALSE(bumped.err);
  EXPECT_EQ(bumped.id, got.id);
  EXPECT_EQ(bumped.epoch, 32766);
  EXPECT_EQ(writes_->count(kInitProducerID), 1);
  for (const auto& p : cl_->producer->topics.load()->at("t")->load()->partitions) {
    std::lock_guard lock(p->records->mu);
    EXPECT_TRUE(p->records->needSeqReset);
  }

  // The mock may refuse the exhausted epoch; what matters here is that the cluster is asked.
  store(got.id, 32766, errReloadProducerID());
  (void)load();
  EXPECT_EQ(writes_->count(kInitProducerID), 2);
}

// What one answer to InitProducerID makes of the load, and of the next one.
TEST_F(ProducerIDTest, AnswersDecideWhetherTheLoadIsKept) {
  struct tc {
    std::string name;
    std::function<void(MockCluster&)> inject;
    std::string wantErr;  // empty: none
    bool idKnown;         // the load gave an ID >= 0
    bool nextAsksAgain;   // the next load sends another request
  };
  std::vector<tc> cases = {
      {"concurrent transactions retry",
       [](MockCluster& mc) { mc.PushRequestErrors(kInitProducerID, {51}); },
       "unable to initialize a producer ID due to request failures: " +
           kerr::ConcurrentTransactions().message(),
       false, true},
      {"a final error fails the producer",
       [](MockCluster& mc) { mc.PushRequestErrors(kInitProducerID, {53}); },
       kerr::ErrorForCode(53).message(), false, false},
      {"no support continues without an ID",
       [](MockCluster& mc) { ASSERT_FALSE(mc.SetApiVersion(kInitProducerID, -1, -1)); }, "", false,
       false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.inject(*mc_);
    writes_ = std::make_shared<writeCounter>();
    start();
    Client::ProducerIDResult got = load();
    EXPECT_EQ(got.err ? got.err.message() : "", c.wantErr);
    EXPECT_EQ(got.id >= 0, c.idKnown);
    int before = writes_->count(kInitProducerID);
    Client::ProducerIDResult again = load();
    EXPECT_EQ(writes_->count(kInitProducerID) > before, c.nextAsksAgain);
    if (c.nextAsksAgain) {
      EXPECT_FALSE(again.err) << again.err.message();
      EXPECT_GE(again.id, 0);
    } else {
      EXPECT_EQ(again.err ? again.err.message() : "", c.wantErr);
    }
    run(cl_->Close());
    cl_.reset();
  }
}

// A cluster that issues no producer ID: an idempotent client goes on without one and says so
// once, however often the ID is loaded again; a transactional client cannot begin a transaction.
TEST_F(ProducerIDTest, WithoutAnIssuedIDIdempotenceWarnsOnceAndTransactionsFail) {
  ASSERT_FALSE(mc_->SetApiVersion(kInitProducerID, -1, -1));
  auto logs = std::make_shared<testutil::recordingLogger>();
  start({WithLogger(logs)});
  const std::string warning =
      "producing without idempotency: the cluster issued no producer ID, so a batch sent again "
      "after a lost answer may be stored twice";
  for (int i = 0; i < 2; ++i) {
    store(-1, -1, errReloadProducerID());
    Client::ProducerIDResult got = load();
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.id, -1);
  }
  EXPECT_EQ(writes_->count(kInitProducerID), 0);
  EXPECT_EQ(logs->count(warning), 1);
  run(cl_->Close());
  cl_.reset();

  auto txnLogs = std::make_shared<testutil::recordingLogger>();
  start({TransactionalID("no-id"), WithLogger(txnLogs)});
  Error err = run(cl_->BeginTransaction());
  EXPECT_TRUE(vt::core::Is(err, errNoProducerIDForTxn())) << err.message();
  EXPECT_EQ(txnLogs->count(warning), 0);
  // Nothing was begun: producing transactionally is still refused.
  EXPECT_FALSE(cl_->producer->producingTxn.load());
}

TEST_F(ProducerIDTest, DisabledIdempotencyNeverAsks) {
  start({DisableIdempotentWrite()});
  Client::ProducerIDResult got = load();
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.id, -1);
  EXPECT_EQ(got.epoch, -1);
  EXPECT_EQ(writes_->count(kInitProducerID), 0);
}

// Failing an ID takes effect only for the ID and epoch stored, and only once.
TEST_F(ProducerIDTest, FailingAnIDTakesOnlyTheCurrentOne) {
  start();
  store(7, 3, Error());
  cl_->failProducerID(7, 2, kerr::InvalidProducerEpoch());
  EXPECT_FALSE(stored()->err);
  cl_->failProducerID(7, 3, kerr::InvalidProducerEpoch());
  EXPECT_TRUE(vt::core::Is(stored()->err, kerr::InvalidProducerEpoch()));
  cl_->failProducerID(7, 3, kerr::OutOfOrderSequenceNumber());
  EXPECT_TRUE(vt::core::Is(stored()->err, kerr::InvalidProducerEpoch()));
  Client::ProducerIDResult got = load();
  EXPECT_TRUE(vt::core::Is(got.err, kerr::InvalidProducerEpoch()));
  EXPECT_EQ(writes_->count(kInitProducerID), 0);
}

TEST_F(ProducerIDTest, AnEndedContextReturnsAtOnce) {
  start();
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  cancel();
  Client::ProducerIDResult got = run(cl_->ProducerID(ctx));
  EXPECT_EQ(got.id, 0);
  EXPECT_EQ(got.epoch, 0);
  EXPECT_TRUE(vt::core::Is(got.err, ctx.Err())) << got.err.message();
}

}  // namespace
}  // namespace zolvane::zir
