// The processing layers together: an input, the input batcher, a buffer and a pool of
// pipelines that split, filter and fail messages, in front of a sink that fails batches at
// random. Every upstream transaction is answered once, and succeeds only when the sink wrote each
// of its messages that the processors kept.

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/buffer/stream.h"
#include "morva/internal/component/input/batcher/batcher.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/pipeline/pool.h"
#include "morva/internal/pipeline/stress_connectors.h"

namespace morva::pipeline {
namespace {

namespace testing = component::testing;
using component::processor::V1Ptr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

using stress::Id;
using stress::SplitAll;
// Picks 3, 10, 17 and so on.
bool Filtered(int id) { return id % 7 == 3; }
// Picks 5, 16, 27 and so on. 38 is the first id that is also filtered.
bool Failing(int id) { return id % 11 == 5; }

// Drops the filtered messages and fails the failing ones (which travel on flagged).
class Sieve final : public component::processor::AutoObserved {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<std::vector<message::Part>>> Process(Context, message::Part p) override {
    const int id = Id(p);
    // Tested before the filter, so 38, which matches both rules, is flagged and not dropped. The
    // checks at the end rely on this: a transaction holding a failing id may never succeed.
    if (Failing(id)) co_return Error("failing message");
    std::vector<message::Part> out;
    if (!Filtered(id)) out.push_back(p);
    co_return out;
  }
};

TEST(LayersTest, EveryTransactionIsAnsweredOnceAndSucceedsOnlyOnceWritten) {
  // Fixed seeds repeat the sizes and the sink's draws, though thread timing still varies between
  // runs.
  for (unsigned seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto out = std::make_shared<log::testing::CaptureOutput>();
    log::ModularPtr logger = testing::DebugLogger(out);
    auto local = component::metrics::NewLocal();

    auto child = std::make_shared<testing::ManualInput>();
    batch::policy::Config pc;
    // Batches of 1 to 4 messages, so batch limits seldom line up with transactions, and one sink
    // answer can bear on several of them.
    pc.Count = 1 + static_cast<int64_t>(rng() % 4);
    batch::policy::Deps deps;
    deps.logger = logger;
    deps.metrics = component::metrics::NewNamespaced(local);
    deps.mapping_env = tarquish::Environment::GlobalEnvironment();
    auto policy = batch::policy::Batcher::New(pc, deps);
    ASSERT_TRUE(policy.ok());
    auto batcher = component::input::batcher::Impl::New(std::move(*policy), child, logger);
    auto buf = component::buffer::Stream::New("memory", std::make_shared<testing::Memory>(),
                                              std::make_shared<testing::Obs>(logger, local));
    ASSERT_FALSE(buf->Consume(batcher->TransactionChan()));
    V1Ptr sieve =
        component::processor::NewAutoObservedProcessor("sieve", std::make_shared<Sieve>(), nullptr);
    auto pool =
        NewPool(1 + static_cast<int>(rng() % 3), logger, {std::make_shared<SplitAll>(), sieve});
    ASSERT_FALSE(pool->Consume(buf->TransactionChan()));

    // Upstream transactions of 1 to 4 messages with ids in order, keyed by the first id.
    constexpr int kTransactions = 150;
    // With sizes 2 and 3 the first entries are "m0" for ids 0, 1 and "m2" for ids 2, 3, 4. The map
    // sorts by text, so "m10" is sent before "m2"; no check depends on the order.
    std::map<std::string, std::vector<int>> sent;
    int next_id = 0;
    for (int i = 0; i < kTransactions; ++i) {
      std::vector<int> ids;
      for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) ids.push_back(next_id++);
      sent["m" + std::to_string(ids.front())] = ids;
    }
    testing::Upstream up;
    // Runs beside the sink loop below, which has to keep taking and answering for the layers to
    // move. It reads sent, which no longer changes.
    std::thread feeder([&] {
      for (const auto& kv : sent) {
        std::vector<std::string> texts;
        for (int id : kv.second) texts.push_back("m" + std::to_string(id));
        EXPECT_FALSE(vt::core::RunSync(child->q->Send(Context(), up.Make(texts))));
      }
      // The end of input passes from layer to layer until the pool closes its queue, which ends
      // the sink loop.
      child->q->Close();
    });

    std::set<int> written;
    std::mt19937 sink_rng(seed * 7919U);
    for (;;) {
      Result<message::Transaction> t = testing::Take(pool->TransactionChan());
      if (!t.ok()) {
        EXPECT_TRUE(vt::core::Is(t.error(), vt::xsync::ErrChannelClosed())) << t.error().message();
        break;
      }
      bool fail = sink_rng() % 5 == 0;
      // A flagged message fails its whole batch, on top of the one in five refused at random.
      for (size_t i = 0; i < t->Payload.Len(); ++i) fail = fail || t->Payload.At(i).ErrorGet();
      // Ids are recorded before the acknowledgement is sent, so a success seen upstream always
      // finds its messages in the set.
      if (!fail) {
        for (size_t i = 0; i < t->Payload.Len(); ++i) written.insert(Id(t->Payload.At(i)));
      }
      EXPECT_FALSE(testing::Ack(*t, fail ? Error("sink refused") : Error()));
    }
    feeder.join();
    EXPECT_FALSE(testing::WaitClosed(*pool));
    EXPECT_FALSE(testing::WaitClosed(*buf));
    EXPECT_FALSE(testing::WaitClosed(*batcher));

    // Answers may still be on their way after the layers have closed. Once enough have come, the
    // exact comparison rules out extra ones.
    ASSERT_TRUE(testing::Eventually([&] { return up.Total() >= sent.size(); }));
    EXPECT_EQ(up.Total(), sent.size());
    size_t succeeded = 0;
    for (const auto& kv : sent) {
      std::vector<Error> acks = up.Acks(kv.first);
      ASSERT_EQ(acks.size(), 1U) << kv.first;
      // A failed transaction proves nothing about its messages: some may have been written in a
      // batch that succeeded.
      if (acks.front()) continue;
      ++succeeded;
      for (int id : kv.second) {
        EXPECT_FALSE(Failing(id)) << kv.first << " succeeded with failing message " << id;
        if (!Filtered(id)) {
          EXPECT_TRUE(written.count(id)) << kv.first << " lost message " << id;
        }
      }
    }
    // Keeps the loop above from passing with nothing checked. At least one transaction must fail
    // too, since 150 transactions hold at least 150 ids and so include the failing id 5.
    EXPECT_GT(succeeded, 0U);
    EXPECT_LT(succeeded, sent.size());
  }
}

}  // namespace
}  // namespace morva::pipeline
