#pragma once

// Registers the AWS components into a plug-in environment.

#include "morva/public/service/environment.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

// The first registration failure; the program must not start with it.
vt::core::Error RegisterAWS(pub::service::Environment& env);

}  // namespace morva::impl::aws
