#pragma once

// The `aws_dynamodb` cache: one item per key in a table, the key in the hash-key attribute (S),
// the value in the data attribute (B) and, with `ttl_key`, the expiry time in seconds since the
// epoch (N). The table must be ACTIVE when the cache is built. Every call retries under a
// back-off fresh for that call; SetMulti writes in batches of at most 25 items.

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec dynamoDBCacheSpec();

// Expiry times and back-off waits run on `clock`, which must outlive the environment.
vt::core::Error RegisterDynamoDBCache(pub::service::Environment& env,
                                      vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::aws
