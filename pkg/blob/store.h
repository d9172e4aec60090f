#pragma once

// The single door to object storage. Every call names its bucket by URL; the store turns each
// distinct URL text, on first use, into one bucket object and keeps it for the life of the
// process. Every call blocks the calling thread (coroutines call it through core::RunBlocking)
// and needs a context with a deadline.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/blob/bucket.h"
#include "pkg/blob/types.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/stream/buffered_reader.h"

namespace vt::blob {

class Store {
 public:
  virtual ~Store() = default;
  virtual Store& AsStore() = 0;
  virtual Result<ObjectAttributes> Attributes(const Context& ctx, std::string_view bucket_url,
                                              std::string_view key) = 0;
  virtual Error Delete(const Context& ctx, std::string_view bucket_url, std::string_view key) = 0;
  virtual Result<std::string> GetBytes(const Context& ctx, std::string_view bucket_url,
                                       std::string_view key) = 0;
  virtual Result<std::string> GetBytesRange(const Context& ctx, std::string_view bucket_url,
                                            std::string_view key, uint64_t offset,
                                            uint64_t length) = 0;
  virtual Result<ReadStreamPtr> GetStream(const Context& ctx, std::string_view bucket_url,
                                          std::string_view key) = 0;
  virtual Result<ReadStreamPtr> GetStreamRange(const Context& ctx, std::string_view bucket_url,
                                               std::string_view key, uint64_t offset,
                                               uint64_t length) = 0;
  // As Driver::MapRange, for the bucket of that URL.
  virtual std::optional<MappedRange> MapRange(const Context&, std::string_view, std::string_view,
                                              uint64_t, uint64_t) {
    return std::nullopt;
  }
  virtual Result<ListIteratorPtr> List(const Context& ctx, std::string_view bucket_url,
                                       std::string_view prefix) = 0;
  virtual Error PutBytes(const Context& ctx, std::string_view bucket_url, std::string_view key,
                         PooledBytesPtr value, const PutStreamOptions& opts) = 0;
  virtual Result<WriteStreamPtr> PutStream(const Context& ctx, std::string_view bucket_url,
                                           std::string_view key, const PutStreamOptions& opts) = 0;
  virtual Result<std::string> SignedURL(const Context& ctx, std::string_view bucket_url,
                                        std::string_view key, const SignedURLOptions& opts) = 0;
};
using StorePtr = std::shared_ptr<Store>;

inline constexpr int64_t kMinPartSize = 8 * 1024 * 1024;
inline constexpr int64_t kMaxPartSize = 64 * 1024 * 1024;

// Part size clamped to 8..64 MiB (64 MiB when no hint), concurrency at least 1, metadata as
// given, no content type.
BucketWriterOptions SizedWriterOptions(const PutStreamOptions& opts);

// The shared 256 KiB buffered readers of single-bucket reads.
stream::BufferedReaderPool& DefaultBufioPool();

// Breakers "bucket_read", "bucket_write" and "bucket_delete" with the default settings.
CircuitBreakerBuilders NewDefaultCircuitBreakers(const instrumentation::Scope& scope);

StorePtr NewStore(const instrumentation::Scope& scope);
StorePtr NewStoreWithBreakers(const instrumentation::Scope& scope, CircuitBreakerBuilders cb);

}  // namespace vt::blob
