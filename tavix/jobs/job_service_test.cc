#include "tavix/jobs/job_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>

#include "tavix/server/test_fixture.h"

namespace tavix::jobs {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kBucket = "file:///tmp/jobs-bucket";

class JobServiceTest : public server::testing::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    opts_.compaction_min_files = 2;
    opts_.compacted_compaction_min_files = 1;
    opts_.compaction_timeout = seconds(5);
    opts_.dead_file_grace = seconds(60);
    Reopen();
  }
  void TearDown() override {
    jobs_.reset();
    ControlPlaneTest::TearDown();
  }
  void Reopen() {
    jobs_.reset();
    auto j = JobService::Open(*cp_, opts_, clock_, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_.emplace_back(l);
    });
    ASSERT_TRUE(j.ok()) << j.error().message();
    jobs_ = std::move(*j);
  }
  std::vector<std::string> Log(const std::string& needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Commits a produce file with one batch per (stream, shard, count).
  uint64_t Commit(std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> batches) {
    auto id = store_->AllocateFileIDs(vci_, 1);
    EXPECT_TRUE(id.ok());
    store::CommitFile f;
    f.file_id = *id;
    f.index_offset = 1000;
    f.index_length = 100;
    f.timestamp_nanos = static_cast<uint64_t>(clock_.WallNow().time_since_epoch().count());
    f.bucket_url = kBucket;
    for (auto [stream, shard, count] : batches) {
      store::CommitBatch b;
      b.stream_id = stream;
      b.shard_id = shard;
      b.count = count;
      b.uncompressed_size = count * 10;
      f.batches.push_back(b);
    }
    auto r = store_->PutFileBatch(vci_, {f});
    EXPECT_TRUE(r.ok() && !(*r)[0].error);
    return *id;
  }

  std::vector<agentpoolpb::JobInput> Poll(
      agentpoolpb::JobPriority p = agentpoolpb::PRIORITY_LOW,
      std::optional<servicediscoverypb::JobRunnerStats> stats = std::nullopt) {
    agentpoolpb::PollJobsRequest req;
    req.set_minimum_priority(p);
    if (stats) *req.mutable_job_runner_stats() = *stats;
    auto r = jobs_->PollJobs(vci_, req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::vector<agentpoolpb::JobInput>(r->jobs().begin(), r->jobs().end())
                  : std::vector<agentpoolpb::JobInput>{};
  }

  // What the agent would answer for a standard job with one output: every live batch of the
  // job's inputs, contiguous runs merged, into a new file in lane `lane`.
  agentpoolpb::JobOutput Output(const agentpoolpb::JobInput& job, int32_t lane = 0) {
    agentpoolpb::JobOutput out;
    out.set_job_id(job.job_id());
    out.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
    out.set_job_priority(job.job_priority());
    auto* co = out.mutable_compaction_result()->mutable_output();
    const uint64_t new_id = *store_->AllocateFileIDs(vci_, 1);
    auto* md = co->add_output_file_metadatas();
    md->set_file_id(new_id);
    md->set_index_offset(5000);
    md->set_index_length(200);
    md->set_level(job.compaction_job().level() + 1);
    md->set_lane_id(lane);
    std::map<std::pair<uint32_t, uint32_t>, std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>>
        by_shard;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto& f : job.compaction_job().files()) {
      co->add_input_file_ids(f.file_id());
      lo = std::min(lo, f.file_index_min());
      hi = std::max(hi, f.file_index_max());
      for (int k = 0; k < f.stream_ids_size(); ++k) {
        if (f.outcomes(k) != streampb::OUTCOME_SUCCESS) continue;
        by_shard[{f.stream_ids(k), f.shard_ids(k)}].emplace_back(f.offsets(k), f.counts(k),
                                                                 f.file_id());
      }
    }
    md->set_file_index_min(lo);
    md->set_file_index_max(hi);
    uint32_t batch = 0;
    for (auto& [key, parts] : by_shard) {
      std::sort(parts.begin(), parts.end());
      uint64_t total = 0;
      for (auto [offset, count, file] : parts) {
        co->add_stream_ids(key.first);
        co->add_shard_ids(key.second);
        co->add_offsets(offset);
        co->add_counts(count);
        co->add_old_file_ids(file);
        co->add_new_file_ids(new_id);
        co->add_new_batch_indexes(batch);
        co->add_uncompressed_size_hints(count * 10);
        total += count;
      }
      md->add_stream_ids(key.first);
      md->add_shard_ids(key.second);
      md->add_offsets(std::get<0>(parts[0]));
      md->add_counts(total);
      md->add_uncompressed_size_hints(total * 10);
      ++batch;
    }
    co->set_bucket_url(kBucket);
    return out;
  }

  void Ack(const agentpoolpb::JobOutput& out) {
    agentpoolpb::AckJobsRequest req;
    *req.add_job_results() = out;
    auto r = jobs_->AckJobs(vci_, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::vector<bool> Dead(std::vector<uint64_t> ids, const std::string& vci = "") {
    streampb::DeadFilesRequest req;
    for (uint64_t id : ids) req.add_file_ids(id);
    auto r = jobs_->DeadFiles(vci.empty() ? vci_ : vci, req);
    EXPECT_TRUE(r.ok());
    return std::vector<bool>(r->dead().begin(), r->dead().end());
  }

  // (file, batch index, offset, count) of the shard's pointers from offset 0.
  std::vector<std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>> Pointers(uint32_t stream,
                                                                           uint32_t shard) {
    auto r = store_->GetRecords(vci_, stream, shard, 0, 1'000'000, 1 << 30, 1000);
    EXPECT_TRUE(r.ok());
    std::vector<std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>> out;
    for (const auto& p : r->pointers) out.emplace_back(p.file_id, p.batch_index, p.offset, p.count);
    return out;
  }

  JobOptions opts_;
  std::unique_ptr<JobService> jobs_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(JobServiceTest, PlansRunsOfOneLevelAndLaneAndLeasesTheirFiles) {
  const uint32_t s = CreateStream("t", 2);
  const uint64_t f1 = Commit({{s, 0, 3}, {s, 1, 2}});
  const uint64_t f2 = Commit({{s, 0, 4}});
  ASSERT_FALSE(jobs_->PlanCompactions());
  auto polled = Poll();
  ASSERT_EQ(polled.size(), 1u);
  const auto& job = polled[0];
  EXPECT_EQ(job.job_type(), agentpoolpb::COMPACTION_JOB_TYPE);
  EXPECT_EQ(job.virtual_cluster_id(), vci_);
  EXPECT_EQ(job.timeout_ms(), 5000u);
  const auto& in = job.compaction_job();
  ASSERT_EQ(in.files_size(), 2);
  EXPECT_EQ(in.files(0).file_id(), f1);
  EXPECT_EQ(in.files(1).file_id(), f2);
  EXPECT_LT(in.files(0).file_index_max(), in.files(1).file_index_min());
  EXPECT_EQ(in.files(0).stream_ids_size(), 2);
  EXPECT_EQ(in.files(0).outcomes(1), streampb::OUTCOME_SUCCESS);
  EXPECT_EQ(in.files(1).offsets(0), 3u);  // after file 1's batch of the shard
  ASSERT_EQ(in.buckets_size(), 1);
  EXPECT_EQ(in.buckets(0).bucket_url(), kBucket);
  EXPECT_EQ(in.files(0).bucket_id(), in.buckets(0).bucket_id());
  EXPECT_EQ(in.output_lanes_size(), 1);
  EXPECT_FALSE(in.has_compacted_topics_move());

  // Leased files are in no other job; the job is not handed out again before its lease ends.
  ASSERT_FALSE(jobs_->PlanCompactions());
  EXPECT_TRUE(Poll().empty());
  clock_.Advance(seconds(9));
  EXPECT_TRUE(Poll().empty());
  clock_.Advance(seconds(2));  // twice the 5 s time-out has passed
  auto again = Poll();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].job_id(), job.job_id());

  // A lone file is not enough for a run.
  const uint64_t f3 = Commit({{s, 0, 1}});
  ASSERT_FALSE(jobs_->PlanCompactions());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(Poll().empty());
  (void)f3;
}

// A run takes at least its first file, whatever the limits: a limit of no files would otherwise
// plan the same empty run for ever, holding the store.
TEST_F(JobServiceTest, ARunTakesItsFirstFileWhateverTheLimits) {
  opts_.compaction_max_files = 0;
  opts_.compaction_min_files = 1;
  Reopen();
  const uint32_t s = CreateStream("t", 1);
  const uint64_t f1 = Commit({{s, 0, 3}});
  const uint64_t f2 = Commit({{s, 0, 4}});
  ASSERT_FALSE(jobs_->PlanCompactions());
  std::vector<std::vector<uint64_t>> runs;
  for (const auto& j : Poll()) {
    runs.emplace_back();
    for (const auto& f : j.compaction_job().files()) runs.back().push_back(f.file_id());
  }
  EXPECT_EQ(runs, (std::vector<std::vector<uint64_t>>{{f1}, {f2}}));
}

// A runner takes the jobs of an answer one at a time, each once the one before has its slots,
// while every job of the answer is leased from the moment it is handed out. Jobs beyond the slots
// it has free would wait out their lease on the agent and be handed to another runner meanwhile.
TEST_F(JobServiceTest, AnAnswerFitsTheSlotsTheRunnerHasFree) {
  opts_.compaction_max_files = 2;
  Reopen();
  const uint32_t s = CreateStream("t", 1);
  for (int i = 0; i < 14; ++i) Commit({{s, 0, 1}});
  ASSERT_FALSE(jobs_->PlanCompactions());  // seven jobs of 20 slots
  auto runner = [](uint64_t max_slots, uint64_t running_slots) {
    servicediscoverypb::JobRunnerStats st;
    st.set_max_slots(max_slots);
    auto& e = (*st.mutable_stats_by_job_type())["COMPACTION_JOB_TYPE"];
    e.set_num_running_jobs(running_slots / 20);
    e.set_num_running_slots(running_slots);
    return st;
  };
  auto slots = [](const std::vector<agentpoolpb::JobInput>& jobs) {
    uint64_t n = 0;
    for (const auto& j : jobs) n += j.job_slots();
    return n;
  };
  auto first = Poll(agentpoolpb::PRIORITY_MEDIUM, runner(100, 0));
  EXPECT_EQ(slots(first), 100u) << first.size() << " jobs handed out";
  EXPECT_TRUE(Poll(agentpoolpb::PRIORITY_MEDIUM, runner(100, 100)).empty());
  // What is left stays unleased for a runner with room, while the first holds its five.
  auto other = Poll(agentpoolpb::PRIORITY_LOW, runner(100, 60));
  EXPECT_EQ(slots(other), 40u);
  std::set<std::string> ids;
  for (const auto& v : {first, other}) {
    for (const auto& j : v) EXPECT_TRUE(ids.insert(j.job_id()).second) << j.job_id();
  }
  EXPECT_EQ(ids.size(), 7u);
  // A runner that tells nothing of its slots is answered as before.
  clock_.Advance(seconds(11));
  EXPECT_EQ(Poll().size(), 7u);
}

TEST_F(JobServiceTest, AnOutputThatCoversTheLiveBatchesIsApplied) {
  const uint32_t s = CreateStream("t", 1);
  const uint64_t f1 = Commit({{s, 0, 3}});
  const uint64_t f2 = Commit({{s, 0, 4}});
  ASSERT_FALSE(jobs_->PlanCompactions());
  auto job = Poll().at(0);
  auto out = Output(job);
  const uint64_t level1 = out.compaction_result().output().output_file_metadatas(0).file_id();
  Ack(out);
  EXPECT_EQ(Log("applied").size(), 1u);
  // One merged batch in the new file; the offsets are unchanged.
  using P = std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>;
  EXPECT_EQ(Pointers(s, 0), (std::vector<P>{{level1, 0, 0, 7}}));
  auto off = store_->Offsets(s, 0);
  EXPECT_EQ(off->first_offset, 0u);
  EXPECT_EQ(off->next_offset, 7u);
  // The replaced files are dead once nothing has referred to them for the grace period.
  ASSERT_FALSE(jobs_->MarkUnreferenced());
  EXPECT_EQ(Dead({f1, f2, level1}), (std::vector<bool>{false, false, false}));
  clock_.Advance(seconds(61));
  EXPECT_EQ(Dead({f1, f2, level1}), (std::vector<bool>{true, true, false}));
  // Only for this cluster, and never for an ID it did not commit.
  EXPECT_EQ(Dead({f1}, "vci_00000000_0000_4000_8000_000000000000"), (std::vector<bool>{false}));
  EXPECT_EQ(Dead({level1 + 100}), (std::vector<bool>{false}));

  // The level-1 file has a level of its own: with another it makes a level-1 run.
  Commit({{s, 0, 1}});
  Commit({{s, 0, 1}});
  ASSERT_FALSE(jobs_->PlanCompactions());
  auto next = Poll();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].compaction_job().level(), 0u);
}

TEST_F(JobServiceTest, AnOutputThatDoesNotCoverExactlyIsRefusedAndItsFilesDie) {
  const uint32_t s = CreateStream("t", 1);
  const uint64_t f1 = Commit({{s, 0, 3}});
  const uint64_t f2 = Commit({{s, 0, 4}});
  ASSERT_FALSE(jobs_->PlanCompactions());
  auto job = Poll().at(0);
  struct Case {
    const char* name;
    std::function<void(streampb::CompactionOutput&)> edit;
  } cases[] = {
      {"a batch missing",
       [](auto& co) {
         co.mutable_stream_ids()->RemoveLast();
         co.mutable_shard_ids()->RemoveLast();
         co.mutable_offsets()->RemoveLast();
         co.mutable_counts()->RemoveLast();
         co.mutable_old_file_ids()->RemoveLast();
         co.mutable_new_file_ids()->RemoveLast();
         co.mutable_new_batch_indexes()->RemoveLast();
         co.mutable_uncompressed_size_hints()->RemoveLast();
         co.mutable_output_file_metadatas(0)->set_counts(0, 3);
       }},
      {"a batch in the wrong old file",
       [](auto& co) { co.set_old_file_ids(0, co.old_file_ids(1)); }},
      {"a count that differs", [](auto& co) { co.set_counts(0, 2); }},
      {"an input too many", [](auto& co) { co.add_input_file_ids(999); }},
      {"an output batch index past the signed 32-bit range",
       [](auto& co) {
         for (auto& b : *co.mutable_new_batch_indexes()) b = 0x80000000u;
       }},
      {"an output file ID never handed out",
       [](auto& co) {
         co.mutable_output_file_metadatas(0)->set_file_id(1'000'000);
         for (auto& id : *co.mutable_new_file_ids()) id = 1'000'000;
       }},
      {"an output file ID handed out to another cluster",
       [this](auto& co) {
         const uint64_t theirs =
             *store_->AllocateFileIDs("vci_0a0b0c0d_1e1f_4a2b_8c3d_4e5f60718293", 1);
         co.mutable_output_file_metadatas(0)->set_file_id(theirs);
         for (auto& id : *co.mutable_new_file_ids()) id = theirs;
       }},
      {"an output file ID of a committed file",
       [f1](auto& co) {
         co.mutable_output_file_metadatas(0)->set_file_id(f1);
         for (auto& id : *co.mutable_new_file_ids()) id = f1;
       }},
  };
  std::vector<uint64_t> refused;
  using P = std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>;
  for (const auto& c : cases) {
    // The job comes back once its first hand-out is refused: replan and poll it again.
    auto out = Output(job);
    c.edit(*out.mutable_compaction_result()->mutable_output());
    Ack(out);
    EXPECT_EQ(Log("refused").size(), refused.size() + 1) << c.name;
    refused.push_back(out.compaction_result().output().output_file_metadatas(0).file_id());
    EXPECT_EQ(Pointers(s, 0), (std::vector<P>{{f1, 0, 0, 3}, {f2, 0, 3, 4}})) << c.name;
    ASSERT_FALSE(jobs_->PlanCompactions());
    auto polled = Poll();
    ASSERT_EQ(polled.size(), 1u) << c.name;
    job = polled[0];
  }
  clock_.Advance(seconds(61));
  // The uploads of refused outputs are dead, except IDs the cluster was never given and files
  // that are live.
  auto dead = Dead(refused);
  EXPECT_EQ(dead, (std::vector<bool>{true, true, true, true, true, false, false, false}));
  EXPECT_EQ(Dead({f1, f2}), (std::vector<bool>{false, false}));
  // An acknowledgement of a job no longer known is refused the same way.
  auto stale = Output(job);
  Ack(stale);
  Ack(stale);
  EXPECT_NE(Log("refused").back().find("not known"), std::string::npos);
}

TEST_F(JobServiceTest, CompactedTopicsMoveToTheirLaneAndGetCompactedJobs) {
  const uint32_t plain = CreateStream("plain", 1);
  auto compacted = store_->CreateStream(
      vci_, "keyed", 1, {{"cleanup.policy", "compact"}, {"delete.retention.ms", "2000"}}, 0);
  ASSERT_TRUE(compacted.ok());
  const uint32_t keyed = compacted->stream_id;
  Commit({{plain, 0, 2}, {keyed, 0, 3}});
  Commit({{plain, 0, 1}, {keyed, 0, 1}});
  ASSERT_FALSE(jobs_->PlanCompactions());
  auto job = Poll().at(0);
  const auto& in = job.compaction_job();
  ASSERT_TRUE(in.has_compacted_topics_move());
  EXPECT_EQ(in.compacted_topics_move().compacted_topics_output_lane_id(), kCompactedLane);
  EXPECT_EQ(std::vector<uint32_t>(in.compacted_topics_move().compacted_topics_stream_ids().begin(),
                                  in.compacted_topics_move().compacted_topics_stream_ids().end()),
            std::vector<uint32_t>{keyed});
  EXPECT_EQ(in.compaction_type(), agentpoolpb::COMPACTION_TYPE_STANDARD);

  // The agent's answer: the keyed batches into a compacted-lane file.
  auto out = Output(job, kCompactedLane);
  out.mutable_compaction_result()
      ->mutable_output()
      ->mutable_output_file_metadatas(0)
      ->set_lane_type(streampb::LANE_TYPE_COMPACTED);
  Ack(out);
  ASSERT_EQ(Log("applied").size(), 1u);
  // The lone file of the compacted lane makes a compacted job (one file is enough here).
  clock_.Advance(seconds(1));
  ASSERT_FALSE(jobs_->PlanCompactions());
  auto cjob = Poll().at(0);
  const auto& cin = cjob.compaction_job();
  EXPECT_EQ(cin.compaction_type(), agentpoolpb::COMPACTION_TYPE_COMPACTED);
  EXPECT_EQ(cin.output_lanes(0), kCompactedLane);
  EXPECT_EQ(cin.output_lane_types(0), streampb::LANE_TYPE_COMPACTED);
  EXPECT_EQ(cin.tombstone_retention_nanos().at(keyed), 2'000'000'000);
  EXPECT_EQ(cin.retention_cutoff_time(), clock_.WallNow().time_since_epoch().count());
  EXPECT_FALSE(cin.has_compacted_topics_move());
}

TEST_F(JobServiceTest, RetentionMovesTheLogStartPastExpiredBatches) {
  auto created = store_->CreateStream(vci_, "short", 1, {{"retention.ms", "2000"}}, 0);
  ASSERT_TRUE(created.ok());
  const uint32_t s = created->stream_id;
  auto forever = store_->CreateStream(vci_, "forever", 1, {{"retention.ms", "-1"}}, 0);
  const uint64_t old1 = Commit({{s, 0, 3}, {forever->stream_id, 0, 1}});
  clock_.Advance(seconds(1));
  const uint64_t old2 = Commit({{s, 0, 2}});
  clock_.Advance(seconds(3));
  const uint64_t young = Commit({{s, 0, 4}});
  ASSERT_FALSE(jobs_->RetentionPass());
  auto off = store_->Offsets(s, 0);
  EXPECT_EQ(off->first_offset, 5u);
  EXPECT_EQ(off->next_offset, 9u);
  using P = std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>;
  EXPECT_EQ(Pointers(s, 0), (std::vector<P>{{young, 0, 5, 4}}));
  EXPECT_EQ(store_->Offsets(forever->stream_id, 0)->first_offset, 0u);
  // old2 holds nothing any more; old1 still holds the topic kept for ever.
  ASSERT_FALSE(jobs_->MarkUnreferenced());
  clock_.Advance(seconds(61));
  EXPECT_EQ(Dead({old1, old2, young}), (std::vector<bool>{false, true, false}));
  // Everything expired: the log start is the end.
  clock_.Advance(seconds(10));
  ASSERT_FALSE(jobs_->RetentionPass());
  EXPECT_EQ(store_->Offsets(s, 0)->first_offset, 9u);
  EXPECT_TRUE(Pointers(s, 0).empty());
}

// A deleted topic's records are never read again: the files only it used die after the grace,
// while a file that also holds a live topic's batches stays.
TEST_F(JobServiceTest, ADeletedTopicsFilesDieAfterTheGrace) {
  const uint32_t gone = CreateStream("gone", 1);
  const uint32_t kept = CreateStream("kept", 1);
  const uint64_t only = Commit({{gone, 0, 3}});
  const uint64_t mixed = Commit({{gone, 0, 2}, {kept, 0, 1}});
  ASSERT_FALSE(store_->DeleteStream(vci_, gone));
  ASSERT_FALSE(jobs_->MarkUnreferenced());
  EXPECT_EQ(Dead({only, mixed}), (std::vector<bool>{false, false}));  // a fetch may still read
  clock_.Advance(seconds(61));
  EXPECT_EQ(Dead({only, mixed}), (std::vector<bool>{true, false}));
  using P = std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>;
  EXPECT_EQ(Pointers(kept, 0), (std::vector<P>{{mixed, 1, 0, 1}}));
}

// An upload whose commit is refused is referred to by nothing, so it dies after the grace; an ID
// that is another's or names a committed file is never called dead.
TEST_F(JobServiceTest, AFileRefusedAtCommitDiesUnlessItsIDIsAnothers) {
  const uint32_t s = CreateStream("t", 1);
  const uint64_t live = Commit({{s, 0, 3}});
  const std::string other = "vci_0a0b0c0d_1e1f_4a2b_8c3d_4e5f60718293";
  auto put = [&](uint64_t id, uint32_t shard, uint64_t count) {
    store::CommitFile f;
    f.file_id = id;
    f.index_offset = 1000;
    f.index_length = 100;
    f.bucket_url = kBucket;
    store::CommitBatch b;
    b.stream_id = s;
    b.shard_id = shard;
    b.count = count;
    f.batches.push_back(b);
    auto r = store_->PutFileBatch(vci_, {f});
    EXPECT_TRUE(r.ok());
    return r.ok() && !(*r)[0].error;
  };
  struct Case {
    const char* name;
    uint64_t id;
    uint32_t shard;
    uint64_t count;
    bool dead;
  } cases[] = {
      {"a batch of no offsets", *store_->AllocateFileIDs(vci_, 1), 0, 0, true},
      {"a shard that does not exist", *store_->AllocateFileIDs(vci_, 1), 7, 1, true},
      {"the ID of a committed file", live, 0, 5, false},
      {"an ID handed to another cluster", *store_->AllocateFileIDs(other, 1), 0, 1, false},
      {"an ID never handed out", 1'000'000, 0, 1, false},
  };
  for (const auto& c : cases) EXPECT_FALSE(put(c.id, c.shard, c.count)) << c.name;
  ASSERT_FALSE(jobs_->MarkUnreferenced());
  clock_.Advance(seconds(61));
  for (const auto& c : cases) EXPECT_EQ(Dead({c.id})[0], c.dead) << c.name;
  EXPECT_EQ(Dead({cases[3].id}, other)[0], false);

  // Refused while the shard was missing, then committed once it exists: live, and once nothing
  // refers to it any more it gets the whole grace again.
  const uint64_t retried = cases[1].id;
  ASSERT_FALSE(store_->SetShardCount(vci_, s, 8));
  ASSERT_TRUE(put(retried, 7, 1));
  EXPECT_EQ(Dead({retried})[0], false);
  ASSERT_FALSE(store_->DeleteStream(vci_, s));
  ASSERT_FALSE(jobs_->MarkUnreferenced());
  EXPECT_EQ(Dead({retried})[0], false);
  clock_.Advance(seconds(61));
  EXPECT_EQ(Dead({retried})[0], true);
}

// A retention of 0 ms keeps nothing committed before the pass; only -1 keeps records for ever.
TEST_F(JobServiceTest, RetentionOfNoTimeKeepsNothingAndMinusOneKeepsAll) {
  struct Case {
    const char* retention_ms;
    uint64_t first_after;  // of the shard's 5 records, all committed before the pass
  } cases[] = {{"0", 5}, {"-1", 0}, {"1", 5}};
  std::vector<uint32_t> streams;
  for (const Case& c : cases) {
    auto created = store_->CreateStream(vci_, std::string("retention_") + c.retention_ms, 1,
                                        {{"retention.ms", c.retention_ms}}, 0);
    ASSERT_TRUE(created.ok()) << c.retention_ms;
    streams.push_back(created->stream_id);
    Commit({{created->stream_id, 0, 5}});
  }
  clock_.Advance(seconds(1));
  ASSERT_FALSE(jobs_->RetentionPass());
  for (size_t i = 0; i < streams.size(); ++i) {
    auto off = store_->Offsets(streams[i], 0);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->first_offset, cases[i].first_after) << "retention.ms " << cases[i].retention_ms;
    EXPECT_EQ(off->next_offset, 5u) << "retention.ms " << cases[i].retention_ms;
    EXPECT_EQ(Pointers(streams[i], 0).empty(), cases[i].first_after == 5)
        << "retention.ms " << cases[i].retention_ms;
  }
}

TEST_F(JobServiceTest, DeadFileScansAndMetricsAreHandedOutAtIntervals) {
  const uint32_t s = CreateStream("t", 2);
  Commit({{s, 0, 10}});
  opts_.deadscan_min_age = seconds(30);
  Reopen();
  ASSERT_FALSE(jobs_->ScheduleDeadFileScans());
  ASSERT_FALSE(jobs_->ScheduleDeadFileScans());  // one at a time
  // A group committed offset 4 of the partition's ten records.
  ASSERT_FALSE(store_->WithTransaction([&](store::Database& db) -> Error {
    return db.Exec(
        "INSERT INTO group_offsets(vci, group_id, topic, partition, committed_offset, "
        "metadata, commit_nanos) VALUES('" +
        vci_ + "', 'g', 't', 0, 4, '', 0)");
  }));
  ASSERT_FALSE(jobs_->ScheduleMetrics());
  auto high = Poll(agentpoolpb::PRIORITY_HIGH);
  ASSERT_EQ(high.size(), 1u);
  EXPECT_EQ(high[0].job_type(), agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE);
  const auto& snap = high[0].publish_virtual_cluster_metrics_job();
  ASSERT_EQ(snap.state().groups_size(), 1);
  const auto& p0 = snap.state().groups(0).topics(0).partitions(0);
  EXPECT_EQ(p0.committed_offset(), 4);
  EXPECT_EQ(p0.max_offset(), 9);
  EXPECT_FALSE(p0.not_committed());
  EXPECT_TRUE(snap.state().groups(0).topics(0).partitions(1).not_committed());
  EXPECT_EQ(snap.stream_count(), 1u);
  EXPECT_EQ(snap.shard_count(), 2u);
  EXPECT_EQ(snap.file_count_per_level().at(0), 1u);
  auto low = Poll(agentpoolpb::PRIORITY_LOW);
  ASSERT_EQ(low.size(), 1u);
  EXPECT_EQ(low[0].job_type(), agentpoolpb::DEADSCANNER_JOB_TYPE);
  EXPECT_EQ(low[0].deadscanner_job().bucket_prefix(), "vellumtide/" + vci_ + "/");
  EXPECT_EQ(low[0].deadscanner_job().minimum_age_sec(), 30);
  EXPECT_EQ(low[0].deadscanner_job().bucket_url(), kBucket);
}

TEST_F(JobServiceTest, TheJobsFileHandsOutGivenJobsVerbatimUntilAcknowledged) {
  const std::string path = (dir_ / "jobs.txt").string();
  opts_.jobs_file = path;
  Reopen();
  EXPECT_TRUE(Poll().empty());
  std::ofstream(path) << "jobs { job_id: \"seam-1\" job_type: DEADSCANNER_JOB_TYPE "
                         "job_priority: PRIORITY_LOW virtual_cluster_id: \"vci_x\" "
                         "deadscanner_job { concurrency: -1 } }\n"
                         "jobs { job_id: \"seam-2\" job_type: COMPACTION_JOB_TYPE "
                         "job_priority: PRIORITY_HIGH compaction_job { } }\n";
  auto high = Poll(agentpoolpb::PRIORITY_HIGH);
  ASSERT_EQ(high.size(), 1u);
  EXPECT_EQ(high[0].job_id(), "seam-2");
  auto low = Poll(agentpoolpb::PRIORITY_LOW);
  ASSERT_EQ(low.size(), 1u);
  EXPECT_EQ(low[0].virtual_cluster_id(), "vci_x");
  EXPECT_EQ(low[0].deadscanner_job().concurrency(), -1);
  EXPECT_TRUE(Poll().empty());
  // Leased like stored jobs: a job whose hand-out was never acknowledged is offered again once its
  // lease (twice its kind's default time-out) has run out.
  clock_.Advance(seconds(61));
  auto again = Poll();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].job_id(), "seam-1");
  EXPECT_EQ(again[0].deadscanner_job().concurrency(), -1);
  // An acknowledgement of a seam job is recorded in the log, never applied, and ends its offers.
  agentpoolpb::JobOutput out;
  out.set_job_id("seam-1");
  out.set_job_type(agentpoolpb::DEADSCANNER_JOB_TYPE);
  out.mutable_error()->set_message("refused");
  Ack(out);
  ASSERT_EQ(Log("ack {").size(), 1u);
  EXPECT_NE(Log("ack {")[0].find("\"job_id\":\"seam-1\""), std::string::npos);
  clock_.Advance(seconds(1200));
  auto last = Poll();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].job_id(), "seam-2");
}

TEST_F(JobServiceTest, FilesCommittedBeforeTheJobsExistedAreRecorded) {
  const uint32_t s = CreateStream("t", 1);
  jobs_.reset();  // commits without the hook
  const uint64_t f1 = Commit({{s, 0, 3}});
  const uint64_t f2 = Commit({{s, 0, 2}});
  Reopen();
  ASSERT_FALSE(jobs_->PlanCompactions());
  auto job = Poll().at(0);
  ASSERT_EQ(job.compaction_job().files_size(), 2);
  EXPECT_EQ(job.compaction_job().files(0).file_id(), f1);
  EXPECT_EQ(job.compaction_job().files(1).counts(0), 2u);
  Ack(Output(job));
  EXPECT_EQ(Log("applied").size(), 1u);
  (void)f2;
}

}  // namespace
}  // namespace tavix::jobs
