#pragma once

// A plug-in environment with the MongoDB components, the built-in ones and the test plug-ins,
// and streams run through the public builder to their end.

#include <string>

#include "morva/public/service/environment.h"
#include "pkg/core/error.h"

namespace morva::impl::mongodb::testing {

morva::pub::service::EnvironmentPtr TestEnv();

// Builds the stream and runs it to its end: the build's error or the error the run ended with.
vt::core::Error BuildAndRun(const std::string& yaml);

}  // namespace morva::impl::mongodb::testing
