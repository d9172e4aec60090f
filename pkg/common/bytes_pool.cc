/*
 * Hands buffers out of a shared leaky pool and takes them back, emptied and trimmed of excess
 * capacity.
 */
#include "pkg/common/bytes_pool.h"

namespace vt::common {

void internal::Buffer::Reset() {
  if (bytes.capacity() > BytesPool::kMaxRetainedCapacity) {
    // clear() would keep the capacity; swapping with a temporary is what frees the memory.
    std::string().swap(bytes);
    bytes.reserve(BytesPool::kInitialCapacity);
  } else {
    bytes.clear();
  }
}

core::Error PooledBytes::Close() {
  if (!buf_) return core::Error();
  buf_->bytes.clear();
  // The local reference keeps the pool alive through Put even if this handle held the last one.
  // Moving both members out makes a second Close return early.
  std::shared_ptr<Pool> pool = std::move(pool_);
  pool->Put(std::move(buf_));
  return core::Error();
}

BytesPool::BytesPool()
    : pool_(std::make_shared<PooledBytes::Pool>(
          [] {
            auto b = std::make_unique<internal::Buffer>();
            b->bytes.reserve(kInitialCapacity);
            return b;
          },
          kLeakiness,
          PooledBytes::Pool::Limits{PooledBytes::Pool::kMaxIdle,
                                    [](const internal::Buffer& b) { return b.bytes.capacity(); },
                                    SIZE_MAX, kMaxIdleBytes})) {}

PooledBytes BytesPool::Get() const { return PooledBytes(pool_->Get(), pool_); }

void BytesPool::Put(PooledBytes b) const {
  if (!b.buf_) return;
  pool_->Put(std::move(b.buf_));
}

BytesPool NewBytesPool() { return BytesPool(); }

}  // namespace vt::common
