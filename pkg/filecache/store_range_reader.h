/*
 * Adapts a blob store to the file cache's reader interface by checking the signed offsets and
 * lengths and forwarding them as unsigned values.
 */
#pragma once
// The object store as the direct file cache's source of ranged reads.

#include <memory>

#include "pkg/blob/store.h"
#include "pkg/filecache/file_cache.h"

namespace vt::filecache {

class StoreRangeReader final : public RangeReader {
 public:
  explicit StoreRangeReader(std::shared_ptr<blob::Store> store) : store_(std::move(store)) {}
  core::Result<std::unique_ptr<stream::streamtypes::ReadCloseStream>> GetStreamRange(
      const core::Context& ctx, std::string_view bucket, std::string_view key, int64_t offset,
      int64_t length) override {
    // Must come before the casts: -1 would turn into 18446744073709551615. A zero length passes
    // through to the store.
    if (offset < 0 || length < 0) return core::Error("negative stream range");
    return store_->GetStreamRange(ctx, bucket, key, static_cast<uint64_t>(offset),
                                  static_cast<uint64_t>(length));
  }
  std::optional<InPlace> MapRange(const core::Context& ctx, std::string_view bucket,
                                  std::string_view key, int64_t offset, int64_t length) override {
    // Unlike the stream path, a zero length is turned away here too, as nullopt rather than an
    // error.
    if (offset < 0 || length <= 0) return std::nullopt;
    std::optional<blob::MappedRange> m = store_->MapRange(
        ctx, bucket, key, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    if (!m) return std::nullopt;
    // The owner is moved out of the store's result and travels with the bytes.
    return InPlace{m->bytes, std::move(m->owner), m->held};
  }

 private:
  std::shared_ptr<blob::Store> store_;
};

}  // namespace vt::filecache
