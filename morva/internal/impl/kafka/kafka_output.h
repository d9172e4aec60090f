#pragma once

// The `kafka` output: each batch is produced through librdkafka and acknowledged upstream only
// once the brokers have acknowledged every record of it. Failed records are resent alone (or
// the whole batch, with `retry_as_batch`) after a back-off that starts afresh for each write;
// missing topics can be created first.

#include <memory>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::kafka {

pub::service::ConfigSpec kafkaOutputSpec();

// The output of a parsed `kafka` block. Back-off waits run on `clock`.
vt::core::Result<std::shared_ptr<pub::service::BatchOutput>> NewKafkaWriterFromParsed(
    const pub::service::ParsedConfig& conf, pub::service::Resources res,
    vt::core::Clock& clock = vt::core::SystemClock());

// Registers the `kafka` batch output.
vt::core::Error RegisterKafkaOutput(pub::service::Environment& env);

}  // namespace morva::impl::kafka
