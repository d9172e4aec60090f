// A direct consumer reading from the agent and tavix-local: kcat's records, with keys and
// headers, come back through PollRecords exactly as kcat reads them, fetched by topic ID.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/peer_util.h"

namespace vt::e2e {
namespace {

namespace zir = zolvane::zir;

// Each test gets its own cluster and agent, started in SetUp; produce relies on them for its
// folder and broker address. The test sends three sets of 25 lines to partition 0 of topic t, each
// with a different compression setting, then dumps the partition with kcat and with a zir client.
// Both dumps use one line layout and are compared as whole strings, so offsets and order count
// too.
class DirectConsumerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed by these tests";
    cluster_ = std::make_unique<Cluster>("direct-consumer");
    // A constructor cannot return a status, so failures recorded while building the cluster are
    // caught here, before the agent starts.
    ASSERT_FALSE(HasFailure());
    cluster_->StartAgent();
  }
  void produce(const std::string& flags, const std::string& lines) {
    fs::path in = cluster_->Dir() / "records.in";
    // The temporary stream closes at the end of this statement, so kcat reads a complete file;
    // trunc drops the previous call's lines.
    std::ofstream(in, std::ios::trunc) << lines;
    int st = -1;
    std::string out = Shell("timeout 60 kcat -P -b " + cluster_->Broker() + " -t t -p 0 " + flags +
                                " -l " + in.string() + " 2>&1",
                            &st);
    ASSERT_EQ(st, 0) << out << cluster_->AgentLog();
  }
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(DirectConsumerE2ETest, KcatRecordsReadAsKcatReadsThem) {
  std::string plain, keyed;
  for (int i = 0; i < 25; i++) {
    plain += "value-" + std::to_string(i) + "\n";
    // i = 0 gives ":keyed-0", an empty key field; i = 1 gives "key-1:keyed-1".
    keyed += (i % 3 == 0 ? std::string() : "key-" + std::to_string(i)) + ":keyed-" +
             std::to_string(i) + "\n";
  }
  produce("-z lz4", plain);
  produce("-z zstd -K :", keyed);
  produce("-z none -H h1=one -H h2=", plain);
  int st = -1;
  const std::string want =
      Shell("timeout 60 kcat -C -q -b " + cluster_->Broker() +
                " -t t -p 0 -o beginning -e -Z -f '%o|%k|%s|%h|%T\\n' 2>/dev/null",
            &st);
  ASSERT_EQ(st, 0);
  const int64_t lines = std::count(want.begin(), want.end(), '\n');
  ASSERT_EQ(lines, 75);

  auto log = std::make_shared<zir::testutil::recordingLogger>(zir::LogLevelDebug);
  auto made =
      zir::NewClient({zir::SeedBrokers({cluster_->Broker()}), zir::ConsumeTopics({"t"}),
                      zir::ConsumeResetOffset(zir::NewOffset().AtStart()),
                      zir::FetchMaxWait(std::chrono::milliseconds(100)), zir::WithLogger(log)});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zir::Client> cl = *made;
  std::string got;
  int64_t n = 0;
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(60));
  // A lost record cannot hang the test: polling ends after 60 seconds and the comparison below
  // shows the gap.
  while (n < lines && !ctx.IsDone()) {
    zir::Fetches fs = cl->PollRecordsBlocking(ctx, 0);
    for (const auto& e : fs.Errors()) {
      // Once the context is done, an error may only reflect that, so it is not counted.
      if (!ctx.IsDone()) ADD_FAILURE() << e.Topic << " " << e.Partition << ": " << e.Err.message();
    }
    for (const auto& r : fs.Records()) {
      got += zolvane::testing::KcatDumpLine(*r);
      n++;
    }
  }
  cancel();
  EXPECT_EQ(got, want) << cluster_->AgentLog();
  // The agent's highest Fetch version names topics by ID.
  EXPECT_GT(log->count("wrote Fetch v13"), 0);
  zir::testutil::run(cl->Close());
}

}  // namespace
}  // namespace vt::e2e
