#pragma once

// The jobs' record of committed files (table job_files): for every file a cluster committed,
// produce files and compaction outputs alike, its level, lane and file-index range, its
// per-batch arrays as committed, and since when no batch refers to it any more. A batch is live
// while the store's batches table holds its row (file ID and batch index); retention and
// compaction remove rows, never add them back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/stream/pb/stream.pb.h"
#include "tavix/store/sqlite.h"
#include "tavix/store/store.h"

namespace tavix::jobs::internal {

using store::Database;
using vt::core::Error;
template <class T>
using Result = vt::core::Result<T>;

// Creates the tables of the jobs and the index of batches by file.
Error CreateTables(Database& db);

// Records a produce file as the store commits it (level 0, lane 0, its own file index).
Error RecordCommittedFile(Database& db, const std::string& vci, const store::CommitFile& file,
                          const store::FileCommit& commit, int64_t file_index, uint32_t bucket_id);

// Records the upload of a produce file whose commit was refused: unreferenced from now on.
Error RecordRefusedFile(Database& db, const std::string& vci, const store::CommitFile& file,
                        int64_t now_nanos);

// Records files committed before the jobs kept their record, from their live batches.
Error BackfillFiles(Database& db);

// Records a file with its metadata; unreferenced_since set means it is dead-to-be from then.
Error InsertFile(Database& db, const std::string& vci, const streampb::FileMetadata& md,
                 std::optional<int64_t> unreferenced_since);

// The file's metadata as a compaction job carries it: the per-batch arrays as committed, and
// outcomes saying which batches are still live (others OUTCOME_EXPIRED). None for a file this
// record does not hold.
Result<std::optional<streampb::FileMetadata>> LiveFileMetadata(Database& db, uint64_t file_id);

// Files of the cluster no batch refers to any more get their unreferenced time.
Error MarkUnreferenced(Database& db, int64_t now_nanos);

}  // namespace tavix::jobs::internal
