#pragma once

// The `unarchive` processor: one message expanded into one message per item of its content, read
// as a tar or zip archive, the batch blob, lines, JSON documents, a JSON array or map, or CSV
// (with a header row and an optional one-character delimiter). Every item keeps the input's
// metadata; tar and zip items add `archive_filename`, the entry's name exactly as stored (it may
// hold ".." or begin with "/"), and `json_map` items `archive_key`.
//
// The items of one message hold at most the process-wide stream cap (codec::MaxStreamBytes) in
// all; a larger archive, or an entry that declares more, fails the message before its bytes are
// read.

#include "morva/internal/component/component.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec UnarchiveProcessorSpec();

// Fails with "archive format not recognised: %v", "csv format requires a non-empty delimiter" or
// "csv format requires a single character delimiter".
vt::core::Result<component::processor::V1Ptr> NewUnarchiveProcessor(
    const docs::ParsedConfig& conf, component::ObservabilityPtr obs);

}  // namespace morva::impl::pure
