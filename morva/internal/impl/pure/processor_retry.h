#pragma once

// The retry processor: child processors run on each message of a batch as a batch of one; when
// any result comes out flagged the attempt is thrown away and the children run again on the
// message as it came, after an exponential back-off wait, until an attempt succeeds or the
// attempt or time limit is reached. Every result carries `retry_count` (failed attempts) and
// `backoff_duration` (the waits, in nanoseconds).

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec RetryProcessorSpec();

// Waits run on the clock.
vt::core::Result<component::processor::V1Ptr> NewRetryProcessorOnClock(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr, vt::core::Clock& clock);
vt::core::Result<component::processor::V1Ptr> NewRetryProcessor(const docs::ParsedConfig& conf,
                                                                bundle::NewManagementPtr mgr);

}  // namespace morva::impl::pure
