/*
 * Wraps a storage driver in a Bucket that adds fault injection and separate circuit breakers for
 * reads, writes and deletes. A read first takes a permit, then gets a reader that can reopen the
 * object further on through a closure. A streamed write goes through BlobWriter, which gathers
 * small writes into a buffer and learns the final outcome only in Close. Attributes, List and
 * SignedURL go straight to the driver and touch no breaker.
 */
#include "pkg/blob/single_bucket.h"

#include <cstring>
#include <mutex>

#include "pkg/blob/store.h"
#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/reader.h"
#include "pkg/xerrors/invariant.h"

namespace vt::blob {

namespace {

using ratelimit::CircuitBreakerPtr;
using stream::streamtypes::IOResult;

// Run before fault injection and the driver, so a caller's bad options are returned without
// counting against the write breaker.
Error CheckOptions(const BucketWriterOptions& opts) {
  if (opts.buffer_size == 0) return Error("BufferSize cannot be 0");
  if (opts.max_concurrency == 0) return Error("Concurrency cannot be 0");
  return {};
}

// Buffers writes in front of the driver's stream and reports to the write breaker. The first error
// is kept in err_ and ends the upload: later writes return it, and so does Close.
class BlobWriter final : public WriteCloseStream {
 public:
  BlobWriter(Context ctx, WriteStreamPtr c, CircuitBreakerPtr cb)
      : ctx_(std::move(ctx)), c_(std::move(c)), cb_(std::move(cb)) {
    // BufferedWrite never lets the buffer grow past this size, so it is allocated once.
    buf_.reserve(kWriteBufferSize);
  }

  IOResult Write(const char* p, size_t len) override {
    if (Error e = chaos::MaybeFault(chaos::FaultBlobStorageWrite)) {
      cb_->RecordFailureIfError(e);
      if (!err_) err_ = e;  // the bytes are lost: the upload must not be stored without them
      return {0, e};
    }
    IOResult r = BufferedWrite(p, len);
    cb_->RecordFailureIfError(r.err);
    return r;
  }

  Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    IOResult r = Write(&c, 1);
    return r.err;
  }

  Error Close() override {
    // Runs once; a repeated Close returns the stored result and does not report to the breaker
    // again.
    std::call_once(once_, [this] {
      Error flush_err = Flush();
      // A library writer that saw its own write fail aborts on Close; one that never saw the
      // failure (injected here, or a short write) would store what it has, so it is dropped.
      Error close_err;
      if (!flush_err || inner_failed_) {
        close_err = c_->Close();
      } else {
        c_.reset();
      }
      Error err = flush_err ? flush_err : close_err;
      // A cancelled context turns the result into an error even when the flush and the library's
      // close both succeeded.
      if (!err) err = ctx_.Err();
      Error fault = chaos::MaybeFault(chaos::FaultBlobStorageWrite);
      if (!err) err = fault;
      // The one place in this writer that can record a success, since only now is the outcome of
      // the upload known.
      cb_->RecordSuccessOrFailure(err);
      close_err_ = err;
    });
    return close_err_;
  }

 private:
  // A sticky error: once the library writer failed, every later write fails the same way.
  IOResult BufferedWrite(const char* p, size_t len) {
    if (err_) return {0, err_};
    size_t done = 0;
    while (done < len) {
      // Large input skips the buffer, but only when the buffer is empty, as bytes must reach the
      // stream in order. With a buffer size of 10, 7 bytes held and 15 arriving, 3 top it up and
      // are flushed, then the other 12 go straight through.
      if (buf_.empty() && len - done >= kWriteBufferSize) {
        IOResult r = c_->Write(p + done, len - done);
        done += r.n;
        if (r.err) {
          inner_failed_ = true;
          err_ = r.err;
          return {done, err_};
        }
        continue;
      }
      size_t n = std::min(kWriteBufferSize - buf_.size(), len - done);
      buf_.append(p + done, n);
      done += n;
      if (buf_.size() == kWriteBufferSize) {
        if (Error e = Flush()) return {done, e};
      }
    }
    return {done, {}};
  }

  // Sends the buffered bytes on. With a sticky error it returns that without touching the stream,
  // and an empty buffer is a success with no write. A short write without an error becomes one
  // here but leaves inner_failed_ unset, so Close drops the stream instead of closing it.
  Error Flush() {
    if (err_) return err_;
    if (buf_.empty()) return {};
    IOResult r = c_->Write(buf_.data(), buf_.size());
    if (r.err) inner_failed_ = true;
    if (!r.err && r.n < buf_.size()) r.err = Error("short write");
    if (r.err) {
      err_ = r.err;
      return err_;
    }
    buf_.clear();
    return {};
  }

  Context ctx_;
  WriteStreamPtr c_;
  CircuitBreakerPtr cb_;
  std::string buf_;
  Error err_;
  bool inner_failed_ = false;  // err_ came from the library writer itself
  std::once_flag once_;
  Error close_err_;
};

class SingleBucket final : public Bucket {
 public:
  SingleBucket(DriverPtr d, BucketCircuitBreakers cb,
               std::shared_ptr<const instrumentation::Scope> scope)
      : d_(std::move(d)), cb_(std::move(cb)), scope_(std::move(scope)) {}

  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    return d_->Attributes(ctx, key);
  }

  Error Delete(const Context& ctx, const std::string& key) override {
    Error err = chaos::MaybeFault(chaos::FaultBlobStorageDelete);
    if (!err) err = d_->Delete(ctx, key);
    cb_.del->RecordFailureIfError(err);
    return err;
  }

  ListIteratorPtr List(const BucketListOptions& opts) override { return d_->List(opts); }

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    // A refused permit returns at once: the driver is not called and no further failure is
    // recorded.
    if (Error e = cb_.read->TryAcquirePermitOrError()) return e;
    Result<ReadStreamPtr> r = OpenResumable(ctx, key, offset, length);
    if (!r.ok()) cb_.read->RecordFailureIfError(r.error());
    return r;
  }

  Result<ReadStreamPtr> NewReader(const Context& ctx, const std::string& key) override {
    // A length of -1 passes through CheckRemainingLength unchanged, so it also reaches the driver
    // as -1 when the read is resumed.
    return NewRangeReader(ctx, key, 0, -1);
  }

  // Left to the ranged read while the read breaker is not closed or fault injection is on, so
  // that the read the caller falls back to meets them.
  std::optional<MappedRange> MapRange(const Context& ctx, const std::string& key, int64_t offset,
                                      int64_t length) override {
    if (chaos::Enabled() || cb_.read->State() != "closed") {
      return std::nullopt;
    }
    std::optional<MappedRange> m = d_->MapRange(ctx, key, offset, length);
    // Only a range that was really mapped counts as a success. When the driver declines, nothing
    // is recorded.
    if (m) cb_.read->RecordSuccess();
    return m;
  }

  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    if (Error e = CheckOptions(opts)) return e;
    // The lambda gathers the early returns, so one line below records a failure from either the
    // injected fault or the driver. Success is left for the writer's Close to report.
    Result<WriteStreamPtr> w = [&]() -> Result<WriteStreamPtr> {
      if (Error e = chaos::MaybeFault(chaos::FaultBlobStorageWrite)) return e;
      VT_ASSIGN_OR_RETURN(WriteStreamPtr c, d_->NewWriter(ctx, key, opts));
      return WriteStreamPtr(std::make_unique<BlobWriter>(ctx, std::move(c), cb_.write));
    }();
    if (!w.ok()) cb_.write->RecordFailureIfError(w.error());
    return w;
  }

  Error PutBytes(const Context& ctx, const std::string& key, std::string_view data,
                 const BucketWriterOptions& opts) override {
    if (Error e = CheckOptions(opts)) return e;
    // Works on a copy, so the content type is overridden for this upload without changing the
    // caller's options.
    BucketWriterOptions o = opts;
    o.content_type = "application/octet-stream";
    Error err = chaos::MaybeFault(chaos::FaultBlobStorageWrite);
    if (!err) err = d_->Upload(ctx, key, data, o);
    cb_.write->RecordFailureIfError(err);
    return err;
  }

  Error PutBytesPooled(const Context& ctx, const std::string& key, PooledBytesPtr value,
                       const BucketWriterOptions& opts) override {
    // The value is closed only after the upload returns, since Bytes is a view into it, and it is
    // closed on failure too.
    Error err = PutBytes(ctx, key, value->Bytes(), opts);
    (void)value->Close();
    return err;
  }

  Result<std::string> SignedURL(const Context& ctx, const std::string& key,
                                const SignedURLOptions& opts) override {
    return d_->SignedURL(ctx, key, opts);
  }

 private:
  Result<ReadStreamPtr> OpenResumable(const Context& ctx, const std::string& key, int64_t offset,
                                      int64_t length) {
    // Checked once per reader, before the driver is asked; the closure below does not repeat it
    // when it reopens.
    if (Error e = chaos::MaybeFault(chaos::FaultBlobStorageRead)) return e;
    DriverPtr d = d_;
    // Called with the number of bytes already delivered. For offset 1000 and length 100 with 40
    // read, it asks the driver for 60 bytes from 1040.
    auto open = [d, ctx, key, offset, length](int64_t already) -> Result<ReadStreamPtr> {
      VT_ASSIGN_OR_RETURN(int64_t remaining, CheckRemainingLength(length, already));
      auto r = d->NewRangeReader(ctx, key, offset + already, remaining);
      if (!r.ok()) return core::Errorf("error creating range reader: %w", r.error());
      return r;
    };
    return stream::NewResumableReader(ctx, scope_.get(), chaos::FaultBlobStorageRead,
                                      DefaultBufioPool(), std::move(open), cb_.read, kMaxResumes);
  }

  DriverPtr d_;
  BucketCircuitBreakers cb_;
  std::shared_ptr<const instrumentation::Scope> scope_;
};

}  // namespace

// Zero or negative lengths come back as they are, whatever was read. Otherwise 100 with 40 read
// gives 60, 100 with 100 read gives 0, and 100 with 101 read is an invariant violation.
Result<int64_t> CheckRemainingLength(int64_t length, int64_t already_read) {
  if (length <= 0) return length;
  int64_t remaining = length - already_read;
  if (remaining >= 0) return remaining;
  return xerrors::NewInvariantViolation(Error(
      core::Sprintf("this reader has already read more than its length: read %d but length is %d",
                    already_read, length)));
}

BucketPtr NewSingleBucket(DriverPtr driver, BucketCircuitBreakers cb,
                          std::shared_ptr<const instrumentation::Scope> scope) {
  return std::make_shared<SingleBucket>(std::move(driver), std::move(cb), std::move(scope));
}

}  // namespace vt::blob
