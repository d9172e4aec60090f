#pragma once

// The stored form of one batch in the `sqlite` buffer's `content` column, version 0. All
// integers are unsigned 32-bit big-endian:
//
//   version (always 0) | count n | n message records, back to back, in batch order
//   message record:      metadata length m | m bytes of metadata | content length c | c bytes
//
// The metadata is the MessagePack encoding of a map from each metadata key (a string) to its
// value as stored; a message without metadata has the empty map (0x80). The content is the
// message's raw bytes (a structured value is stored serialised). Bytes after the last record
// are ignored. One message "abc" without metadata is the 20 bytes
// 00000000 00000001 00000001 80 00000003 616263.

#include <string>
#include <string_view>

#include "morva/internal/impl/sql/batch_v0_reader.h"
#include "morva/public/service/message.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::sql {

// Appends the batch's version 0 form to *out; a batch, metadata block or content beyond the
// 32-bit lengths is refused.
vt::core::Error appendBatchV0(const pub::service::MessageBatch& b, std::string* out);

// The batch stored in data. Counts and lengths are checked against the bytes present before
// anything is taken or reserved.
vt::core::Result<pub::service::MessageBatch> readBatch(std::string_view data);

}  // namespace morva::impl::sql
