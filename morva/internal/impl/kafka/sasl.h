#pragma once

// The `sasl` list of the Kafka components on the zolvane client: entries in order of preference,
// each naming a mechanism and its credentials. The credentials are fixed when the configuration
// is read, so every connection of a client authenticates with the same ones.

#include <memory>
#include <vector>

#include "morva/public/service/config.h"
#include "pkg/core/result.h"
#include "zolvane/pkg/sasl/sasl.h"

namespace morva::impl::kafka {

using Mechanisms = std::vector<std::shared_ptr<const zolvane::sasl::Mechanism>>;

// The fields of the list; `password` and `token` are secrets.
pub::service::ConfigField saslField();

// The mechanisms of the component's `sasl` list, in its order; none when the list is absent or
// every entry is "none". The first entry that fails ends the work: its error as it is when the
// list has one entry, else "mechanism <index>: <error>".
vt::core::Result<Mechanisms> saslMechanismsFromConfig(const pub::service::ParsedConfig& conf);

// Builds the AWS_MSK_IAM mechanism of one parsed `sasl` entry.
using AWSSASLFn = vt::core::Result<std::shared_ptr<const zolvane::sasl::Mechanism>> (*)(
    const pub::service::ParsedConfig& entry);

// Fails with "unable to configure AWS SASL as this binary does not include the AWS components".
vt::core::Result<std::shared_ptr<const zolvane::sasl::Mechanism>> notImportedAWSFn(
    const pub::service::ParsedConfig& entry);

// The AWS_MSK_IAM builder. The AWS components replace it while the process starts, before any
// configuration is read; until then it is notImportedAWSFn.
extern AWSSASLFn AWSSASLFromConfigFn;

}  // namespace morva::impl::kafka
