#pragma once

#include "morva/public/service/environment.h"
#include "pkg/core/error.h"

namespace morva::impl::kafka {

// Warns when `auto_replay_nacks` is false, under which rejected batches are committed as done.
vt::core::Error warnWhenNacksAreNotReplayed(const pub::service::ParsedConfig& conf,
                                            const pub::service::Logger& log);

// Registers the `kafka_zolva` input.
vt::core::Error RegisterZolvaKafkaInput(pub::service::Environment& env);

}  // namespace morva::impl::kafka
