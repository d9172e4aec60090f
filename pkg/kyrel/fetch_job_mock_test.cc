// The fetch job against librdkafka's mock cluster, with a recording offset-preserving produce:
// records keep their source offsets, keys, null values, headers and timestamps, and a batch that
// starts before the asked offset hands on only the records from it.

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/kyrel/fetch_job.h"
#include "pkg/kyrel/kyrel_testing.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace vt::kyrel {
namespace {

namespace produce = kafka::agent::produce;

struct Recorder {
  std::mutex mu;
  std::vector<produce::ProduceWithOffsetRequest> calls;
  // Partition 1 answers with an unexpected fetch offset; every other one succeeds.
  ProduceWithOffsetFn Fn() {
    return [this](core::Context, instrumentation::Scope, produce::ProduceWithOffsetRequest req)
               -> core::Task<core::Result<produce::ProduceWithOffsetResponse>> {
      return Answer(std::move(req));
    };
  }
  core::Task<core::Result<produce::ProduceWithOffsetResponse>> Answer(
      produce::ProduceWithOffsetRequest req) {
    produce::ProduceWithOffsetResponse resp;
    for (const auto& t : req.Topics) {
      produce::ProduceWithOffsetTopicResponse rt;
      rt.Topic = t.Topic;
      for (const auto& p : t.Partitions) {
        const bool refused = p.Partition == 1;
        rt.Partitions.push_back(
            {p.Partition,
             refused ? streampb::OUTCOME_UNEXPECTED_FETCH_OFFSET : streampb::OUTCOME_SUCCESS,
             refused ? 99u : static_cast<uint64_t>(p.FetchOffset)});
      }
      resp.Topics.push_back(std::move(rt));
    }
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(req));
    }
    co_return resp;
  }
};

TEST(KyrelFetchJobMock, CopiesFromTheAskedOffsetsWithEverythingARecordCarries) {
  ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
  auto mc = zolvane::testing::MockCluster::Start(3);
  ASSERT_TRUE(mc.ok()) << mc.error().message();
  ASSERT_FALSE((*mc)->CreateTopic("orders", 2, 1));
  // Ten records in one batch per partition (kcat lingers), the fourth with a null value.
  for (int32_t p = 0; p < 2; ++p) {
    std::string input;
    for (int i = 0; i < 10; i++)
      input += "k" + std::to_string(i) + ":" + (i == 3 ? "" : "v" + std::to_string(i)) + "\n";
    std::string out, err;
    ASSERT_TRUE(zolvane::testing::Kcat(
        {"-P", "-b", (*mc)->BootstrapServers(), "-t", "orders", "-p", std::to_string(p), "-K", ":",
         "-Z", "-H", "h=x", "-X", "linger.ms=200"},
        input, &out, &err))
        << err;
  }
  Recorder rec;
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  Handler h(jobs::testing::TestScope(log), rec.Fn());
  agentpoolpb::JobInput job = testing::KyrelJob(agentpoolpb::FETCH_JOB);
  auto* in = job.mutable_kyrel_job()->mutable_fetch_job_input();
  for (const std::string& seed : {(*mc)->BootstrapServers()}) {
    size_t colon = seed.find(':'), comma = seed.find(',');
    testing::AddBroker(in->mutable_brokers(), seed.substr(0, colon),
                       std::stoi(seed.substr(colon + 1, comma - colon - 1)));
  }
  auto* t = in->add_topics();
  t->set_topic("orders");
  for (int32_t p = 0; p < 2; ++p) {
    auto* part = t->add_partitions();
    part->set_partitionid(p);
    part->set_nextoffset(p == 0 ? 6 : 0);
  }

  // The poll hands over what is buffered first, possibly one partition: run until both came
  // (five tries were not always enough on a loaded machine; each takes a fraction of a second).
  std::map<int32_t, std::vector<produce::RecordWithOffset>> copied;
  std::map<int32_t, agentpoolpb::KyrelFetchPartitionOutput> outputs;
  for (int attempt = 0; attempt < 100 && copied.size() < 2; attempt++) {
    auto limited = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto out = core::RunSync(h.HandleStreamJob(limited.first, job, nullptr));
    limited.second();
    ASSERT_TRUE(out.ok()) << out.error().message();
    for (const auto& ot : out->kyrel_result().fetch_job_output().topics()) {
      for (const auto& op : ot.partitions()) outputs[op.partitionid()] = op;
    }
    std::lock_guard lock(rec.mu);
    for (const auto& call : rec.calls) {
      for (const auto& ct : call.Topics) {
        EXPECT_EQ(ct.Topic, "orders");
        for (const auto& cp : ct.Partitions) {
          EXPECT_EQ(cp.FetchOffset, cp.Partition == 0 ? 6 : 0);
          copied[cp.Partition] = cp.Records;
        }
      }
    }
  }
  ASSERT_EQ(copied.size(), 2u) << "both partitions were copied";
  ASSERT_EQ(copied[0].size(), 4u);  // offsets 6 to 9 of the batch that starts at 0
  for (size_t i = 0; i < copied[0].size(); i++) {
    EXPECT_EQ(copied[0][i].ExpectedRecordOffset, static_cast<int64_t>(6 + i));
    EXPECT_EQ(copied[0][i].Zir.Key, "k" + std::to_string(6 + i));
  }
  ASSERT_EQ(copied[1].size(), 10u);
  EXPECT_FALSE(copied[1][3].Zir.Value.has_value()) << "a null value stays null";
  EXPECT_EQ(copied[1][4].Zir.Value, "v4");
  ASSERT_EQ(copied[1][4].Zir.Headers.size(), 1u);
  EXPECT_EQ(copied[1][4].Zir.Headers[0].Key, "h");
  EXPECT_EQ(copied[1][4].Zir.Headers[0].Value, "x");
  EXPECT_GT(copied[1][4].Zir.Timestamp.time_since_epoch().count(), 0);

  EXPECT_TRUE(outputs[0].success());
  EXPECT_EQ(outputs[0].partitionoffset(), 6u);
  EXPECT_FALSE(outputs[1].success());
  EXPECT_EQ(outputs[1].partitionoffset(), 0u);
}

}  // namespace
}  // namespace vt::kyrel
