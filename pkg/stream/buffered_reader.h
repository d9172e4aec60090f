#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream {

// A read buffer over a byte source. An error of the source is kept and returned only once the
// bytes read before it have been delivered. One task at a time.
class BufferedReader final : public streamtypes::ReadStream {
 public:
  explicit BufferedReader(size_t size = 4096) : buf_(std::make_unique<char[]>(size)), size_(size) {}
  // Points the reader at a new source, dropping whatever it held.
  void Reset(streamtypes::ReadStream* src) {
    src_ = src;
    begin_ = end_ = 0;
    err_ = {};
  }
  streamtypes::IOResult Read(char* p, size_t len) override;
  core::Result<uint8_t> ReadByte() override;
  size_t Buffered() const { return end_ - begin_; }

 private:
  void Fill();

  std::unique_ptr<char[]> buf_;
  size_t size_;
  streamtypes::ReadStream* src_ = nullptr;
  size_t begin_ = 0, end_ = 0;
  core::Error err_;
};

// Buffered readers shared by many object reads at once.
class BufferedReaderPool {
 public:
  explicit BufferedReaderPool(size_t buffer_size = 4096) : size_(buffer_size) {}
  std::unique_ptr<BufferedReader> Get();
  void Put(std::unique_ptr<BufferedReader> r);

 private:
  size_t size_;
  std::mutex mu_;
  std::vector<std::unique_ptr<BufferedReader>> free_;
};

}  // namespace vt::stream
