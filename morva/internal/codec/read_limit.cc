/*
 * Holds the process-wide cap on stream bytes kept in memory and the error for exceeding it. The
 * cap comes from the environment on first use, and SetMaxStreamBytes replaces it.
 */
#include "morva/internal/codec/read_limit.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "pkg/core/sprintf.h"

namespace morva::codec {

namespace {

constexpr int64_t kDefaultMaxStreamBytes = int64_t{256} << 20;

int64_t FromEnvironment() {
  const char* text = std::getenv("MORVA_MAX_STREAM_BYTES");
  if (text == nullptr) return kDefaultMaxStreamBytes;
  int64_t n = 0;
  const char* end = text + std::strlen(text);
  std::from_chars_result r = std::from_chars(text, end, n);
  // The whole text must be a number: "64MB" stops at "M" and gives the default, as do "0", "-1"
  // and a value too large for int64_t.
  if (r.ec != std::errc() || r.ptr != end || n <= 0) return kDefaultMaxStreamBytes;
  return n;
}

std::atomic<int64_t>& Limit() {
  static std::atomic<int64_t> limit{FromEnvironment()};
  return limit;
}

}  // namespace

int64_t MaxStreamBytes() { return Limit().load(std::memory_order_relaxed); }

void SetMaxStreamBytes(int64_t n) { Limit().store(n, std::memory_order_relaxed); }

namespace {

const vt::core::Error& StreamTooLarge() {
  // One shared error that ErrStreamTooLarge wraps and IsStreamTooLarge looks for; never deleted,
  // so it stays valid during shutdown.
  static const vt::core::Error* e = new vt::core::Error("stream too large");
  return *e;
}

}  // namespace

vt::core::Error ErrStreamTooLarge(int64_t limit) {
  return vt::core::Error::Wrap(
      vt::core::Sprintf("stream exceeds the limit of %v bytes held in memory", limit),
      StreamTooLarge());
}

bool IsStreamTooLarge(const vt::core::Error& err) { return vt::core::Is(err, StreamTooLarge()); }

}  // namespace morva::codec
