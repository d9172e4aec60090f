// The fetch job's pieces that need no source: per-partition byte limits, the start offsets, the
// produce request built from a poll and the output built from the produce answer.

#include "pkg/kyrel/fetch_job.h"

#include <gtest/gtest.h>

#include <future>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/record_batch.h"
#include "pkg/kyrel/kyrel_testing.h"

namespace vt::kyrel {
namespace {

namespace produce = kafka::agent::produce;
using zolvane::zir::Fetch;
using zolvane::zir::Fetches;
using zolvane::zir::FetchPartition;
using zolvane::zir::FetchTopic;

std::shared_ptr<zolvane::zir::Record> rec(int64_t offset, std::optional<std::string> value) {
  auto r = std::make_shared<zolvane::zir::Record>();
  r->Offset = offset;
  r->Key = "k" + std::to_string(offset);
  r->Value = std::move(value);
  r->Headers = {{"h", "v"}};
  r->Timestamp = core::WallTime(std::chrono::milliseconds(1700000000000 + offset));
  return r;
}

FetchPartition part(int32_t p, std::vector<std::shared_ptr<zolvane::zir::Record>> rs,
                    core::Error err = {}) {
  FetchPartition out;
  out.Partition = p;
  out.Records = std::move(rs);
  out.Err = std::move(err);
  return out;
}

StartOffsets starts(std::map<std::string, std::map<int32_t, int64_t>> m) {
  StartOffsets s;
  s.offsets = std::move(m);
  for (const auto& t : s.offsets) s.count += static_cast<int>(t.second.size());
  return s;
}

TEST(KyrelFetchJob, PartitionLimitSplitsTheBudget) {
  EXPECT_EQ(FetchMaxPartitionBytesFor(1), 41943040);  // the client lowers it to 20 MiB
  EXPECT_EQ(FetchMaxPartitionBytesFor(3), 13981013);
  EXPECT_EQ(FetchMaxPartitionBytesFor(4), 10485760);
  // Each Fetch in flight may bring the largest answer the client reads, 21 MiB; no more are in
  // flight than partitions.
  EXPECT_EQ(FetchJobReserveBytes(1), 22020096);
  EXPECT_EQ(FetchJobReserveBytes(2), 44040192);
  EXPECT_EQ(FetchJobReserveBytes(3), 66060288);
  EXPECT_EQ(FetchJobReserveBytes(40), 66060288);
}

TEST(KyrelFetchJob, StartOffsetsKeepTheLaterEntryAndCountEveryOne) {
  agentpoolpb::KyrelFetchJobInput in;
  for (uint64_t next : {5u, 9u}) {
    auto* t = in.add_topics();
    t->set_topic("a");
    auto* p = t->add_partitions();
    p->set_partitionid(next == 5 ? 0 : 1);
    p->set_nextoffset(next);
  }
  StartOffsets s = StartOffsetsOf(in);
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.offsets["a"], (std::map<int32_t, int64_t>{{1, 9}}));
}

TEST(KyrelFetchJob, ProduceRequestTakesRecordsFromTheStartOffset) {
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  logging::Logger logger = jobs::testing::TestScope(log).Logger();
  Fetches fetches;
  Fetch f;
  FetchTopic t;
  t.Topic = "orders";
  // Partition 0's batch starts at 3 but the job asked from 5; partition 1 failed; partition 2
  // has nothing new.
  t.Partitions = {part(0, {rec(3, "a"), rec(4, "b"), rec(5, std::nullopt), rec(7, "d")}),
                  part(1, {}, core::Error("broker gone")), part(2, {})};
  f.Topics.push_back(t);
  fetches.push_back(f);
  auto req = ProduceRequestOf(logger, core::Context::Background(), fetches,
                              starts({{"orders", {{0, 5}, {1, 0}, {2, 9}}}}));
  ASSERT_TRUE(req.ok()) << req.error().message();
  ASSERT_EQ(req->Topics.size(), 1u);
  ASSERT_EQ(req->Topics[0].Partitions.size(), 1u);
  const auto& p = req->Topics[0].Partitions[0];
  EXPECT_EQ(p.Partition, 0);
  EXPECT_EQ(p.FetchOffset, 5);
  ASSERT_EQ(p.Records.size(), 2u);
  EXPECT_EQ(p.Records[0].ExpectedRecordOffset, 5);
  EXPECT_FALSE(p.Records[0].Zir.Value.has_value());
  EXPECT_EQ(p.Records[0].Zir.Key, "k5");
  ASSERT_EQ(p.Records[0].Zir.Headers.size(), 1u);
  EXPECT_EQ(p.Records[0].Zir.Headers[0].Value, "v");
  EXPECT_EQ(p.Records[0].Zir.Timestamp, core::WallTime(std::chrono::milliseconds(1700000000005)));
  EXPECT_EQ(p.Records[1].ExpectedRecordOffset, 7);
  std::string line = log->First("unable to fetch for partition");
  EXPECT_NE(line.find("broker gone"), std::string::npos) << line;
}

TEST(KyrelFetchJob, UnknownFetchedPartitionsAreInvariantViolations) {
  logging::Logger logger = jobs::testing::TestScope().Logger();
  struct Case {
    std::string topic;
    int32_t partition;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"other", 0, "partition map not present in partitions"},
                         {"orders", 3, "partition offset not present in partitions"}}) {
    Fetches fetches;
    Fetch f;
    FetchTopic t;
    t.Topic = c.topic;
    t.Partitions = {part(c.partition, {rec(0, "a")})};
    f.Topics.push_back(t);
    fetches.push_back(f);
    auto req = ProduceRequestOf(logger, core::Context::Background(), fetches,
                                starts({{"orders", {{0, 0}}}}));
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().message(), "[invariant violation] " + c.message);
  }
}

TEST(KyrelFetchJob, OutputKeepsOffsetsOnlyOfSuccesses) {
  produce::ProduceWithOffsetResponse resp;
  resp.Topics.push_back(
      {"orders",
       {{0, streampb::OUTCOME_UNEXPECTED_FETCH_OFFSET, 42}, {1, streampb::OUTCOME_SUCCESS, 17}}});
  auto out = FetchOutputOf(resp);
  ASSERT_EQ(out.topics_size(), 1);
  EXPECT_EQ(out.topics(0).topic(), "orders");
  ASSERT_EQ(out.topics(0).partitions_size(), 2);
  EXPECT_FALSE(out.topics(0).partitions(0).success());
  EXPECT_EQ(out.topics(0).partitions(0).partitionoffset(), 0u);
  EXPECT_TRUE(out.topics(0).partitions(1).success());
  EXPECT_EQ(out.topics(0).partitions(1).partitionoffset(), 17u);
}

}  // namespace
}  // namespace vt::kyrel

namespace vt::kyrel {
namespace {

// A Fetch answer for every asked partition: nothing after the asked offset or, with `record`,
// one record at the asked offset.
std::unique_ptr<kafkaproto::Response> FetchAnswer(const kafkaproto::DecodedRequest& d,
                                                  bool record) {
  const auto& req = dynamic_cast<const kafkaproto::FetchRequest&>(*d.request);
  auto resp = std::make_unique<kafkaproto::FetchResponse>();
  for (const auto& t : req.Topics) {
    kafkaproto::FetchResponse::FetchableTopicResponse rt;
    rt.Topic = t.Topic;
    rt.TopicId = t.TopicId;
    for (const auto& p : t.Partitions) {
      kafkaproto::FetchResponse::PartitionData pd;
      pd.PartitionIndex = p.Partition;
      pd.HighWatermark = p.FetchOffset + (record ? 1 : 0);
      pd.LastStableOffset = pd.HighWatermark;
      pd.LogStartOffset = 0;
      std::string batch;
      if (record) {
        kafkaproto::RecordBatch b;
        b.base_offset = p.FetchOffset;
        kafkaproto::Record r;
        r.key = "k";
        r.value = "v";
        EXPECT_FALSE(kafkaproto::AppendRecordBatch(batch, b, {r}));
      }
      pd.Records = kafkaproto::Bytes(batch);
      rt.Partitions.push_back(pd);
    }
    resp->Responses.push_back(rt);
  }
  resp->SetVersion(d.header.header.api_version);
  return resp;
}

agentpoolpb::JobInput fetchJob(int port, uint64_t next) {
  agentpoolpb::JobInput job = testing::KyrelJob(agentpoolpb::FETCH_JOB);
  auto* in = job.mutable_kyrel_job()->mutable_fetch_job_input();
  testing::AddBroker(in->mutable_brokers(), "127.0.0.1", port);
  auto* t = in->add_topics();
  t->set_topic("orders");
  auto* p = t->add_partitions();
  p->set_partitionid(0);
  p->set_nextoffset(next);
  return job;
}

// An unreachable source is an outage, a source that answers with nothing new an empty success:
// the control plane must be able to tell the two apart. Both run their whole poll, so they run
// side by side.
TEST(KyrelFetchJob, UnreachableSourceFailsWhileAQuietOneSucceedsEmpty) {
  int closed;
  {
    zolvane::testing::FakeBroker gone(1);
    closed = gone.Port(1);
  }
  zolvane::testing::FakeBroker quiet(1, {{"orders", {1}}});
  // The quiet source answers every Fetch at once with nothing after the asked offset.
  std::mutex mu;
  std::vector<kafkaproto::FetchRequest> fetches;
  quiet.Handle(
      1,
      [&](int32_t, const kafkaproto::DecodedRequest& d) -> std::unique_ptr<kafkaproto::Response> {
        {
          std::lock_guard lock(mu);
          fetches.push_back(dynamic_cast<const kafkaproto::FetchRequest&>(*d.request));
        }
        return FetchAnswer(d, false);
      });
  testing::TestHandler down;
  // The quiet job's handler has room for one job's fetched data: a second job waits in line.
  testing::TestHandler idle(FetchJobReserveBytes(1));
  auto unreachable = std::async(std::launch::async, [&] { return down.Run(fetchJob(closed, 0)); });
  auto empty = std::async(std::launch::async, [&] { return idle.Run(fetchJob(quiet.Port(1), 0)); });
  ASSERT_TRUE(idle.log->WaitFor("assigning topic partitions to client before fetch"));
  auto waited = idle.Run(fetchJob(quiet.Port(1), 0), std::chrono::milliseconds(300));
  ASSERT_FALSE(waited.ok());
  EXPECT_NE(waited.error().message().find("waiting for fetch memory"), std::string::npos)
      << waited.error().message();
  // A job whose own time runs out while it polls fails rather than reporting nothing new.
  auto ended = down.Run(fetchJob(quiet.Port(1), 0), std::chrono::milliseconds(500));
  ASSERT_FALSE(ended.ok());
  EXPECT_NE(ended.error().message().find("unable to handle fetch job: fetch job ended: "),
            std::string::npos)
      << ended.error().message();

  auto failed = unreachable.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("unable to handle fetch job: no source broker answered"),
            std::string::npos)
      << failed.error().message();

  auto out = empty.get();
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->kyrel_result().job_type(), agentpoolpb::FETCH_JOB);
  EXPECT_TRUE(out->kyrel_result().has_fetch_job_output());
  EXPECT_EQ(out->kyrel_result().fetch_job_output().topics_size(), 0);
  EXPECT_FALSE(idle.log->First("no records to produce").empty());
  EXPECT_FALSE(idle.log->First("assigning topic partitions to client before fetch").empty());

  // What the Fetch requests carried: the job's settings, read committed, one partition's share.
  std::lock_guard lock(mu);
  ASSERT_FALSE(fetches.empty());
  for (const auto& f : fetches) {
    EXPECT_EQ(f.MaxWaitMs, 5000);
    EXPECT_EQ(f.MinBytes, 10485760);
    EXPECT_EQ(f.MaxBytes, 20971520);
    EXPECT_EQ(f.IsolationLevel, 1);
    for (const auto& t : f.Topics) {
      for (const auto& p : t.Partitions) {
        EXPECT_EQ(p.PartitionMaxBytes, 20971520);
        EXPECT_EQ(p.FetchOffset, 0);
      }
    }
  }
}

// A source broker is free to answer a Fetch with more than the job asked for; the job holds what
// its share of the fetch budget covers and no more, so such an answer is refused rather than
// copied, and the job fails. The source here answers every Fetch with 30 batches of 1 MiB, half
// again the 20 MiB the request allows.
TEST(KyrelFetchJob, AnswersLargerThanTheJobReservesAreRefused) {
  constexpr int kBatches = 30;
  // Declared before the broker, whose answers read them until it is gone.
  const std::string value(size_t{1} << 20, 'v');
  std::atomic<int> answered{0};
  zolvane::testing::FakeBroker fb(1, {{"orders", {1}}});
  fb.Handle(1, [&](int32_t, const kafkaproto::DecodedRequest& d) {
    answered++;
    const auto& req = dynamic_cast<const kafkaproto::FetchRequest&>(*d.request);
    auto resp = std::make_unique<kafkaproto::FetchResponse>();
    for (const auto& t : req.Topics) {
      kafkaproto::FetchResponse::FetchableTopicResponse rt;
      rt.Topic = t.Topic;
      rt.TopicId = t.TopicId;
      for (const auto& p : t.Partitions) {
        kafkaproto::FetchResponse::PartitionData pd;
        pd.PartitionIndex = p.Partition;
        pd.HighWatermark = p.FetchOffset + kBatches;
        pd.LastStableOffset = pd.HighWatermark;
        std::string batches;
        for (int i = 0; i < kBatches; i++) {
          kafkaproto::RecordBatch b;
          b.base_offset = p.FetchOffset + i;
          kafkaproto::Record r;
          r.key = "k";
          r.value = value;
          EXPECT_FALSE(kafkaproto::AppendRecordBatch(batches, b, {r}));
        }
        pd.Records = kafkaproto::Bytes(batches);
        rt.Partitions.push_back(pd);
      }
      resp->Responses.push_back(rt);
    }
    resp->SetVersion(d.header.header.api_version);
    return resp;
  });
  std::atomic<int64_t> produced{0};
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  Handler h(
      jobs::testing::TestScope(log),
      [&](core::Context, instrumentation::Scope, produce::ProduceWithOffsetRequest req)
          -> core::Task<core::Result<produce::ProduceWithOffsetResponse>> {
        produce::ProduceWithOffsetResponse resp;
        for (const auto& t : req.Topics) {
          produce::ProduceWithOffsetTopicResponse rt;
          rt.Topic = t.Topic;
          for (const auto& p : t.Partitions) {
            for (const auto& r : p.Records) {
              produced += static_cast<int64_t>(r.Zir.Value ? r.Zir.Value->size() : 0);
            }
            rt.Partitions.push_back({p.Partition, streampb::OUTCOME_SUCCESS, 0});
          }
          resp.Topics.push_back(std::move(rt));
        }
        co_return resp;
      },
      FetchJobReserveBytes(1));
  auto limited = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto out = core::RunSync(h.HandleStreamJob(limited.first, fetchJob(fb.Port(1), 0), nullptr));
  limited.second();
  EXPECT_GT(answered.load(), 0);
  EXPECT_LE(produced.load(), FetchJobReserveBytes(1));
  // Refused answers are no quiet source: the job fails and says why.
  ASSERT_FALSE(out.ok()) << out->DebugString();
  EXPECT_NE(out.error().message().find("no fetch answer of the source could be read"),
            std::string::npos)
      << out.error().message();
  EXPECT_NE(out.error().message().find("invalid large response size"), std::string::npos)
      << out.error().message();
}

}  // namespace
}  // namespace vt::kyrel

namespace vt::kyrel {
namespace {

// The settings reach the client as built, with the per-partition share capped at the response
// limit.
TEST(KyrelFetchJob, ClientTakesTheFetchSettings) {
  agentpoolpb::KyrelFetchJobInput in;
  testing::AddBroker(in.mutable_brokers(), "127.0.0.1", 9);
  for (auto [partitions, share] :
       std::vector<std::pair<int, int32_t>>{{1, 20971520}, {3, 13981013}, {4, 10485760}}) {
    SCOPED_TRACE(partitions);
    auto cl = zolvane::zir::NewClient(FetchClientOptions(in, partitions));
    ASSERT_TRUE(cl.ok()) << cl.error().message();
    EXPECT_EQ(std::any_cast<int32_t>((*cl)->OptValue("FetchMaxPartitionBytes")), share);
    EXPECT_EQ(std::any_cast<int32_t>((*cl)->OptValue("FetchMaxBytes")), 20971520);
    EXPECT_EQ(std::any_cast<int32_t>((*cl)->OptValue("FetchMinBytes")), 10485760);
    EXPECT_EQ(std::any_cast<core::Duration>((*cl)->OptValue("FetchMaxWait")),
              std::chrono::seconds(5));
    EXPECT_EQ(std::any_cast<int8_t>((*cl)->OptValue("FetchIsolationLevel")), 1);
    EXPECT_EQ(std::any_cast<int64_t>((*cl)->OptValue("MaxConcurrentFetches")), 3);
    core::RunSync((*cl)->Close());
  }
}

}  // namespace
}  // namespace vt::kyrel

namespace vt::kyrel {
namespace {

// On the wire, a fetch job keeps at most three Fetch requests unanswered, though each of its five
// partitions has a leader of its own. Every Fetch is held until the test releases it, oldest
// first, whenever three are held; once the test stops holding, a record ends the job's poll.
TEST(KyrelFetchJob, AtMostThreeFetchesAreInFlight) {
  constexpr int kNodes = 5;
  constexpr int kReleases = 8;
  zolvane::testing::FakeBroker fb(kNodes, {{"orders", {1, 2, 3, 4, 5}}});
  auto held = [](int32_t node, int k) { return std::to_string(node) + "/" + std::to_string(k); };
  for (int32_t node = 1; node <= kNodes; node++) {
    std::vector<zolvane::testing::Step> steps;
    for (int k = 0; k <= kReleases; k++) {
      steps.push_back(
          zolvane::testing::Step::Expect(1)
              .Answer([](const kafkaproto::DecodedRequest& d) { return FetchAnswer(d, false); })
              .HoldUntil(held(node, k)));
    }
    fb.ScriptKey(node, 1, std::move(steps));
  }
  fb.Handle(1, [](int32_t, const kafkaproto::DecodedRequest& d) { return FetchAnswer(d, true); });

  std::atomic<int> produced{0};
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  Handler h(jobs::testing::TestScope(log),
            [&](core::Context, instrumentation::Scope, produce::ProduceWithOffsetRequest req)
                -> core::Task<core::Result<produce::ProduceWithOffsetResponse>> {
              produce::ProduceWithOffsetResponse resp;
              for (const auto& t : req.Topics) {
                produce::ProduceWithOffsetTopicResponse rt;
                rt.Topic = t.Topic;
                for (const auto& p : t.Partitions) {
                  produced++;
                  rt.Partitions.push_back({p.Partition, streampb::OUTCOME_SUCCESS, 0});
                }
                resp.Topics.push_back(std::move(rt));
              }
              co_return resp;
            });
  agentpoolpb::JobInput job = testing::KyrelJob(agentpoolpb::FETCH_JOB);
  auto* in = job.mutable_kyrel_job()->mutable_fetch_job_input();
  testing::AddBroker(in->mutable_brokers(), "127.0.0.1", fb.Port(1));
  auto* t = in->add_topics();
  t->set_topic("orders");
  for (int32_t p = 0; p < kNodes; p++) {
    auto* part = t->add_partitions();
    part->set_partitionid(p);
    part->set_nextoffset(0);
  }
  auto run = std::async(std::launch::async, [&] {
    auto limited = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto out = core::RunSync(h.HandleStreamJob(limited.first, job, nullptr));
    limited.second();
    return out;
  });

  // The Fetch requests that arrived, per node in arrival order; released[node] of them answered.
  std::map<int32_t, int> released;
  int answered = 0, most = 0;
  for (int k = 1; answered < kReleases; k++) {
    ASSERT_TRUE(fb.WaitForRequest(1, k, std::chrono::seconds(20))) << "fetch " << k;
    // A client without the bound sends its further requests at once: give them a moment to
    // show before three held ones are taken as the limit.
    if (k - answered >= 3) fb.WaitForRequest(1, k + 1, std::chrono::milliseconds(100));
    std::map<int32_t, int> arrived;
    int32_t oldest = 0;
    int total = 0;
    for (const auto& f : fb.Frames()) {
      if (f.key != 1) continue;
      total++;
      if (oldest == 0 && arrived[f.node] == released[f.node]) oldest = f.node;
      arrived[f.node]++;
    }
    const int unanswered = total - answered;
    ASSERT_LE(unanswered, 3) << "after " << total << " fetches, " << answered << " answered";
    most = std::max(most, unanswered);
    if (unanswered == 3) {
      fb.Release(held(oldest, released[oldest]));
      released[oldest]++;
      answered++;
    }
  }
  EXPECT_EQ(most, 3);
  for (int32_t node = 1; node <= kNodes; node++) {
    for (int k = 0; k <= kReleases; k++) fb.Release(held(node, k));
  }
  auto out = run.get();
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_GT(produced.load(), 0);
  EXPECT_TRUE(fb.Failures().empty()) << testing::Joined(fb.Failures());
}

// A failed write into the virtual cluster fails the job rather than reporting the partitions as
// copied; the write runs under its own 5 s limit and its own log tag.
TEST(KyrelFetchJob, ProduceFailureFailsTheJob) {
  zolvane::testing::FakeBroker fb(1, {{"orders", {1}}});
  fb.Handle(1, [](int32_t, const kafkaproto::DecodedRequest& d) { return FetchAnswer(d, true); });
  std::atomic<int> calls{0};
  std::optional<core::Duration> remaining;
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  Handler h(jobs::testing::TestScope(log),
            [&](core::Context ctx, instrumentation::Scope scope, produce::ProduceWithOffsetRequest)
                -> core::Task<core::Result<produce::ProduceWithOffsetResponse>> {
              calls++;
              remaining = ctx.Remaining();
              scope.Logger().Info(ctx, "produce reached");
              co_return core::Error("segment batcher closed");
            });
  auto limited = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto out = core::RunSync(h.HandleStreamJob(limited.first, fetchJob(fb.Port(1), 4), nullptr));
  limited.second();
  ASSERT_FALSE(out.ok()) << out->DebugString();
  EXPECT_EQ(out.error().message(), "unable to handle fetch job: segment batcher closed");
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(remaining.has_value());
  EXPECT_GT(*remaining, core::Duration::zero());
  EXPECT_LE(*remaining, std::chrono::seconds(5));
  std::string line = log->First("produce reached");
  EXPECT_NE(line.find("offset_preserving_produce"), std::string::npos) << line;
  EXPECT_NE(
      log->First("unable to produce with offset to vellumtide").find("segment batcher closed"),
      std::string::npos);
}

}  // namespace
}  // namespace vt::kyrel

namespace vt::kyrel {
namespace {

// A job that ends by an exception (an allocation that failed while the records were copied, say)
// still gives back its share of the fetch memory: otherwise every later fetch job of the agent
// would wait for memory that nobody holds any more.
TEST(KyrelFetchJob, AThrowingJobGivesBackItsFetchMemory) {
  zolvane::testing::FakeBroker fb(1, {{"orders", {1}}});
  fb.Handle(1, [](int32_t, const kafkaproto::DecodedRequest& d) { return FetchAnswer(d, true); });
  std::atomic<int> calls{0};
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  Handler h(
      jobs::testing::TestScope(log),
      [&](core::Context, instrumentation::Scope, produce::ProduceWithOffsetRequest req)
          -> core::Task<core::Result<produce::ProduceWithOffsetResponse>> {
        if (calls++ == 0) throw std::bad_alloc();
        produce::ProduceWithOffsetResponse resp;
        for (const auto& t : req.Topics) {
          produce::ProduceWithOffsetTopicResponse rt;
          rt.Topic = t.Topic;
          for (const auto& p : t.Partitions) {
            rt.Partitions.push_back(
                {p.Partition, streampb::OUTCOME_SUCCESS, static_cast<uint64_t>(p.FetchOffset)});
          }
          resp.Topics.push_back(std::move(rt));
        }
        co_return resp;
      },
      FetchJobReserveBytes(1));
  auto run = [&] {
    auto limited = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    auto out = core::RunSync(h.HandleStreamJob(limited.first, fetchJob(fb.Port(1), 4), nullptr));
    limited.second();
    return out;
  };
  EXPECT_THROW(run(), std::bad_alloc);
  auto out = run();
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(calls.load(), 2);
  const auto& topics = out->kyrel_result().fetch_job_output().topics();
  ASSERT_EQ(topics.size(), 1);
  ASSERT_EQ(topics[0].partitions_size(), 1);
  EXPECT_TRUE(topics[0].partitions(0).success());
  EXPECT_EQ(topics[0].partitions(0).partitionoffset(), 4u);
}

}  // namespace
}  // namespace vt::kyrel
