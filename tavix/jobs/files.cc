/*
 * Keeps one record per file in job_files: the serialized metadata, plus the columns by which
 * compaction selects and sorts files. A NULL unreferenced_since marks a file as live; otherwise it
 * holds the time since which nothing has referred to it. Records from commits, refusals and the
 * backfill all go in through InsertFile, while MarkUnreferenced later stamps files that have lost
 * their batches and leases. Which batches are live is not stored, but read from the batches table
 * by LiveFileMetadata. CreateTables has to run first, on a database that already has that table,
 * since it puts an index on it.
 */
#include "tavix/jobs/files.h"

#include <map>
#include <set>

#include "pkg/core/sprintf.h"

namespace tavix::jobs::internal {

using store::Statement;

namespace {

// The primary key of job_leases lets a file be leased to one job at a time. The partial index
// job_files_live holds just the live rows, in the lane, level and index order that the planner
// asks for.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS job_files(
  file_id INTEGER PRIMARY KEY, vci TEXT NOT NULL, level INTEGER NOT NULL, lane_id INTEGER NOT NULL,
  lane_type INTEGER NOT NULL, file_index_min INTEGER NOT NULL, file_index_max INTEGER NOT NULL,
  size INTEGER NOT NULL, meta BLOB NOT NULL, unreferenced_since INTEGER);
CREATE INDEX IF NOT EXISTS job_files_live ON job_files(vci, lane_id, level, file_index_min)
  WHERE unreferenced_since IS NULL;
CREATE TABLE IF NOT EXISTS jobs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT UNIQUE NOT NULL, vci TEXT NOT NULL,
  type INTEGER NOT NULL, priority INTEGER NOT NULL, input BLOB NOT NULL,
  leased_until INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS job_leases(file_id INTEGER PRIMARY KEY, job_id TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS batches_by_file ON batches(file_id, batch_index);
)sql";

}  // namespace

Error CreateTables(Database& db) { return db.Exec(kSchema); }

// An existing record for the same file ID wins and the call still succeeds, so a caller that means
// to replace one must delete it first, as RecordCommittedFile does.
Error InsertFile(Database& db, const std::string& vci, const streampb::FileMetadata& md,
                 std::optional<int64_t> unreferenced_since) {
  Statement ins(db.raw(),
                "INSERT OR IGNORE INTO job_files(file_id, vci, level, lane_id, lane_type, "
                "file_index_min, file_index_max, size, meta, unreferenced_since) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  // The size column takes index_offset, so the planner's byte limit does not count the index
  // itself.
  ins.Bind(1, static_cast<int64_t>(md.file_id()))
      .Bind(2, vci)
      .Bind(3, int64_t{md.level()})
      .Bind(4, int64_t{md.lane_id()})
      .Bind(5, int64_t{md.lane_type()})
      .Bind(6, static_cast<int64_t>(md.file_index_min()))
      .Bind(7, static_cast<int64_t>(md.file_index_max()))
      .Bind(8, static_cast<int64_t>(md.index_offset()))
      .BindBlob(9, md.SerializeAsString());
  if (unreferenced_since) {
    ins.Bind(10, *unreferenced_since);
  } else {
    ins.BindNull(10);
  }
  return ins.Run();
}

Error RecordCommittedFile(Database& db, const std::string& vci, const store::CommitFile& file,
                          const store::FileCommit& commit, int64_t file_index, uint32_t bucket_id) {
  streampb::FileMetadata md;
  md.set_file_id(file.file_id);
  md.set_index_offset(file.index_offset);
  md.set_index_length(file.index_length);
  uint64_t total = 0;
  // Each batch of the file gets an entry, whatever its outcome, because LiveFileMetadata matches
  // list positions against batch_index.
  for (size_t k = 0; k < file.batches.size(); ++k) {
    const store::CommitBatch& b = file.batches[k];
    md.add_stream_ids(b.stream_id);
    md.add_shard_ids(b.shard_id);
    md.add_counts(b.count);
    // A batch for which the commit has no result gets offset 0 and still holds its place.
    md.add_offsets(k < commit.batches.size() ? commit.batches[k].offset : 0);
    md.add_uncompressed_size_hints(b.uncompressed_size);
    total += b.uncompressed_size;
  }
  md.set_uncompressed_size_hint(total);
  // A newly committed file covers a single file index, so minimum and maximum are equal.
  md.set_file_index_min(static_cast<uint64_t>(file_index));
  md.set_file_index_max(static_cast<uint64_t>(file_index));
  md.set_min_timestamp_nanos(file.timestamp_nanos);
  md.set_max_timestamp_nanos(file.timestamp_nanos);
  md.set_bucket_id(bucket_id);
  md.set_level(0);
  md.set_lane_id(0);
  md.set_lane_type(streampb::LANE_TYPE_STANDARD);
  // A record left by an earlier refusal of this file is replaced: the file is referred to now.
  Statement earlier(db.raw(), "DELETE FROM job_files WHERE file_id = ?1");
  if (Error e = earlier.Bind(1, static_cast<int64_t>(file.file_id)).Run()) return e;
  return InsertFile(db, vci, md, std::nullopt);
}

// The record carries no batch lists and is unreferenced from the start, with now_nanos as the
// time.
Error RecordRefusedFile(Database& db, const std::string& vci, const store::CommitFile& file,
                        int64_t now_nanos) {
  streampb::FileMetadata md;
  md.set_file_id(file.file_id);
  md.set_index_offset(file.index_offset);
  md.set_index_length(file.index_length);
  md.set_level(0);
  md.set_lane_type(streampb::LANE_TYPE_STANDARD);
  return InsertFile(db, vci, md, now_nanos);
}

// Builds records for rows of files that have none in job_files. Files already recorded are not
// selected, so running it again adds nothing for them.
Error BackfillFiles(Database& db) {
  Statement missing(db.raw(),
                    "SELECT f.file_id, f.vci, f.bucket_id, f.index_offset, f.index_length, "
                    "f.file_index, f.timestamp_nanos FROM files f WHERE NOT EXISTS "
                    "(SELECT 1 FROM job_files j WHERE j.file_id = f.file_id)");
  Statement rows(db.raw(),
                 "SELECT stream_id, shard_id, first_offset, count, batch_index, uncompressed "
                 "FROM batches WHERE file_id = ?1 ORDER BY batch_index");
  // The results are gathered before anything is inserted, so the scan does not run over job_files
  // while it is being changed.
  std::vector<std::pair<std::string, streampb::FileMetadata>> found;
  for (;;) {
    auto r = missing.Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    streampb::FileMetadata md;
    md.set_file_id(static_cast<uint64_t>(missing.Int(0)));
    md.set_bucket_id(static_cast<uint32_t>(missing.Int(2)));
    md.set_index_offset(static_cast<uint64_t>(missing.Int(3)));
    md.set_index_length(static_cast<uint64_t>(missing.Int(4)));
    md.set_file_index_min(static_cast<uint64_t>(missing.Int(5)));
    md.set_file_index_max(static_cast<uint64_t>(missing.Int(5)));
    md.set_min_timestamp_nanos(static_cast<uint64_t>(missing.Int(6)));
    md.set_max_timestamp_nanos(static_cast<uint64_t>(missing.Int(6)));
    // Level and lane ID are left at their default of 0, the values RecordCommittedFile sets.
    md.set_lane_type(streampb::LANE_TYPE_STANDARD);
    found.emplace_back(missing.Text(1), std::move(md));
  }
  for (auto& [vci, md] : found) {
    rows.Reset();
    rows.Bind(1, static_cast<int64_t>(md.file_id()));
    for (;;) {
      auto r = rows.Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      // Batches that left no row (failed or empty) keep zero entries at their index.
      const int k = static_cast<int>(rows.Int(4));
      // Rows with indexes 0 and 3 give four entries, of which 1 and 2 are zero. Without the
      // padding, the batch at 3 would land at position 1 and its outcome would be looked up under
      // the wrong index.
      while (md.stream_ids_size() <= k) {
        md.add_stream_ids(0);
        md.add_shard_ids(0);
        md.add_counts(0);
        md.add_offsets(0);
        md.add_uncompressed_size_hints(0);
      }
      md.set_stream_ids(k, static_cast<uint32_t>(rows.Int(0)));
      md.set_shard_ids(k, static_cast<uint32_t>(rows.Int(1)));
      md.set_offsets(k, static_cast<uint64_t>(rows.Int(2)));
      md.set_counts(k, static_cast<uint64_t>(rows.Int(3)));
      md.set_uncompressed_size_hints(k, static_cast<uint64_t>(rows.Int(5)));
      md.set_uncompressed_size_hint(md.uncompressed_size_hint() +
                                    static_cast<uint64_t>(rows.Int(5)));
    }
    if (Error e = InsertFile(db, vci, md, std::nullopt)) return e;
  }
  return {};
}

// Returns an empty optional when there is no record, and an error when the stored bytes do not
// parse. It does not look at unreferenced_since, so a record marked unreferenced is returned as
// well.
Result<std::optional<streampb::FileMetadata>> LiveFileMetadata(Database& db, uint64_t file_id) {
  Statement meta(db.raw(), "SELECT meta FROM job_files WHERE file_id = ?1");
  meta.Bind(1, static_cast<int64_t>(file_id));
  auto r = meta.Step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<streampb::FileMetadata>();
  streampb::FileMetadata md;
  if (!md.ParseFromString(meta.Blob(0))) {
    return Error(vt::core::Sprintf("the record of file %d is unreadable", file_id));
  }
  std::set<int64_t> live;
  Statement rows(db.raw(), "SELECT batch_index FROM batches WHERE file_id = ?1");
  rows.Bind(1, static_cast<int64_t>(file_id));
  for (;;) {
    auto s = rows.Step();
    if (!s.ok()) return s.error();
    if (!*s) break;
    live.insert(rows.Int(0));
  }
  md.clear_outcomes();
  // With three entries and rows for indexes 0 and 2, the outcomes are success, expired, success.
  // Padded entries have no row either, so they also read as expired.
  for (int k = 0; k < md.stream_ids_size(); ++k) {
    md.add_outcomes(live.count(k) ? streampb::OUTCOME_SUCCESS : streampb::OUTCOME_EXPIRED);
  }
  return std::optional<streampb::FileMetadata>(std::move(md));
}

// Files already marked keep their first time, so repeated calls do not push it forward. A leased
// file is not marked even with no batches left, which keeps a job's inputs live until its leases
// are gone.
Error MarkUnreferenced(Database& db, int64_t now_nanos) {
  Statement up(db.raw(),
               "UPDATE job_files SET unreferenced_since = ?1 WHERE unreferenced_since IS NULL "
               "AND NOT EXISTS (SELECT 1 FROM batches b WHERE b.file_id = job_files.file_id) "
               "AND NOT EXISTS (SELECT 1 FROM job_leases l WHERE l.file_id = job_files.file_id)");
  return up.Bind(1, now_nanos).Run();
}

}  // namespace tavix::jobs::internal
