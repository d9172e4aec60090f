#pragma once

// The switch processor: each message goes through an ordered list of cases, the first whose
// check passes takes it and runs its processors (all its messages as one batch); a case may let
// its messages fall through to the next. The output is one batch in input order.

#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/message/sort_group.h"

namespace morva::impl::pure {

docs::ComponentSpec SwitchProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewSwitchProcessor(const docs::ParsedConfig& conf,
                                                                 bundle::NewManagementPtr mgr);

// Puts the messages back into the order the group tagged them in (stable among equal tags);
// untagged messages compare by their current position.
void SwitchReorderFromGroup(const message::SortGroup& group, std::vector<message::Part>& parts);

}  // namespace morva::impl::pure
