#include "pkg/filecache/buffer_pool.h"

#include <mutex>
#include <vector>

namespace vt::filecache {

namespace {

constexpr size_t kMinKept = size_t{64} << 10;
constexpr size_t kMaxKept = size_t{8} << 20;
constexpr size_t kMaxIdleBytes = size_t{64} << 20;
constexpr size_t kMaxIdle = 64;
// Fresh buffers are rounded up so that a kept one fits the next reads of about its size.
constexpr size_t kRound = size_t{64} << 10;

struct Idle {
  std::mutex mu;
  std::vector<PooledBuffer> buffers;
  size_t bytes = 0;
};

Idle& Pool() {
  static auto* idle = new Idle();
  return *idle;
}

PooledBuffer Fresh(size_t n) {
  const size_t capacity = n < kMinKept ? n : (n + kRound - 1) / kRound * kRound;
  return PooledBuffer{std::make_unique_for_overwrite<char[]>(capacity), capacity};
}

}  // namespace

PooledBuffer TakeBuffer(size_t n) {
  if (n >= kMinKept && n <= kMaxKept) {
    Idle& p = Pool();
    std::lock_guard lock(p.mu);
    // The smallest kept buffer that holds n; one much larger stays for a larger read.
    size_t best = p.buffers.size();
    for (size_t i = 0; i < p.buffers.size(); ++i) {
      const size_t c = p.buffers[i].capacity;
      if (c >= n && c <= 2 * n + kRound &&
          (best == p.buffers.size() || c < p.buffers[best].capacity)) {
        best = i;
      }
    }
    if (best < p.buffers.size()) {
      // Erased in place: the others stay in the order they were given back.
      PooledBuffer b = std::move(p.buffers[best]);
      p.buffers.erase(p.buffers.begin() + static_cast<std::ptrdiff_t>(best));
      p.bytes -= b.capacity;
      return b;
    }
  }
  return Fresh(n);
}

void GiveBuffer(PooledBuffer b) {
  if (!b.data || b.capacity < kMinKept || b.capacity > kMaxKept) return;
  Idle& p = Pool();
  std::vector<PooledBuffer> dropped;  // freed outside the lock
  std::lock_guard lock(p.mu);
  size_t oldest = 0;
  while (p.buffers.size() - oldest >= kMaxIdle || p.bytes + b.capacity > kMaxIdleBytes) {
    p.bytes -= p.buffers[oldest].capacity;
    dropped.push_back(std::move(p.buffers[oldest++]));
  }
  p.buffers.erase(p.buffers.begin(), p.buffers.begin() + static_cast<std::ptrdiff_t>(oldest));
  p.bytes += b.capacity;
  p.buffers.push_back(std::move(b));
}

void WarmBuffers(size_t n, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    PooledBuffer b = Fresh(n);
    for (size_t at = 0; at < b.capacity; at += 4096) b.data[at] = 0;
    GiveBuffer(std::move(b));
  }
}

size_t IdleBufferBytes() {
  Idle& p = Pool();
  std::lock_guard lock(p.mu);
  return p.bytes;
}

}  // namespace vt::filecache
