#pragma once

// Processors that hold messages back in time: `rate_limit` lets each message through once a
// rate-limit resource grants access, and `sleep` waits a per-message duration. Every wait ends
// at once when the processing context ends or the processor is closed.

#include <memory>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec RateLimitProcessorSpec();
docs::ComponentSpec SleepProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewRateLimitProcessor(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr,
    vt::core::Clock& clock = vt::core::SystemClock());
vt::core::Result<component::processor::V1Ptr> NewSleepProcessor(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
