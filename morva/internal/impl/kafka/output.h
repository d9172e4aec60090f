#pragma once

// The `kafka_zolva` output: each batch is produced through the zolvane client and acknowledged
// to the input only once the brokers have answered for every record of it.

#include <memory>

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/result.h"

namespace morva::impl::kafka {

// The output's fields, documentation and lint rules.
pub::service::ConfigSpec zolvaKafkaOutputConfig();

// The writer of a parsed `kafka_zolva` output block; the first failing field ends the work.
vt::core::Result<std::shared_ptr<pub::service::BatchOutput>> newZolvaKafkaWriterFromConfig(
    const pub::service::ParsedConfig& conf, pub::service::Logger log);

// Registers the `kafka_zolva` batch output.
vt::core::Error RegisterZolvaKafkaOutput(pub::service::Environment& env);

}  // namespace morva::impl::kafka
