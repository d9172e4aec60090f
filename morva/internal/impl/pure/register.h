#pragma once

// Registers the network-free components of this package into a component registry: the
// `generate` input, the `mapping`, `mutation` and `tarquish` processors, the `reject`,
// `reject_errored` and `drop` outputs, and the `none` buffer, metrics exporter and tracer. Each
// constructor reads its fields against its spec (defaults filled in), builds the component with
// the handle's logger, metrics, mapping environment and the system clock, and attaches the
// processors an input or output configuration lists.

#include "morva/internal/bundle/management.h"

namespace morva::impl::pure {

// A registered constructor's result with the processors its configuration lists attached behind
// an input (as one pipeline), or in front of an output after the pipelines the caller passed;
// each processor is built under the path "processors.<i>".
vt::core::Result<component::input::StreamedPtr> WithInputProcessors(
    vt::core::Result<component::input::StreamedPtr> in, const component::input::Config& conf,
    const bundle::NewManagementPtr& mgr);
vt::core::Result<component::output::StreamedPtr> WithOutputProcessors(
    vt::core::Result<component::output::StreamedPtr> out, const component::output::Config& conf,
    const bundle::NewManagementPtr& mgr, bundle::PipelineConstructors pipelines);

// The first registration failure; the program must not start with it.
vt::core::Error RegisterPure(bundle::Environment& env);

}  // namespace morva::impl::pure
