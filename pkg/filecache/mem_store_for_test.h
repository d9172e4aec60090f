#pragma once
// An in-memory object store for tests of ranged reads.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/filecache/file_cache.h"

namespace vt::filecache::testing {

class StringCloseStream final : public stream::streamtypes::ReadCloseStream {
 public:
  explicit StringCloseStream(std::string data) : data_(std::move(data)), in_(data_) {}
  stream::streamtypes::IOResult Read(char* p, size_t len) override { return in_.Read(p, len); }
  core::Result<uint8_t> ReadByte() override { return in_.ReadByte(); }
  core::Error Close() override { return {}; }

 private:
  std::string data_;
  stream::streamtypes::BytesReadStream in_;
};

// Objects by "bucket/key". A read past an object's end delivers what is there, as stores do.
// Counts its reads and the bytes they deliver; while held, every read waits for Release.
class MemStore final : public RangeReader {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }
  void Put(const std::string& bucket, const std::string& key, std::string data) {
    std::lock_guard lock(mu_);
    objects_[bucket + "/" + key] = std::move(data);
  }
  core::Result<std::unique_ptr<stream::streamtypes::ReadCloseStream>> GetStreamRange(
      const core::Context& ctx, std::string_view bucket, std::string_view key, int64_t offset,
      int64_t length) override {
    ++reads;
    if (!ctx.Deadline()) return core::Error("context without deadline");
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return !held_; });
    auto it = objects_.find(std::string(bucket) + "/" + std::string(key));
    if (it == objects_.end()) {
      return core::Error(core::Sprintf("object %s not found", key), core::Kind::kNotFound);
    }
    std::string part;
    if (offset < static_cast<int64_t>(it->second.size())) part = it->second.substr(offset, length);
    bytes += static_cast<int64_t>(part.size());
    return std::unique_ptr<stream::streamtypes::ReadCloseStream>(
        std::make_unique<StringCloseStream>(std::move(part)));
  }
  // With in_place set, ranges inside an object are handed over in place (copies of their own,
  // the last one watched through last_mapped, said to hold held_extra bytes more) instead of being
  // read.
  std::optional<InPlace> MapRange(const core::Context&, std::string_view bucket,
                                  std::string_view key, int64_t offset, int64_t length) override {
    if (!in_place) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::string(bucket) + "/" + std::string(key));
    if (it == objects_.end() || offset + length > static_cast<int64_t>(it->second.size())) {
      return std::nullopt;
    }
    ++maps;
    auto owned = std::make_shared<const std::string>(it->second.substr(offset, length));
    last_mapped = owned;
    return InPlace{*owned, owned, owned->size() + held_extra.load()};
  }
  std::atomic<int> reads{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> in_place{false};
  std::atomic<int> maps{0};
  std::atomic<size_t> held_extra{0};
  std::weak_ptr<const std::string> last_mapped;

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::map<std::string, std::string> objects_;
};

inline core::Task<core::Error> ReadAllInto(RangeStream* s, std::string* out, size_t chunk) {
  std::string buf(chunk, '\0');
  for (;;) {
    core::Result<size_t> r = co_await s->Read(buf.data(), buf.size());
    if (!r.ok()) co_return core::Is(r.error(), core::ErrEOF()) ? core::Error() : r.error();
    out->append(buf.data(), *r);
  }
}

// Reads a stream to its end, in reads of at most `chunk` bytes, from outside the executor.
inline std::string ReadAllSync(RangeStream& s, core::Error* err, size_t chunk = 65536) {
  std::string out;
  *err = core::RunSync(ReadAllInto(&s, &out, chunk));
  return out;
}

}  // namespace vt::filecache::testing
