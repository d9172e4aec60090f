// Mirroring through the job service: which replication jobs go out, what their answers create
// or stop, and that a mirrored stream takes only offset-preserving commits.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "tavix/jobs/job_service.h"
#include "tavix/server/test_fixture.h"

namespace tavix::jobs {
namespace {

class MirrorTest : public server::testing::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    opts_.mirror.brokers = {{"127.0.0.1", 9092}};
    opts_.mirror.topic_expressions = {"orders"};
    opts_.mirror.fixed_topics = {{"fixed", 2}};
    opts_.mirror.vci = vci_;
    auto j = JobService::Open(*cp_, opts_, clock_, [this](std::string_view line) {
      std::lock_guard lock(logs_mu_);
      logs_.emplace_back(line);
    });
    ASSERT_TRUE(j.ok()) << j.error().message();
    jobs_ = std::move(*j);
  }
  void TearDown() override {
    jobs_.reset();
    ControlPlaneTest::TearDown();
  }

  std::vector<agentpoolpb::JobInput> Poll() {
    agentpoolpb::PollJobsRequest req;
    req.set_minimum_priority(agentpoolpb::PRIORITY_LOW);
    auto r = jobs_->PollJobs(vci_, req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::vector<agentpoolpb::JobInput>(r->jobs().begin(), r->jobs().end())
                  : std::vector<agentpoolpb::JobInput>{};
  }
  static std::map<int, agentpoolpb::JobInput> ByKind(const std::vector<agentpoolpb::JobInput>& js) {
    std::map<int, agentpoolpb::JobInput> out;
    for (const auto& j : js) {
      EXPECT_EQ(j.job_type(), agentpoolpb::KYREL_JOB_TYPE);
      out[j.kyrel_job().job_type()] = j;
    }
    return out;
  }
  void Ack(const agentpoolpb::JobInput& job, agentpoolpb::KyrelJobOutput result) {
    agentpoolpb::AckJobsRequest req;
    auto* out = req.add_job_results();
    out->set_job_id(job.job_id());
    out->set_job_type(agentpoolpb::KYREL_JOB_TYPE);
    *out->mutable_kyrel_result() = std::move(result);
    ASSERT_TRUE(jobs_->AckJobs(vci_, req).ok());
  }
  // Commits one batch of `count` records to the stream; fetch_offset -1 is an ordinary produce.
  store::BatchOutcome Commit(uint32_t stream, uint64_t count, int64_t fetch_offset) {
    auto id = store_->AllocateFileIDs(vci_, 1);
    EXPECT_TRUE(id.ok());
    store::CommitFile f;
    f.file_id = *id;
    f.index_length = 10;
    f.bucket_url = "file:///tmp/mirror-bucket";
    store::CommitBatch b;
    b.stream_id = stream;
    b.count = count;
    b.shard_fetch_offset = fetch_offset;
    f.batches.push_back(b);
    auto r = store_->PutFileBatch(vci_, {f});
    EXPECT_TRUE(r.ok() && !(*r)[0].error);
    return r.ok() ? (*r)[0].batches[0].outcome : store::BatchOutcome::kUnknown;
  }

  static std::vector<agentpoolpb::JobInput> Fetching(const std::vector<agentpoolpb::JobInput>& js) {
    std::vector<agentpoolpb::JobInput> out;
    for (const auto& j : js) {
      if (j.kyrel_job().job_type() == agentpoolpb::FETCH_JOB) out.push_back(j);
    }
    return out;
  }
  // The fetch jobs among `js` by "topic/partition", with their next offsets; each job lists one
  // partition.
  static std::map<std::string, uint64_t> Fetches(const std::vector<agentpoolpb::JobInput>& js) {
    std::map<std::string, uint64_t> out;
    for (const auto& j : js) {
      if (j.kyrel_job().job_type() != agentpoolpb::FETCH_JOB) continue;
      const auto& in = j.kyrel_job().fetch_job_input();
      EXPECT_EQ(in.topics_size(), 1);
      for (const auto& t : in.topics()) {
        EXPECT_EQ(t.partitions_size(), 1);
        for (const auto& p : t.partitions()) {
          out[t.topic() + "/" + std::to_string(p.partitionid())] = p.nextoffset();
        }
      }
    }
    return out;
  }

  // The lines logged that contain every one of the needles.
  std::vector<std::string> Logged(std::initializer_list<std::string_view> needles) const {
    std::vector<std::string> out;
    std::lock_guard lock(logs_mu_);
    for (const auto& l : logs_) {
      bool all = true;
      for (auto n : needles) all = all && l.find(n) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

  JobOptions opts_;
  std::unique_ptr<JobService> jobs_;
  // Acks from several threads log at once.
  mutable std::mutex logs_mu_;
  std::vector<std::string> logs_;
};

TEST_F(MirrorTest, MetadataAnswersCreateMirrorsThatFetchFromTheirNextOffsets) {
  ASSERT_FALSE(jobs_->RunPasses());
  // The fixed topic exists at once and is fetched; the metadata job lists the source.
  auto fixed = store_->StreamByName(vci_, "fixed");
  ASSERT_TRUE(fixed.ok() && fixed->has_value());
  EXPECT_EQ((*fixed)->shard_count, 2u);
  auto polled = Poll();
  auto jobs = ByKind(polled);
  ASSERT_EQ(jobs.size(), 2u);
  const auto& meta = jobs[agentpoolpb::TOPIC_METADATA_JOB].kyrel_job().topic_metadata_job_input();
  EXPECT_EQ(meta.topic_regexes(0), "orders");
  EXPECT_EQ(meta.brokers(0).host(), "127.0.0.1");
  EXPECT_EQ(meta.brokers(0).port(), 9092);
  // One fetch job per partition, each from the partition's next offset.
  EXPECT_EQ(Fetches(polled), (std::map<std::string, uint64_t>{{"fixed/0", 0}, {"fixed/1", 0}}));

  // The source reports two topics: one with its configs, one whose configs could not be read.
  agentpoolpb::KyrelJobOutput result;
  result.set_job_type(agentpoolpb::TOPIC_METADATA_JOB);
  auto* ok = result.mutable_topic_metadata_job_output()->add_topicstate();
  ok->set_name("orders-eu");
  ok->set_num_partitions(3);
  ok->set_id(std::string(16, '\x07'));
  auto* c = ok->add_configs();
  c->set_key("cleanup.policy");
  c->set_value("compact");
  auto* unknown = ok->add_configs();
  unknown->set_key("some.other.setting");
  unknown->set_value("x");
  auto* refused = ok->add_configs();
  refused->set_key("retention.ms");
  refused->set_value("secret-looking-value");
  auto* unread = result.mutable_topic_metadata_job_output()->add_topicstate();
  unread->set_name("orders-us");
  unread->set_num_partitions(1);
  unread->set_id(std::string(16, '\x08'));
  unread->set_error_fetching_topic_configs(true);
  Ack(jobs[agentpoolpb::TOPIC_METADATA_JOB], result);

  auto created = store_->StreamByName(vci_, "orders-eu");
  ASSERT_TRUE(created.ok() && created->has_value());
  EXPECT_EQ((*created)->shard_count, 3u);
  EXPECT_EQ((*created)->config.at("cleanup.policy"), "compact");
  EXPECT_EQ((*created)->config.count("some.other.setting"), 0u);
  auto retention = (*created)->config.find("retention.ms");
  EXPECT_TRUE(retention == (*created)->config.end() || retention->second != "secret-looking-value");
  // What the destination refused is reported by topic and config name, never with the value.
  EXPECT_EQ(Logged({"orders-eu", "some.other.setting", "no such setting"}).size(), 1u);
  EXPECT_EQ(Logged({"orders-eu", "retention.ms", "value is not accepted"}).size(), 1u);
  EXPECT_TRUE(Logged({"without its config cleanup.policy"}).empty());
  EXPECT_TRUE(Logged({"without its config", "secret-looking-value"}).empty());
  auto waiting = store_->StreamByName(vci_, "orders-us");
  ASSERT_TRUE(waiting.ok());
  EXPECT_FALSE(waiting->has_value()) << "a topic without its configs waits";

  // Only offset-preserving commits reach the mirror, and the next fetch job starts after them.
  const uint32_t sid = (*created)->stream_id;
  EXPECT_EQ(Commit(sid, 5, -1), store::BatchOutcome::kUnexpectedFetchOffset);
  EXPECT_EQ(Commit(sid, 5, 0), store::BatchOutcome::kSuccess);
  ASSERT_FALSE(jobs_->RunPasses());
  // The fixed topic's fetch jobs are still out: no second ones.
  auto next = Poll();
  EXPECT_EQ(Fetches(next), (std::map<std::string, uint64_t>{
                               {"orders-eu/0", 5}, {"orders-eu/1", 0}, {"orders-eu/2", 0}}));
  ASSERT_FALSE(jobs_->RunPasses());
  EXPECT_TRUE(Fetches(Poll()).empty()) << "every partition has its job out";

  // A partition whose job is done gets its next one, from where its commits left off.
  for (const auto& j : next) {
    const auto& in = j.kyrel_job().fetch_job_input();
    if (in.topics(0).partitions(0).partitionid() == 1) Ack(j, agentpoolpb::KyrelJobOutput());
  }
  ASSERT_FALSE(jobs_->RunPasses());
  auto again = Poll();
  EXPECT_EQ(Fetches(again), (std::map<std::string, uint64_t>{{"orders-eu/1", 0}}));

  // Acks that copied records plan the next fetches at once; arriving together, they still plan
  // one job per partition.
  std::vector<agentpoolpb::JobInput> out = Fetching(again);
  for (const auto& j : next) {
    if (j.kyrel_job().fetch_job_input().topics(0).partitions(0).partitionid() != 1) {
      out.push_back(j);
    }
  }
  ASSERT_EQ(out.size(), 3u);
  std::vector<std::thread> ackers;
  for (const auto& j : out) {
    ackers.emplace_back([this, j] {
      agentpoolpb::KyrelJobOutput copied;
      copied.set_job_type(agentpoolpb::FETCH_JOB);
      auto* t = copied.mutable_fetch_job_output()->add_topics();
      t->set_topic(j.kyrel_job().fetch_job_input().topics(0).topic());
      t->add_partitions()->set_success(true);
      Ack(j, copied);
    });
  }
  for (auto& t : ackers) t.join();
  std::vector<agentpoolpb::JobInput> planned = Poll();
  EXPECT_EQ(Fetching(planned).size(), 3u);
  EXPECT_EQ(Fetches(planned), (std::map<std::string, uint64_t>{
                                  {"orders-eu/0", 5}, {"orders-eu/1", 0}, {"orders-eu/2", 0}}));
}

// A source topic this cluster cannot hold is left out with a log line; the topics reported beside
// it are still mirrored and the metadata job is done, not handed out again.
TEST_F(MirrorTest, SourceTopicsThisClusterCannotHoldAreLeftOut) {
  ASSERT_FALSE(jobs_->RunPasses());
  auto first = ByKind(Poll());
  ASSERT_EQ(first.count(agentpoolpb::TOPIC_METADATA_JOB), 1u);
  agentpoolpb::KyrelJobOutput result;
  result.set_job_type(agentpoolpb::TOPIC_METADATA_JOB);
  // Partition counts and names that this cluster's own topics may not have.
  struct Case {
    std::string name;
    int32_t partitions;
    std::string logged;
  };
  const std::vector<Case> refused = {
      {"orders-none", 0, "not mirroring orders-none: the source reports 0 partitions"},
      {"orders-huge", 100001, "not mirroring orders-huge: the source reports 100001 partitions"},
      {"", 1, "not mirroring \"\": this cluster takes no topic of that name"},
      {"orders\nforged", 1, "not mirroring \"orders\\nforged\": this cluster takes no topic"},
  };
  for (const Case& c : refused) {
    auto* s = result.mutable_topic_metadata_job_output()->add_topicstate();
    s->set_name(c.name);
    s->set_num_partitions(c.partitions);
    s->set_id(std::string(16, '\x09'));
  }
  auto* ok = result.mutable_topic_metadata_job_output()->add_topicstate();
  ok->set_name("orders-eu");
  ok->set_num_partitions(2);
  ok->set_id(std::string(16, '\x07'));
  auto* forged = ok->add_configs();
  forged->set_key("x\nforged");
  forged->set_value("1");
  Ack(first[agentpoolpb::TOPIC_METADATA_JOB], result);

  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto s = store_->StreamByName(vci_, c.name);
    EXPECT_TRUE(!s.ok() || !s->has_value());
    EXPECT_EQ(Logged({c.logged}).size(), 1u);
  }
  EXPECT_TRUE(Logged({"\n"}).empty()) << "a name from the source forged a log line";
  EXPECT_EQ(Logged({"without its config \"x\\nforged\""}).size(), 1u);
  auto mirrored = store_->StreamByName(vci_, "orders-eu");
  ASSERT_TRUE(mirrored.ok() && mirrored->has_value());
  EXPECT_EQ((*mirrored)->shard_count, 2u);
  // The job was acknowledged: once its lease has run out it is not handed out again.
  clock_.Advance(std::chrono::seconds(61));
  for (const auto& j : Poll())
    EXPECT_NE(j.job_id(), first[agentpoolpb::TOPIC_METADATA_JOB].job_id());
}

// A mirror whose record cannot be written leaves no topic behind (one left unrecorded would never
// be mirrored), and the mirrors made before the failure take only copies. Mirrors come from a
// metadata job's answer and from the fixed topics; each case makes "<prefix>-a" and then
// "<prefix>-b", whose record fails until the store takes writes again.
TEST_F(MirrorTest, AFailedCreationLeavesNoHalfMadeMirror) {
  ASSERT_FALSE(jobs_->RunPasses());
  auto first = ByKind(Poll());
  ASSERT_EQ(first.count(agentpoolpb::TOPIC_METADATA_JOB), 1u);
  agentpoolpb::AckJobsRequest answer;
  auto* out = answer.add_job_results();
  out->set_job_id(first[agentpoolpb::TOPIC_METADATA_JOB].job_id());
  out->set_job_type(agentpoolpb::KYREL_JOB_TYPE);
  out->mutable_kyrel_result()->set_job_type(agentpoolpb::TOPIC_METADATA_JOB);
  for (const char* name : {"orders-a", "orders-b"}) {
    auto* s = out->mutable_kyrel_result()->mutable_topic_metadata_job_output()->add_topicstate();
    s->set_name(name);
    s->set_num_partitions(1);
    s->set_id(std::string(16, name[7]));
  }
  struct Case {
    std::string prefix;
    std::function<bool()> make;  // true when it succeeded
  };
  const Case cases[] = {
      {"orders", [&] { return jobs_->AckJobs(vci_, answer).ok(); }},
      {"fixed", [&] { return !jobs_->ScheduleMirrorDiscovery(); }},
  };
  jobs_.reset();
  opts_.mirror.fixed_topics = {{"fixed-a", 1}, {"fixed-b", 1}};
  auto reopened = JobService::Open(*cp_, opts_, clock_, nullptr);
  ASSERT_TRUE(reopened.ok());
  jobs_ = std::move(*reopened);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string refuse =
        "CREATE TRIGGER refuse_b BEFORE INSERT ON mirror_topics WHEN NEW.name = '" + c.prefix +
        "-b' BEGIN SELECT RAISE(ABORT, 'disk full'); END";
    ASSERT_FALSE(store_->WithTransaction([&](store::Database& db) { return db.Exec(refuse); }));
    EXPECT_FALSE(c.make());
    auto a = store_->StreamByName(vci_, c.prefix + "-a");
    ASSERT_TRUE(a.ok() && a->has_value());
    EXPECT_EQ(Commit((*a)->stream_id, 1, -1), store::BatchOutcome::kUnexpectedFetchOffset);
    auto b = store_->StreamByName(vci_, c.prefix + "-b");
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->has_value()) << "created, but not recorded as a mirror";

    ASSERT_FALSE(store_->WithTransaction(
        [](store::Database& db) { return db.Exec("DROP TRIGGER refuse_b"); }));
    ASSERT_TRUE(c.make());
    b = store_->StreamByName(vci_, c.prefix + "-b");
    ASSERT_TRUE(b.ok() && b->has_value());
    EXPECT_EQ(Commit((*b)->stream_id, 1, -1), store::BatchOutcome::kUnexpectedFetchOffset);
    EXPECT_EQ(Commit((*b)->stream_id, 1, 0), store::BatchOutcome::kSuccess);
  }
}

TEST_F(MirrorTest, GoneSourceTopicsStopBeingMirroredAndKeepTheirData) {
  ASSERT_FALSE(jobs_->RunPasses());
  auto first = ByKind(Poll());
  agentpoolpb::KyrelJobOutput result;
  result.set_job_type(agentpoolpb::TOPIC_METADATA_JOB);
  auto* s = result.mutable_topic_metadata_job_output()->add_topicstate();
  s->set_name("orders-eu");
  s->set_num_partitions(1);
  s->set_id(std::string(16, '\x07'));
  Ack(first[agentpoolpb::TOPIC_METADATA_JOB], result);
  auto stream = store_->StreamByName(vci_, "orders-eu");
  ASSERT_TRUE(stream.ok() && stream->has_value());
  const uint32_t sid = (*stream)->stream_id;
  ASSERT_EQ(Commit(sid, 3, 0), store::BatchOutcome::kSuccess);

  clock_.Advance(std::chrono::seconds(11));
  ASSERT_FALSE(jobs_->RunPasses());
  auto second = ByKind(Poll());
  ASSERT_EQ(second.count(agentpoolpb::TOPIC_DELETE_JOB), 1u);
  const auto& del = second[agentpoolpb::TOPIC_DELETE_JOB].kyrel_job().topic_delete_job_input();
  ASSERT_EQ(del.topic_id_size(), 1);  // the fixed topic has no source ID to ask about
  EXPECT_EQ(del.topic_id(0), "BwcHBwcHBwcHBwcHBwcHBw==");
  EXPECT_EQ(del.rsm_stream_id(0), sid);

  agentpoolpb::KyrelJobOutput gone;
  gone.set_job_type(agentpoolpb::TOPIC_DELETE_JOB);
  gone.mutable_topic_delete_job_output()->add_topic_id(del.topic_id(0));
  gone.mutable_topic_delete_job_output()->add_topic_found(false);
  gone.mutable_topic_delete_job_output()->add_rsm_stream_id(sid);
  Ack(second[agentpoolpb::TOPIC_DELETE_JOB], gone);

  // No longer a mirror: ordinary produces go in after the copied records, nothing is fetched.
  EXPECT_EQ(Commit(sid, 2, -1), store::BatchOutcome::kSuccess);
  auto off = store_->Offsets(sid, 0);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->next_offset, 5u);
  for (const auto& [kind, j] : second) {
    if (kind == agentpoolpb::FETCH_JOB) Ack(j, agentpoolpb::KyrelJobOutput());
  }
  ASSERT_FALSE(jobs_->RunPasses());
  for (const auto& j : Poll()) {
    if (j.kyrel_job().job_type() != agentpoolpb::FETCH_JOB) continue;
    EXPECT_NE(j.kyrel_job().fetch_job_input().topics(0).topic(), "orders-eu");
  }
}

}  // namespace
}  // namespace tavix::jobs
