#pragma once

// The `decompress` processor: each message's raw content replaced by its decompressed form, with
// an algorithm of the compression table. A result larger than the process-wide stream cap fails
// that message. A message that fails passes on flagged and unchanged.

#include "morva/internal/component/component.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

// Lists the algorithms the table holds when it is built.
docs::ComponentSpec DecompressProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewDecompressProcessor(
    const docs::ParsedConfig& conf, component::ObservabilityPtr obs);

}  // namespace morva::impl::pure
