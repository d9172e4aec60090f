#pragma once

// The `aws_sns` output: one Publish call (the Query protocol) per message, with the valid
// metadata keys as String message attributes and optional group and deduplication IDs; a failed
// publish is returned to the runtime.

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec snsOutputSpec();

vt::core::Error RegisterSNSOutput(pub::service::Environment& env);

}  // namespace morva::impl::aws
