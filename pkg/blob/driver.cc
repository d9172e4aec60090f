/*
 * Holds what bucket drivers share: the not-found error, in-memory byte and stream types, a listing
 * over a ready vector, a driver wrapper that puts a prefix on keys, digest helpers and a runner
 * for parallel parts. The prefix wrapper adds its prefix on the way in and its iterator removes it
 * from listed keys on the way out, so callers never see it in a listing. The base class's Upload
 * is built on NewWriter, so a driver that overrides nothing more still supports whole-value
 * writes.
 */
#include "pkg/blob/driver.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/blob/driver_util.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"

namespace vt::blob {

// The error is allocated once and never freed, so the reference stays valid even in destructors
// that run at process exit.
const Error& ErrNotFound() {
  static const Error* e =
      new Error("blob (code=NotFound): object not found", core::Kind::kNotFound);
  return *e;
}

Error NotFoundError(std::string_view key) {
  return core::Errorf("blob (key %s) (code=NotFound): %w", core::Quote(key), ErrNotFound());
}

namespace {

// The string belongs to the object and Close releases nothing, so a view from Bytes stays valid
// until the object itself is destroyed.
class UnpooledBytes final : public PooledBytes {
 public:
  explicit UnpooledBytes(std::string b) : b_(std::move(b)) {}
  std::string_view Bytes() const override { return b_; }
  Error Close() override { return {}; }

 private:
  std::string b_;
};

// Entries must come sorted by key, because a directory is compared with the last one reported and
// no other. With prefix "d/" and delimiter "/", the keys "d/big", "d/sub/x" and "d/sub/y" yield
// "d/big" and "d/sub/"; the third key folds into the same directory and is skipped.
class SliceListIterator final : public ListIterator {
 public:
  SliceListIterator(std::vector<ListEntry> entries, BucketListOptions opts)
      : entries_(std::move(entries)), opts_(std::move(opts)) {}

  Result<ListEntry> Next(const Context& ctx) override {
    // Checked before the position moves, so a call with an ended context loses no entry.
    if (Error e = ctx.Err()) return e;
    while (pos_ < entries_.size()) {
      ListEntry e = entries_[pos_++];
      if (e.key.compare(0, opts_.prefix.size(), opts_.prefix) != 0) continue;
      if (!opts_.delimiter.empty()) {
        // The search starts behind the prefix; from the start of the key, the slash in "d/" itself
        // would match.
        size_t d = e.key.find(opts_.delimiter, opts_.prefix.size());
        if (d != std::string::npos) {
          std::string dir = e.key.substr(0, d + opts_.delimiter.size());
          if (dir == last_dir_) continue;
          last_dir_ = dir;
          ListEntry de;
          de.key = dir;
          de.is_dir = true;
          return de;
        }
      }
      return e;
    }
    return core::ErrEOF();
  }

 private:
  std::vector<ListEntry> entries_;
  BucketListOptions opts_;
  size_t pos_ = 0;
  std::string last_dir_;
};

class PrefixedIterator final : public ListIterator {
 public:
  PrefixedIterator(ListIteratorPtr inner, size_t n) : inner_(std::move(inner)), n_(n) {}
  Result<ListEntry> Next(const Context& ctx) override {
    VT_ASSIGN_OR_RETURN(ListEntry e, inner_->Next(ctx));
    // Cuts by length without comparing the text. The min keeps substr from throwing if a key is
    // shorter than the prefix.
    e.key = e.key.substr(std::min(n_, e.key.size()));
    return e;
  }

 private:
  ListIteratorPtr inner_;
  size_t n_;
};

// Prefix and key are joined with nothing between them: "p" and "k" make "pk", so a prefix meant as
// a folder has to end in a slash. Each call is forwarded, Upload and MapRange too, so that the
// inner driver's own versions run instead of the base class's.
class PrefixedDriver final : public Driver {
 public:
  PrefixedDriver(DriverPtr inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    return inner_->NewRangeReader(ctx, prefix_ + key, offset, length);
  }
  std::optional<MappedRange> MapRange(const Context& ctx, const std::string& key, int64_t offset,
                                      int64_t length) override {
    return inner_->MapRange(ctx, prefix_ + key, offset, length);
  }

  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    return inner_->NewWriter(ctx, prefix_ + key, opts);
  }
  Error Upload(const Context& ctx, const std::string& key, std::string_view data,
               const BucketWriterOptions& opts) override {
    return inner_->Upload(ctx, prefix_ + key, data, opts);
  }
  Error Delete(const Context& ctx, const std::string& key) override {
    return inner_->Delete(ctx, prefix_ + key);
  }
  ListIteratorPtr List(const BucketListOptions& opts) override {
    // Works on a copy, since the caller's options must not change; the delimiter passes through as
    // given.
    BucketListOptions o = opts;
    o.prefix = prefix_ + opts.prefix;
    return std::make_unique<PrefixedIterator>(inner_->List(o), prefix_.size());
  }
  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    return inner_->Attributes(ctx, prefix_ + key);
  }
  Result<std::string> SignedURL(const Context& ctx, const std::string& key,
                                const SignedURLOptions& opts) override {
    return inner_->SignedURL(ctx, prefix_ + key, opts);
  }

 private:
  DriverPtr inner_;
  std::string prefix_;
};

}  // namespace

PooledBytesPtr NewUnpooledBytes(std::string bytes) {
  return std::make_shared<UnpooledBytes>(std::move(bytes));
}

Error Driver::Upload(const Context& ctx, const std::string& key, std::string_view data,
                     const BucketWriterOptions& opts) {
  VT_ASSIGN_OR_RETURN(WriteStreamPtr w, NewWriter(ctx, key, opts));
  auto res = w->Write(data.data(), data.size());
  // Close runs even after a failed write so that the stream is always finished. The write's error
  // is reported first, as it came first.
  Error close_err = w->Close();
  if (res.err) return res.err;
  return close_err;
}

ListIteratorPtr NewSliceListIterator(std::vector<ListEntry> entries,
                                     const BucketListOptions& opts) {
  return std::make_unique<SliceListIterator>(std::move(entries), opts);
}

DriverPtr NewPrefixedDriver(DriverPtr inner, std::string prefix) {
  return std::make_shared<PrefixedDriver>(std::move(inner), std::move(prefix));
}

// Returns the raw digest bytes, not hex or base64 text.
std::string MD5Digest(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Base64Encode(std::string_view raw) { return xcrypto::Base64Encode(raw); }

core::Result<std::string> Base64Decode(std::string_view text) {
  return xcrypto::Base64Decode(text);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  return xcrypto::HMACSHA256(key, data);
}

std::string SHA256Digest(std::string_view data) { return xcrypto::SHA256Digest(data); }

// Returns after all started parts have ended. Once a part fails no worker takes a new one, but
// parts already running finish, so several errors can come back. Parts never started leave an
// empty error in their slot. The function must tolerate being called from several threads at once
// when concurrency is above 1.
Error RunParts(size_t parts, int64_t concurrency, const std::function<Error(size_t)>& part) {
  std::vector<Error> errs(parts);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    while (!failed.load()) {
      // The atomic increment hands each index to exactly one worker, which is why the error slots
      // can be written without a lock.
      const size_t i = next++;
      if (i >= parts) return;
      errs[i] = part(i);
      if (errs[i]) failed = true;
    }
  };
  // Never more workers than parts, and a concurrency of zero or less counts as one: 3 parts at
  // concurrency 8 use 3 workers, 5 parts at 0 use one.
  const size_t workers =
      std::min<size_t>(parts, static_cast<size_t>(std::max<int64_t>(1, concurrency)));
  std::vector<std::thread> threads;
  threads.reserve(workers > 0 ? workers - 1 : 0);
  // Starts at 1 because the calling thread is a worker as well. With one worker no thread is
  // created and the parts run in index order.
  for (size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones started and this one share the parts
    }
  }
  worker();
  // The workers refer to this function's locals, so all must be joined before the errors are read
  // and the frame goes away.
  for (auto& t : threads) t.join();
  return Error::Join(errs);
}

namespace {

class StringReader final : public ReadCloseStream {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  stream::streamtypes::IOResult Read(char* p, size_t len) override {
    // The end is reported by the call that finds nothing left, not together with the last bytes: a
    // 5-byte string read with a large buffer gives 5 bytes and no error, then 0 and EOF. ReadByte
    // moves the same position, so both kinds of read can be mixed.
    if (pos_ >= s_.size()) return {0, core::ErrEOF()};
    size_t n = std::min(len, s_.size() - pos_);
    std::memcpy(p, s_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Result<uint8_t> ReadByte() override {
    if (pos_ >= s_.size()) return core::ErrEOF();
    return static_cast<uint8_t>(s_[pos_++]);
  }
  Error Close() override { return {}; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

ReadStreamPtr NewStringReader(std::string bytes) {
  return ReadStreamPtr(std::make_unique<StringReader>(std::move(bytes)));
}

}  // namespace vt::blob
