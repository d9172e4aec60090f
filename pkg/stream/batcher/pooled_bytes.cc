/*
 * Sizes the pool of file buffers and decides when a shared buffer goes back to it. Uses, closes
 * and the retrier's end are tracked under one mutex, and whichever of Close and MarkRetrierDone
 * comes last triggers the return; misuse stops the process.
 */
#include "pkg/stream/batcher/pooled_bytes.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "pkg/logging/stop.h"
#include "pkg/xerrors/invariant.h"

namespace vt::stream::batcher {

std::shared_ptr<BufferPool> NewFileBufferPool(int64_t file_byte_limit) {
  // A limit of 16 MiB gives 32 MiB per buffer and 128 MiB idle; a zero or negative limit falls to
  // the 8 MiB floor.
  const size_t biggest = std::max<size_t>(
      size_t{8} << 20, 2 * static_cast<size_t>(std::max<int64_t>(0, file_byte_limit)));
  BufferPool::Limits limits;
  // Capacity counts, not size, since a cleared string can still hold its allocation.
  limits.weight = [](const FileBuffer& b) { return b.data.capacity(); };
  limits.max_object_weight = biggest;
  limits.max_idle_weight = 4 * biggest;
  return std::make_shared<BufferPool>([] { return std::make_unique<FileBuffer>(); }, 0.01,
                                      std::move(limits));
}

void StopWithInvariantViolation(std::string_view text) {
  logging::StopProcess(xerrors::FormatInvariantViolation(text));
}

std::string_view PooledFileBytes::Bytes() const {
  std::lock_guard lock(mu_);
  if (has_been_returned_to_pool_) StopWithInvariantViolation("use after free");
  return buf_->data;
}

void PooledFileBytes::Close() {
  std::lock_guard lock(mu_);
  ++num_closes_;
  if (num_closes_ > ref_count_) {
    StopWithInvariantViolation(core::Sprintf("number of closes: %d exceeded reference count: %d",
                                             num_closes_, ref_count_));
  }
  // Equal counts alone are not enough: after the first attempt closes they are 1 and 1, yet a
  // hedge may still start.
  if (retrier_done_ && num_closes_ == ref_count_) MaybeReturnLocked();
}

void PooledFileBytes::IncRefCount() {
  std::lock_guard lock(mu_);
  ++ref_count_;
}

void PooledFileBytes::MarkRetrierDone() {
  std::lock_guard lock(mu_);
  if (retrier_done_) StopWithInvariantViolation("double retrier done");
  retrier_done_ = true;
  // If no attempt was counted, 0 equals 0 and the buffer goes back here.
  if (num_closes_ == ref_count_) MaybeReturnLocked();
}

bool PooledFileBytes::ReturnedToPool() const {
  std::lock_guard lock(mu_);
  return has_been_returned_to_pool_;
}

void PooledFileBytes::MaybeReturnLocked() {
  if (has_been_returned_to_pool_) StopWithInvariantViolation("double return to pool");
  has_been_returned_to_pool_ = true;
  // The pool empties the buffer before it keeps it.
  pool_->Put(std::move(buf_));
}

}  // namespace vt::stream::batcher
