#pragma once

// The `pipeline` section of a stream and the processing pipeline built from it: a single-thread
// layer for `threads: 1`, else a pool of them (one per logical processor for 0 or less), over
// one set of processors built through the management handle.

#include <cstdint>

#include "morva/internal/bundle/management.h"
#include "morva/internal/config/stream.h"

namespace morva::pipeline {

using Config = config::PipelineConfig;

// The field "pipeline" with `threads` (default -1) and `processors` (default empty).
docs::FieldSpec ConfigSpec();

// From a generic map: `threads` read as a number (-1 when absent), `processors` when it is a
// list (anything else: none, no error). From a YAML node: the same keys, but a `processors`
// value that is not a sequence fails with "line %v: expected array value, got %v" (its line and
// numeric node kind). Any other value: "unexpected value, expected object, got %T".
vt::core::Result<Config> FromAny(const docs::Provider& provider, const value::Value& v);

// The most threads a pipeline may have; a worker costs a few kilobytes.
inline constexpr int64_t kMaxThreads = 65536;

// Builds the processor at position i through mgr->IntoPath("processors", i) (the first failure
// ends it, unchanged, and the ones built before it are closed), then the layer. More threads than
// kMaxThreads fail with "pipeline threads of %v exceed the limit of %v". The stream scopes mgr to
// "pipeline" first.
vt::core::Result<component::processor::PipelinePtr> New(const Config& conf,
                                                        const bundle::NewManagementPtr& mgr);

// The processors of a configuration's list, each built through mgr->IntoPath("processors", i).
// The first failure ends it: unchanged, or with name_failure as "failed to create processor
// '%v': %v" (the processor's type, the cause); the processors built before it are closed.
vt::core::Result<std::vector<component::processor::V1Ptr>> BuildProcessors(
    const std::vector<component::processor::Config>& confs, const bundle::NewManagementPtr& mgr,
    bool name_failure = false);

}  // namespace morva::pipeline
