// Offset loading against the agent and tavix-local: a time lookup starts where kcat's
// `-o s@<ms>` starts, and an exact offset with a leader epoch, which the agent cannot check by
// epoch, starts at the exact offset.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/offset_loader_testutil.h"
#include "zolvane/pkg/zir/options.h"

namespace vt::e2e {
namespace {

namespace zir = zolvane::zir;
using std::chrono::milliseconds;

int64_t nowMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class OffsetLoadingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed by these tests";
    cluster_ = std::make_unique<Cluster>("offset-loading");
    ASSERT_FALSE(HasFailure());
    cluster_->StartAgent();
  }
  void TearDown() override {
    if (cl_) zir::testutil::run(cl_->Close());
  }

  void produce(const std::string& lines) {
    fs::path in = cluster_->Dir() / "records.in";
    std::ofstream(in, std::ios::trunc) << lines;
    int st = -1;
    std::string out = Shell(
        "timeout 60 kcat -P -b " + cluster_->Broker() + " -t t -p 0 -l " + in.string() + " 2>&1",
        &st);
    ASSERT_EQ(st, 0) << out << cluster_->AgentLog();
  }

  // The offset of the first record kcat consumes from partition 0 starting at spec, or end when
  // it consumes nothing.
  int64_t kcatStart(const std::string& spec, int64_t end) {
    int st = -1;
    std::string out = Shell("timeout 60 kcat -C -q -b " + cluster_->Broker() + " -t t -p 0 -o " +
                                spec + " -c 1 -e -f '%o\\n' 2>/dev/null",
                            &st);
    EXPECT_EQ(st, 0) << spec;
    return out.empty() ? end : std::stoll(out);
  }

  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<zir::Client> cl_;
};

TEST_F(OffsetLoadingE2ETest, TimeLookupsAndUncheckedEpochsStartWhereKcatStarts) {
  produce("a0\na1\na2\n");
  // Records produced from here on carry a later timestamp than the first three.
  std::this_thread::sleep_for(milliseconds(20));
  const int64_t between = nowMillis();
  std::this_thread::sleep_for(milliseconds(20));
  produce("b3\nb4\n");
  constexpr int64_t kEnd = 5;

  auto made = zir::NewClient({zir::SeedBrokers({cluster_->Broker()})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  cl_ = *made;
  auto tps = zir::testutil::loaderTopicStateFromMetadata(*cl_, "t");
  ASSERT_TRUE(tps.ok()) << tps.error().message();
  std::shared_ptr<zir::consumerSession> s = zir::testutil::currentLoaderSession(*cl_, *tps);

  struct startCase {
    zir::listOrEpochLoads::loadType type;
    zir::Offset offset;
    std::string kcat;
  };
  const zir::Offset o = zir::NewOffset();
  const int64_t later = nowMillis() + 3'600'000;
  const std::vector<startCase> cases = {
      {zir::listOrEpochLoads::loadTypeList, o.AfterMilli(between), "s@" + std::to_string(between)},
      {zir::listOrEpochLoads::loadTypeList, o.AfterMilli(0), "s@0"},
      {zir::listOrEpochLoads::loadTypeList, o.AfterMilli(later), "s@" + std::to_string(later)},
      {zir::listOrEpochLoads::loadTypeList, o.AtEnd().Relative(-2), "-2"},
      {zir::listOrEpochLoads::loadTypeEpoch, o.At(1).WithEpoch(0), "1"},
      {zir::listOrEpochLoads::loadTypeEpoch, o.At(40).WithEpoch(0), "end"},
  };
  for (const startCase& c : cases) {
    std::optional<int64_t> got = zir::testutil::loadAndWait(s, "t", 0, c.type, c.offset);
    ASSERT_TRUE(got) << c.offset.String() << "\n" << cluster_->AgentLog();
    EXPECT_EQ(*got, kcatStart(c.kcat, kEnd)) << c.offset.String() << " against -o " << c.kcat;
  }
  // Nothing was lost or failed for good on the way.
  zir::Fetches errs = zir::testutil::run(cl_->PollRecords(std::nullopt, 0));
  EXPECT_TRUE(errs.Errors().empty()) << errs.Err().message();
  // The time between the two productions lands on the first later record.
  EXPECT_EQ(zir::testutil::loadAndWait(s, "t", 0, zir::listOrEpochLoads::loadTypeList,
                                       o.AfterMilli(between)),
            3);
}

}  // namespace
}  // namespace vt::e2e
