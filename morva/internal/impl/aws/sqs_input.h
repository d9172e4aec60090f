#pragma once

// The `aws_sqs` input: a receive task polls one queue and hands its messages to the stream one
// at a time; an acknowledgement task deletes the acknowledged ones and makes rejected ones
// visible again, both in batches of `max_number_of_messages` or once a second; and while the
// pipeline holds a message its visibility time-out is set again every second, so that the queue
// does not hand it to another consumer meanwhile. The tracker of held messages is bounded: a
// message leaves it as soon as its acknowledgement is called, and beyond kMaxTrackedMessages the
// longest held is no longer refreshed (it reappears in the queue once its time-out runs out).

#include <memory>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

inline constexpr size_t kMaxTrackedMessages = 1000;

pub::service::ConfigSpec sqsInputSpec();

// The input of a parsed `aws_sqs` block; its waits, ticks and back-offs run on `clock`.
vt::core::Result<std::shared_ptr<pub::service::Input>> NewSQSReaderFromParsed(
    const pub::service::ParsedConfig& conf, pub::service::Resources res,
    vt::core::Clock& clock = vt::core::SystemClock());

vt::core::Error RegisterSQSInput(pub::service::Environment& env);

}  // namespace morva::impl::aws
