#pragma once

// The `aws_s3` cache: every item is one object of the bucket, its key the object's key. Calls
// are retried with a back-off fresh for every call; a missing object ends Get at once with
// "key does not exist". Add writes only after the bucket answered that the object is absent.

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec s3CacheSpec();

vt::core::Error RegisterS3Cache(pub::service::Environment& env);

}  // namespace morva::impl::aws
