/*
 * Serves reads through a stack of source, buffer and byte counter, and carries on after a
 * connection reset when the source can be opened again. A read takes a shared lock, checks for
 * closure, cancellation and injected faults, then pulls from the counter; its error goes to the
 * circuit breaker if there is one. After a reset, the count of delivered bytes becomes the offset
 * of the next open, and the same call goes on filling the caller's buffer. Close takes the lock
 * exclusively, so it waits for a running read.
 */
#include "pkg/stream/reader.h"

#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/system_error.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream {

namespace {

using streamtypes::IOResult;
using streamtypes::ReadCloseStream;

class ResumableStream final : public ReaderStream {
 public:
  ResumableStream(OpenFunc create, std::unique_ptr<BufferedReader> buffered, int64_t max_resumes)
      : create_(std::move(create)), buffered_(std::move(buffered)), max_resumes_(max_resumes) {}

  core::Error Open() {
    auto s = create_(0);
    if (!s.ok()) return core::Errorf("could not open stream: %w", s.error());
    stream_ = std::move(*s);
    buffered_->Reset(stream_.get());
    counter_.Reset(buffered_.get());
    return {};
  }

  int64_t BytesRead() const override { return counter_.BytesRead(); }
  // With max_resumes_ at 5 this holds for counts 0 to 5, so six reopens are allowed and the
  // seventh reset goes to the caller.
  bool CanResume() const override { return num_resumes_ <= max_resumes_; }
  core::Error Close() override { return stream_ ? stream_->Close() : core::Error(); }
  // counter_ is left running across connections, so the offset counts from the first open: 1,000
  // bytes delivered before one reset and 500 before the next give a reopen at 1,500. A failed
  // reopen does not use up a resume.
  core::Error ReopenAndResume() override {
    if (stream_) (void)stream_->Close();
    const int64_t delivered = counter_.BytesRead();
    auto s = create_(delivered);
    if (!s.ok()) return core::Errorf("could not reopen stream: %w", s.error());
    // This destroys the old stream while the buffer still points at it, so the buffer must be
    // reset before anything reads again.
    stream_ = std::move(*s);
    // Bytes the buffer still held from the old connection are not delivered: the count excludes
    // them and the new connection starts right after the delivered ones.
    buffered_->Reset(stream_.get());
    ++num_resumes_;
    return {};
  }
  streamtypes::ReadStream& Stream() override { return counter_; }

 private:
  OpenFunc create_;
  std::unique_ptr<ReadCloseStream> stream_;
  std::unique_ptr<BufferedReader> buffered_;
  ByteCountReader counter_;
  int64_t max_resumes_;
  int64_t num_resumes_ = 0;
};

class NonResumableStream final : public ReaderStream {
 public:
  NonResumableStream(BufferedReaderPool& pool, std::unique_ptr<ReadCloseStream> source)
      : pool_(pool), source_(std::move(source)), buffered_(pool.Get()) {
    buffered_->Reset(source_.get());
    counter_.Reset(buffered_.get());
  }
  int64_t BytesRead() const override { return counter_.BytesRead(); }
  bool CanResume() const override { return false; }
  // The source is closed before its buffer goes back to the pool. The move leaves buffered_ null,
  // so a second call cannot put the same buffer back twice.
  core::Error Close() override {
    core::Error err = source_->Close();
    if (buffered_) pool_.Put(std::move(buffered_));
    return err;
  }
  core::Error ReopenAndResume() override {
    return core::Error("this stream cannot be reopened and resumed");
  }
  streamtypes::ReadStream& Stream() override { return counter_; }

 private:
  BufferedReaderPool& pool_;
  std::unique_ptr<ReadCloseStream> source_;
  std::unique_ptr<BufferedReader> buffered_;
  ByteCountReader counter_;
};

}  // namespace

Reader::Reader(core::Context ctx, const instrumentation::Scope* scope, std::string fault_component,
               ratelimit::CircuitBreakerPtr breaker, int64_t expected_bytes,
               std::unique_ptr<ReaderStream> stream)
    : ctx_(std::move(ctx)),
      scope_(scope),
      fault_component_(std::move(fault_component)),
      breaker_(std::move(breaker)),
      expected_bytes_(expected_bytes),
      stream_(std::move(stream)) {}

Reader::~Reader() = default;

IOResult Reader::Read(char* p, size_t len) {
  std::shared_lock lock(mu_);
  return ReadLocked(p, len);
}

// Needs mu_ held. ReadStep comes back here after a resume, not through Read, because locking a
// shared_mutex again on the same thread is undefined behaviour.
IOResult Reader::ReadLocked(char* p, size_t len) {
  IOResult res = ReadStep(p, len);
  if (breaker_) breaker_->RecordFailureIfError(res.err);
  return res;
}

IOResult Reader::ReadStep(char* p, size_t len) {
  if (closed_) return {0, core::Error("reader is already closed")};
  if (core::Error err = ctx_.Err(); err) return {0, err};
  if (!fault_component_.empty()) {
    if (core::Error err = chaos::MaybeFault(fault_component_); err) return {0, err};
  }
  IOResult res = stream_->Stream().Read(p, len);
  // The count already includes this read. An end at 60 of 100 expected bytes becomes an error
  // wrapping ErrUnexpectedEOF, an end at 100 stays a plain EOF, and expected_bytes_ of 0 turns the
  // check off.
  if (res.err && res.err.SameAs(core::ErrEOF()) && expected_bytes_ > 0 &&
      stream_->BytesRead() < expected_bytes_) {
    res.err = core::Errorf(
        "received io.EOF after reading: %d bytes, but expected to read: %d before receiving "
        "io.EOF, so error was automatically upgraded to %w",
        stream_->BytesRead(), expected_bytes_, core::ErrUnexpectedEOF());
  }
  // A stream that cannot resume returns before the reset fault below is drawn, so injected resets
  // strike only where a reopen may follow.
  if (!stream_->CanResume()) return res;
  bool reopen = false;
  if (core::Error injected = chaos::MaybeFault(chaos::FaultBlobStorageReadReset); injected) {
    reopen = true;
    if (!res.err) res.err = injected;
  } else {
    reopen = core::IsConnectionReset(res.err);
  }
  if (!reopen) return res;
  if (expected_bytes_ > 0) {
    return {0, streamtypes::InvariantViolation(
                   core::Error("resumable streams work only with expected bytes == 0"))};
  }
  if (scope_ != nullptr) {
    scope_->Logger().Info(ctx_, "Connection to object storage gone, recreating it.",
                          logging::Error(res.err));
    scope_->Metrics()->IncCounter("blob_store_resume_get", {}, 1);
  }
  if (core::Error err = stream_->ReopenAndResume(); err) {
    return {0, core::Errorf("error while re-opening stream: %w", err)};
  }
  // Bytes got before the reset are kept: with len 10 and res.n 4, this asks for 6 more at p + 4
  // and the caller gets 4 + rest.n.
  IOResult rest = ReadLocked(p + res.n, len - res.n);
  return {res.n + rest.n, rest.err};
}

core::Result<uint8_t> Reader::ReadByte() {
  char c;
  IOResult r = Read(&c, 1);
  if (r.err) return core::Errorf("could not read byte: %w", r.err);
  if (r.n == 1) return static_cast<uint8_t>(c);
  return core::ErrUnexpectedEOF();
}

core::Error Reader::Close() {
  auto finish = [&](core::Error e) {
    if (breaker_) breaker_->RecordSuccessOrFailure(e);
    return e;
  };
  if (core::Error err = ctx_.Err(); err) return finish(err);
  // Later calls skip this block and reuse close_err_. closed_ is set under the exclusive lock, so
  // a read that follows stops before it touches stream_, whose buffer may already be back in the
  // pool.
  std::call_once(close_once_, [&] {
    std::unique_lock lock(mu_);
    closed_ = true;
    close_err_ = stream_->Close();
  });
  if (close_err_) return finish(close_err_);
  // The fault is injected after the real close, so a simulated failure does not leave the stream
  // open.
  if (!fault_component_.empty()) {
    if (core::Error err = chaos::MaybeFault(fault_component_); err) return finish(err);
  }
  return finish({});
}

core::Result<std::unique_ptr<streamtypes::ReadCloseStream>> NewResumableReader(
    core::Context ctx, const instrumentation::Scope* scope, std::string_view fault_name,
    BufferedReaderPool& pool, OpenFunc open, ratelimit::CircuitBreakerPtr breaker,
    int64_t max_resumes) {
  if (fault_name != chaos::FaultBlobStorageRead) {
    return streamtypes::InvariantViolation(core::Error(
        "the resumable stream uses a constant fault which is FaultBlobStorageReadReset, so please "
        "either use that fault or add code for the stream to simulate errors with a different "
        "fault"));
  }
  // The stream is opened before the Reader exists, so a failed first open goes to the caller
  // without reaching the breaker.
  auto stream = std::make_unique<ResumableStream>(std::move(open), pool.Get(), max_resumes);
  if (core::Error err = stream->Open(); err) {
    return core::Errorf("could not create resumable reader: %w", err);
  }
  return std::unique_ptr<streamtypes::ReadCloseStream>(std::make_unique<Reader>(
      std::move(ctx), scope, std::string(fault_name), std::move(breaker), 0, std::move(stream)));
}

std::unique_ptr<streamtypes::ReadCloseStream> NewReader(
    core::Context ctx, const instrumentation::Scope* scope, std::string_view fault_name,
    BufferedReaderPool& pool, std::unique_ptr<streamtypes::ReadCloseStream> source,
    int64_t expected_bytes) {
  return std::make_unique<Reader>(std::move(ctx), scope, std::string(fault_name), nullptr,
                                  expected_bytes,
                                  std::make_unique<NonResumableStream>(pool, std::move(source)));
}

}  // namespace vt::stream
