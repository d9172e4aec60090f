#pragma once

// `group_by` splits a batch by an ordered list of checks (the first that passes takes the
// message; the rest form a last group) and runs each group's processors on its batch;
// `group_by_value` splits a batch by the text an interpolated string gives for each message.

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec GroupByProcessorSpec();
docs::ComponentSpec GroupByValueProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewGroupByProcessor(const docs::ParsedConfig& conf,
                                                                  bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewGroupByValueProcessor(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr);

}  // namespace morva::impl::pure
