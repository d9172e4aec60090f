#pragma once

// `morva run -c FILE`: runs one stream from a configuration file until its input ends or the
// process is told to stop.

#include "morva/internal/bundle/management.h"

namespace morva::tools {

// Registers the `run` command over a component registry (the built-in components and whatever
// the host added). The first SIGINT or SIGTERM stops the stream gracefully within
// `shutdown_timeout`; a second one ends the wait at once and closes every layer.
void RegisterRunCommand(bundle::EnvironmentPtr env);

}  // namespace morva::tools
