#pragma once

// The `aws_kinesis` output: each message of a batch becomes one record of a PutRecords call,
// at most 500 records and 5 MiB of data and partition keys per call. Records refused for
// throughput reasons are sent again after a back-off, topped up with the batch's waiting
// records; any other refused record fails the batch.

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/result.h"

namespace morva::impl::aws::kinesis {

pub::service::ConfigSpec kinesisOutputSpec();

vt::core::Error RegisterKinesisOutput(pub::service::Environment& env);

}  // namespace morva::impl::aws::kinesis
