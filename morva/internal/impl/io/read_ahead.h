#pragma once

// Bytes read from a source a large block at a time and handed out in the sizes its reader asks
// for, so that a scanner asking for a few KiB at a time costs one trip to the blocking pool per
// block rather than one per ask.
//
// A source read on a pool can also have the next block read while the current one is handed
// out: the read ahead is a plain pool job, so the reader seldom waits for the pool, and a read
// that has finished by the time its block is wanted wakes nobody.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::io {

class ReadAhead {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  // Blocks of `block` bytes (at least one).
  explicit ReadAhead(size_t block = kBlock) : size_(block < 1 ? 1 : block) {}

  // Whether everything read has been handed out.
  bool empty() const { return at_ == block_->size(); }

  // For a source whose reader fills the block itself (an Asio read):
  // The block the next read fills, a block long; what was in it is dropped. It is shared,
  // so a thread still reading into it when this reader is gone writes into memory it holds.
  std::shared_ptr<std::string> Refill() {
    Sized(block_);
    at_ = 0;
    return block_;
  }
  // How many bytes the read into the block brought (0 for none).
  void Filled(size_t got) {
    block_->resize(std::min(got, size_));
    at_ = 0;
  }

  // For a source read on a pool: the next block, read by `read(char* data, size_t n) ->
  // Result<size_t>` on a thread of the pool; what was in the current block is dropped. The read
  // started ahead is taken if there is one, else one is started and awaited. With `ahead`, a
  // block that brought bytes has the read of the block after it started before this returns.
  // `read` runs on the pool, perhaps after this reader is gone: it must hold what it reads from
  // (its copy is dropped on the pool's thread, so it may be the last holder). Returns the bytes
  // the block brought (0 at the source's end) or the read's error, which leaves the block empty.
  // A cancelled caller still waits for the read's end.
  template <class F>
  vt::core::Task<vt::core::Result<size_t>> Fill(boost::asio::thread_pool& pool, F read,
                                                bool ahead) {
    if (!next_) Start(pool, read);
    std::shared_ptr<vt::core::PoolJob<vt::core::Result<size_t>>> job = std::move(next_);
    vt::core::Task<vt::core::Result<size_t>> taken = job->Take();
    vt::core::Result<size_t> got = co_await std::move(taken);
    spare_.swap(block_);
    block_.swap(nextBlock_);
    Filled(got.ok() ? *got : 0);
    // At the source's end, or after a failure, the next ask reads again rather than ahead.
    if (ahead && got.ok() && *got > 0) Start(pool, std::move(read));
    co_return got;
  }

  // Returns once the read started ahead, if one is out, has ended; what it brought is dropped.
  // A cancelled caller still waits for the read's end.
  vt::core::Task<void> Settle() {
    if (std::shared_ptr<vt::core::PoolJob<vt::core::Result<size_t>>> job = std::move(next_)) {
      vt::core::Task<void> waiting = job->Wait();
      co_await std::move(waiting);
    }
  }

  // Up to n bytes of what was read and not yet handed out.
  size_t Take(char* buf, size_t n) {
    size_t k = std::min(n, block_->size() - at_);
    std::memcpy(buf, block_->data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  // A block a block long that nobody else holds: the one given unless a read still holds it.
  void Sized(std::shared_ptr<std::string>& b) const {
    if (!b || b.use_count() > 1) b = std::make_shared<std::string>();
    b->resize(size_);
  }

  // Starts reading into the spare block, which becomes the next one.
  template <class F>
  void Start(boost::asio::thread_pool& pool, F read) {
    Sized(spare_);
    nextBlock_ = std::move(spare_);
    next_ = vt::core::PoolJob<vt::core::Result<size_t>>::Start(
        pool, [read = std::move(read), block = nextBlock_]() mutable -> vt::core::Result<size_t> {
          return read(block->data(), block->size());
        });
  }

  size_t size_;
  std::shared_ptr<std::string> block_ = std::make_shared<std::string>();  // being handed out
  size_t at_ = 0;
  std::shared_ptr<std::string> spare_;      // the buffer of the read after the next one
  std::shared_ptr<std::string> nextBlock_;  // the read out's block
  // The read out, started ahead or awaited, not yet taken.
  std::shared_ptr<vt::core::PoolJob<vt::core::Result<size_t>>> next_;
};

}  // namespace morva::impl::io
