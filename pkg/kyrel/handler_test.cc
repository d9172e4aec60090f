// The handler's checks: every refused input fails before any connection is made, and the seed
// addresses keep the brokers' order.

#include "pkg/kyrel/handler.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/kyrel/kyrel_testing.h"

namespace vt::kyrel {
namespace {

using agentpoolpb::JobInput;
using testing::AddBroker;
using testing::KyrelJob;

// A metadata job that passes the input checks, so that a case changing one thing in it shows which
// check refuses it. The port is a parameter, as in deleteJob and fetchJob, so that the case table
// can hold all three under one signature.
JobInput metadataJob(int port) {
  JobInput j = KyrelJob(agentpoolpb::TOPIC_METADATA_JOB);
  AddBroker(j.mutable_kyrel_job()->mutable_topic_metadata_job_input()->mutable_brokers(),
            "127.0.0.1", port);
  return j;
}

JobInput deleteJob(int port) {
  JobInput j = KyrelJob(agentpoolpb::TOPIC_DELETE_JOB);
  auto* in = j.mutable_kyrel_job()->mutable_topic_delete_job_input();
  AddBroker(in->mutable_brokers(), "127.0.0.1", port);
  // One topic ID goes with one stream ID, which is just enough: fewer stream IDs than topic IDs
  // are refused.
  in->add_topic_id("AAECAwQFBgcICQoLDA0ODw==");
  in->add_rsm_stream_id(7);
  return j;
}

JobInput fetchJob(int port) {
  JobInput j = KyrelJob(agentpoolpb::FETCH_JOB);
  auto* in = j.mutable_kyrel_job()->mutable_fetch_job_input();
  AddBroker(in->mutable_brokers(), "127.0.0.1", port);
  auto* t = in->add_topics();
  t->set_topic("t");
  // The next offset is left unset and so reads as 0, which is in range.
  t->add_partitions()->set_partitionid(0);
  return j;
}

// For jobs built by metadataJob only: on another kind, the mutable call would create an empty
// metadata input, and index 0 would then lie outside its broker list.
agentpoolpb::KyrelSourceBroker* firstBroker(JobInput& j) {
  return j.mutable_kyrel_job()->mutable_topic_metadata_job_input()->mutable_brokers(0);
}

TEST(KyrelHandler, RefusedInputsFailBeforeConnecting) {
  zolvane::testing::FakeBroker fb(1);
  struct Case {
    std::string name;
    // A function and not a finished job, because the broker's port is known only at run time.
    std::function<JobInput(int)> base;
    std::function<void(JobInput&)> change;
    // Looked for as a substring, so a case can leave out what changes between runs, such as the
    // real port in the empty host case.
    std::string message;
  };
  // The delete and fetch cases without input start from a metadata job and change only the kind.
  // The metadata input stays in place, so they pass only if the check looks at the input that
  // belongs to the named kind.
  const std::vector<Case> cases = {
      {"compaction job type", metadataJob,
       [](JobInput& j) { j.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE); },
       "unexpected job input job type in kyrel handler COMPACTION_JOB_TYPE"},
      {"no kyrel job", metadataJob, [](JobInput& j) { j.clear_kyrel_job(); }, "kyrel job not set"},
      {"metadata without input", metadataJob,
       [](JobInput& j) { j.mutable_kyrel_job()->clear_topic_metadata_job_input(); },
       "topic metadata job is unset"},
      {"delete without input", metadataJob,
       [](JobInput& j) { j.mutable_kyrel_job()->set_job_type(agentpoolpb::TOPIC_DELETE_JOB); },
       "topic delete job is unset"},
      {"fetch without input, another kind's present", metadataJob,
       [](JobInput& j) { j.mutable_kyrel_job()->set_job_type(agentpoolpb::FETCH_JOB); },
       "fetch job is unset"},
      {"kind 7", metadataJob,
       [](JobInput& j) {
         // The cast gives a number in place of a named kind, and the expected message then shows
         // that number.
         j.mutable_kyrel_job()->set_job_type(static_cast<agentpoolpb::KyrelJobType>(7));
       },
       "unexpected kyrel job type 7"},
      {"empty broker host", metadataJob, [](JobInput& j) { firstBroker(j)->set_host(""); },
       "invalid source broker \"\" port"},
      {"port 0", metadataJob, [](JobInput& j) { firstBroker(j)->set_port(0); },
       "invalid source broker \"127.0.0.1\" port 0"},
      {"port 65536", metadataJob, [](JobInput& j) { firstBroker(j)->set_port(65536); },
       "invalid source broker \"127.0.0.1\" port 65536"},
      {"fewer stream IDs than topic IDs", deleteJob,
       [](JobInput& j) {
         // Leaves 0 stream IDs against the 1 topic ID that deleteJob added.
         j.mutable_kyrel_job()->mutable_topic_delete_job_input()->clear_rsm_stream_id();
       },
       "topic delete job has 0 stream IDs for 1 topic IDs"},
      {"fetch without partitions", fetchJob,
       [](JobInput& j) {
         // The topic itself stays listed, so partitions are what must be counted, not topics.
         j.mutable_kyrel_job()->mutable_fetch_job_input()->mutable_topics(0)->clear_partitions();
       },
       "fetch job lists no partition"},
      {"next offset 2^63", fetchJob,
       [](JobInput& j) {
         // 2^63 is 9223372036854775808, one more than the largest signed 64-bit value. The shift
         // needs the uint64_t operand, as a plain int is too narrow for it.
         j.mutable_kyrel_job()
             ->mutable_fetch_job_input()
             ->mutable_topics(0)
             ->mutable_partitions(0)
             ->set_nextoffset(uint64_t{1} << 63);
       },
       "next offset 9223372036854775808 of topic \"t\" partition 0 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestHandler h;
    JobInput job = c.base(fb.Port(1));
    c.change(job);
    auto out = h.Run(job);
    ASSERT_FALSE(out.ok());
    // rfind with start position 0 can match only at the very beginning, so this tests for a
    // prefix.
    EXPECT_EQ(out.error().message().rfind("[invariant violation] ", 0), 0u)
        << out.error().message();
    EXPECT_NE(out.error().message().find(c.message), std::string::npos) << out.error().message();
  }
  // The broker is shared by the whole table, so one count after the loop covers every case.
  EXPECT_EQ(fb.Connections(1), 0);
}

// An empty list gets past the input checks and is stopped when the client is made. Both kinds end
// with the same text, which says "metadata job" for the delete job too. Port 1 is never dialled,
// since the brokers are cleared before the run.
TEST(KyrelHandler, EmptyBrokerListFailsAtClientCreation) {
  testing::TestHandler h;
  for (JobInput job : {metadataJob(1), deleteJob(1)}) {
    auto* k = job.mutable_kyrel_job();
    // The has_ test comes first because the mutable call alone would add a metadata input to the
    // delete job.
    if (k->has_topic_metadata_job_input()) k->mutable_topic_metadata_job_input()->clear_brokers();
    if (k->has_topic_delete_job_input()) k->mutable_topic_delete_job_input()->clear_brokers();
    auto out = h.Run(job);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message().find("could not create client to perform kyrel metadata job: "
                                         "config erroneously has no seed brokers"),
              std::string::npos)
        << out.error().message();
  }
}

TEST(KyrelHandler, SeedAddressesKeepTheBrokersOrder) {
  google::protobuf::RepeatedPtrField<agentpoolpb::KyrelSourceBroker> brokers;
  AddBroker(&brokers, "b1", 9092);
  AddBroker(&brokers, "b2", 9093);
  EXPECT_EQ(SeedAddresses(brokers), (std::vector<std::string>{"b1:9092", "b2:9093"}));
}

}  // namespace
}  // namespace vt::kyrel
