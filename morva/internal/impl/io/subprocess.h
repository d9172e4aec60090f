#pragma once

// Components that run programs as children: the `subprocess` input, output and processor, and
// the `command` processor. Children run without a shell and with the agent's environment less
// its secrets (process_runner.h).

#include <memory>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"

namespace morva::impl::io {

pub::service::ConfigSpec SubprocessInputSpec();
vt::core::Result<std::shared_ptr<pub::service::BatchInput>> newSubprocessReaderFromParsed(
    const pub::service::ParsedConfig& conf);

pub::service::ConfigSpec SubprocessOutputSpec();
vt::core::Result<std::shared_ptr<pub::service::BatchOutput>> newSubprocessWriterFromParsed(
    const pub::service::ParsedConfig& conf, pub::service::Logger log,
    vt::core::Clock& clock = vt::core::SystemClock());

pub::service::ConfigSpec SubprocessProcessorSpec();
// The child starts here; one that cannot start fails construction.
vt::core::Result<std::shared_ptr<pub::service::Processor>> newSubprocessFromParsed(
    const pub::service::ParsedConfig& conf, pub::service::Logger log,
    vt::core::Clock& clock = vt::core::SystemClock());

pub::service::ConfigSpec CommandProcessorSpec();
vt::core::Result<std::shared_ptr<pub::service::Processor>> newCommandProcFromParsed(
    const pub::service::ParsedConfig& conf, pub::service::Resources res);

// Registers the four under their names.
vt::core::Error RegisterSubprocessComponents(pub::service::Environment& env);

}  // namespace morva::impl::io
