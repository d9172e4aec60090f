/*
 * Wraps raw stream pointers in thin adapters: two that forward calls while counting bytes, and one
 * that adds a Close. None of them owns the stream beneath it, so that stream must outlive the
 * wrapper or be replaced through Reset where there is one. The counters are plain integers without
 * locking.
 */
#pragma once

#include <cstdint>

#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream {

using streamtypes::IOResult;
using streamtypes::ReadCloseStream;
using streamtypes::ReadStream;
using streamtypes::WriteStream;

// Counts the bytes read through it, also those delivered together with an error.
class ByteCountReader final : public ReadStream {
 public:
  explicit ByteCountReader(ReadStream* r = nullptr) : r_(r) {}
  // Starts a new count as well, so read BytesRead before switching streams.
  void Reset(ReadStream* r) {
    r_ = r;
    n_ = 0;
  }
  ReadStream* Stream() const { return r_; }
  int64_t BytesRead() const { return n_; }
  IOResult Read(char* p, size_t len) override {
    IOResult res = r_->Read(p, len);
    n_ += static_cast<int64_t>(res.n);
    return res;
  }
  core::Result<uint8_t> ReadByte() override {
    auto b = r_->ReadByte();
    // A failed call adds nothing here, while Read adds res.n whatever the error.
    if (b.ok()) ++n_;
    return b;
  }

 private:
  ReadStream* r_;
  int64_t n_ = 0;
};

// Counts the bytes written through it.
class ByteCountWriter final : public WriteStream {
 public:
  explicit ByteCountWriter(WriteStream* w = nullptr) : w_(w) {}
  void Reset(WriteStream* w) {
    w_ = w;
    n_ = 0;
  }
  WriteStream* Stream() const { return w_; }
  int64_t BytesWritten() const { return n_; }
  IOResult Write(const char* p, size_t len) override {
    IOResult res = w_->Write(p, len);
    // Counts what the stream reports as written, which on a short write is less than len.
    n_ += static_cast<int64_t>(res.n);
    return res;
  }
  core::Error WriteByte(uint8_t b) override {
    core::Error err = w_->WriteByte(b);
    if (!err) ++n_;
    return err;
  }

 private:
  WriteStream* w_;
  int64_t n_ = 0;
};

// Gives a ReadStream the shape of an object read: Close does nothing.
class NoopReadStreamCloser final : public ReadCloseStream {
 public:
  explicit NoopReadStreamCloser(ReadStream* r) : r_(r) {}
  IOResult Read(char* p, size_t len) override { return r_->Read(p, len); }
  core::Result<uint8_t> ReadByte() override { return r_->ReadByte(); }
  core::Error Close() override { return {}; }

 private:
  ReadStream* r_;
};

}  // namespace vt::stream
