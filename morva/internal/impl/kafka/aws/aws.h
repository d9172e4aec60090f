#pragma once

// The AWS_MSK_IAM entries of the Kafka components' `sasl` lists: each entry's `aws` session
// fields give the credentials, asked for afresh at every authentication, so that refreshed role
// and instance credentials reach new connections.

#include <memory>

#include "morva/public/service/config.h"
#include "pkg/core/result.h"
#include "zolvane/pkg/sasl/sasl.h"

namespace morva::impl::kafka::aws {

// The mechanism of one parsed `sasl` entry; the session's error (the identity rule's refusal
// included) fails it.
vt::core::Result<std::shared_ptr<const zolvane::sasl::Mechanism>> mskIAMFromConfig(
    const pub::service::ParsedConfig& entry);

// Makes the Kafka components build AWS_MSK_IAM entries with mskIAMFromConfig. Call it while
// the process starts, before any configuration is read.
void RegisterMSKIAM();

}  // namespace morva::impl::kafka::aws
