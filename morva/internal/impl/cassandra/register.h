#pragma once

#include "morva/public/service/environment.h"

namespace morva::impl::cassandra {

// Registers the `cassandra` input and output.
vt::core::Error RegisterCassandra(morva::pub::service::Environment& env);

}  // namespace morva::impl::cassandra
