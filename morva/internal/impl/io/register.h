#pragma once

// Registers the local connectors — the `stdin` input, the `stdout` and `file` outputs — and the
// scanners they read with into a component registry.

#include "morva/internal/bundle/management.h"

namespace morva::impl::io {

// The first registration failure; the program must not start with it.
vt::core::Error RegisterIO(bundle::Environment& env);

}  // namespace morva::impl::io
