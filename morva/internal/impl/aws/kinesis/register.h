#pragma once

// Registers the `aws_kinesis` input and output.

#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"

namespace morva::impl::aws::kinesis {

// The input's lease timing, commit deadlines and batch periods run on `clock`.
vt::core::Error RegisterKinesis(pub::service::Environment& env,
                                vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::aws::kinesis
