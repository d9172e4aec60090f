/*
 * Runs background jobs through one cycle: EnqueueJob stores a job and leases its files, PollJobs
 * hands it out under a timed lease, and AckJobs applies the result, deletes the job and frees its
 * files. RunPasses feeds the cycle at intervals. The tables have to exist before Open installs the
 * store hooks that write file records into them; DeadFiles later answers from those records. Jobs
 * from the seam file live in memory under mu_ and never enter the jobs table. A job nobody
 * acknowledges is offered again once its lease runs out.
 */
#include "tavix/jobs/job_service.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/jobs.h"
#include "pkg/stream/pb/wire.h"
#include "tavix/groups/group_coordinator.h"
#include "tavix/jobs/files.h"

namespace tavix::jobs {

using store::Database;
using store::Statement;
using vt::core::Errorf;
using vt::core::Sprintf;

namespace {

// Rounds towards zero, so a duration below one millisecond becomes 0, which LeaseOf reads as "no
// time-out given".
int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// How long a handed-out job holds its files: twice its time-out.
Duration LeaseOf(const agentpoolpb::JobInput& job) {
  Duration t = std::chrono::milliseconds(job.timeout_ms());
  // A job without a time-out gets a default by type, so that its lease is never zero: 600 s for
  // compaction, 30 s for the rest.
  if (job.timeout_ms() == 0) {
    t = job.job_type() == agentpoolpb::COMPACTION_JOB_TYPE ? std::chrono::seconds(600)
                                                           : std::chrono::seconds(30);
  }
  // Doubling leaves a runner that uses its whole time-out room to acknowledge before the job is
  // offered again: a 30 s time-out gives a 60 s lease, a compaction without one gives 20 minutes.
  return 2 * t;
}

// A failed conversion is ignored and whatever text came out is returned, which is enough for the
// log line AckJobs builds from it.
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

}  // namespace

std::string JobKind(agentpoolpb::JobType type) {
  std::string name = vt::stream::pb::EnumText(type);
  for (const char* suffix : {"_JOB_TYPE"}) {
    const std::string sfx(suffix);
    // The strict size comparison keeps a name that consists of the suffix alone, so the result
    // never becomes empty: COMPACTION_JOB_TYPE turns into "compaction", a name without the suffix
    // is just lowercased.
    if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
      name.resize(name.size() - sfx.size());
    }
  }
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

Result<std::unique_ptr<JobService>> JobService::Open(server::ControlPlane& cp, JobOptions opts,
                                                     vt::core::Clock& clock,
                                                     std::function<void(std::string_view)> log) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<JobService> s(new JobService(cp, std::move(opts), clock, std::move(log)));
  // The tables come first because the hooks below write to them. On failure the half-open service
  // is destroyed here and nothing has been registered yet.
  if (Error e = s->Migrate()) return e;
  cp.store().SetFileCommittedHook([](Database& db, const std::string& vci,
                                     const store::CommitFile& file, const store::FileCommit& commit,
                                     int64_t file_index, uint32_t bucket_id) {
    return internal::RecordCommittedFile(db, vci, file, commit, file_index, bucket_id);
  });
  // This hook needs the clock and so keeps a raw pointer to the service. The pointer stays valid
  // when the unique_ptr is moved to the caller, and the destructor removes the hook before the
  // object goes away.
  cp.store().SetFileRefusedHook(
      [svc = s.get()](Database& db, const std::string& vci, const store::CommitFile& file) {
        return internal::RecordRefusedFile(db, vci, file, svc->NowNanos());
      });
  cp.SetJobs(s.get());
  return s;
}

JobService::JobService(server::ControlPlane& cp, JobOptions opts, vt::core::Clock& clock,
                       std::function<void(std::string_view)> log)
    : cp_(cp), store_(cp.store()), opts_(std::move(opts)), clock_(clock), log_(std::move(log)) {}

// The control plane and the store hold pointers into this object, so both must outlive it and are
// detached here.
JobService::~JobService() {
  cp_.SetJobs(nullptr);
  store_.SetFileCommittedHook(nullptr);
  store_.SetFileRefusedHook(nullptr);
}

// Table creation and backfill share a transaction, and the backfill needs the tables. The mirror's
// own migration runs only after both have succeeded.
Error JobService::Migrate() {
  Error e = store_.WithTransaction([](Database& db) -> Error {
    if (Error e = internal::CreateTables(db)) return e;
    return internal::BackfillFiles(db);
  });
  if (e) return e;
  return MigrateMirror();
}

// Wall time, because leases and unreferenced times are stored in the database and compared again
// after a restart. The raw count is returned, so the clock's tick has to be a nanosecond.
int64_t JobService::NowNanos() const { return clock_.WallNow().time_since_epoch().count(); }

void JobService::Log(const std::string& line) const {
  if (log_) log_("tavix-local: jobs: " + line);
}

// Expects to run inside the caller's transaction, so that the job row, its ID and its file leases
// are stored together. Any job_id already set in the job is overwritten; an empty file list simply
// takes no leases.
Error JobService::EnqueueJob(Database& db, agentpoolpb::JobInput job,
                             const std::vector<uint64_t>& files) {
  // A lower bound for the ID counter, used as its first value when the counter has no row yet.
  // With jobs 3 and 4 in the table it is 5; with an empty table it is 1.
  Statement seq(db.raw(), "SELECT COALESCE(MAX(seq), 0) + 1 FROM jobs");
  auto r = seq.Step();
  if (!r.ok()) return r.error();
  const int64_t next = seq.Int(0);
  // Job IDs never repeat: the sequence only grows, across restarts too.
  Statement counter(db.raw(),
                    "INSERT INTO counters(name, value) VALUES('job_id', ?1) ON CONFLICT(name) DO "
                    "UPDATE SET value = MAX(value + 1, ?1) RETURNING value");
  // The larger of the two candidates wins. If the counter stands at 7 and every job has been
  // acknowledged, next is 1 and the new value is MAX(8, 1) = 8, so deleting jobs does not bring
  // old IDs back.
  counter.Bind(1, next);
  auto c = counter.Step();
  if (!c.ok()) return c.error();
  job.set_job_id(Sprintf("%s-%d", JobKind(job.job_type()), counter.Int(0)));
  Statement ins(db.raw(),
                "INSERT INTO jobs(job_id, vci, type, priority, input) VALUES(?1,?2,?3,?4,?5)");
  if (Error e = ins.Bind(1, job.job_id())
                    .Bind(2, job.virtual_cluster_id())
                    .Bind(3, int64_t{job.job_type()})
                    .Bind(4, int64_t{job.job_priority()})
                    .BindBlob(5, job.SerializeAsString())
                    .Run()) {
    return e;
  }
  Statement lease(db.raw(), "INSERT INTO job_leases(file_id, job_id) VALUES(?1, ?2)");
  // File IDs are unsigned but SQLite integers are signed; the cast keeps the bits, and DeadFiles
  // applies the same cast, so large IDs still match.
  for (uint64_t f : files) {
    lease.Reset();
    if (Error e = lease.Bind(1, static_cast<int64_t>(f)).Bind(2, job.job_id()).Run()) return e;
  }
  Log(Sprintf("planned %s for %s (%d files)", job.job_id(), job.virtual_cluster_id(),
              files.size()));
  return {};
}

// Returns the seam jobs that may go out now and leases them in the same step. The file is read
// again only when its modification time or size has changed; seam_mtime_ starts at -1, so the
// first poll reads it. If the file is missing, jobs loaded earlier are still offered.
std::vector<agentpoolpb::JobInput> JobService::SeamJobs(agentpoolpb::JobPriority minimum) {
  std::vector<agentpoolpb::JobInput> out;
  if (opts_.jobs_file.empty()) return out;
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(opts_.jobs_file.c_str(), &st) == 0 &&
      (st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec != seam_mtime_ ||
       static_cast<uintmax_t>(st.st_size) != seam_size_)) {
    // Remembered before parsing, so a malformed file is reported once and not on every poll; it is
    // tried again after its next change.
    seam_mtime_ = st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
    seam_size_ = static_cast<uintmax_t>(st.st_size);
    std::ifstream in(opts_.jobs_file);
    std::stringstream text;
    text << in.rdbuf();
    // The poll answer's message type doubles as the file format: a list of jobs entries in
    // protobuf text format.
    agentpoolpb::PollJobsResponse parsed;
    struct Collector : google::protobuf::io::ErrorCollector {
      std::string first;
      void AddError(int line, int column, const std::string& message) override {
        // Later errors often follow from the first, so only that one is kept. Protobuf counts
        // lines and columns from 0, hence the + 1.
        if (first.empty()) first = Sprintf("line %d column %d: %s", line + 1, column + 1, message);
      }
    } errors;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    if (!parser.ParseFromString(text.str(), &parsed)) {
      // The log callback runs with mu_ held here and must not call back into a method that takes
      // mu_.
      Log("cannot parse the jobs file " + opts_.jobs_file + ": " + errors.first);
    } else {
      for (const auto& j : parsed.jobs()) {
        // seam_ids_ keeps the IDs of acknowledged jobs too, so editing the file does not bring a
        // finished job back; it needs a new ID. Of two entries with the same ID the first is
        // taken.
        if (seam_ids_.insert(j.job_id()).second) seam_pending_.push_back({j, 0});
      }
    }
  }
  const int64_t now = NowNanos();
  for (auto& s : seam_pending_) {
    // A job whose lease ends exactly now is offered again, the same boundary as leased_until <= ?3
    // in PollJobs.
    if (s.job.job_priority() < minimum || s.leased_until > now) continue;
    s.leased_until =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(LeaseOf(s.job)).count();
    out.push_back(s.job);
  }
  return out;
}

namespace {

// The slots a polling runner has free, or none when it tells nothing of them. A runner takes the
// jobs of an answer one by one, each once the one before has its slots, while every one of them
// is leased from its hand-out: a job beyond the runner's free slots would wait out its lease on
// the agent and be handed to another runner meanwhile.
std::optional<uint64_t> FreeSlots(const servicediscoverypb::JobRunnerStats& stats) {
  if (stats.max_slots() == 0) return std::nullopt;
  uint64_t running = 0;
  for (const auto& [type, e] : stats.stats_by_job_type()) running += e.num_running_slots();
  // Guards the unsigned subtraction: 16 slots with 10 and 8 running gives 0 rather than wrapping
  // to a huge number.
  return running >= stats.max_slots() ? 0 : stats.max_slots() - running;
}

}  // namespace

Result<agentpoolpb::PollJobsResponse> JobService::PollJobs(
    const std::string& vci, const agentpoolpb::PollJobsRequest& req) {
  agentpoolpb::PollJobsResponse resp;
  std::optional<uint64_t> free = FreeSlots(req.job_runner_stats());
  // Fixed before anything is taken, since take lowers the free count. A runner that reports no
  // slots is not idle, but fits lets every job through for it.
  const bool idle = free && *free == req.job_runner_stats().max_slots();
  int handed = 0;
  auto take = [&](const agentpoolpb::JobInput& j) {
    ++handed;
    // Capped at what is left, because a job may need more than the runner has. An idle runner with
    // 4 slots still gets a first job of 6: free drops to 0, and a further job that needs slots has
    // to wait.
    if (free) *free -= std::min(vt::stream::pb::JobSlots(j), *free);
  };
  // Whether a job still fits the free slots; an idle runner always gets its first job.
  auto fits = [&](const agentpoolpb::JobInput& j) {
    return !free || vt::stream::pb::JobSlots(j) <= *free || (idle && handed == 0);
  };
  // The seam's jobs go out verbatim, whatever cluster they name.
  for (auto& j : SeamJobs(req.minimum_priority())) {
    take(j);
    Log(Sprintf("handed out %s (from the jobs file, lease %dms)", j.job_id(), Millis(LeaseOf(j))));
    *resp.add_jobs() = std::move(j);
  }
  const int64_t now = NowNanos();
  // Choosing and leasing share one transaction, so that two polls do not pick the same job. If it
  // fails, the answer is dropped as a whole, including seam jobs, which come back when their
  // leases run out.
  Error err = store_.WithTransaction([&](Database& db) -> Error {
    Statement pick(db.raw(),
                   "SELECT job_id, input FROM jobs WHERE vci = ?1 AND priority >= ?2 AND "
                   "leased_until <= ?3 ORDER BY priority DESC, seq LIMIT 10");
    pick.Bind(1, vci).Bind(2, int64_t{req.minimum_priority()}).Bind(3, now);
    // Collected first and leased afterwards, so the updates of leased_until do not change rows the
    // select is still walking over.
    std::vector<agentpoolpb::JobInput> picked;
    for (;;) {
      auto r = pick.Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      agentpoolpb::JobInput j;
      if (!j.ParseFromString(pick.Blob(1))) return Error("a stored job is unreadable");
      // In order of priority: a job that does not fit waits, and so do those after it.
      if (!fits(j)) break;
      take(j);
      picked.push_back(std::move(j));
    }
    Statement lease(db.raw(), "UPDATE jobs SET leased_until = ?2 WHERE job_id = ?1");
    for (auto& j : picked) {
      lease.Reset();
      const int64_t until =
          now + std::chrono::duration_cast<std::chrono::nanoseconds>(LeaseOf(j)).count();
      if (Error e = lease.Bind(1, j.job_id()).Bind(2, until).Run()) return e;
      Log(Sprintf("handed out %s (lease %dms)", j.job_id(), Millis(LeaseOf(j))));
      *resp.add_jobs() = std::move(j);
    }
    return {};
  });
  if (err) return err;
  return resp;
}

// Results are handled one after another, each with its own transactions. An error ends the call,
// but results before it stay applied.
Result<agentpoolpb::AckJobsResponse> JobService::AckJobs(const std::string& vci,
                                                         const agentpoolpb::AckJobsRequest& req) {
  bool copied = false;
  for (const auto& out : req.job_results()) {
    Log("ack " + Json(out));
    bool seam = false;
    {
      std::lock_guard lock(mu_);
      seam = seam_ids_.count(out.job_id()) > 0;
      // Removing the pending entry is what ends a seam job; its ID stays in seam_ids_, so a
      // repeated ack is still recognised.
      std::erase_if(seam_pending_,
                    [&](const SeamJob& s) { return s.job.job_id() == out.job_id(); });
    }
    if (seam) continue;  // the seam's jobs are recorded, never applied
    if (out.job_type() == agentpoolpb::COMPACTION_JOB_TYPE && !out.has_error() &&
        out.has_compaction_result()) {
      // Applied before the job row is deleted: if this fails, the row and the file leases are
      // still there and the job is handed out again after its lease.
      if (Error e = ApplyCompaction(vci, out)) return e;
    } else if (out.job_type() == agentpoolpb::KYREL_JOB_TYPE && !out.has_error() &&
               out.has_kyrel_result()) {
      if (Error e = ApplyMirror(vci, out.kyrel_result())) return e;
      copied |= out.kyrel_result().fetch_job_output().topics_size() > 0;
    } else if (out.has_error()) {
      Log(Sprintf("job %s failed: %s", out.job_id(), out.error().message()));
    }
    // The job is done either way; its files can be planned again.
    Error e = store_.WithTransaction([&](Database& db) -> Error {
      Statement del(db.raw(), "DELETE FROM jobs WHERE job_id = ?1 AND vci = ?2");
      if (Error e2 = del.Bind(1, out.job_id()).Bind(2, vci).Run()) return e2;
      // Leases go only when the job row is really gone. An ack that names another cluster's job
      // deletes no row above, and the check then leaves that job's files leased.
      Statement free(db.raw(),
                     "DELETE FROM job_leases WHERE job_id = ?1 AND NOT EXISTS "
                     "(SELECT 1 FROM jobs WHERE jobs.job_id = ?1)");
      if (Error e2 = free.Bind(1, out.job_id()).Run()) return e2;
      // Files whose last batch the applied result replaced start their grace period now, not at
      // the next pass.
      return internal::MarkUnreferenced(db, NowNanos());
    });
    if (e) return e;
  }
  // While records flow, the next fetch goes out at once rather than at the next pass.
  if (copied && opts_.mirror.enabled()) {
    if (Error e = ScheduleMirrorFetches()) return e;
  }
  return agentpoolpb::AckJobsResponse();
}

// Answers one flag per requested ID, in the order of the request; an unknown ID or a file of
// another cluster yields false.
Result<streampb::DeadFilesResponse> JobService::DeadFiles(const std::string& vci,
                                                          const streampb::DeadFilesRequest& req) {
  streampb::DeadFilesResponse resp;
  const int64_t now = NowNanos();
  const int64_t grace =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.dead_file_grace).count();
  Error err = store_.WithTransaction([&](Database& db) -> Error {
    // Dead: a file of this cluster that nothing has referred to for the whole grace period (a
    // fetch may still hold an old pointer) and no job holds. Any other ID is not dead.
    Statement s(db.raw(),
                "SELECT 1 FROM job_files f WHERE f.file_id = ?1 AND f.vci = ?2 AND "
                "f.unreferenced_since IS NOT NULL AND f.unreferenced_since <= ?3 AND NOT EXISTS "
                "(SELECT 1 FROM batches b WHERE b.file_id = f.file_id) AND NOT EXISTS "
                "(SELECT 1 FROM job_leases l WHERE l.file_id = f.file_id)");
    for (uint64_t id : req.file_ids()) {
      s.Reset();
      // The cutoff lies one grace period back: with an hour's grace, a file unreferenced since
      // 10:00 counts as dead from 11:00 on.
      s.Bind(1, static_cast<int64_t>(id)).Bind(2, vci).Bind(3, now - grace);
      auto r = s.Step();
      if (!r.ok()) return r.error();
      resp.add_dead(*r);
    }
    return {};
  });
  if (err) return err;
  return resp;
}

Error JobService::MarkUnreferenced() {
  return store_.WithTransaction(
      [this](Database& db) { return internal::MarkUnreferenced(db, NowNanos()); });
}

namespace {

// The union brings in clusters whose streams are all deleted but which still have files on record,
// and it drops duplicates.
Result<std::vector<std::string>> Clusters(store::Store& st) {
  std::vector<std::string> out;
  Error e = st.WithTransaction([&](Database& db) -> Error {
    Statement s(db.raw(),
                "SELECT vci FROM streams WHERE deleted = 0 UNION SELECT vci FROM job_files "
                "ORDER BY 1");
    for (;;) {
      auto r = s.Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      out.push_back(s.Text(0));
    }
    return {};
  });
  if (e) return e;
  return out;
}

// Whether a job of this type for this cluster is already waiting or running.
Result<bool> HasJob(Database& db, const std::string& vci, agentpoolpb::JobType type) {
  Statement s(db.raw(), "SELECT 1 FROM jobs WHERE vci = ?1 AND type = ?2 LIMIT 1");
  s.Bind(1, vci).Bind(2, int64_t{type});
  auto r = s.Step();
  if (!r.ok()) return r.error();
  return *r;
}

}  // namespace

Error JobService::ScheduleDeadFileScans() {
  auto clusters = Clusters(store_);
  if (!clusters.ok()) return clusters.error();
  for (const std::string& vci : *clusters) {
    Error e = store_.WithTransaction([&](Database& db) -> Error {
      // Checked in the transaction that enqueues, so a cluster does not pile up scans while one is
      // waiting or running.
      auto has = HasJob(db, vci, agentpoolpb::DEADSCANNER_JOB_TYPE);
      if (!has.ok()) return has.error();
      if (*has) return {};
      Statement bucket(db.raw(), "SELECT url FROM buckets WHERE vci = ?1 ORDER BY bucket_id");
      bucket.Bind(1, vci);
      auto r = bucket.Step();
      if (!r.ok()) return r.error();
      if (!*r) return {};  // nothing committed yet, nothing to scan
      agentpoolpb::JobInput job;
      job.set_job_type(agentpoolpb::DEADSCANNER_JOB_TYPE);
      job.set_job_priority(agentpoolpb::PRIORITY_LOW);
      job.set_job_slots(1);
      job.set_timeout_ms(static_cast<uint64_t>(Millis(opts_.deadscan_timeout)));
      job.set_virtual_cluster_id(vci);
      auto* in = job.mutable_deadscanner_job();
      in->set_bucket_url(bucket.Text(0));
      // The closing slash keeps the scan of cluster "a" off the objects of cluster "ab".
      in->set_bucket_prefix("vellumtide/" + vci + "/");
      in->set_minimum_age_sec(
          std::chrono::duration_cast<std::chrono::seconds>(opts_.deadscan_min_age).count());
      in->set_batch_size(1000);
      return EnqueueJob(db, std::move(job), {});
    });
    if (e) return e;
  }
  return {};
}

// Checks, takes the snapshot and enqueues in separate steps, because Snapshot runs a transaction
// of its own. A cluster whose last metrics job is still queued is skipped before the costly
// snapshot is built.
Error JobService::ScheduleMetrics() {
  auto clusters = Clusters(store_);
  if (!clusters.ok()) return clusters.error();
  for (const std::string& vci : *clusters) {
    bool has = false;
    if (Error e = store_.WithTransaction([&](Database& db) -> Error {
          auto h = HasJob(db, vci, agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE);
          if (!h.ok()) return h.error();
          has = *h;
          return {};
        })) {
      return e;
    }
    if (has) continue;
    auto snapshot = Snapshot(vci);
    if (!snapshot.ok()) return snapshot.error();
    agentpoolpb::JobInput job;
    job.set_job_type(agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE);
    job.set_job_priority(agentpoolpb::PRIORITY_HIGH);
    job.set_job_slots(1);
    job.set_timeout_ms(static_cast<uint64_t>(Millis(opts_.metrics_timeout)));
    job.set_virtual_cluster_id(vci);
    *job.mutable_publish_virtual_cluster_metrics_job() = std::move(*snapshot);
    if (Error e = store_.WithTransaction(
            [&](Database& db) { return EnqueueJob(db, std::move(job), {}); })) {
      return e;
    }
  }
  return {};
}

// Joins three sources: shard offsets from the store, committed offsets from group_offsets, and the
// live groups of the coordinator. The offsets read for the topic list are kept in topics and
// reused for the groups, so both parts show the same numbers.
Result<agentpoolpb::PublishVirtualClusterMetricsJobInput> JobService::Snapshot(
    const std::string& vci) {
  agentpoolpb::PublishVirtualClusterMetricsJobInput in;
  auto streams = store_.ListStreams(vci);
  if (!streams.ok()) return streams.error();
  std::map<std::string, std::pair<uint32_t, std::vector<store::ShardOffsets>>> topics;
  uint64_t shards = 0;
  for (const auto& s : *streams) {
    auto& t = topics[s.name];
    t.first = s.stream_id;
    for (uint32_t p = 0; p < s.shard_count; ++p) {
      auto off = store_.Offsets(s.stream_id, p);
      if (!off.ok()) return off.error();
      t.second.push_back(*off);
    }
    shards += s.shard_count;
    auto* topic = in.add_topics();
    topic->set_name(s.name);
    for (uint32_t p = 0; p < s.shard_count; ++p) {
      const store::ShardOffsets& o = t.second[p];
      auto* part = topic->add_partitions();
      part->set_partition(p);
      part->set_min_offset(static_cast<int64_t>(o.first_offset));
      // The last offset is one below the next: 100 becomes 99. With 0 there is nothing to subtract
      // from, so 0 is sent, the same as after a single record at offset 0; the empty flag is sent
      // alongside.
      part->set_max_offset(o.next_offset > 0 ? static_cast<int64_t>(o.next_offset) - 1 : 0);
      part->set_partition_is_empty(o.empty());
    }
  }
  in.set_stream_count(streams->size());
  in.set_shard_count(shards);
  // Committed offsets per group, topic and partition, with when the committed offset's batch
  // was written.
  struct Commit {
    int64_t offset = 0;
  };
  std::map<std::string, std::map<std::string, std::map<uint32_t, Commit>>> groups;
  Error err = store_.WithTransaction([&](Database& db) -> Error {
    Statement levels(db.raw(),
                     "SELECT level, COUNT(*) FROM job_files WHERE vci = ?1 AND "
                     "unreferenced_since IS NULL GROUP BY level");
    levels.Bind(1, vci);
    for (;;) {
      auto r = levels.Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      (*in.mutable_file_count_per_level())[static_cast<uint32_t>(levels.Int(0))] =
          static_cast<uint64_t>(levels.Int(1));
    }
    // The table may not exist yet in this database, and selecting from it would then fail; without
    // it the groups come from the coordinator alone.
    Statement table(db.raw(),
                    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'group_offsets'");
    auto t = table.Step();
    if (!t.ok()) return t.error();
    if (!*t) return {};
    Statement offsets(db.raw(),
                      "SELECT group_id, topic, partition, committed_offset FROM group_offsets "
                      "WHERE vci = ?1");
    offsets.Bind(1, vci);
    for (;;) {
      auto r = offsets.Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      groups[offsets.Text(0)][offsets.Text(1)][static_cast<uint32_t>(offsets.Int(2))] =
          Commit{offsets.Int(3)};
    }
    return {};
  });
  if (err) return err;
  std::map<std::string, streampb::ListGroupsResponseGroup> live;
  if (auto* g = cp_.groups()) {
    streampb::ListGroupsResponse listed;
    streampb::Error le = g->ListGroups(vci, streampb::ListGroupsRequest(), &listed);
    if (le.code() == 0 && le.message().empty()) {
      for (const auto& lg : listed.groups()) {
        live[lg.group()] = lg;
        // Creates an empty entry, so a live group that has committed nothing is reported too.
        groups[lg.group()];
      }
    }
  }
  const int64_t now = NowNanos();
  for (const auto& [name, by_topic] : groups) {
    auto* g = in.mutable_state()->add_groups();
    g->set_name(name);
    auto it = live.find(name);
    // Groups known only from stored offsets have no live state and are shown as Empty, as are all
    // stored groups when the listing fails.
    g->set_state(it != live.end() && !it->second.group_state().empty() ? it->second.group_state()
                                                                       : "Empty");
    if (it != live.end()) {
      g->set_protocol(it->second.protocol());
      g->set_generation_id(it->second.generation_id());
      for (const auto& m : it->second.members()) g->add_members()->set_id(m.member_id());
    }
    for (const auto& [topic, by_partition] : by_topic) {
      auto t = topics.find(topic);
      // Offsets can outlive their topic; without its shard offsets there is nothing to compare
      // them with.
      if (t == topics.end()) continue;
      auto* ts = g->add_topics();
      ts->set_name(topic);
      // Goes by the topic's shards rather than by the commits, so partitions without a commit
      // appear, flagged as not committed.
      for (uint32_t p = 0; p < t->second.second.size(); ++p) {
        const store::ShardOffsets& o = t->second.second[p];
        auto* ps = ts->add_partitions();
        ps->set_partition(p);
        ps->set_min_offset(static_cast<int64_t>(o.first_offset));
        ps->set_max_offset(o.next_offset > 0 ? static_cast<int64_t>(o.next_offset) - 1 : 0);
        ps->set_partition_is_empty(o.empty());
        auto c = by_partition.find(p);
        ps->set_not_committed(c == by_partition.end());
        if (c != by_partition.end()) ps->set_committed_offset(c->second.offset);
        // How far behind in time: since the last record was written, when the group has not
        // read it; unknown otherwise.
        uint64_t lag = std::numeric_limits<uint64_t>::max();
        if (c != by_partition.end() && !o.empty()) {
          // With next offset 100, a commit of 100 has read everything and gives 0. A commit of 40
          // with the last record written 5 s ago gives 5,000,000,000. The clamp to 0 covers a
          // record stamped ahead of this clock, which would otherwise turn into a huge unsigned
          // value.
          lag = static_cast<uint64_t>(c->second.offset) >= o.next_offset
                    ? 0
                    : static_cast<uint64_t>(std::max<int64_t>(0, now - o.last_timestamp_nanos));
        }
        ps->set_committed_offset_lag_unix_nanos(lag);
      }
    }
  }
  return in;
}

// The first failing pass ends the run. Passes after it have not been marked as run and stay due
// for the next call.
Error JobService::RunPasses() {
  auto due = [this](const char* pass, Duration every) {
    std::lock_guard lock(mu_);
    auto now = clock_.Now();
    auto it = last_run_.find(pass);
    if (it != last_run_.end() && now - it->second < every) return false;
    // Noted before the pass does its work, so a pass that fails waits a full interval before it is
    // tried again. A pass with no entry yet is due at once.
    last_run_[pass] = now;
    return true;
  };
  if (due("retention", opts_.retention_interval)) {
    if (Error e = RetentionPass()) return Errorf("retention: %w", e);
    if (Error e = MarkUnreferenced()) return Errorf("unreferenced files: %w", e);
  }
  if (due("compaction", opts_.compaction_interval)) {
    // Repeated here because compaction has its own interval and may come due without retention.
    if (Error e = MarkUnreferenced()) return Errorf("unreferenced files: %w", e);
    if (Error e = PlanCompactions()) return Errorf("compaction planning: %w", e);
  }
  if (due("deadscan", opts_.deadscan_interval)) {
    if (Error e = ScheduleDeadFileScans()) return Errorf("dead-file scans: %w", e);
  }
  if (due("metrics", opts_.metrics_interval)) {
    if (Error e = ScheduleMetrics()) return Errorf("metrics: %w", e);
  }
  if (opts_.mirror.enabled()) {
    if (due("mirror", opts_.mirror.interval)) {
      if (Error e = ScheduleMirrorDiscovery()) return Errorf("mirror: %w", e);
    }
    // Has no interval of its own and so runs on every call while mirroring is enabled.
    if (Error e = ScheduleMirrorFetches()) return Errorf("mirror fetches: %w", e);
  }
  return {};
}

}  // namespace tavix::jobs
