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
      PooledBuffer b = std::move(p.buffers[best]);
      p.buffers[best] = std::move(p.buffers.back());
      p.buffers.pop_back();
      p.bytes -= b.capacity;
      return b;
    }
  }
  const size_t capacity = n < kMinKept ? n : (n + kRound - 1) / kRound * kRound;
  return PooledBuffer{std::make_unique_for_overwrite<char[]>(capacity), capacity};
}

void GiveBuffer(PooledBuffer b) {
  if (!b.data || b.capacity < kMinKept || b.capacity > kMaxKept) return;
  Idle& p = Pool();
  {
    std::lock_guard lock(p.mu);
    if (p.buffers.size() < kMaxIdle && p.bytes + b.capacity <= kMaxIdleBytes) {
      p.bytes += b.capacity;
      p.buffers.push_back(std::move(b));
      return;
    }
  }
  b.data.reset();  // freed outside the lock
}

}  // namespace vt::filecache
