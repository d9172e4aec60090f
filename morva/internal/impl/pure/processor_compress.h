#pragma once

// The `compress` processor: each message's raw content replaced by its compressed form, with an
// algorithm of the compression table. A message that fails passes on flagged and unchanged.

#include "morva/internal/component/component.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

// Lists the algorithms the table holds when it is built.
docs::ComponentSpec CompressProcessorSpec();

// Fails with "compression type not recognised: %v" for a name the table lacks or cannot compress
// with; a level the codec refuses fails each message instead.
vt::core::Result<component::processor::V1Ptr> NewCompressProcessor(const docs::ParsedConfig& conf,
                                                                   component::ObservabilityPtr obs);

}  // namespace morva::impl::pure
