#pragma once

// The pipeline constructor an input's own `processors` list becomes.

#include "morva/internal/bundle/management.h"

namespace morva::component::input::processors {

// With no processors configured, pipelines unchanged; otherwise a new list whose first
// constructor builds the input's processors (each through mgr->IntoPath("processors", i);
// a failure is "failed to create processor '%v': %v" with its type and the cause) into a
// single-thread pipeline, followed by the given ones. Each call builds new processors.
bundle::PipelineConstructors AppendFromConfig(const Config& conf, bundle::NewManagementPtr mgr,
                                              bundle::PipelineConstructors pipelines = {});

}  // namespace morva::component::input::processors
