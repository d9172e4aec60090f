#pragma once

// The `awk` processor: runs an AWK program once per message, the message going in as input text
// (codec "text"), as variables made from its JSON document ("json") or not at all ("none"),
// with custom functions that read and edit the message's document and metadata. What the
// program prints replaces the content; printing nothing keeps it.

#include "morva/internal/bundle/environment.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::awk {

docs::ComponentSpec AWKProcessorSpec();
vt::core::Result<component::processor::V1Ptr> newAWKProcFromConfig(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);

// Registers the processor.
vt::core::Error RegisterAWK(bundle::Environment& env);

}  // namespace morva::impl::awk
