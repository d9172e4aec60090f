#pragma once

// The `aws_sqs` output: every batch goes to one queue with SendMessageBatch (the JSON 1.0
// protocol), at most ten entries per call with IDs counting the batch's messages from 0. Valid
// metadata keys become String message attributes, at most ten, the first by key order. Entries
// SQS refuses for reasons on its side are sent again after a back-off; one refused because of
// the sender fails the write.

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec sqsOutputSpec();

// The output of a parsed `aws_sqs` block, with its batch policy and max in flight.
vt::core::Result<pub::service::BatchOutputWithPolicy> NewSQSWriterFromParsed(
    const pub::service::ParsedConfig& conf, pub::service::Resources res);

vt::core::Error RegisterSQSOutput(pub::service::Environment& env);

}  // namespace morva::impl::aws
