#pragma once

// The batch-shaping processors: `split` cuts batches by count and bytes, `select_parts` picks
// messages by index, `insert_part` inserts a new message at an index and `bounds_check` drops
// batches of the wrong size or holding a message of the wrong size. None fails a batch.

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec SplitProcessorSpec();
docs::ComponentSpec SelectPartsProcessorSpec();
docs::ComponentSpec InsertPartProcessorSpec();
docs::ComponentSpec BoundsCheckProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewSplitProcessor(const docs::ParsedConfig& conf,
                                                                bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewSelectPartsProcessor(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewInsertPartProcessor(const docs::ParsedConfig& conf,
                                                                     bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewBoundsCheckProcessor(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr);

// A utility processor's spec: stable, plug-in, the one category.
docs::ComponentSpec ShapingSpec(std::string name, std::string category, std::string summary,
                                docs::FieldSpecs fields);

}  // namespace morva::impl::pure
