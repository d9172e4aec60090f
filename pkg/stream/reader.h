#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/ratelimit/circuit_breaker.h"
#include "pkg/stream/buffered_reader.h"
#include "pkg/stream/byte_count.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream {

// Opens an object read that starts `offset` bytes into the wanted range.
using OpenFunc =
    std::function<core::Result<std::unique_ptr<streamtypes::ReadCloseStream>>(int64_t offset)>;

// The stream behind a Reader.
class ReaderStream {
 public:
  virtual ~ReaderStream() = default;
  virtual int64_t BytesRead() const = 0;
  virtual bool CanResume() const = 0;
  virtual core::Error Close() = 0;
  virtual core::Error ReopenAndResume() = 0;
  virtual streamtypes::ReadStream& Stream() = 0;
};

// A buffered, counted read of one object that checks its context and fault point before each
// read, reports failures to the read circuit breaker and, over a resumable stream, reopens the
// read where it stopped when the connection is reset (ECONNRESET, EPIPE), so that callers never
// see the reset. Read by one task at a time; Close may come from another.
class Reader final : public streamtypes::ReadCloseStream {
 public:
  Reader(core::Context ctx, const instrumentation::Scope* scope, std::string fault_component,
         ratelimit::CircuitBreakerPtr breaker, int64_t expected_bytes,
         std::unique_ptr<ReaderStream> stream);
  ~Reader() override;

  streamtypes::IOResult Read(char* p, size_t len) override;
  core::Result<uint8_t> ReadByte() override;
  core::Error Close() override;

 private:
  streamtypes::IOResult ReadLocked(char* p, size_t len);
  streamtypes::IOResult ReadStep(char* p, size_t len);

  std::shared_mutex mu_;
  std::once_flag close_once_;
  core::Context ctx_;
  const instrumentation::Scope* scope_;
  std::string fault_component_;
  ratelimit::CircuitBreakerPtr breaker_;
  int64_t expected_bytes_;
  bool closed_ = false;
  core::Error close_err_;
  std::unique_ptr<ReaderStream> stream_;
};

// Opens the object read from byte 0 and returns a Reader that reopens it up to max_resumes + 1
// times after connection resets. fault_name must be "fault_blob_storage_read".
core::Result<std::unique_ptr<streamtypes::ReadCloseStream>> NewResumableReader(
    core::Context ctx, const instrumentation::Scope* scope, std::string_view fault_name,
    BufferedReaderPool& pool, OpenFunc open, ratelimit::CircuitBreakerPtr breaker,
    int64_t max_resumes);

// A Reader over a source that cannot be reopened. With expected_bytes above 0, an end of input
// before that many bytes is reported as an unexpected end.
std::unique_ptr<streamtypes::ReadCloseStream> NewReader(
    core::Context ctx, const instrumentation::Scope* scope, std::string_view fault_name,
    BufferedReaderPool& pool, std::unique_ptr<streamtypes::ReadCloseStream> source,
    int64_t expected_bytes);

}  // namespace vt::stream
