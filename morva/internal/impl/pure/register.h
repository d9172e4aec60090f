#pragma once

// Registers the network-free components of this package: the `generate` input, the `mapping`,
// `mutation` and `tarquish` processors, the `reject`, `reject_errored` and `drop` outputs, and
// the `none` buffer, metrics exporter and tracer. All but `reject_errored` register through the
// plug-in API; the input, processors and outputs as runtime components it takes back out
// unchanged, each built with the handle's logger, metrics, mapping environment and the system
// clock, with the processors an input or output configuration lists attached.

#include "morva/internal/bundle/management.h"
#include "morva/internal/impl/pure/with_processors.h"
#include "morva/public/service/environment.h"

namespace morva::impl::pure {

// In this order; the first registration failure is returned, and the program must not start
// with it.
vt::core::Error RegisterPure(bundle::Environment& env);
// The same into the plug-in environment's registry.
vt::core::Error RegisterPure(pub::service::Environment& env);

}  // namespace morva::impl::pure
