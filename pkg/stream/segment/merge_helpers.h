#pragma once

// Pieces the merge batch writers share: the tenant check of a page, the kept-record bitmap of a
// page, and the framing of records that gain a level-0 file index.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/merger.h"
#include "pkg/stream/segment/record_iter.h"

namespace vt::stream::segment {

std::string_view VcidView(const VirtualClusterBytes& v);

// Refuses a page without a virtual cluster ID or with another one than env's (invariant
// violations).
core::Error CheckPageTenant(const segmentpb::RecordBatch& page, const BatchWriterEnv& env);

// The page's kept-record bitmap in either width, or none when every position is kept.
std::optional<std::string_view> KeptRecordBitmap(const segmentpb::RecordBatch& page);

// The encoding of the first record of an uncompressed record set.
core::Result<std::string_view> FirstRecordOfSet(std::string_view record_set);

// Appends the file_index field (tag 0x58, then the value as a varint) after a record's fields.
void AppendFileIndexField(std::string& out, uint64_t file_index);

// Appends every record still unread in the iterator as a `records` entry (tag 0x0A, varint
// length, the record's encoding) to which the file_index field was added.
core::Error InjectMetadataToRecordSet(std::string& out, RecordIter& it, uint64_t file_index);

}  // namespace vt::stream::segment
