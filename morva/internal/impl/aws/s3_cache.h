#pragma once

// The `aws_s3` cache: every item is one object of the bucket, its key the object's key. Calls
// are retried with a back-off fresh for every call; a missing object ends Get at once with
// "key does not exist". Add writes only after the bucket answered that the object is absent.
// Every call waits at most 30 s for its answer, and a Get reads at most the process-wide cap of a
// stream held in memory.

#include <memory>

#include "morva/public/service/cache.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec s3CacheSpec();

// The cache of a parsed `aws_s3` block; its call deadlines and back-off waits run on `clock`,
// which must outlive it.
vt::core::Result<std::shared_ptr<pub::service::Cache>> NewS3CacheFromParsed(
    const pub::service::ParsedConfig& conf, vt::core::Clock& clock = vt::core::SystemClock());

vt::core::Error RegisterS3Cache(pub::service::Environment& env);

}  // namespace morva::impl::aws
