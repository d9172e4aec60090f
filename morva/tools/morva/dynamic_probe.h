#pragma once

// The test host's `dynamic_probe` processor: passes messages on unchanged, and at construction
// mounts the dynamic component endpoints ("{prefix}/inputs", ".../inputs/{id}",
// ".../inputs/{id}/uptime") with callbacks that build nothing: each accepted update appends
// "update ID" and each delete "delete ID" as a line to the file at `calls_path`, and the child
// then counts as started (with the posted configuration) or stopped. Test-only: nothing in the
// agent registers it.

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::tools {

docs::ComponentSpec DynamicProbeProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewDynamicProbeProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr);

}  // namespace morva::tools
