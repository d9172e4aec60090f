/*
 * Checks how the agent's settings map to the job runners' configuration, first with two distinct
 * buckets and then with one bucket in both places.
 */
#include "services/agent/agent/jobs_role.h"

#include <gtest/gtest.h>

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
  // The mapping does not touch Runners, so the list is filled in here. UsableCPUs is 4 at this
  // point, and the first of the three runners is expected to have 200 slots.
  jc.SetDefaults();
  ASSERT_EQ(jc.Runners.size(), 3u);
  EXPECT_EQ(jc.Runners[0].MaxConcurrentSlots, 200);
  // False means that Validate reported no error for the mapped configuration with its defaults.
  EXPECT_FALSE(jc.Validate());

  // One bucket for both: it is scanned once.
  cfg.CompactionBucketURL = cfg.IngestionBucketURL;
  auto same = JobRunnerConfigFrom(cfg, 1);
  EXPECT_EQ(same.DeadScannerBucketURLs, std::vector<std::string>{"file:///tmp/ingest"});
}

}  // namespace
}  // namespace vt::agent
