#pragma once

// Identifier generators of the mapping plug-ins: Snowflake nodes and ULIDs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::lang {

// Milliseconds since 1970 of the Snowflake epoch, 2010-11-04T01:42:54.657Z.
inline constexpr int64_t kSnowflakeEpochMs = 1'288'834'974'657;

// One Snowflake node: 42 bits of milliseconds since the epoch, 10 of node and 12 of sequence.
// The node anchors the epoch on the monotonic clock when it is made, so wall-clock changes do not
// move it. When 4,096 identifiers have been given out within one millisecond the node goes on in
// the next one instead of waiting for the clock, so identifiers never repeat and never go back.
class SnowflakeNode {
 public:
  SnowflakeNode(int64_t node, const vt::core::Clock& clock);
  int64_t Next();

 private:
  const int64_t node_;
  const vt::core::Clock& clock_;
  vt::core::TimePoint epoch_;
  std::mutex mu_;
  int64_t last_ms_ = -1;
  int64_t seq_ = 0;
};

// The process's node for a number, made on first use ("Node number must be between 0 and 1023"
// outside 0 to 1023): every call site naming the number shares its sequence.
vt::core::Result<std::shared_ptr<SnowflakeNode>> SnowflakeNodeFor(int64_t node);

// 16 bytes: 48-bit big-endian Unix milliseconds, then 10 random bytes.
struct Ulid {
  unsigned char bytes[16];
};
vt::core::Result<Ulid> MakeUlid(int64_t unix_ms, const unsigned char random[10]);
std::string UlidCrockford(const Ulid& u);
std::string UlidHex(const Ulid& u);

// The operating system's secure source, and the process-wide fast generator seeded from it.
vt::core::Error SecureBytes(unsigned char* out, size_t n);
vt::core::Error FastBytes(unsigned char* out, size_t n);
// Makes and seeds the fast generator now (at registration) rather than on first use.
void SeedFastSource();

}  // namespace morva::impl::lang
