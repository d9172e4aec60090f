#pragma once

#include "pkg/core/error.h"

namespace morva::impl::io {

// The impure functions hostname, env, file and file_rel, in that order, in the global mapping
// environment. A pure-only environment has none of them.
vt::core::Error RegisterEnvironmentFunctions();

}  // namespace morva::impl::io
