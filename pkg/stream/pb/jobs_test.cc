/*
 * Exercises the job checks and defaults by filling protobuf messages one field at a time and
 * comparing the exact error text or value that comes back. The Job helper supplies a complete
 * identity, so a test starts at the rule it is after and not at an earlier one. Many tests go on
 * changing one message, so an expectation there depends on the fields set above it and its steps
 * cannot be reordered freely.
 */
#include "pkg/stream/pb/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace vt::stream::pb {
namespace {

using agentpoolpb::JobInput;
using agentpoolpb::JobOutput;
using std::chrono::seconds;

// Sets the identity, type and priority but no payload. A COMPACTION_JOB_TYPE job from here
// therefore still fails validation until its sub-message is created.
JobInput Job(agentpoolpb::JobType t) {
  JobInput j;
  j.set_job_id("job-1");
  j.set_virtual_cluster_id("vci_x");
  j.set_job_type(t);
  j.set_job_priority(agentpoolpb::PRIORITY_HIGH);
  return j;
}

TEST(JobsTest, InputChecksInOrder) {
  struct Case {
    const char* name;
    JobInput job;
    const char* text;  // nullptr: accepted
  };
  // Lacks both IDs, yet the expected text names only the job ID: the first broken rule is the one
  // reported.
  JobInput no_id = Job(agentpoolpb::COMPACTION_JOB_TYPE);
  no_id.clear_job_id();
  no_id.clear_virtual_cluster_id();
  JobInput no_vci = Job(agentpoolpb::COMPACTION_JOB_TYPE);
  no_vci.clear_virtual_cluster_id();
  JobInput compaction = Job(agentpoolpb::COMPACTION_JOB_TYPE);
  // Calling the mutable accessor is enough to mark the sub-message as present, so an otherwise
  // blank compaction input is accepted.
  compaction.mutable_compaction_job();
  JobInput offload = Job(agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE);
  // The payload is present here, so the refusal comes from the job type itself and not from a
  // missing input.
  offload.mutable_aborted_transactions_offload()->mutable_offload();
  // Unhandled types show two forms of the text: a declared enum value prints its name, while 9,
  // which has none, prints as the number.
  const Case cases[] = {
      {"no_id", no_id, "job ID cannot be empty"},
      {"no_vci", no_vci, "virtual cluster ID cannot be empty"},
      {"unknown", Job(agentpoolpb::UNKNOWN_JOB_TYPE), "job type cannot be unknown"},
      {"compaction_empty", Job(agentpoolpb::COMPACTION_JOB_TYPE),
       "compaction job cannot be empty if job type is compaction"},
      {"deadscanner_empty", Job(agentpoolpb::DEADSCANNER_JOB_TYPE),
       "deadscanner job cannot be empty if job type is deadscanner"},
      {"metrics_empty", Job(agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE),
       "publishmetrics job cannot be empty if job type is publishmetrics"},
      {"kyrel_empty", Job(agentpoolpb::KYREL_JOB_TYPE),
       "kyrel job cannot be empty if job type is kyrel"},
      {"offload_refused", offload, "unhandled job type: ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE"},
      {"undeclared_type", Job(static_cast<agentpoolpb::JobType>(9)), "unhandled job type: 9"},
      {"compaction_ok", compaction, nullptr},
  };
  for (const Case& c : cases) {
    core::Error err = ValidateJobInput(c.job);
    if (c.text) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.text) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
  }
}

TEST(JobsTest, OutputChecksAndFailedAcknowledgement) {
  // One output is completed step by step: ID, type, priority, then result. Each expected text
  // names the next gap, which fixes the order of the checks.
  JobOutput out;
  EXPECT_EQ(ValidateJobOutput(out).message(), "job ID cannot be empty");
  out.set_job_id("j");
  EXPECT_EQ(ValidateJobOutput(out).message(), "job type cannot be unknown");
  out.set_job_type(agentpoolpb::DEADSCANNER_JOB_TYPE);
  EXPECT_EQ(ValidateJobOutput(out).message(), "job priority cannot be unknown");
  out.set_job_priority(agentpoolpb::PRIORITY_LOW);
  EXPECT_EQ(ValidateJobOutput(out).message(),
            "deadscanner result cannot be empty if job type is deadscanner");
  out.mutable_deadscanner_result();
  EXPECT_FALSE(ValidateJobOutput(out));
  // The deadscanner result is still set, but the check wants the result that matches the type, so
  // changing the type alone makes the output fail again.
  out.set_job_type(agentpoolpb::KYREL_JOB_TYPE);
  EXPECT_EQ(ValidateJobOutput(out).message(), "kyrel result cannot be empty if job type is kyrel");

  JobInput offload = Job(agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE);
  // The refusal text from validation becomes the tail of the acknowledgement's message, after the
  // fixed prefix.
  JobOutput failed = FailedJobOutput(offload, ValidateJobInput(offload));
  EXPECT_EQ(failed.job_id(), "job-1");
  EXPECT_EQ(failed.job_type(), agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE);
  EXPECT_EQ(failed.job_priority(), agentpoolpb::PRIORITY_HIGH);
  EXPECT_EQ(failed.error().code(), streampb::Error::INTERNAL_ERROR);
  EXPECT_EQ(failed.error().message(),
            "error running job: unhandled job type: ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE");
  EXPECT_FALSE(ValidateJobOutput(failed));  // an error needs no result
}

TEST(JobsTest, TimeoutsAndSlots) {
  EXPECT_EQ(JobTimeout(Job(agentpoolpb::COMPACTION_JOB_TYPE)), seconds(600));
  for (auto t :
       {agentpoolpb::DEADSCANNER_JOB_TYPE, agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE,
        agentpoolpb::KYREL_JOB_TYPE}) {
    EXPECT_EQ(JobTimeout(Job(t)), seconds(30));
  }
  JobInput j = Job(agentpoolpb::COMPACTION_JOB_TYPE);
  j.set_timeout_ms(1500);
  EXPECT_EQ(JobTimeout(j), std::chrono::milliseconds(1500));
  // This many milliseconds does not fit a signed 64-bit duration, and a wrapped value could come
  // out negative. The test asks only for more than 600 s, so the exact upper bound stays free.
  j.set_timeout_ms(UINT64_MAX);
  EXPECT_GT(JobTimeout(j), seconds(600));

  const std::pair<uint64_t, uint64_t> slots[] = {
      {0, 100}, {1, 1}, {100, 100}, {101, 100}, {250, 100}};
  // Both ends of the range, 1 and 100, pass unchanged; 0, 101 and 250 lie outside it and all give
  // 100.
  for (auto [in, want] : slots) {
    j.set_job_slots(in);
    EXPECT_EQ(JobSlots(j), want) << in;
  }
}

TEST(JobsTest, DeadscannerDefaultsAndRefusals) {
  agentpoolpb::DeadscannerJobInput in;
  auto s = DeadscannerSettingsOf(in);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->minimum_age_sec, 7200);
  EXPECT_EQ(s->batch_size, 1000);
  EXPECT_EQ(s->scanned_limit, 100000);
  EXPECT_EQ(s->concurrency, 16);
  EXPECT_EQ(s->ratelimit_rate, 16.0);
  EXPECT_EQ(s->ratelimit_burst, 16);
  in.set_minimum_age_sec(60);
  // The fields are settled independently: in one input the age of 60 is kept while the batch size
  // of -4 turns into 1000.
  in.set_batch_size(-4);
  EXPECT_EQ(DeadscannerSettingsOf(in)->minimum_age_sec, 60);
  EXPECT_EQ(DeadscannerSettingsOf(in)->batch_size, 1000);
  // Values that would make the scanner delete young files or stop the process refuse the job.
  struct Case {
    // Each setter spoils one field of a fresh message, so the field named in the error can only be
    // the one it touched.
    std::function<void(agentpoolpb::DeadscannerJobInput&)> set;
    std::string field;
  } cases[] = {
      {[](auto& j) { j.set_minimum_age_sec(-1); }, "minimum_age_sec"},
      {[](auto& j) { j.set_concurrency(-3); }, "concurrency"},
      {[](auto& j) { j.set_ratelimit_burst(-5); }, "ratelimit_burst"},
      {[](auto& j) { j.set_ratelimit_rate(-2); }, "ratelimit_rate"},
      {[](auto& j) { j.set_ratelimit_rate(std::nan("")); }, "ratelimit_rate"},
      {[](auto& j) { j.set_ratelimit_rate(INFINITY); }, "ratelimit_rate"},
  };
  // NaN compares false with everything and infinity is not negative, so a plain "less than zero"
  // test would let both rates through; the rows for them require a finiteness check as well.
  for (const auto& c : cases) {
    agentpoolpb::DeadscannerJobInput bad;
    c.set(bad);
    auto r = DeadscannerSettingsOf(bad);
    ASSERT_FALSE(r.ok()) << c.field;
    // Looks for the field name anywhere in the message, leaving the rest of the wording free to
    // change.
    EXPECT_NE(r.error().message().find(c.field), std::string::npos) << r.error().message();
  }
}

TEST(JobsTest, CompactionDefaults) {
  agentpoolpb::CompactionJobInput in;
  EXPECT_EQ(MaxWriteThroughput(in), 80'000'000.0);
  in.set_max_write_throughput_compressed_bytes(-1);
  EXPECT_EQ(MaxWriteThroughput(in), 80'000'000.0);
  in.set_max_write_throughput_compressed_bytes(1000);
  EXPECT_EQ(MaxWriteThroughput(in), 1000.0);

  EXPECT_EQ(CompactionBufferSize(in), 134'217'728u);
  // 1 is not zero, so it counts as a chosen size and is raised to the lower bound; it does not
  // select the 128 MiB default.
  in.set_max_compaction_buffer_size(1);
  EXPECT_EQ(CompactionBufferSize(in), 33'554'432u);
  // 4,294,967,295 is lowered to 2,147,483,647, the largest signed 32-bit value.
  in.set_max_compaction_buffer_size(UINT32_MAX);
  EXPECT_EQ(CompactionBufferSize(in), 2'147'483'647u);
  in.set_max_compaction_buffer_size(50'000'000);
  EXPECT_EQ(CompactionBufferSize(in), 50'000'000u);
  // With the floor at 36, a size of 72 is already large enough and stays; under the default floor
  // it would become 33,554,432.
  in.set_max_compaction_buffer_size(72);
  EXPECT_EQ(CompactionBufferSize(in, 36), 72u);  // the lowered floor of tests

  // Three output lanes and no explicit lane types, so the result must hold three entries that
  // follow the compaction type.
  for (int lane : {1, 2, 3}) in.add_output_lanes(lane);
  EXPECT_EQ(OutputLaneTypes(in), std::vector<streampb::LaneType>(3, streampb::LANE_TYPE_STANDARD));
  in.set_compaction_type(agentpoolpb::COMPACTION_TYPE_COMPACTED);
  EXPECT_EQ(OutputLaneTypes(in), std::vector<streampb::LaneType>(3, streampb::LANE_TYPE_COMPACTED));
  // One explicit entry switches the filling off: the list is returned as given, with one element,
  // although there are three lanes and the compaction type says compacted.
  in.add_output_lane_types(streampb::LANE_TYPE_STANDARD);
  EXPECT_EQ(OutputLaneTypes(in), std::vector<streampb::LaneType>{streampb::LANE_TYPE_STANDARD});

  EXPECT_FALSE(HasCompactedTopicsMove(in));
  // The move is now present with a nonzero lane, but it names no stream yet, so there is still no
  // extra slot.
  in.mutable_compacted_topics_move()->set_compacted_topics_output_lane_id(21);
  EXPECT_FALSE(HasCompactedTopicsMove(in));
  in.mutable_compacted_topics_move()->add_compacted_topics_stream_ids(4);
  EXPECT_TRUE(HasCompactedTopicsMove(in));
  // The stream ID stays in place, which shows that a zero lane ID is enough to rule the slot out.
  in.mutable_compacted_topics_move()->set_compacted_topics_output_lane_id(0);
  EXPECT_FALSE(HasCompactedTopicsMove(in));
}

TEST(JobsTest, KyrelChecks) {
  // This job has no kyrel payload either; the expected text shows that the outer job type is
  // checked before the payload.
  JobInput j = Job(agentpoolpb::COMPACTION_JOB_TYPE);
  EXPECT_EQ(ValidateKyrelJobInput(j).message(),
            "unexpected job input job type in kyrel handler COMPACTION_JOB_TYPE");
  j.set_job_type(agentpoolpb::KYREL_JOB_TYPE);
  EXPECT_EQ(ValidateKyrelJobInput(j).message(), "kyrel job not set");
  j.mutable_kyrel_job();  // job_type 0: TOPIC_METADATA_JOB
  EXPECT_EQ(ValidateKyrelJobInput(j).message(), "topic metadata job is unset");
  j.mutable_kyrel_job()->set_job_type(agentpoolpb::TOPIC_DELETE_JOB);
  EXPECT_EQ(ValidateKyrelJobInput(j).message(), "topic delete job is unset");
  j.mutable_kyrel_job()->set_job_type(agentpoolpb::FETCH_JOB);
  EXPECT_EQ(ValidateKyrelJobInput(j).message(), "fetch job is unset");
  j.mutable_kyrel_job()->mutable_fetch_job_input();
  EXPECT_FALSE(ValidateKyrelJobInput(j));
  // The fetch input is still set, but the number 7 matches no known kyrel job type, so no payload
  // can satisfy the check.
  j.mutable_kyrel_job()->set_job_type(static_cast<agentpoolpb::KyrelJobType>(7));
  EXPECT_EQ(ValidateKyrelJobInput(j).message(), "unexpected kyrel job type 7");

  JobOutput out;
  out.set_job_type(agentpoolpb::KYREL_JOB_TYPE);
  EXPECT_EQ(ValidateKyrelJobOutput(out).message(), "kyrel result not set");
  // Creating the result leaves its own job type at 0, which selects the topic metadata output as
  // the one that must be set.
  out.mutable_kyrel_result();
  EXPECT_EQ(ValidateKyrelJobOutput(out).message(), "topic metadata job output unset");
  out.mutable_kyrel_result()->mutable_topic_metadata_job_output();
  EXPECT_FALSE(ValidateKyrelJobOutput(out));
  // The result that just passed is untouched; the outer type alone now causes the refusal.
  out.set_job_type(agentpoolpb::DEADSCANNER_JOB_TYPE);
  EXPECT_EQ(ValidateKyrelJobOutput(out).message(),
            "unexpected job output job type in kyrel handler DEADSCANNER_JOB_TYPE");

  agentpoolpb::KyrelTopicMetadataJobInput m;
  EXPECT_EQ(CombinedTopicRegex(m), "");
  m.add_topic_regexes("^orders");
  // A pattern with its own "|" must stay one group, so that the joining "|" does not mix with it.
  m.add_topic_regexes("a|b");
  EXPECT_EQ(CombinedTopicRegex(m), "(^orders)|(a|b)");
}

TEST(JobsTest, ConsumerGroupLag) {
  struct Case {
    int64_t max, committed, min;
    bool not_committed, empty;
    int64_t lag;
  };
  // max is the offset of the last record, so committed 40 leaves 99 - 40 + 1 = 60 and committed
  // 100 leaves 0. Committed 10 lies below min 50 and counts from there: 99 - 50 + 1 = 50. In the
  // last two rows a flag forces 0 where the formula would give 90.
  const Case cases[] = {
      {99, 100, 0, false, false, 0}, {99, 40, 0, false, false, 60}, {99, 10, 50, false, false, 50},
      {99, 10, 0, true, false, 0},   {99, 10, 0, false, true, 0},
  };
  for (const Case& c : cases) {
    agentpoolpb::PartitionState p;
    p.set_max_offset(c.max);
    p.set_committed_offset(c.committed);
    p.set_min_offset(c.min);
    p.set_not_committed(c.not_committed);
    p.set_partition_is_empty(c.empty);
    EXPECT_EQ(ConsumerGroupLag(p), c.lag) << c.max << " " << c.committed << " " << c.min;
  }
  agentpoolpb::PartitionState p;
  p.set_committed_offset_lag_unix_nanos(1'500'000'000);
  EXPECT_EQ(EstimatedLagSeconds(p), 1.5);
  // All bits set means "unknown" and must not be reported as a lag of several centuries.
  p.set_committed_offset_lag_unix_nanos(UINT64_MAX);
  EXPECT_FALSE(EstimatedLagSeconds(p).has_value());
}

}  // namespace
}  // namespace vt::stream::pb
