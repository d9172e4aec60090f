#include "services/agent/agent/jobs_role.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vt::agent {
namespace {

TEST(JobsRoleTest, TheRunnersConfigurationComesFromTheAgentFlags) {
  AgentAppConfig cfg;
  cfg.IngestionBucketURL = "file:///tmp/ingest";
  cfg.CompactionBucketURL = "file:///tmp/compacted";
  cfg.CompressionType = segmentpb::COMPRESSION_TYPE_ZSTD;
  cfg.DisableConsumerGroupMetrics = true;
  cfg.ConsumerGroupsTagDenyList = {"partition"};
  auto jc = JobRunnerConfigFrom(cfg, 4);
  EXPECT_EQ(jc.CompactionBucketURL, "file:///tmp/compacted");
  EXPECT_EQ(jc.DeadScannerBucketURLs,
            (std::vector<std::string>{"file:///tmp/ingest", "file:///tmp/compacted"}));
  EXPECT_EQ(jc.CompressionType, segmentpb::COMPRESSION_TYPE_ZSTD);
  EXPECT_TRUE(jc.Metrics.DisableConsumerGroupMetrics);
  EXPECT_EQ(jc.Metrics.ConsumerGroupsTagDenyList, std::vector<std::string>{"partition"});
  EXPECT_EQ(jc.MinCompactionBufferBytes, 0u);
  jc.SetDefaults();
  ASSERT_EQ(jc.Runners.size(), 3u);
  EXPECT_EQ(jc.Runners[0].MaxConcurrentSlots, 200);
  EXPECT_FALSE(jc.Validate());

  // One bucket for both: it is scanned once.
  cfg.CompactionBucketURL = cfg.IngestionBucketURL;
  setenv(kTestCompactionMinBufferEnv, "72", 1);
  setenv(kTestCompactionPauseEnv, "3s", 1);
  auto same = JobRunnerConfigFrom(cfg, 1);
  unsetenv(kTestCompactionMinBufferEnv);
  unsetenv(kTestCompactionPauseEnv);
  EXPECT_EQ(same.TestCompactionPause, std::chrono::seconds(3));
  EXPECT_EQ(same.DeadScannerBucketURLs, std::vector<std::string>{"file:///tmp/ingest"});
  EXPECT_EQ(same.MinCompactionBufferBytes, 72u);
}

}  // namespace
}  // namespace vt::agent
