#pragma once

// The processors an input or output configuration lists, attached to the component a registered
// constructor built.

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/component/output/config.h"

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

}  // namespace morva::impl::pure
