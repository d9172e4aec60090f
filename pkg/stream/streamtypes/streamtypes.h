#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::stream::streamtypes {

using core::Error;

// The outcome of one Read or Write: the number of bytes moved and an error. Both may be set:
// a read can deliver bytes together with the error that ended it.
struct IOResult {
  size_t n = 0;
  Error err;
};

// A source of bytes. Read delivers at least one byte, or none with an error; at the end of the
// input the error is core::ErrEOF().
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  virtual IOResult Read(char* p, size_t len) = 0;
  virtual core::Result<uint8_t> ReadByte() = 0;
};

class ReadCloseStream : public ReadStream {
 public:
  virtual Error Close() = 0;
};

// A sink of bytes. A Write that moves fewer than all its bytes returns an error.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  virtual IOResult Write(const char* p, size_t len) = 0;
  virtual Error WriteByte(uint8_t b) = 0;
};

// For an upload, the object exists only once Close returned no error.
class WriteCloseStream : public WriteStream {
 public:
  virtual Error Close() = 0;
};

// The version of a segment file's format.
struct FileVersion {
  uint64_t v = 0;
  constexpr uint64_t Uint64() const { return v; }
  friend constexpr bool operator==(FileVersion a, FileVersion b) { return a.v == b.v; }
};
inline constexpr FileVersion kFileVersion0{0};
inline constexpr FileVersion kFileVersion1{1};
inline constexpr FileVersion kFileVersion2{2};

// Reads from a byte view it does not own.
class BytesReadStream final : public ReadStream {
 public:
  BytesReadStream() = default;
  explicit BytesReadStream(std::string_view data) : data_(data) {}
  void Reset(std::string_view data) {
    data_ = data;
    pos_ = 0;
  }
  IOResult Read(char* p, size_t len) override;
  core::Result<uint8_t> ReadByte() override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Appends to a string it does not own (an in-memory file).
class StringWriteStream final : public WriteStream {
 public:
  explicit StringWriteStream(std::string* out) : out_(out) {}
  IOResult Write(const char* p, size_t len) override {
    out_->append(p, len);
    return {len, {}};
  }
  Error WriteByte(uint8_t b) override {
    out_->push_back(static_cast<char>(b));
    return {};
  }

 private:
  std::string* out_;
};

// Reads until p is full: fewer bytes only with an error (core::ErrUnexpectedEOF() when the input
// ended after some but not all of them, core::ErrEOF() when it ended before any).
IOResult ReadFull(ReadStream& r, char* p, size_t len);

}  // namespace vt::stream::streamtypes
