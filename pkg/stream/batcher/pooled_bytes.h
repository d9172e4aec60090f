#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/stream/batcher/interfaces.h"
#include "pkg/xsync/leaky_pool.h"

namespace vt::stream::batcher {

// A reusable in-memory file buffer.
struct FileBuffer {
  std::string data;
  void Reset() { data.clear(); }
};
using BufferPool = xsync::LeakyPool<FileBuffer>;

// A pool of file buffers for files of up to `file_byte_limit` record bytes: a returned buffer
// larger than twice that (at least 8 MiB) is freed, and the idle buffers hold at most four such.
std::shared_ptr<BufferPool> NewFileBufferPool(int64_t file_byte_limit);

// Stops the process with text formatted as an invariant violation.
[[noreturn]] void StopWithInvariantViolation(std::string_view text);

// A file's contents shared by the hedged upload attempts. Every attempt counts a use before it
// hands the bytes to the store, the store closes each use, and the retrier tells when it has
// finished every attempt; the buffer goes back to the pool once, when the retrier is done and
// every use is closed.
class PooledFileBytes final : public FileBytes {
 public:
  PooledFileBytes(std::unique_ptr<FileBuffer> buf, std::shared_ptr<BufferPool> pool)
      : buf_(std::move(buf)), pool_(std::move(pool)) {}

  // Stops the process once the buffer was returned ("use after free").
  std::string_view Bytes() const override;
  // Ends one use; more closes than uses stops the process.
  void Close() override;
  void IncRefCount();
  // A second call stops the process ("double retrier done").
  void MarkRetrierDone();

  bool ReturnedToPool() const;

 private:
  // Called with mu_ held.
  void MaybeReturnLocked();

  mutable std::mutex mu_;
  std::unique_ptr<FileBuffer> buf_;
  std::shared_ptr<BufferPool> pool_;
  bool retrier_done_ = false;
  int ref_count_ = 0;
  int num_closes_ = 0;
  bool has_been_returned_to_pool_ = false;
};

}  // namespace vt::stream::batcher
