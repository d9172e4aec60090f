#pragma once

#include "morva/public/service/environment.h"
#include "pkg/core/error.h"

namespace morva::impl::kafka {

// Registers the `kafka_zolva` input.
vt::core::Error RegisterZolvaKafkaInput(pub::service::Environment& env);

}  // namespace morva::impl::kafka
