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

// "t[0{5 e-1 ce0} 9{1 e-1 ce0}], u[...]" as topic -> partition -> offset.
std::map<std::string, Proposed> parseAssignment(const std::string& s) {
  // Expects well-formed text, with every bracket and brace closed. For "t[0{5 e-1 ce0} 9{1 e-1
  // ce0}]" the outer loop takes the topic t and the inner one yields 0 at 5 and 9 at 1. Empty text
  // gives an empty map.
  std::map<std::string, Proposed> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('[', i);
    if (open == std::string::npos) break;
    std::string topic = s.substr(i, open - i);
    size_t close = s.find(']', open);
    std::string body = s.substr(open + 1, close - open - 1);
    size_t k = 0;
    while (k < body.size()) {
      size_t brace = body.find('{', k);
      size_t end = body.find('}', brace);
      int32_t p = std::stoi(body.substr(k, brace - k));
      // stoll stops at the first character that cannot belong to the number, so "5 e-1 ce0" gives
      // 5 and the epochs are ignored. A relative part is lost too: "-1-4" would read as -1.
      int64_t at = std::stoll(body.substr(brace + 1));
      out[topic][p] = at;
      k = end + 1;
      while (k < body.size() && body[k] == ' ') ++k;
    }
    i = close + 1;
    while (i < s.size() && (s[i] == ',' || s[i] == ' ')) ++i;
  }
  return out;
}

// The direct consumer's proposals are seen through what the consumer assigns after each
// metadata update.
class DirectConsumerTest : public ::testing::Test {
 protected:
  // The seed broker and the logger are added to every test's options, as the assertions read the
  // log. If the client cannot be made, cl_ stays null and TearDown has nothing to close.
  void start(std::vector<Opt> opts) {
    opts.push_back(SeedBrokers({fb_.Address(1)}));
    opts.push_back(WithLogger(log_));
    auto made = NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
  }
  void TearDown() override {
    if (cl_) testutil::run(cl_->Close());
  }
  // Log values arrive as std::any, holding either a std::string or a C string; a value of another
  // type reads as empty and so matches no key or reason.
  static std::string text(const std::any& a) {
    if (const auto* s = std::any_cast<std::string>(&a)) return *s;
    if (const auto* c = std::any_cast<const char*>(&a)) return *c;
    return "";
  }
  std::vector<std::string> assignments() const {
    std::vector<std::string> out;
    for (const auto& l : log_->lines()) {
      if (l.msg != "assigning partitions") continue;
      std::string why, input;
      // kv alternates keys and values; the i + 1 bound keeps a last key without a value from being
      // read past the end.
      for (size_t i = 0; i + 1 < l.kv.size(); i += 2) {
        std::string k = text(l.kv[i]);
        if (k == "why") why = text(l.kv[i + 1]);
        if (k == "input") input = text(l.kv[i + 1]);
      }
      if (why == "new assignments from direct consumer") out.push_back(input);
    }
    return out;
  }
  // The next assignment of new partitions.
  std::map<std::string, Proposed> next() {
    EXPECT_TRUE(testutil::eventually([&] { return assignments().size() > seen_; }))
        << "nothing new was assigned";
    std::vector<std::string> all = assignments();
    // Reached when the wait ran out: the empty map lets the caller's comparison fail instead of
    // indexing past the end.
    if (all.size() <= seen_) return {};
    return parseAssignment(all[seen_++]);
  }
  // After one more complete metadata step, nothing new was assigned.
  void quiet() {
    // Read before the trigger, so that a step finishing at once still counts as newer. Every
    // earlier assignment must have been taken with next(), or the size check below fails on it.
    int64_t runs = cl_->consumer->metadataRuns();
    cl_->triggerUpdateMetadataNow("test");
    EXPECT_TRUE(testutil::eventually([&] { return cl_->consumer->metadataRuns() > runs; }));
    EXPECT_EQ(assignments().size(), seen_);
  }

  // Each topic lists the leader of each partition: t has partitions 0 to 2 and alpha 0 and 1, all
  // led by broker 1.
  FakeBroker fb_{1, {{"t", {1, 1, 1}}, {"data", {1}}, {"alpha", {1, 1}}, {"xyz", {1}}}};
  std::shared_ptr<testutil::recordingLogger> log_ =
      std::make_shared<testutil::recordingLogger>(LogLevelInfo);
  std::shared_ptr<Client> cl_;
  size_t seen_ = 0;
};

TEST_F(DirectConsumerTest, ExplicitPartitionsWinOverWholeTopicsAndAreProposedOnce) {
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][0] = Offset().At(5);
  (*parts)["t"][9] = Offset().At(1);  // beyond what metadata knows: handed to offset loading
  start({ConsumePartitions(parts), ConsumeResetOffset(Offset().AtEnd())});
  // Partitions 1 and 2 of t exist but were not asked for, so they are absent although a reset
  // offset is set.
  EXPECT_EQ(next(), (std::map<std::string, Proposed>{{"t", {{0, 5}, {9, 1}}}}));
  cl_->AddConsumeTopics({"t"});
  quiet();  // a topic consumed by explicit partitions keeps only those

  // Newly added partitions, and topics given without partitions, which are dropped.
  PartitionOffsets more;
  more["t"][2] = Offset().At(7);
  more["t"][0] = Offset().At(50);  // already consumed: not moved, not proposed again
  more["xyz"];
  cl_->AddConsumePartitions(more);
  // The call edits the caller's map: the entry without partitions is gone from it afterwards.
  EXPECT_EQ(more.count("xyz"), 0u);
  // Only partition 2 is new, so it is proposed alone; partition 0 keeps its place from offset 5
  // rather than jumping to 50.
  EXPECT_EQ(next(), (std::map<std::string, Proposed>{{"t", {{2, 7}}}}));
}

TEST_F(DirectConsumerTest, WholeTopicsFromTheResetOffsetOnceTheirPartitionsAreKnown) {
  start({ConsumeTopics({"alpha"}), ConsumeResetOffset(Offset().AtEnd())});
  // -1 stands for the end of a partition and comes from the reset offset, here once for each of
  // alpha's two partitions.
  EXPECT_EQ(next(), (std::map<std::string, Proposed>{{"alpha", {{0, -1}, {1, -1}}}}));
  cl_->AddConsumeTopics({"data"});
  // alpha was proposed before and does not appear again beside data.
  EXPECT_EQ(next(), (std::map<std::string, Proposed>{{"data", {{0, -1}}}}));
  quiet();
  std::vector<std::string> topics = cl_->GetConsumeTopics();
  EXPECT_EQ(topics, (std::vector<std::string>{"alpha", "data"}));
}

TEST_F(DirectConsumerTest, ExpressionsMatchAnywhereInTheName) {
  start({ConsumeTopics({"a"}), ConsumeRegex(), ConsumeResetOffset(Offset().AtStart())});
  std::map<std::string, Proposed> got = next();
  EXPECT_EQ(got.count("data"), 1u);
  EXPECT_EQ(got.count("alpha"), 1u);
  EXPECT_EQ(got.count("xyz"), 0u);
  EXPECT_EQ(got.count("t"), 0u);
  EXPECT_EQ(got["alpha"], (Proposed{{0, -2}, {1, -2}}));
  // The failed match is remembered as false, and at() would throw if xyz had not been tried
  // against the expression.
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
  EXPECT_EQ(next(), (std::map<std::string, Proposed>{{"t", {{1, 40}}}}));
  std::vector<std::string> purge{"t"};
  testutil::run(cl_->PurgeTopicsFromConsuming(purge));
  quiet();
  EXPECT_TRUE(cl_->GetConsumeTopics().empty());

  cl_->AddConsumeTopics({"t"});
  // Partition 1 resumes from its explicit offset 40, while 0 and 2 come in through the whole
  // topic. With no reset offset configured they begin at -2, the start.
  EXPECT_EQ(next(), (std::map<std::string, Proposed>{{"t", {{0, -2}, {1, 40}, {2, -2}}}}));
}

TEST_F(DirectConsumerTest, NothingWantedProposesNothing) {
  start({});
  ASSERT_NE(cl_->consumer->d, nullptr) << "every client without a group consumes directly";
  // seen_ is still 0 here, so this demands that no assignment was logged since the client started.
  quiet();
  EXPECT_TRUE(cl_->GetConsumeTopics().empty());
}

}  // namespace
}  // namespace zolvane::zir
