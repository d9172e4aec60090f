#pragma once

// The interface every bucket kind implements behind the store, and the breakers it owns.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/blob/types.h"
#include "pkg/ratelimit/circuit_breaker.h"

namespace vt::blob {

struct BucketCircuitBreakers {
  ratelimit::CircuitBreakerPtr read;
  ratelimit::CircuitBreakerPtr write;
  ratelimit::CircuitBreakerPtr del;
};

// How each new bucket gets its own three breakers.
struct CircuitBreakerBuilders {
  std::function<ratelimit::CircuitBreakerPtr()> read;
  std::function<ratelimit::CircuitBreakerPtr()> write;
  std::function<ratelimit::CircuitBreakerPtr()> del;
  BucketCircuitBreakers Build() const { return {read(), write(), del()}; }
};

class Bucket {
 public:
  virtual ~Bucket() = default;
  virtual Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) = 0;
  virtual Error Delete(const Context& ctx, const std::string& key) = 0;
  virtual ListIteratorPtr List(const BucketListOptions& opts) = 0;
  // A negative length reads to the end of the object.
  virtual Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key,
                                               int64_t offset, int64_t length) = 0;
  virtual Result<ReadStreamPtr> NewReader(const Context& ctx, const std::string& key) = 0;
  // As Driver::MapRange.
  virtual std::optional<MappedRange> MapRange(const Context&, const std::string&, int64_t,
                                              int64_t) {
    return std::nullopt;
  }
  virtual Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                           const BucketWriterOptions& opts) = 0;
  virtual Error PutBytes(const Context& ctx, const std::string& key, std::string_view data,
                         const BucketWriterOptions& opts) = 0;
  // Closes the value once the write is over, whatever its outcome.
  virtual Error PutBytesPooled(const Context& ctx, const std::string& key, PooledBytesPtr value,
                               const BucketWriterOptions& opts) = 0;
  virtual Result<std::string> SignedURL(const Context& ctx, const std::string& key,
                                        const SignedURLOptions& opts) = 0;
};
using BucketPtr = std::shared_ptr<Bucket>;

}  // namespace vt::blob
