#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/blob/driver.h"
#include "pkg/blob/driver_util.h"
#include "pkg/core/sprintf.h"

namespace vt::blob {

namespace {

using stream::streamtypes::IOResult;

struct MemObject {
  std::shared_ptr<const std::string> data;
  ObjectAttributes attrs;
};

// Reads a slice of an immutable object.
class SliceReader final : public ReadCloseStream {
 public:
  SliceReader(std::shared_ptr<const std::string> data, size_t begin, size_t end)
      : data_(std::move(data)), pos_(begin), end_(end) {}
  IOResult Read(char* p, size_t len) override {
    if (pos_ >= end_) return {0, core::ErrEOF()};
    size_t n = std::min(len, end_ - pos_);
    std::memcpy(p, data_->data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Result<uint8_t> ReadByte() override {
    if (pos_ >= end_) return core::ErrEOF();
    return static_cast<uint8_t>((*data_)[pos_++]);
  }
  Error Close() override { return {}; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_, end_;
};

class MemDriver;

class MemWriter final : public WriteCloseStream {
 public:
  MemWriter(std::shared_ptr<MemDriver> d, Context ctx, std::string key, BucketWriterOptions o)
      : d_(std::move(d)), ctx_(std::move(ctx)), key_(std::move(key)), opts_(std::move(o)) {}
  IOResult Write(const char* p, size_t len) override;
  Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    return Write(&c, 1).err;
  }
  Error Close() override;

 private:
  std::shared_ptr<MemDriver> d_;
  Context ctx_;
  std::string key_;
  BucketWriterOptions opts_;
  std::string buf_;
  bool closed_ = false;
  Error failed_;
};

class MemDriver final : public Driver, public std::enable_shared_from_this<MemDriver> {
 public:
  explicit MemDriver(int64_t max_bytes) : max_bytes_(max_bytes) {}

  // Fails for an object of `size` bytes that could not fit even in the empty bucket.
  Error CheckRoom(size_t size) {
    std::shared_lock lock(mu_);
    if (static_cast<int64_t>(size) <= max_bytes_) return {};
    return Room(static_cast<int64_t>(size), 0);
  }

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    if (Error e = ctx.Err()) return e;
    if (offset < 0) return Error(core::Sprintf("blob: invalid offset %d", offset));
    std::shared_lock lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return NotFoundError(key);
    auto data = it->second.data;
    size_t begin = std::min<size_t>(static_cast<uint64_t>(offset), data->size());
    size_t end = data->size();
    if (length >= 0) end = std::min<uint64_t>(end, begin + static_cast<uint64_t>(length));
    return ReadStreamPtr(std::make_unique<SliceReader>(std::move(data), begin, end));
  }

  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    if (Error e = ctx.Err()) return e;
    if (key.empty()) return Error("blob: invalid key (empty)");
    return WriteStreamPtr(std::make_unique<MemWriter>(shared_from_this(), ctx, key, opts));
  }

  Error Delete(const Context& ctx, const std::string& key) override {
    if (Error e = ctx.Err()) return e;
    std::unique_lock lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return NotFoundError(key);
    used_ -= it->second.attrs.size;
    objects_.erase(it);
    return {};
  }

  ListIteratorPtr List(const BucketListOptions& opts) override {
    std::vector<ListEntry> entries;
    {
      std::shared_lock lock(mu_);
      for (auto it = objects_.lower_bound(opts.prefix); it != objects_.end(); ++it) {
        if (it->first.compare(0, opts.prefix.size(), opts.prefix) != 0) break;
        ListEntry e;
        e.key = it->first;
        e.mod_time = it->second.attrs.mod_time;
        e.size = it->second.attrs.size;
        e.md5 = it->second.attrs.md5;
        entries.push_back(std::move(e));
      }
    }
    return NewSliceListIterator(std::move(entries), opts);
  }

  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    if (Error e = ctx.Err()) return e;
    std::shared_lock lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return NotFoundError(key);
    return it->second.attrs;
  }

  Result<std::string> SignedURL(const Context&, const std::string&,
                                const SignedURLOptions&) override {
    return Error("blob (code=Unimplemented): signed URLs are not supported by mem buckets",
                 core::Kind::kUnimplemented);
  }

  Error Store(const std::string& key, std::string data, const BucketWriterOptions& opts) {
    MemObject o;
    o.attrs.content_type = opts.content_type;
    o.attrs.metadata = opts.metadata;
    o.attrs.size = static_cast<int64_t>(data.size());
    o.attrs.md5 = MD5Digest(data);
    o.attrs.mod_time =
        std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now());
    o.data = std::make_shared<const std::string>(std::move(data));
    std::unique_lock lock(mu_);
    auto it = objects_.find(key);
    const int64_t replaced = it == objects_.end() ? 0 : it->second.attrs.size;
    if (Error e = Room(o.attrs.size, replaced)) return e;
    o.attrs.create_time = it == objects_.end() ? o.attrs.mod_time : it->second.attrs.create_time;
    used_ += o.attrs.size - replaced;
    objects_[key] = std::move(o);
    return {};
  }

 private:
  // Under mu_.
  Error Room(int64_t size, int64_t replaced) const {
    if (used_ - replaced + size <= max_bytes_) return {};
    return Error(core::Sprintf(
        "blob: the in-memory bucket is full: %d more bytes would pass its limit of %d bytes "
        "(%d in use); raise the limit with ?max_bytes=N on the mem:// bucket URL",
        size, max_bytes_, used_));
  }

  const int64_t max_bytes_;
  std::shared_mutex mu_;
  std::map<std::string, MemObject> objects_;
  int64_t used_ = 0;
};

IOResult MemWriter::Write(const char* p, size_t len) {
  if (closed_) return {0, Error("blob: write to a closed writer")};
  // An object that could never fit fails early instead of growing its buffer first.
  if (failed_) return {0, failed_};
  if (Error e = d_->CheckRoom(buf_.size() + len)) {
    failed_ = e;
    return {0, e};
  }
  buf_.append(p, len);
  return {len, {}};
}

Error MemWriter::Close() {
  if (closed_) return Error("blob: writer already closed");
  closed_ = true;
  // A writer that failed leaves no object behind, not even a partial one.
  if (failed_) return failed_;
  if (Error e = ctx_.Err()) return e;
  return d_->Store(key_, std::move(buf_), opts_);
}

}  // namespace

DriverPtr NewMemDriver(int64_t max_bytes) { return std::make_shared<MemDriver>(max_bytes); }

}  // namespace vt::blob
