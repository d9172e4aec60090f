#pragma once

#include <string>
#include <string_view>

#include "pkg/blob/store.h"
#include "pkg/core/clock.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob {

// Writes, reads, deletes and lists a permission file under prefix + "/permissions/", and
// removes permission files older than 15 minutes that earlier checks left behind. All store
// calls share a 15-second budget.
Error CheckBucketAccess(const Context& ctx, Store& store, const instrumentation::Scope& scope,
                        std::string_view bucket_url, std::string_view prefix,
                        core::Clock& clock = core::SystemClock());

// The start-up check: the ingestion bucket, then the compaction bucket when it differs, under
// the prefix "vellumtide/<virtual cluster ID>".
Error VerifyObjectStorageAccess(const Context& ctx, Store& store,
                                const instrumentation::Scope& scope,
                                std::string_view virtual_cluster_id,
                                std::string_view ingestion_bucket_url,
                                std::string_view compaction_bucket_url);

}  // namespace vt::blob
