#pragma once

namespace morva::component::tracer {

// Installs the W3C Trace Context propagator as the process-wide text-map propagator, once. It runs
// while the process starts, before any stream, whenever this library is linked in; later calls
// change nothing (the agent's own tracer start-up installs the same propagator).
bool EnsurePropagatorInstalled();

}  // namespace morva::component::tracer
