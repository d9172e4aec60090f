/*
 * Serves small reads from a buffer that Fill refills once it is drained, and recycles whole
 * readers through a pool guarded by a mutex. An error that arrives together with bytes waits in
 * err_ until those bytes are gone.
 */
#include "pkg/stream/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace vt::stream {

void BufferedReader::Fill() {
  begin_ = end_ = 0;
  if (err_ || src_ == nullptr) return;
  auto r = src_->Read(buf_.get(), size_);
  end_ = r.n;
  err_ = r.err;
}

streamtypes::IOResult BufferedReader::Read(char* p, size_t len) {
  if (len == 0) return {};
  if (begin_ == end_) {
    if (err_) {
      core::Error e = err_;
      // Cleared on delivery, so an error is reported once and the next Read asks the source again.
      err_ = {};
      return {0, e};
    }
    if (src_ == nullptr) return {0, core::ErrEOF()};
    if (len >= size_) {
      // Large reads bypass the buffer.
      return src_->Read(p, len);
    }
    Fill();
    if (begin_ == end_) {
      core::Error e = err_ ? err_ : core::Error("read made no progress");
      err_ = {};
      return {0, e};
    }
  }
  const size_t n = std::min(len, end_ - begin_);
  std::memcpy(p, buf_.get() + begin_, n);
  begin_ += n;
  return {n, {}};
}

core::Result<uint8_t> BufferedReader::ReadByte() {
  char c;
  auto r = Read(&c, 1);
  if (r.n == 1) return static_cast<uint8_t>(c);
  return r.err ? r.err : core::ErrUnexpectedEOF();
}

std::unique_ptr<BufferedReader> BufferedReaderPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto r = std::move(free_.back());
      free_.pop_back();
      return r;
    }
  }
  return std::make_unique<BufferedReader>(size_);
}

void BufferedReaderPool::Put(std::unique_ptr<BufferedReader> r) {
  // Detaches the source before the reader becomes visible to others, so that no pooled reader
  // keeps a pointer to it.
  r->Reset(nullptr);
  std::lock_guard lock(mu_);
  free_.push_back(std::move(r));
}

}  // namespace vt::stream
