#pragma once

#include <memory>
#include <vector>

#include "pkg/blob/bucket.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob {

inline constexpr int kMultiBucketQuorum = 2;

// A bucket that stores every object in each sub-bucket: writes need 2 sub-buckets to succeed,
// reads and attribute lookups fail over from one sub-bucket to the next, listings walk every
// sub-bucket in a random order, deletes go to all.
Result<BucketPtr> NewMultiBuckets(std::vector<BucketPtr> buckets,
                                  std::shared_ptr<const instrumentation::Scope> scope);

}  // namespace vt::blob
