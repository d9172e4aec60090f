#pragma once
// The storage of the large buffers a read fills: a region fetched from the bucket on a miss, each
// pointer's bytes as a fetch reads them, and each partition's record batch held until its answer
// is written. A fetch of 16 partitions takes tens of MiB of them; taken fresh every time, they
// come from the allocator's mappings or the top of its heaps, which it gives back to the system
// when they are freed, so that every fetch faulted in and cleared all of its pages again. Kept
// buffers are reused as they are: no byte of them is cleared, and every taker writes what it
// reads.

#include <cstddef>
#include <memory>
#include <string_view>

namespace vt::filecache {

// A buffer of `capacity` bytes whose contents are not set.
struct PooledBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
};

// At least n bytes: a kept buffer when the pool has one of about n to 2n bytes (a smaller one is
// dropped for a fresh one), else a fresh buffer. Thread-safe.
PooledBuffer TakeBuffer(size_t n);

// Keeps the buffer for a later read or frees it. The pool keeps at most 64 buffers and 64 MiB
// of them, and no buffer of more than 8 MiB or less than 64 KiB (those the allocator serves well
// from its own bins).
void GiveBuffer(PooledBuffer b);

// The first `size` bytes of a pooled buffer, which goes back to the pool with them. Held by a
// shared pointer, so that handing the bytes over copies none.
struct PooledBytes {
  PooledBytes() = default;
  // Room for n bytes, not set.
  explicit PooledBytes(size_t n) : buffer(TakeBuffer(n)), size(n) {}
  PooledBytes(const PooledBytes&) = delete;
  PooledBytes& operator=(const PooledBytes&) = delete;
  ~PooledBytes() { GiveBuffer(std::move(buffer)); }

  char* data() { return buffer.data.get(); }
  std::string_view view() const { return {buffer.data.get(), size}; }

  PooledBuffer buffer;
  size_t size = 0;
};

}  // namespace vt::filecache
