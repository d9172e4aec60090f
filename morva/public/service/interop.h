#pragma once

// The runtime's own components registered through the plug-in API: each is wrapped in a plug-in
// shape that registration takes straight back out through Unwrap, so it runs unchanged. The
// wrappers' own plug-in calls are never made and fail with ErrNotUnwrapped. Not for plug-ins.

#include <memory>

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"

namespace morva::pub::service {

std::shared_ptr<BatchInput> UnwrapInternalInput(component::input::StreamedPtr in);
std::shared_ptr<BatchOutput> UnwrapInternalOutput(component::output::StreamedPtr out);
std::shared_ptr<BatchProcessor> UnwrapInternalBatchProcessor(component::processor::V1Ptr p);

// A configuration description holding the component's documentation and fields as they are.
ConfigSpec SpecOf(docs::ComponentSpec spec);
// What a registered constructor of a runtime component reads: the parsed fields, and the handle
// the component was built with (not the one scoped to its name).
const docs::ParsedConfig& InternalConfig(const ParsedConfig& conf);
const bundle::NewManagementPtr& InternalManagement(const Resources& res);

// A plug-in environment over the registry, which must outlive it, and the registry behind a
// plug-in environment.
Environment EnvironmentOver(bundle::Environment& reg);
bundle::Environment& InternalRegistry(const Environment& env);

}  // namespace morva::pub::service
