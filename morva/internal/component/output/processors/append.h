#pragma once

// The pipeline constructor an output's own `processors` list becomes.

#include "morva/internal/bundle/management.h"

namespace morva::component::output::processors {

// With processors configured, pipelines followed by one constructor that builds them (each
// through mgr->IntoPath("processors", i); the first failure unchanged) into a single-thread
// pipeline; otherwise pipelines unchanged. Each call builds new processors.
bundle::PipelineConstructors AppendFromConfig(const Config& conf, bundle::NewManagementPtr mgr,
                                              bundle::PipelineConstructors pipelines = {});

}  // namespace morva::component::output::processors
