#pragma once

// The `aws_lambda` processor: each message's content is the payload of one synchronous Invoke
// of a Lambda function, and the answer's payload its new content. A function that ran but
// failed leaves its error payload and the metadata `lambda_function_error`; a failed
// invocation is retried `retries` times after a growing wait, then flags the message.

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec lambdaProcessorSpec();

// Retry and rate-limit waits run on `clock`, which must outlive the environment.
vt::core::Error RegisterLambdaProcessor(pub::service::Environment& env,
                                        vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::aws
