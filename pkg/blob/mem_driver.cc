#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/blob/driver.h"
#include "pkg/blob/driver_util.h"
#include "pkg/core/sprintf.h"

namespace vt::blob {

namespace {

using stream::streamtypes::IOResult;

// An object's bytes, kept in the pieces its writer filled: a large object is never moved to
// a bigger buffer as it grows, so each byte is copied once on its way in.
struct MemData {
  std::vector<std::string> pieces;
  std::vector<size_t> starts;  // the offset of each piece's first byte
  size_t size = 0;

  // The piece that holds byte `pos` (< size).
  size_t PieceAt(size_t pos) const {
    return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) -
                               starts.begin()) -
           1;
  }
};

struct MemObject {
  std::shared_ptr<const MemData> data;
  ObjectAttributes attrs;  // md5 is left empty: it is computed when the attributes are asked for
};

std::string MD5Of(const MemData& d) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  std::all_of(d.pieces.begin(), d.pieces.end(),
                              [&](const std::string& p) {
                                return EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
                              }) &&
                  EVP_DigestFinal_ex(ctx, out, &n) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char*>(out), n) : std::string();
}

// Reads a slice of an immutable object.
class SliceReader final : public ReadCloseStream {
 public:
  SliceReader(std::shared_ptr<const MemData> data, size_t begin, size_t end)
      : data_(std::move(data)), pos_(begin), end_(end) {
    if (pos_ < end_) piece_ = data_->PieceAt(pos_);
  }
  IOResult Read(char* p, size_t len) override {
    if (pos_ >= end_) return {0, core::ErrEOF()};
    size_t n = 0;
    while (n < len && pos_ < end_) {
      const std::string& piece = data_->pieces[piece_];
      const size_t at = pos_ - data_->starts[piece_];
      const size_t k = std::min({len - n, end_ - pos_, piece.size() - at});
      std::memcpy(p + n, piece.data() + at, k);
      n += k;
      pos_ += k;
      if (at + k == piece.size()) ++piece_;
    }
    return {n, {}};
  }
  Result<uint8_t> ReadByte() override {
    char c;
    if (auto r = Read(&c, 1); r.n == 0) return r.err;
    return static_cast<uint8_t>(c);
  }
  Error Close() override { return {}; }

 private:
  std::shared_ptr<const MemData> data_;
  size_t pos_, end_;
  size_t piece_ = 0;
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
  MemData buf_;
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
    size_t begin = std::min<size_t>(static_cast<uint64_t>(offset), data->size);
    size_t end = data->size;
    if (length >= 0) end = std::min<uint64_t>(end, begin + static_cast<uint64_t>(length));
    return ReadStreamPtr(std::make_unique<SliceReader>(std::move(data), begin, end));
  }

  // A range that lies in one piece of its object and covers at least half of it is handed over in
  // place, held by the object's data: objects are never changed once stored, so the bytes stay as
  // they were even after the object is replaced or deleted. The whole piece counts as held, so a
  // cache that keeps the range charges at most twice its size. Other ranges are left to the read.
  std::optional<MappedRange> MapRange(const Context& ctx, const std::string& key, int64_t offset,
                                      int64_t length) override {
    if (ctx.Err() || offset < 0 || length <= 0) return std::nullopt;
    std::shared_ptr<const MemData> data;
    {
      std::shared_lock lock(mu_);
      auto it = objects_.find(key);
      if (it == objects_.end()) return std::nullopt;
      data = it->second.data;
    }
    const auto begin = static_cast<size_t>(offset);
    const auto n = static_cast<size_t>(length);
    if (begin >= data->size || n > data->size - begin) return std::nullopt;
    const size_t i = data->PieceAt(begin);
    const std::string& piece = data->pieces[i];
    const size_t at = begin - data->starts[i];
    if (n > piece.size() - at || n < piece.size() - n) return std::nullopt;
    MappedRange m;
    m.bytes = std::string_view(piece.data() + at, n);
    m.held = piece.size();
    m.owner = std::move(data);
    return m;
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
        e.size = it->second.attrs.size;  // md5 left empty: a listing computes no digests
        entries.push_back(std::move(e));
      }
    }
    return NewSliceListIterator(std::move(entries), opts);
  }

  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    if (Error e = ctx.Err()) return e;
    std::shared_ptr<const MemData> data;
    ObjectAttributes attrs;
    {
      std::shared_lock lock(mu_);
      auto it = objects_.find(key);
      if (it == objects_.end()) return NotFoundError(key);
      data = it->second.data;
      attrs = it->second.attrs;
    }
    attrs.md5 = MD5Of(*data);
    return attrs;
  }

  Result<std::string> SignedURL(const Context&, const std::string&,
                                const SignedURLOptions&) override {
    return Error("blob (code=Unimplemented): signed URLs are not supported by mem buckets",
                 core::Kind::kUnimplemented);
  }

  Error Store(const std::string& key, MemData data, const BucketWriterOptions& opts) {
    MemObject o;
    o.attrs.content_type = opts.content_type;
    o.attrs.metadata = opts.metadata;
    o.attrs.size = static_cast<int64_t>(data.size);
    o.attrs.mod_time =
        std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now());
    o.data = std::make_shared<const MemData>(std::move(data));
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
  if (Error e = d_->CheckRoom(buf_.size + len)) {
    failed_ = e;
    return {0, e};
  }
  // The last piece takes what fits; the rest goes into a new piece that holds at least all of
  // it and grows with the object (up to 1 MiB), so a small object wastes little room and a
  // large one takes few pieces.
  constexpr size_t kMinPiece = 4096, kMaxPiece = 1 << 20;
  size_t done = 0;
  if (!buf_.pieces.empty()) {
    std::string& last = buf_.pieces.back();
    done = std::min(len, last.capacity() - last.size());
    last.append(p, done);
    buf_.size += done;
  }
  if (done < len) {
    const size_t rest = len - done;
    buf_.starts.push_back(buf_.size);
    buf_.pieces.emplace_back().reserve(std::max(rest, std::clamp(buf_.size, kMinPiece, kMaxPiece)));
    buf_.pieces.back().append(p + done, rest);
    buf_.size += rest;
  }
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
