#pragma once

// Byte streams of actor answers: a reader read by one task at a time, a synchronous in-memory
// pipe whose every write waits until the reader has taken its bytes, and a reader over bytes
// in memory.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace vt::ivro::virtual_ {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // At least one byte and at most len, or core::ErrEOF() after the last one.
  virtual core::Task<core::Result<size_t>> Read(core::Context ctx, char* p, size_t len) = 0;
  // Safe to call more than once.
  virtual void Close() = 0;
};

// "io: read/write on closed pipe".
const core::Error& ErrClosedPipe();

class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  // Returns once the reader has taken every byte, or with the reader's close error (ErrClosedPipe
  // when it closed without one), or with the context's error (then no byte is taken later).
  virtual core::Task<core::Error> Write(core::Context ctx, std::string_view data) = 0;
  // The reader sees end of input after the bytes written, or `err` when it is set.
  virtual void CloseWithError(core::Error err) = 0;
  void Close() { CloseWithError(core::Error()); }
};

struct Pipe {
  std::shared_ptr<ReadCloser> reader;
  std::shared_ptr<PipeWriter> writer;
};
Pipe NewPipe();

// Yields the bytes, then end of input; Close does nothing.
std::shared_ptr<ReadCloser> NewBytesReader(std::string bytes);

// Reads the first byte ahead, so that a failure at the very start shows here: an answer that
// ends at once becomes an empty stream; a read error closes the stream and is returned;
// otherwise the stream yields that byte and then the rest, and closes the original once.
core::Task<core::Result<std::shared_ptr<ReadCloser>>> PeekSingleByte(core::Context ctx,
                                                                     std::shared_ptr<ReadCloser> r);

// Reads the stream to its end.
core::Task<core::Result<std::string>> ReadAll(core::Context ctx, std::shared_ptr<ReadCloser> r);

}  // namespace vt::ivro::virtual_
