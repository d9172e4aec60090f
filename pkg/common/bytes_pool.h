#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/core/error.h"
#include "pkg/xsync/leaky_pool.h"

namespace vt::common {

namespace internal {
struct Buffer {
  std::string bytes;
  // Large buffers are freed rather than kept: one burst of big responses must not stay
  // resident in the pool.
  void Reset();
};
}  // namespace internal

class BytesPool;

// A growable byte buffer taken from a BytesPool. Close it exactly once to hand it back; it is
// empty (and must not be used) afterwards. One dropped without Close is simply freed.
class PooledBytes {
 public:
  PooledBytes() = default;
  PooledBytes(PooledBytes&&) noexcept = default;
  PooledBytes& operator=(PooledBytes&&) noexcept = default;

  std::string& Bytes() { return buf_->bytes; }
  const std::string& Bytes() const { return buf_->bytes; }
  bool valid() const { return buf_ != nullptr; }

  // Length 0, capacity kept.
  void Reset() { buf_->bytes.clear(); }
  // Reset, then back into its pool. Never fails.
  core::Error Close();

 private:
  friend class BytesPool;
  using Pool = xsync::LeakyPool<internal::Buffer>;
  PooledBytes(std::unique_ptr<internal::Buffer> buf, std::shared_ptr<Pool> pool)
      : buf_(std::move(buf)), pool_(std::move(pool)) {}

  std::unique_ptr<internal::Buffer> buf_;
  std::shared_ptr<Pool> pool_;
};

// Recycles byte buffers through a leaky pool that drops one returned buffer in ten. A returned
// buffer that grew beyond kMaxRetainedCapacity is freed instead of kept, and the idle buffers
// together hold at most kMaxIdleBytes. A small handle: copies share one pool.
class BytesPool {
 public:
  static constexpr size_t kInitialCapacity = 128;
  static constexpr double kLeakiness = 0.1;
  static constexpr size_t kMaxRetainedCapacity = size_t{4} << 20;
  static constexpr size_t kMaxIdleBytes = size_t{64} << 20;

  BytesPool();
  // A recycled buffer (empty, with the capacity it had grown to) or a new one of 128 bytes.
  PooledBytes Get() const;
  void Put(PooledBytes b) const;
  size_t Idle() const { return pool_->Idle(); }
  size_t IdleBytes() const { return pool_->IdleWeight(); }

 private:
  std::shared_ptr<PooledBytes::Pool> pool_;
};

BytesPool NewBytesPool();

}  // namespace vt::common
