#include "pkg/filecache/buffer_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vt::filecache {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// How many of the buffer's whole pages are resident.
size_t ResidentPages(const PooledBuffer& b) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(b.data.get()) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(b.data.get()) + b.capacity) / page * page;
  std::vector<unsigned char> in((end - begin) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// Warmed buffers are taken with their pages in place; the pool keeps what it is given last,
// dropping what has been idle longest.
TEST(BufferPool, WarmedBuffersHoldTheirPagesAndAFullPoolKeepsTheLastGivenBack) {
  const size_t n = 8 * MiB;  // the largest kept: 8 of them fill the pool
  const size_t pages = n / static_cast<size_t>(::sysconf(_SC_PAGESIZE)) - 1;
  WarmBuffers(n, 8);
  EXPECT_EQ(IdleBufferBytes(), 64 * MiB);
  PooledBuffer warm = TakeBuffer(n);
  ASSERT_EQ(warm.capacity, n);
  EXPECT_GE(ResidentPages(warm), pages);
  GiveBuffer(std::move(warm));

  PooledBuffer small = TakeBuffer(MiB);
  char* const small_data = small.data.get();
  GiveBuffer(std::move(small));
  EXPECT_EQ(IdleBufferBytes(), 57 * MiB) << "one of the 8 MiB buffers made room for it";
  PooledBuffer again = TakeBuffer(MiB);
  EXPECT_EQ(again.data.get(), small_data);
  for (int i = 0; i < 7; ++i) {
    PooledBuffer b = TakeBuffer(n);
    EXPECT_GE(ResidentPages(b), pages) << i;
  }
  EXPECT_EQ(IdleBufferBytes(), 0u);
}

}  // namespace
}  // namespace vt::filecache
