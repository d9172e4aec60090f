#pragma once

// `parallel` runs child processors on every message of a batch as a batch of one, several
// messages at once (at most `cap` when it is above zero), keeping the input order; `resource`
// runs a processor resource by its label; `noop` passes every batch on unchanged.

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec ParallelProcessorSpec();
docs::ComponentSpec ResourceProcessorSpec();
docs::ComponentSpec NoopProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewParallelProcessor(const docs::ParsedConfig& conf,
                                                                   bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewResourceProcessor(const docs::ParsedConfig& conf,
                                                                   bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewNoopProcessor(const docs::ParsedConfig& conf,
                                                               bundle::NewManagementPtr mgr);

}  // namespace morva::impl::pure
