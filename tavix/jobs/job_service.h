#pragma once

// The background jobs of tavix-local: it keeps its own record of every file a cluster committed,
// plans compaction jobs over contiguous runs of files of one level and lane, leases their files
// to one job at a time, applies a compaction's output only when it covers exactly the live
// batches of its inputs, moves log start offsets past batches older than their topic's
// retention, says which files are dead, and hands out dead-file scans and metrics snapshots at
// intervals. A test seam hands out jobs read verbatim from a file.
//
// Every method runs SQLite work and so belongs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/server/control_plane.h"
#include "tavix/store/store.h"

namespace tavix::jobs {

using vt::core::Duration;
using vt::core::Error;
template <class T>
using Result = vt::core::Result<T>;

// The lane of the files of compacted topics; standard files live in lane 0.
inline constexpr int32_t kStandardLane = 0;
inline constexpr int32_t kCompactedLane = 1;

// Mirroring a source Kafka cluster into one virtual cluster: the source's matching topics are
// created here with its partition counts and configs, and copied at their source offsets.
struct MirrorOptions {
  struct Broker {
    std::string host;
    int32_t port = 0;
  };
  // Seed brokers of the source; none turns mirroring off. Replication reaches them in plaintext.
  std::vector<Broker> brokers;
  // Expressions (RE2, unanchored) selecting source topics by name, found by metadata jobs.
  std::vector<std::string> topic_expressions;
  // Topics named with their partition count, for sources without topic IDs or DescribeConfigs:
  // created at once with default configs, never checked for deletion.
  std::vector<std::pair<std::string, uint32_t>> fixed_topics;
  // How often metadata and delete jobs are handed out.
  Duration interval = std::chrono::seconds(10);
  // Time-out of every replication job.
  Duration job_timeout = std::chrono::seconds(30);
  // The virtual cluster mirrored into.
  std::string vci;

  bool enabled() const { return !brokers.empty() && !vci.empty(); }
};

// Parses "host:port[,host:port...]".
Result<std::vector<MirrorOptions::Broker>> ParseMirrorBrokers(const std::string& list);

struct JobOptions {
  // Compaction planning.
  Duration compaction_interval = std::chrono::seconds(10);
  int64_t compaction_min_files = 8;
  int64_t compaction_max_files = 100;
  int64_t compaction_max_bytes = int64_t{512} << 20;
  // Files of this level and above are not compacted further.
  int64_t compaction_max_level = 4;
  int64_t compacted_compaction_min_files = 2;
  Duration compaction_timeout = std::chrono::minutes(10);
  // max_compaction_buffer_size of compacted-topic jobs; 0 leaves the agent's default.
  uint32_t compacted_buffer_bytes = 0;
  // max_write_throughput_compressed_bytes of compaction jobs; 0 leaves the agent's default.
  double compaction_write_bytes_per_second = 0;
  // Retention of topics whose cleanup policy includes delete.
  Duration retention_interval = std::chrono::seconds(10);
  // Dead files.
  Duration dead_file_grace = std::chrono::hours(1);
  Duration deadscan_interval = std::chrono::hours(1);
  Duration deadscan_timeout = std::chrono::minutes(5);
  Duration deadscan_min_age = std::chrono::hours(2);
  // Metrics snapshots.
  Duration metrics_interval = std::chrono::seconds(30);
  Duration metrics_timeout = std::chrono::seconds(30);
  // The test seam: a file of text-format jobs, handed out verbatim once each.
  std::string jobs_file;
  MirrorOptions mirror;
};

class JobService final : public server::JobsBackend {
 public:
  // Creates its tables, backfills the record of files committed before it existed and installs
  // the store's commit hook. `log` receives one line per event (hand-outs, acknowledgements,
  // refusals).
  static Result<std::unique_ptr<JobService>> Open(server::ControlPlane& cp, JobOptions opts,
                                                  vt::core::Clock& clock,
                                                  std::function<void(std::string_view)> log);
  ~JobService() override;

  Result<agentpoolpb::PollJobsResponse> PollJobs(const std::string& vci,
                                                 const agentpoolpb::PollJobsRequest& req) override;
  Result<agentpoolpb::AckJobsResponse> AckJobs(const std::string& vci,
                                               const agentpoolpb::AckJobsRequest& req) override;
  Result<streampb::DeadFilesResponse> DeadFiles(const std::string& vci,
                                                const streampb::DeadFilesRequest& req) override;

  // The passes whose interval has come: retention, marking unreferenced files, compaction
  // planning, dead-file and metrics jobs.
  Error RunPasses();

  // The steps of the passes, each one transaction (tests call them directly).
  Error RetentionPass();
  Error MarkUnreferenced();
  Error PlanCompactions();
  Error ScheduleDeadFileScans();
  Error ScheduleMetrics();
  // Mirroring: metadata and delete jobs at the mirror interval, fixed topics created, and one
  // fetch job per mirrored topic whenever none is waiting or running.
  Error ScheduleMirrorDiscovery();
  Error ScheduleMirrorFetches();

  // The metrics snapshot of a cluster as a metrics job carries it.
  Result<agentpoolpb::PublishVirtualClusterMetricsJobInput> Snapshot(const std::string& vci);

 private:
  JobService(server::ControlPlane& cp, JobOptions opts, vt::core::Clock& clock,
             std::function<void(std::string_view)> log);
  Error Migrate();
  int64_t NowNanos() const;
  void Log(const std::string& line) const;
  std::vector<agentpoolpb::JobInput> SeamJobs(agentpoolpb::JobPriority minimum);
  Error ApplyCompaction(const std::string& vci, const agentpoolpb::JobOutput& out);
  Error ApplyMirror(const std::string& vci, const agentpoolpb::KyrelJobOutput& out);
  Error MigrateMirror();
  // Tells the store which streams take only offset-preserving commits.
  Error RefreshMirroredStreams();
  agentpoolpb::JobInput MirrorJob(agentpoolpb::KyrelJobType kind) const;
  Error EnqueueJob(store::Database& db, agentpoolpb::JobInput job,
                   const std::vector<uint64_t>& files);

  server::ControlPlane& cp_;
  store::Store& store_;
  JobOptions opts_;
  vt::core::Clock& clock_;
  std::function<void(std::string_view)> log_;

  std::mutex mu_;
  // Held while mirror fetch jobs are planned, so that acks arriving together never hand out two
  // jobs for one partition.
  std::mutex mirror_fetch_mu_;
  std::map<std::string, vt::core::TimePoint> last_run_;
  // The seam file as last read, and the IDs it has handed out. A seam job stays until it is
  // acknowledged; once handed out it is leased like a stored job and offered again when the lease
  // runs out (a poll answer the agent never took in loses nothing).
  struct SeamJob {
    agentpoolpb::JobInput job;
    int64_t leased_until = 0;
  };
  int64_t seam_mtime_ = -1;
  uintmax_t seam_size_ = 0;
  std::vector<SeamJob> seam_pending_;
  std::set<std::string> seam_ids_;
};

// The text of a job's type without the _JOB_TYPE suffix, for job IDs and log lines.
std::string JobKind(agentpoolpb::JobType type);

}  // namespace tavix::jobs
