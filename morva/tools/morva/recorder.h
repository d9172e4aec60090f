#pragma once

// The test host's `recorder` output: appends one line per message (its bytes and a line feed) to
// the file at `path`, and syncs the file before the write is reported done, so that a message is
// acknowledged only once its line is on disk. With `acks_path` set, every acknowledged batch then
// appends one line to that file: the number of messages it acknowledged. One write is in flight
// at a time, so lines keep the order the batches arrived in. Test-only: nothing in the agent
// registers it.

#include <memory>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/tarquish/environment.h"

namespace morva::tools {

docs::ComponentSpec RecorderOutputSpec();

// With `max_in_flight` batches written at once, behind a batching layer when `batching` sets a
// policy (the recorder's batching runs no processors).
vt::core::Result<component::output::StreamedPtr> NewRecorderOutput(
    const docs::ParsedConfig& conf, component::ObservabilityPtr obs,
    tarquish::EnvironmentPtr mapping_env = nullptr);

// Registers the test host's components (the recorder and the `dynamic_probe` processor) into
// env.
vt::core::Error RegisterTestComponents(bundle::Environment& env);

}  // namespace morva::tools
