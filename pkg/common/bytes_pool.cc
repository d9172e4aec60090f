#include "pkg/common/bytes_pool.h"

namespace vt::common {

core::Error PooledBytes::Close() {
  if (!buf_) return core::Error();
  buf_->Reset();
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
          kLeakiness)) {}

PooledBytes BytesPool::Get() const { return PooledBytes(pool_->Get(), pool_); }

void BytesPool::Put(PooledBytes b) const {
  if (!b.buf_) return;
  pool_->Put(std::move(b.buf_));
}

BytesPool NewBytesPool() { return BytesPool(); }

}  // namespace vt::common
