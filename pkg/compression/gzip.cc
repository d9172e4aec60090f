#include <zlib.h>

#include <algorithm>
#include <climits>

#include "pkg/compression/compression.h"
#include "pkg/compression/output_buffer.h"
#include "pkg/core/sprintf.h"

namespace vt::compression {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
// Deflate turns one input byte into at most 1032 output bytes (258-byte matches in 2 bits).
constexpr size_t kMaxDeflateRatio = 1032;

Error ZlibError(std::string_view what, int rc, const z_stream& zs) {
  return core::Errorf("%s: %s (%d)", what, zs.msg != nullptr ? zs.msg : zError(rc), rc);
}

// A deflate or inflate stream kept by one thread and reset before each use, so that the 256 KiB
// of deflate state is not built per call.
class ThreadStream {
 public:
  explicit ThreadStream(bool deflating) : deflating_(deflating) {}
  ThreadStream(const ThreadStream&) = delete;
  ThreadStream& operator=(const ThreadStream&) = delete;
  ~ThreadStream() {
    if (!ready_) return;
    if (deflating_) {
      deflateEnd(&zs_);
    } else {
      inflateEnd(&zs_);
    }
  }

  // The stream, reset (and for deflating set to level and strategy); rc holds zlib's result.
  z_stream* Take(int level, int strategy, int* rc) {
    if (!ready_) {
      zs_ = z_stream{};
      *rc = deflating_ ? deflateInit2(&zs_, level, Z_DEFLATED, kGzipWindowBits, 8, strategy)
                       : inflateInit2(&zs_, kGzipWindowBits);
      if (*rc != Z_OK) return &zs_;
      ready_ = true;
      return &zs_;
    }
    // The caller's buffer fields are left over from the last use.
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    zs_.next_out = nullptr;
    zs_.avail_out = 0;
    if (deflating_) {
      *rc = deflateReset(&zs_);
      if (*rc == Z_OK) *rc = deflateParams(&zs_, level, strategy);
    } else {
      *rc = inflateReset(&zs_);
    }
    return &zs_;
  }

 private:
  bool deflating_;
  bool ready_ = false;
  z_stream zs_{};
};

}  // namespace

Error GzipCompressor::CompressAppend(std::string& dst, std::string_view src) const {
  thread_local ThreadStream stream(true);
  int rc = Z_OK;
  z_stream& zs = *stream.Take(level_, huffman_only_ ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY, &rc);
  if (rc != Z_OK) return ZlibError("error opening gzip writer", rc, zs);
  const size_t base = dst.size();
  size_t pos = base;
  dst.resize(base + deflateBound(&zs, static_cast<uLong>(std::min<size_t>(src.size(), ULONG_MAX))));
  const char* in = src.data();
  size_t in_left = src.size();
  Error err;
  for (;;) {
    if (zs.avail_in == 0 && in_left > 0) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
      zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
      in += zs.avail_in;
      in_left -= zs.avail_in;
    }
    if (pos == dst.size()) dst.resize(dst.size() + std::max<size_t>(dst.size() / 2, 4096));
    zs.next_out = reinterpret_cast<Bytef*>(dst.data() + pos);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(dst.size() - pos, UINT_MAX));
    const uInt before = zs.avail_out;
    rc = deflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    pos += before - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = core::Errorf("error closing writer: %w", ZlibError("deflate", rc, zs));
      break;
    }
  }
  if (err) {
    dst.resize(base);
    return err;
  }
  dst.resize(pos);
  return {};
}

Error GzipCompressor::Decompress(OutputSink& dst, std::string_view src, size_t max_output) const {
  thread_local ThreadStream stream(false);
  int rc = Z_OK;
  z_stream& zs = *stream.Take(0, 0, &rc);
  if (rc != Z_OK) return ZlibError("error opening gzip reader", rc, zs);
  // A gzip member ends with its input's size modulo 2^32; for the usual single member it is
  // the output's size, the first room then taken at once (at most the limit and a byte, and no
  // more than the input could inflate to, so that a forged trailer makes no large room).
  size_t first = src.size() * 4;
  if (src.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(src.data() + src.size() - 4);
    size_t isize = size_t{t[0]} | size_t{t[1]} << 8 | size_t{t[2]} << 16 | size_t{t[3]} << 24;
    first = std::min({isize, max_output, src.size() * kMaxDeflateRatio}) + 1;
  }
  internal::OutputBuffer out(dst, max_output, first);
  const char* in = src.data();
  size_t in_left = src.size();
  Error err;
  bool ended = false;
  for (;;) {
    if (zs.avail_in == 0 && in_left > 0) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
      zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
      in += zs.avail_in;
      in_left -= zs.avail_in;
    }
    if (!out.Grow()) {
      err = core::Errorf("gzip: %w", ErrOutputLimit());
      break;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.Free());
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.FreeSize(), UINT_MAX));
    const uInt before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.Commit(before - zs.avail_out);
    if (out.Exceeded()) {
      err = core::Errorf("gzip: %w", ErrOutputLimit());
      break;
    }
    if (rc == Z_STREAM_END) {
      ended = true;
      if (zs.avail_in == 0 && in_left == 0) break;
      // Another gzip member follows; anything else after a member is corrupt input.
      if (zs.avail_in == 0) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
        in += zs.avail_in;
        in_left -= zs.avail_in;
      }
      if (zs.next_in[0] != 0x1f) {
        err = core::Error("gzip: invalid header after end of member");
        break;
      }
      inflateReset(&zs);
      ended = false;
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) break;  // input ran out
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = ZlibError("gzip", rc, zs);
      break;
    }
  }
  if (!err && !ended) err = core::Errorf("gzip: %w", core::ErrUnexpectedEOF());
  return err;
}

}  // namespace vt::compression
