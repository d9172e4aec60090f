// What a direct consumer proposes to assign as metadata fills in its topics.

#include <gtest/gtest.h>

#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using testing::FakeBroker;

// Partition -> offset `at` of one topic's proposal.
using Proposed = std::map<int32_t, int64_t>;

class DirectConsumerTest : public ::testing::Test {
 protected:
  void start(std::vector<Opt> opts) {
    opts.push_back(SeedBrokers({fb_.Address(1)}));
    auto made = NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
  }
  void TearDown() override {
    if (cl_) testutil::run(cl_->Close());
  }
  // Waits until metadata gave the topic its partitions.
  void loaded(const std::string& topic, size_t partitions) {
    ASSERT_TRUE(testutil::eventually([&] {
      std::shared_ptr<const topicsPartitionsData> tps = cl_->consumer->d->tps->load();
      auto it = tps->find(topic);
      if (it == tps->end()) return false;
      auto data = it->second->load();
      return data && data->partitions.size() == partitions;
    })) << topic;
  }
  std::map<std::string, Proposed> search() {
    std::lock_guard lock(cl_->consumer->mu);
    std::optional<PartitionOffsets> got = cl_->consumer->d->findNewAssignments();
    std::map<std::string, Proposed> out;
    if (!got) return out;
    for (const auto& [t, ps] : *got) {
      for (const auto& [p, o] : ps) out[t][p] = o.at;
    }
    EXPECT_FALSE(out.empty()) << "a proposal is never empty";
    return out;
  }

  FakeBroker fb_{1, {{"t", {1, 1, 1}}, {"data", {1}}, {"alpha", {1, 1}}, {"xyz", {1}}}};
  std::shared_ptr<Client> cl_;
};

TEST_F(DirectConsumerTest, ExplicitPartitionsWinOverWholeTopicsAndAreProposedOnce) {
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][0] = Offset().At(5);
  (*parts)["t"][9] = Offset().At(1);  // beyond what metadata knows: handed to offset loading
  start({ConsumePartitions(parts), ConsumeResetOffset(Offset().AtEnd())});
  loaded("t", 3);
  cl_->AddConsumeTopics({"t"});
  EXPECT_EQ(search(), (std::map<std::string, Proposed>{{"t", {{0, 5}, {9, 1}}}}))
      << "a topic consumed by explicit partitions keeps only those";
  EXPECT_TRUE(search().empty());

  // Newly added partitions, and topics given without partitions, which are dropped.
  PartitionOffsets more;
  more["t"][2] = Offset().At(7);
  more["t"][0] = Offset().At(50);  // already consumed: not moved, not proposed again
  more["xyz"];
  cl_->AddConsumePartitions(more);
  EXPECT_EQ(more.count("xyz"), 0u);
  EXPECT_EQ(search(), (std::map<std::string, Proposed>{{"t", {{2, 7}}}}));
}

TEST_F(DirectConsumerTest, WholeTopicsFromTheResetOffsetOnceTheirPartitionsAreKnown) {
  start({ConsumeTopics({"alpha"}), ConsumeResetOffset(Offset().AtEnd())});
  loaded("alpha", 2);
  EXPECT_EQ(search(), (std::map<std::string, Proposed>{{"alpha", {{0, -1}, {1, -1}}}}));
  cl_->AddConsumeTopics({"data"});
  loaded("data", 1);
  EXPECT_EQ(search(), (std::map<std::string, Proposed>{{"data", {{0, -1}}}}));
  EXPECT_TRUE(search().empty());
  std::vector<std::string> topics = cl_->GetConsumeTopics();
  EXPECT_EQ(topics, (std::vector<std::string>{"alpha", "data"}));
}

TEST_F(DirectConsumerTest, ExpressionsMatchAnywhereInTheName) {
  start({ConsumeTopics({"a"}), ConsumeRegex(), ConsumeResetOffset(Offset().AtStart())});
  loaded("alpha", 2);
  loaded("xyz", 1);
  std::map<std::string, Proposed> got = search();
  EXPECT_EQ(got.count("data"), 1u);
  EXPECT_EQ(got.count("alpha"), 1u);
  EXPECT_EQ(got.count("xyz"), 0u);
  EXPECT_EQ(got.count("t"), 0u);
  EXPECT_EQ(got["alpha"], (Proposed{{0, -2}, {1, -2}}));
  EXPECT_FALSE(cl_->consumer->d->reSeen.at("xyz"));

  // Adding topics or partitions does nothing with expressions.
  std::vector<std::string> before = cl_->GetConsumeTopics();
  cl_->AddConsumeTopics({"new"});
  PartitionOffsets parts;
  parts["t"][0] = Offset().At(1);
  cl_->AddConsumePartitions(parts);
  EXPECT_EQ(cl_->GetConsumeTopics(), before);
  EXPECT_TRUE(cl_->consumer->d->ps.empty());
}

TEST_F(DirectConsumerTest, APurgedTopicAddedAgainStartsItsExplicitPartitionsWhereTheyWere) {
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][1] = Offset().At(40);
  start({ConsumePartitions(parts)});
  loaded("t", 3);
  EXPECT_EQ(search(), (std::map<std::string, Proposed>{{"t", {{1, 40}}}}));
  std::vector<std::string> purge{"t"};
  testutil::run(cl_->PurgeTopicsFromConsuming(purge));
  EXPECT_TRUE(search().empty());
  EXPECT_TRUE(cl_->GetConsumeTopics().empty());

  cl_->AddConsumeTopics({"t"});
  loaded("t", 3);
  EXPECT_EQ(search(), (std::map<std::string, Proposed>{{"t", {{0, -2}, {1, 40}, {2, -2}}}}));
}

TEST_F(DirectConsumerTest, NothingWantedProposesNothing) {
  start({});
  ASSERT_NE(cl_->consumer->d, nullptr) << "every client without a group consumes directly";
  EXPECT_TRUE(search().empty());
  EXPECT_TRUE(cl_->GetConsumeTopics().empty());
}

}  // namespace
}  // namespace zolvane::zir
