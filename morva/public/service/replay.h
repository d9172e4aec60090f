#pragma once

// Inputs that cannot redeliver a rejected message themselves wrap themselves in these before
// they are returned: every message read is kept until it is acknowledged, and a nack replays it
// before anything new is read. A separate wrapper caps how many reads are unacknowledged at once.

#include <memory>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"

namespace morva::pub::service {

// `auto_replay_nacks`, a bool defaulting to true.
ConfigField NewAutoRetryNacksToggleField();
// The input wrapped by AutoRetryNacks when `auto_replay_nacks` is true, itself when false.
vt::core::Result<std::shared_ptr<Input>> AutoRetryNacksToggled(const ParsedConfig& conf,
                                                               std::shared_ptr<Input> in);
vt::core::Result<std::shared_ptr<BatchInput>> AutoRetryNacksBatchedToggled(
    const ParsedConfig& conf, std::shared_ptr<BatchInput> in);

// A nacked message is delivered again, as first read, before any new one; the end of the
// child's input is reported only once everything read has been acknowledged.
std::shared_ptr<Input> AutoRetryNacks(std::shared_ptr<Input> in);
// As AutoRetryNacks for batches; a nack that is a batch error naming failed messages replays
// only those, in the order of the errored batch.
std::shared_ptr<BatchInput> AutoRetryNacksBatched(std::shared_ptr<BatchInput> in);

// `max_in_flight` of inputs, an int defaulting to 0 (no limit).
ConfigField NewInputMaxInFlightField();
// At most n reads unacknowledged at once (a read waits for an acknowledgement, or its context);
// n of 0 or less returns the input itself.
std::shared_ptr<Input> InputWithMaxInFlight(int n, std::shared_ptr<Input> in);

}  // namespace morva::pub::service
