#pragma once

// Registration of the `mongodb` input, output, processor and cache.

#include "morva/public/service/environment.h"
#include "pkg/core/error.h"

namespace morva::impl::mongodb {

vt::core::Error RegisterMongoDB(morva::pub::service::Environment& env);

}  // namespace morva::impl::mongodb
