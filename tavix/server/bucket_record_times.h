#pragma once

// The record times of committed batches, read from the segment files in their buckets.

#include <chrono>
#include <memory>

#include "pkg/core/clock.h"
#include "tavix/server/record_times.h"

namespace vt::blob {
class Store;
}

namespace tavix::server {

// Reads batches from their buckets (the file's object key follows from the cluster and the file
// ID). Each read is bounded by `timeout`; a batch or footer larger than `max_bytes` is refused.
BatchTimesReader NewBucketBatchTimesReader(std::shared_ptr<vt::blob::Store> store,
                                           vt::core::Duration timeout = std::chrono::seconds(10),
                                           uint64_t max_bytes = uint64_t{256} << 20);

}  // namespace tavix::server
