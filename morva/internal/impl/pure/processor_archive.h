#pragma once

// The `archive` processor: a whole batch packed into one message, as a tar or zip archive (entry
// names from the interpolated `path`, taken verbatim from message data), the batch blob, lines,
// a concatenation or a JSON array. The packed message keeps the first message's metadata.

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec ArchiveProcessorSpec();

// Fails with "archive format not recognised: %v" for a format that is not one of the six names.
vt::core::Result<component::processor::V1Ptr> NewArchiveProcessor(const docs::ParsedConfig& conf,
                                                                  bundle::NewManagementPtr mgr);

}  // namespace morva::impl::pure
