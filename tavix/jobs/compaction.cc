// Compaction on the control plane's side: planning jobs over runs of files, applying their
// outputs, and the retention pass that drops batches older than their topic keeps.

#include <algorithm>
#include <map>
#include <set>

#include "pkg/core/sprintf.h"
#include "tavix/jobs/files.h"
#include "tavix/jobs/job_service.h"
#include "tavix/server/topic_config.h"
#include "tavix/store/store.h"

namespace tavix::jobs {

using store::Database;
using store::Statement;
using vt::core::Errorf;
using vt::core::Sprintf;

namespace {

// One job_files row cut down to what the planner needs. The leased flag is true when job_leases
// holds a row for the file, whichever job that row belongs to.
struct LiveFile {
  uint64_t file_id = 0;
  int32_t lane = 0;
  int64_t level = 0;
  int32_t lane_type = 0;
  uint64_t index_min = 0;
  int64_t size = 0;
  bool leased = false;
};

Result<std::vector<std::string>> ClustersWithFiles(Database& db) {
  Statement s(db.raw(),
              "SELECT DISTINCT vci FROM job_files WHERE unreferenced_since IS NULL ORDER BY vci");
  std::vector<std::string> out;
  for (;;) {
    auto r = s.Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    out.push_back(s.Text(0));
  }
  return out;
}

// PlanCompactions depends on this sort order: files of one lane and level must sit next to each
// other, in file index order, or its scan would split them into needless small groups.
Result<std::vector<LiveFile>> LiveFiles(Database& db, const std::string& vci) {
  Statement s(db.raw(),
              "SELECT f.file_id, f.lane_id, f.level, f.lane_type, f.file_index_min, f.size, "
              "EXISTS (SELECT 1 FROM job_leases l WHERE l.file_id = f.file_id) "
              "FROM job_files f WHERE f.vci = ?1 AND f.unreferenced_since IS NULL "
              "ORDER BY f.lane_id, f.level, f.file_index_min, f.file_id");
  s.Bind(1, vci);
  std::vector<LiveFile> out;
  for (;;) {
    auto r = s.Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    LiveFile f;
    f.file_id = static_cast<uint64_t>(s.Int(0));
    f.lane = static_cast<int32_t>(s.Int(1));
    f.level = s.Int(2);
    f.lane_type = static_cast<int32_t>(s.Int(3));
    f.index_min = static_cast<uint64_t>(s.Int(4));
    f.size = s.Int(5);
    f.leased = s.Int(6) != 0;
    out.push_back(f);
  }
  return out;
}

// An unknown bucket is an error and not an empty URL, so a job is not queued with a bucket that
// has no location.
Result<std::string> BucketURL(Database& db, uint32_t bucket_id) {
  Statement s(db.raw(), "SELECT url FROM buckets WHERE bucket_id = ?1");
  s.Bind(1, int64_t{bucket_id});
  auto r = s.Step();
  if (!r.ok()) return r.error();
  if (!*r) return Error(Sprintf("bucket %d is not known", bucket_id));
  return s.Text(0);
}

// The cluster's streams whose cleanup policy includes "compact". Each ID in the list also has an
// entry in the map, in nanoseconds.
struct CompactedStreams {
  std::vector<uint32_t> ids;
  std::map<uint32_t, int64_t> tombstone_retention;
};

Result<CompactedStreams> CompactedStreamsOf(store::Store& st, const std::string& vci) {
  CompactedStreams out;
  auto streams = st.ListStreams(vci);
  if (!streams.ok()) return streams.error();
  for (const auto& s : *streams) {
    if (!server::CleanupPolicyHas(s.config, "compact")) continue;
    out.ids.push_back(s.stream_id);
    out.tombstone_retention[s.stream_id] = server::DeleteRetentionNanos(s.config);
  }
  return out;
}

}  // namespace

// Clusters are planned one after the other, each in a transaction of its own. The first error ends
// the pass, so clusters later in the list then get no jobs from this call.
Error JobService::PlanCompactions() {
  const int64_t now = NowNanos();
  std::vector<std::string> clusters;
  // The names are copied out first, so that this transaction has ended before the loop below lists
  // streams.
  if (Error e = store_.WithTransaction([&](Database& db) -> Error {
        auto c = ClustersWithFiles(db);
        if (!c.ok()) return c.error();
        clusters = std::move(*c);
        return {};
      })) {
    return e;
  }
  for (const std::string& vci : clusters) {
    // Read outside the transaction: listing streams takes the store's lock itself.
    auto compacted = CompactedStreamsOf(store_, vci);
    if (!compacted.ok()) return compacted.error();
    Error err = store_.WithTransaction([&](Database& db) -> Error {
      auto files = LiveFiles(db, vci);
      if (!files.ok()) return files.error();
      // Runs of consecutive files of one lane and level; a leased file ends a run.
      size_t i = 0;
      while (i < files->size()) {
        const LiveFile& head = (*files)[i];
        // Finds the end of the group, one past its last file. With (lane, level) pairs (0,0),
        // (0,0), (0,1), i = 0 gives end = 2, and the next round starts at the file of level 1.
        size_t end = i;
        while (end < files->size() && (*files)[end].lane == head.lane &&
               (*files)[end].level == head.level) {
          ++end;
        }
        // The lane type is read from the group's first file and taken to hold for the whole group.
        const bool compacted_lane = head.lane_type == streampb::LANE_TYPE_COMPACTED;
        const int64_t min_files =
            compacted_lane ? opts_.compacted_compaction_min_files : opts_.compaction_min_files;
        // Groups at the maximum level or above are passed over whole; their files get no job here.
        if (head.level < opts_.compaction_max_level) {
          size_t k = i;
          // Cuts the group into runs within the limits on file count and bytes. With a limit of 3
          // files, seven small unleased files give runs of 3, 3 and 1. A file larger than the byte
          // limit becomes a run by itself.
          while (k < end) {
            std::vector<const LiveFile*> run;
            int64_t bytes = 0;
            // The first file always goes in, so that every pass over the files moves on.
            while (k < end && !(*files)[k].leased &&
                   (run.empty() || (static_cast<int64_t>(run.size()) < opts_.compaction_max_files &&
                                    bytes + (*files)[k].size <= opts_.compaction_max_bytes))) {
              bytes += (*files)[k].size;
              run.push_back(&(*files)[k]);
              ++k;
            }
            // A run is empty when k starts on a leased file. The floor of 1 keeps such a run from
            // becoming a job even if the configured minimum is 0.
            if (static_cast<int64_t>(run.size()) >= std::max<int64_t>(min_files, 1)) {
              agentpoolpb::JobInput job;
              job.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
              job.set_job_priority(agentpoolpb::PRIORITY_MEDIUM);
              job.set_job_slots(20);
              job.set_timeout_ms(static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(opts_.compaction_timeout)
                      .count()));
              job.set_virtual_cluster_id(vci);
              auto* in = job.mutable_compaction_job();
              in->set_level(static_cast<uint64_t>(head.level));
              in->set_output_lane_mapping_type(streampb::LANE_MAPPING_TYPE_NONE);
              in->add_output_lanes(head.lane);
              in->add_output_lane_types(compacted_lane ? streampb::LANE_TYPE_COMPACTED
                                                       : streampb::LANE_TYPE_STANDARD);
              in->set_max_write_throughput_compressed_bytes(
                  opts_.compaction_write_bytes_per_second);
              // A set, because several files of the run may share a bucket and the job lists each
              // bucket once.
              std::set<uint32_t> buckets;
              std::vector<uint64_t> ids;
              for (const LiveFile* f : run) {
                // Reads the outcomes afresh from the batches table, so the job's metadata shows
                // which batches of the file still have a row at planning time.
                auto md = internal::LiveFileMetadata(db, f->file_id);
                if (!md.ok()) return md.error();
                // A file without a record is left out of both the job and ids, which keeps the two
                // lists in step: ApplyCompaction later requires the reported inputs to equal the
                // job's leases exactly.
                if (!md->has_value()) continue;
                buckets.insert((*md)->bucket_id());
                *in->add_files() = std::move(**md);
                ids.push_back(f->file_id);
              }
              for (uint32_t b : buckets) {
                auto url = BucketURL(db, b);
                if (!url.ok()) return url.error();
                auto* bucket = in->add_buckets();
                bucket->set_bucket_id(b);
                bucket->set_bucket_url(*url);
              }
              if (compacted_lane) {
                in->set_compaction_type(agentpoolpb::COMPACTION_TYPE_COMPACTED);
                // Holds the compacted streams of the whole cluster, not just those with batches in
                // this run.
                for (const auto& [stream, nanos] : compacted->tombstone_retention) {
                  (*in->mutable_tombstone_retention_nanos())[stream] = nanos;
                }
                in->set_retention_cutoff_time(now);
                in->set_max_compaction_buffer_size(opts_.compacted_buffer_bytes);
              } else {
                in->set_compaction_type(agentpoolpb::COMPACTION_TYPE_STANDARD);
                // In a standard lane, the job also names the cluster's compacted streams and the
                // lane their batches are to move to. With no such stream the field stays unset.
                if (!compacted->ids.empty()) {
                  auto* move = in->mutable_compacted_topics_move();
                  move->set_compacted_topics_output_lane_id(kCompactedLane);
                  for (uint32_t s : compacted->ids) move->add_compacted_topics_stream_ids(s);
                }
              }
              // The job is queued in the transaction that read the leases. As k only moves
              // forward, no file can land in two jobs of the same pass.
              if (Error e = EnqueueJob(db, std::move(job), ids)) return e;
            }
            // Past the leased file (or the full run) the next run begins.
            while (k < end && (*files)[k].leased) ++k;
          }
        }
        i = end;
      }
      return {};
    });
    if (err) return err;
  }
  return {};
}

// Checks the agent's whole report against the database before the first write, then swaps the
// input batches for the merged ones in the same transaction. A store failure comes back as an
// Error; a refused report is logged, its uploads are recorded as unreferenced, and the caller gets
// success unless that recording fails.
Error JobService::ApplyCompaction(const std::string& vci, const agentpoolpb::JobOutput& out) {
  const int64_t now = NowNanos();
  const streampb::CompactionOutput& co = out.compaction_result().output();
  std::vector<uint64_t> refused_outputs;
  std::string refusal;
  Error err = store_.WithTransaction([&](Database& db) -> Error {
    // Ends the transaction without an error and carries the reason out through refusal. This is
    // sound only while every check comes before the first INSERT or DELETE; a refusal after a
    // write would not undo that write.
    auto refuse = [&](std::string why) {
      refusal = std::move(why);
      return Error();
    };
    // The job and its files.
    Statement job(db.raw(), "SELECT vci FROM jobs WHERE job_id = ?1");
    job.Bind(1, out.job_id());
    auto jr = job.Step();
    if (!jr.ok()) return jr.error();
    // Filled before the first possible refusal, so that uploads for a job that is no longer known
    // are recorded too.
    for (const auto& md : co.output_file_metadatas()) refused_outputs.push_back(md.file_id());
    if (!*jr) return refuse("the job is not known (already acknowledged or expired)");
    if (job.Text(0) != vci) return refuse("the job belongs to another virtual cluster");
    std::set<uint64_t> leased;
    Statement leases(db.raw(), "SELECT file_id FROM job_leases WHERE job_id = ?1");
    leases.Bind(1, out.job_id());
    for (;;) {
      auto r = leases.Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      leased.insert(static_cast<uint64_t>(leases.Int(0)));
    }
    const std::set<uint64_t> inputs(co.input_file_ids().begin(), co.input_file_ids().end());
    // The size comparison catches repeated IDs, which a set hides: inputs 5, 5, 7 against leases
    // 5, 7 are equal as sets, but 3 entries are not 2.
    if (inputs != leased || static_cast<size_t>(co.input_file_ids_size()) != inputs.size()) {
      return refuse("its input files are not the files of the job");
    }
    // The lists are parallel: entry i of each describes the same batch. Their lengths must agree
    // before the loops below use one index for them all.
    const int n = co.stream_ids_size();
    for (int len :
         {co.shard_ids_size(), co.offsets_size(), co.counts_size(), co.old_file_ids_size(),
          co.new_file_ids_size(), co.new_batch_indexes_size(), co.uncompressed_size_hints_size()}) {
      if (len != n) return refuse("its per-batch lists differ in length");
    }
    // The live batches of the inputs, keyed by where they sit.
    struct Row {
      uint64_t count = 0, file_id = 0, uncompressed = 0;
      int64_t ts = 0;
      bool covered = false;
    };
    std::map<std::tuple<uint32_t, uint32_t, uint64_t>, Row> live;
    Statement rows(db.raw(),
                   "SELECT stream_id, shard_id, first_offset, count, uncompressed, "
                   "timestamp_nanos FROM batches WHERE file_id = ?1");
    for (uint64_t f : inputs) {
      rows.Reset();
      rows.Bind(1, static_cast<int64_t>(f));
      for (;;) {
        auto r = rows.Step();
        if (!r.ok()) return r.error();
        if (!*r) break;
        Row row;
        row.count = static_cast<uint64_t>(rows.Int(3));
        row.file_id = f;
        row.uncompressed = static_cast<uint64_t>(rows.Int(4));
        row.ts = rows.Int(5);
        live[{static_cast<uint32_t>(rows.Int(0)), static_cast<uint32_t>(rows.Int(1)),
              static_cast<uint64_t>(rows.Int(2))}] = row;
      }
    }
    // Together with the covered flag, this equal count makes the match one to one. For live
    // batches A, B and C, the list A, A, B passes here but fails below at the second A; a list
    // that passes both has left no live batch out.
    if (static_cast<size_t>(n) != live.size()) {
      return refuse(
          Sprintf("it copies %d batches of inputs that have %d live batches", n, live.size()));
    }
    // Each operation names one live batch, in the file it still sits in.
    for (int i = 0; i < n; ++i) {
      auto it = live.find({co.stream_ids(i), co.shard_ids(i), co.offsets(i)});
      if (it == live.end() || it->second.covered || it->second.count != co.counts(i) ||
          it->second.file_id != co.old_file_ids(i)) {
        return refuse(
            Sprintf("batch %d (stream %d shard %d offset %d) is not a live batch of "
                    "file %d",
                    i, co.stream_ids(i), co.shard_ids(i), co.offsets(i), co.old_file_ids(i)));
      }
      it->second.covered = true;
    }
    // The output files: new IDs this cluster was given, each batch where its metadata says.
    std::map<uint64_t, const streampb::FileMetadata*> outputs;
    // Adds the matches from both tables, so any result but 0 means that the file ID is already in
    // use.
    Statement exists(db.raw(),
                     "SELECT (SELECT COUNT(*) FROM files WHERE file_id = ?1) + "
                     "(SELECT COUNT(*) FROM job_files WHERE file_id = ?1)");
    for (const auto& md : co.output_file_metadatas()) {
      exists.Reset();
      exists.Bind(1, static_cast<int64_t>(md.file_id()));
      auto r = exists.Step();
      if (!r.ok()) return r.error();
      auto ours = store::FileAllocatedTo(db, vci, md.file_id());
      if (!ours.ok()) return ours.error();
      // The last test catches an ID listed twice in the same report, which the two tables cannot
      // show yet.
      if (!*ours || exists.Int(0) != 0 || outputs.count(md.file_id())) {
        // Empties the whole list and not just this ID, so the step after the refusal records none
        // of the report's outputs.
        refused_outputs.clear();  // not ours to ever call dead
        return refuse(Sprintf("output file %d is not a fresh file ID", md.file_id()));
      }
      outputs[md.file_id()] = &md;
    }
    // Operations of one output batch: contiguous, and as the output's metadata lists them.
    struct Merged {
      uint32_t stream = 0, shard = 0;
      uint64_t first = 0, count = 0, uncompressed = 0;
      int64_t ts = 0;
      std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> parts;
    };
    // Keyed by output file and batch index. Operations for different output batches may be
    // interleaved in the report, but those of one batch must come in offset order.
    std::map<std::pair<uint64_t, uint32_t>, Merged> merged;
    for (int i = 0; i < n; ++i) {
      auto key = std::make_pair(co.new_file_ids(i), co.new_batch_indexes(i));
      auto out_it = outputs.find(key.first);
      if (out_it == outputs.end()) return refuse(Sprintf("batch %d goes to an unlisted file", i));
      Merged& m = merged[key];
      // The lookup cannot add an empty row, since the loop over live has already found each of
      // these keys.
      const auto& row = live[{co.stream_ids(i), co.shard_ids(i), co.offsets(i)}];
      if (m.parts.empty()) {
        m.stream = co.stream_ids(i);
        m.shard = co.shard_ids(i);
        m.first = co.offsets(i);
      } else if (m.stream != co.stream_ids(i) || m.shard != co.shard_ids(i) ||
                 m.first + m.count != co.offsets(i)) {
        return refuse(
            Sprintf("output batch %d of file %d is not contiguous", key.second, key.first));
      }
      m.count += co.counts(i);
      // The size is summed from the database rows, not from the hints in the agent's report.
      m.uncompressed += row.uncompressed;
      // The newest time wins. RetentionPass compares this value with its cutoff, so a merged batch
      // counts as new enough for as long as its youngest part does.
      m.ts = std::max(m.ts, row.ts);
      m.parts.emplace_back(co.stream_ids(i), co.shard_ids(i), co.offsets(i));
    }
    for (const auto& [key, m] : merged) {
      const streampb::FileMetadata& md = *outputs[key.first];
      // The index is the agent's: compared unsigned, so that none past the int range wraps to
      // a negative position in the metadata's lists.
      if (key.second >= static_cast<uint32_t>(md.stream_ids_size())) {
        return refuse(Sprintf("output batch %d of file %d is not in the file's metadata",
                              key.second, key.first));
      }
      const int b = static_cast<int>(key.second);
      // The list lengths are compared first, and || stops at the first mismatch, so position b is
      // read only when it exists in all four lists.
      if (md.counts_size() != md.stream_ids_size() || md.offsets_size() != md.stream_ids_size() ||
          md.shard_ids_size() != md.stream_ids_size() || md.stream_ids(b) != m.stream ||
          md.shard_ids(b) != m.shard || md.offsets(b) != m.first || md.counts(b) != m.count) {
        return refuse(
            Sprintf("output batch %d of file %d differs from the file's metadata", b, key.first));
      }
    }
    // Applied: the output files are the cluster's, their batches replace the inputs' rows.
    Statement add_file(db.raw(),
                       "INSERT INTO files(file_id, vci, bucket_id, index_offset, index_length, "
                       "file_index, timestamp_nanos, answer) VALUES(?1,?2,?3,?4,?5,?6,?7,'[]')");
    // All output files are entered under the one bucket that the report names.
    for (const auto& [id, md] : outputs) {
      auto bucket = store_.BucketIDInTransaction(vci, co.bucket_url());
      if (!bucket.ok()) return bucket.error();
      add_file.Reset();
      add_file.Bind(1, static_cast<int64_t>(id))
          .Bind(2, vci)
          .Bind(3, int64_t{*bucket})
          .Bind(4, static_cast<int64_t>(md->index_offset()))
          .Bind(5, static_cast<int64_t>(md->index_length()))
          .Bind(6, static_cast<int64_t>(md->file_index_min()))
          .Bind(7, now);
      if (Error e = add_file.Run()) return e;
      // The stored record takes the bucket ID from the store and drops the agent's outcomes,
      // because LiveFileMetadata works those out from the batches table on each read.
      streampb::FileMetadata rec = *md;
      rec.set_bucket_id(*bucket);
      rec.clear_outcomes();
      // InsertFile skips an ID that already has a record; the freshness check above rules that out
      // here, so the new file does get its live record.
      if (Error e = internal::InsertFile(db, vci, rec, std::nullopt)) return e;
    }
    Statement del(db.raw(),
                  "DELETE FROM batches WHERE stream_id = ?1 AND shard_id = ?2 AND "
                  "first_offset = ?3");
    Statement add(db.raw(),
                  "INSERT INTO batches(stream_id, shard_id, first_offset, count, file_id, "
                  "batch_index, uncompressed, timestamp_nanos) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
    // The parts are deleted before the merged row goes in, because that row has the same stream,
    // shard and first offset as its first part. In the other order, the DELETE would take the new
    // row away too.
    for (const auto& [key, m] : merged) {
      for (const auto& [stream, shard, offset] : m.parts) {
        del.Reset();
        if (Error e = del.Bind(1, int64_t{stream})
                          .Bind(2, int64_t{shard})
                          .Bind(3, static_cast<int64_t>(offset))
                          .Run()) {
          return e;
        }
      }
      add.Reset();
      if (Error e = add.Bind(1, int64_t{m.stream})
                        .Bind(2, int64_t{m.shard})
                        .Bind(3, static_cast<int64_t>(m.first))
                        .Bind(4, static_cast<int64_t>(m.count))
                        .Bind(5, static_cast<int64_t>(key.first))
                        .Bind(6, int64_t{key.second})
                        .Bind(7, static_cast<int64_t>(m.uncompressed))
                        .Bind(8, m.ts)
                        .Run()) {
        return e;
      }
    }
    refused_outputs.clear();
    return {};
  });
  if (err) return err;
  if (!refusal.empty()) {
    Log(Sprintf("compaction output of job %s refused: %s", out.job_id(), refusal));
    // Its uploads are the cluster's but nothing refers to them: dead once the grace has passed.
    return store_.WithTransaction([&](Database& db) -> Error {
      for (const auto& md : co.output_file_metadatas()) {
        if (std::find(refused_outputs.begin(), refused_outputs.end(), md.file_id()) ==
            refused_outputs.end()) {
          continue;
        }
        // Asked again because most refusals come before the ownership check, so the report may
        // name files that were given to another cluster.
        auto ours = store::FileAllocatedTo(db, vci, md.file_id());
        if (!ours.ok()) return ours.error();
        if (!*ours) continue;
        Statement known(db.raw(), "SELECT 1 FROM files WHERE file_id = ?1");
        known.Bind(1, static_cast<int64_t>(md.file_id()));
        auto r = known.Step();
        if (!r.ok()) return r.error();
        // A file with a row in files has been taken into use, so it must not be recorded as
        // unreferenced.
        if (*r) continue;
        // If the same report is refused again, the earlier record stays, and with it the time from
        // which the file has been unreferenced.
        if (Error e = internal::InsertFile(db, vci, md, now)) return e;
      }
      return {};
    });
  }
  Log(Sprintf("compaction output of job %s applied: %d batches into %d files", out.job_id(),
              co.stream_ids_size(), co.output_file_metadatas_size()));
  return {};
}

// For each shard, finds the first offset to keep, deletes the batch rows below it and moves the
// shard's start up to it. File records are left alone: MarkUnreferenced picks up files whose last
// batch row went away.
Error JobService::RetentionPass() {
  const int64_t now = NowNanos();
  std::vector<std::string> clusters;
  if (Error e = store_.WithTransaction([&](Database& db) -> Error {
        Statement s(db.raw(), "SELECT DISTINCT vci FROM streams WHERE deleted = 0");
        for (;;) {
          auto r = s.Step();
          if (!r.ok()) return r.error();
          if (!*r) break;
          clusters.push_back(s.Text(0));
        }
        return {};
      })) {
    return e;
  }
  for (const std::string& vci : clusters) {
    auto streams = store_.ListStreams(vci);
    if (!streams.ok()) return streams.error();
    for (const auto& s : *streams) {
      if (!server::CleanupPolicyHas(s.config, "delete")) continue;
      const std::optional<uint64_t> keep = server::RetentionLimitNanos(s.config);
      if (!keep) continue;  // kept for ever
      // With now = 1000 and a retention of 300, the cutoff is 700, and a batch stamped exactly 700
      // is still kept.
      const int64_t cutoff = now - static_cast<int64_t>(*keep);
      // One transaction per stream, so an error part way through leaves the streams after it for a
      // later pass.
      Error e = store_.WithTransaction([&](Database& db) -> Error {
        // Only a prefix of the shard is dropped. With offsets 0, 10, 20 stamped 500, 800, 600 and
        // a cutoff of 700, the answer is 10: offset 0 goes, while 20 stays although it is older
        // than the cutoff, as removing it would leave a hole.
        Statement first_kept(db.raw(),
                             "SELECT MIN(first_offset) FROM batches WHERE stream_id = ?1 AND "
                             "shard_id = ?2 AND timestamp_nanos >= ?3");
        Statement next(db.raw(),
                       "SELECT next_offset FROM shards WHERE stream_id = ?1 AND shard_id = ?2");
        Statement drop(db.raw(),
                       "DELETE FROM batches WHERE stream_id = ?1 AND shard_id = ?2 AND "
                       "first_offset < ?3");
        // MAX keeps the start from moving back when the oldest kept batch lies below the start
        // already recorded.
        Statement start(db.raw(),
                        "UPDATE shards SET first_offset = MAX(first_offset, ?3) WHERE "
                        "stream_id = ?1 AND shard_id = ?2");
        for (uint32_t shard = 0; shard < s.shard_count; ++shard) {
          first_kept.Reset();
          first_kept.Bind(1, int64_t{s.stream_id}).Bind(2, int64_t{shard}).Bind(3, cutoff);
          auto r = first_kept.Step();
          if (!r.ok()) return r.error();
          int64_t from = 0;
          // MIN over no rows still returns one row, holding NULL, so the NULL test is what tells
          // that no batch is new enough.
          if (*r && !first_kept.IsNull(0)) {
            from = first_kept.Int(0);
          } else {
            // With nothing to keep, the start moves to the next offset to be written. The shard
            // becomes empty, but its offsets go on from there and do not restart at 0.
            next.Reset();
            next.Bind(1, int64_t{s.stream_id}).Bind(2, int64_t{shard});
            auto n = next.Step();
            if (!n.ok()) return n.error();
            // A shard without a row in shards has no offset to move to and is passed over.
            if (!*n) continue;
            from = next.Int(0);
          }
          drop.Reset();
          if (Error e2 =
                  drop.Bind(1, int64_t{s.stream_id}).Bind(2, int64_t{shard}).Bind(3, from).Run()) {
            return e2;
          }
          start.Reset();
          if (Error e2 =
                  start.Bind(1, int64_t{s.stream_id}).Bind(2, int64_t{shard}).Bind(3, from).Run()) {
            return e2;
          }
        }
        return {};
      });
      if (e) return e;
    }
  }
  return {};
}

}  // namespace tavix::jobs
