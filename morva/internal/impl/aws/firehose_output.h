#pragma once

// The `aws_kinesis_firehose` batch output: each message one record of a delivery stream, sent
// with PutRecordBatch at most 500 records and 4 MiB of data per request; records the service
// answers with "ServiceUnavailableException" are sent again under the back-off. A message over
// 1,000 KiB fails its batch before anything is sent. Connect describes the delivery stream and
// fails until that succeeds.

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec firehoseOutputSpec();

// Back-off waits run on `clock`, which must outlive the environment.
vt::core::Error RegisterFirehoseOutput(pub::service::Environment& env,
                                       vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::aws
