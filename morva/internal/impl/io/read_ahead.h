#pragma once

// Bytes read from a source a large block at a time and handed out in the sizes its reader asks
// for, so that a scanner asking for a few KiB at a time costs one trip to the blocking pool per
// block rather than one per ask.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace morva::impl::io {

class ReadAhead {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  // Blocks of `block` bytes (at least one).
  explicit ReadAhead(size_t block = kBlock) : size_(block < 1 ? 1 : block) {}

  // Whether everything read has been handed out.
  bool empty() const { return at_ == block_->size(); }

  // The block the next read fills, a block long; what was in it is dropped. It is shared,
  // so a pool thread still reading into it when this reader is gone writes into memory it holds.
  std::shared_ptr<std::string> Refill() {
    if (block_.use_count() > 1) block_ = std::make_shared<std::string>();
    block_->resize(size_);
    at_ = 0;
    return block_;
  }
  // How many bytes the read into the block brought (0 for none).
  void Filled(size_t got) {
    block_->resize(std::min(got, size_));
    at_ = 0;
  }

  // Up to n bytes of what was read and not yet handed out.
  size_t Take(char* buf, size_t n) {
    size_t k = std::min(n, block_->size() - at_);
    std::memcpy(buf, block_->data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  size_t size_;
  std::shared_ptr<std::string> block_ = std::make_shared<std::string>();
  size_t at_ = 0;
};

}  // namespace morva::impl::io
