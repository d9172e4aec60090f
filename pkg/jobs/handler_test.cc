/*
 * Exercises the dispatch with handlers that record job IDs and give a fixed answer. The call
 * counts show which handler ran, and the exact error texts show which check refused a job.
 */
#include "pkg/jobs/handler.h"

#include <gtest/gtest.h>

#include "pkg/jobs/testing/fakes.h"

namespace vt::jobs {
namespace {

// The two IDs differ in a single character, so telling them apart takes a comparison of the whole
// text.
constexpr const char* kVci = "vci_1b2c3d4e_5f6a_4b7c_8d9e_0a1b2c3d4e5f";
constexpr const char* kOther = "vci_9b2c3d4e_5f6a_4b7c_8d9e_0a1b2c3d4e5f";

// Keeps the ID of each job it is given and returns the same answer every time; answer_ is copied
// out, so one instance can serve several calls.
class Recording : public types::Handler {
 public:
  explicit Recording(core::Result<agentpoolpb::JobOutput> answer) : answer_(std::move(answer)) {}
  core::Task<core::Result<agentpoolpb::JobOutput>> HandleStreamJob(
      core::Context, const agentpoolpb::JobInput& job,
      std::shared_ptr<streamclient::StreamClient>) override {
    calls.push_back(job.job_id());
    co_return answer_;
  }
  std::vector<std::string> calls;

 private:
  core::Result<agentpoolpb::JobOutput> answer_;
};

// Sets just the fields that the dispatch and Recording read: ID, type and virtual cluster.
agentpoolpb::JobInput Job(agentpoolpb::JobType type, const char* vci = kVci) {
  agentpoolpb::JobInput j;
  j.set_job_id("j");
  j.set_job_type(type);
  j.set_virtual_cluster_id(vci);
  return j;
}

TEST(DispatchTest, PassesJobsToTheHandlerOfTheirType) {
  const core::Error failure("handler failed");
  auto compaction = std::make_shared<Recording>(agentpoolpb::JobOutput());
  auto scan = std::make_shared<Recording>(failure);
  auto metrics = std::make_shared<Recording>(agentpoolpb::JobOutput());
  auto client = std::make_shared<testing::FakeStreamClient>(kVci);
  // The null kyrel handler stands for an agent that has none; the kyrel job further down must be
  // refused with an error and not crash.
  auto d = NewHandler(compaction, scan, metrics, nullptr);
  auto run = [&](const agentpoolpb::JobInput& j) {
    return core::RunSync(d->HandleStreamJob(core::Context(), j, client));
  };
  EXPECT_TRUE(run(Job(agentpoolpb::COMPACTION_JOB_TYPE)).ok());
  EXPECT_EQ(compaction->calls.size(), 1u);
  // A handler's error comes back unchanged, not wrapped.
  auto failed = run(Job(agentpoolpb::DEADSCANNER_JOB_TYPE));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().SameAs(failure));
  EXPECT_TRUE(run(Job(agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE)).ok());
  EXPECT_EQ(metrics->calls.size(), 1u);

  auto kyrel = run(Job(agentpoolpb::KYREL_JOB_TYPE));
  EXPECT_EQ(kyrel.error().message(),
            "[invariant violation] kyrel job submitted when kyrel handler is nil");
  // This type is a valid enum value without a case of its own in the switch, so it ends in the
  // default branch.
  auto offload = run(Job(agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE));
  EXPECT_EQ(offload.error().message(), "unhandled job type ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE");

  // A job of another cluster than the client's calls no handler.
  auto foreign = run(Job(agentpoolpb::COMPACTION_JOB_TYPE, kOther));
  EXPECT_EQ(foreign.error().message(),
            std::string("[invariant violation] job virtual cluster ID: ") + kOther +
                " != stream client virtual cluster ID: " + kVci);
  // Still 1 from the first job: the foreign job was stopped before it reached the compaction
  // handler.
  EXPECT_EQ(compaction->calls.size(), 1u);

  // With a handler in place, the same job type passes, so the earlier refusal came from the null
  // alone.
  auto with_kyrel =
      NewHandler(compaction, scan, metrics, std::make_shared<Recording>(agentpoolpb::JobOutput()));
  EXPECT_TRUE(core::RunSync(with_kyrel->HandleStreamJob(core::Context(),
                                                        Job(agentpoolpb::KYREL_JOB_TYPE), client))
                  .ok());
}

}  // namespace
}  // namespace vt::jobs
