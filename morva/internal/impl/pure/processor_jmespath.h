#pragma once

// The `jmespath` processor: each message's document replaced by the result of a JMESPath query.
// The document's numbers become float64s first (in the message too), so integers beyond 2^53
// lose precision.

#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec JMESPathProcessorSpec();
// The summary of the documentation example that `jmespath` and `jq` share.
std::string CitiesExampleSummary();

vt::core::Result<component::processor::V1Ptr> NewJMESPathProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);

}  // namespace morva::impl::pure
