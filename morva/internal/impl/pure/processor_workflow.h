#pragma once

// The workflow processor: named branches run over every message of a batch in tiers, the
// branches of a tier at once; a record of which branches succeeded, were skipped or failed is
// kept in each message's document at `meta_path`, and read back to skip what a previous run
// has done.

#include "morva/internal/impl/pure/processor_workflow_branch_map.h"

namespace morva::impl::pure {

docs::ComponentSpec WorkflowProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewWorkflowProcessor(const docs::ParsedConfig& conf,
                                                                   bundle::NewManagementPtr mgr);

}  // namespace morva::impl::pure
