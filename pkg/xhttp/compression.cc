/*
 * Packs and unpacks gzip data with zlib and wraps a RoundTripper so that request bodies go out
 * compressed and gzip answers come back as plain bytes. Compress and Decompress each borrow a
 * stream from a mutex-guarded idle list, or set up a new one when the list is empty, and hand it
 * back when done. The wrapper changes the request, awaits its parent, then decodes the answer
 * under the request's size limit.
 */
#include "pkg/xhttp/compression.h"

#include <zlib.h>

#include <cstring>

#include "pkg/core/sprintf.h"

namespace vt::xhttp {

// The error is created once on first use and never freed, so the returned reference stays usable
// even during static destruction.
const core::Error& ErrGzipHeader() {
  static const core::Error* e = new core::Error("gzip: invalid header");
  return *e;
}

struct GzipResource::Stream {
  z_stream z{};
  // Selects the matching zlib teardown. It turns true only after deflateInit2 succeeds, so a
  // stream whose setup failed goes through inflateEnd, which merely returns an error on the zeroed
  // state.
  bool deflate = false;
  ~Stream() {
    if (deflate) {
      deflateEnd(&z);
    } else {
      inflateEnd(&z);
    }
  }
};

GzipResource::GzipResource(int level) : level_(level) {}
GzipResource::~GzipResource() = default;

std::unique_ptr<GzipResource::Stream> GzipResource::TakeWriter(core::Error* err) {
  {
    std::lock_guard lock(mu_);
    if (!writers_.empty()) {
      auto s = std::move(writers_.back());
      writers_.pop_back();
      // Resetting drops the previous stream's progress but keeps its memory and compression level,
      // which is why one list suits one GzipResource.
      deflateReset(&s->z);
      return s;
    }
  }
  // The lock is already released here, so zlib's allocation does not hold up other callers.
  auto s = std::make_unique<Stream>();
  // Window bits of 15 give the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own format.
  if (deflateInit2(&s->z, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    *err = core::Errorf("gzip: invalid compression level: %d", level_);
    return nullptr;
  }
  s->deflate = true;
  return s;
}

std::unique_ptr<GzipResource::Stream> GzipResource::TakeReader() {
  {
    std::lock_guard lock(mu_);
    if (!readers_.empty()) {
      auto s = std::move(readers_.back());
      readers_.pop_back();
      inflateReset(&s->z);
      return s;
    }
  }
  auto s = std::make_unique<Stream>();
  if (inflateInit2(&s->z, 15 + 16) != Z_OK) return nullptr;
  return s;
}

// Drops the pointers into the caller's buffers before the stream goes idle. Progress is left as it
// is, because TakeWriter resets on reuse.
void GzipResource::PutWriter(std::unique_ptr<Stream> s) {
  s->z.next_in = nullptr;
  s->z.next_out = nullptr;
  std::lock_guard lock(mu_);
  writers_.push_back(std::move(s));
}

void GzipResource::PutReader(std::unique_ptr<Stream> s) {
  s->z.next_in = nullptr;
  s->z.next_out = nullptr;
  std::lock_guard lock(mu_);
  readers_.push_back(std::move(s));
}

size_t GzipResource::IdleWriters() const {
  std::lock_guard lock(mu_);
  return writers_.size();
}

size_t GzipResource::IdleReaders() const {
  std::lock_guard lock(mu_);
  return readers_.size();
}

core::Result<std::string> GzipResource::Compress(std::string_view in) {
  core::Error err;
  auto s = TakeWriter(&err);
  if (!s) return err;
  std::string out;
  // Output must fit in one deflate call, so the buffer is sized for the worst case up front.
  out.resize(deflateBound(&s->z, in.size()) + 32);
  s->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s->z.avail_in = static_cast<uInt>(in.size());
  s->z.next_out = reinterpret_cast<Bytef*>(out.data());
  s->z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s->z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    PutWriter(std::move(s));
    return core::Errorf("gzip: compression failed (%d)", rc);
  }
  // Trims the unused tail: with a 200-byte buffer and avail_out at 150, 50 bytes remain.
  out.resize(out.size() - s->z.avail_out);
  PutWriter(std::move(s));
  return out;
}

// Inflates in 64 KiB steps, so 150000 plain bytes arrive as 65536, 65536 and 18928. Concatenated
// members are joined into one result, and the limit covers their total. Empty input yields an
// empty string, not a header error.
core::Result<std::string> GzipResource::Decompress(std::string_view in, int64_t limit) {
  if (in.empty()) return std::string();
  // A gzip member starts with the magic bytes 1f 8b and method 8.
  if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f ||
      static_cast<unsigned char>(in[1]) != 0x8b || in[2] != 8) {
    return ErrGzipHeader();
  }
  auto s = TakeReader();
  if (!s) return core::Error("gzip: cannot allocate a decompressor");
  std::string out;
  char chunk[64 * 1024];
  s->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s->z.avail_in = static_cast<uInt>(in.size());
  core::Error err;
  for (;;) {
    s->z.next_out = reinterpret_cast<Bytef*>(chunk);
    s->z.avail_out = sizeof(chunk);
    int rc = inflate(&s->z, Z_NO_FLUSH);
    std::string_view produced(chunk, sizeof(chunk) - s->z.avail_out);
    if (!AppendWithinCap(out, produced, limit)) {
      err = core::Errorf("decompressed answer larger than %d bytes: %w", limit, ErrBodyTooLarge());
      break;
    }
    if (rc == Z_STREAM_END) {
      if (s->z.avail_in == 0) break;
      // Another member follows.
      const unsigned char* next = s->z.next_in;
      // Bytes left after a member must begin another one; otherwise the whole call fails, even
      // though earlier members decoded well.
      if (s->z.avail_in < 10 || next[0] != 0x1f || next[1] != 0x8b || next[2] != 8) {
        err = ErrGzipHeader();
        break;
      }
      // Reset leaves next_in and avail_in alone, so decoding carries on at the next member.
      inflateReset(&s->z);
      continue;
    }
    if (rc == Z_OK) {
      // Input ran out with output space to spare and no end marker, so the data is truncated. A
      // full chunk instead needs another pass, since zlib may still hold output.
      if (s->z.avail_in == 0 && s->z.avail_out != 0) {
        err = core::ErrUnexpectedEOF();
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && s->z.avail_in == 0) {
      err = core::ErrUnexpectedEOF();
      break;
    }
    err = core::Errorf("gzip: %s", s->z.msg != nullptr ? s->z.msg : "invalid data");
    break;
  }
  // Every way out of the loop lands here, so a reader returns to the list after failures too.
  PutReader(std::move(s));
  if (err) return err;
  return out;
}

namespace {

class CompressionRoundTripper : public RoundTripper {
 public:
  CompressionRoundTripper(std::shared_ptr<RoundTripper> parent, int level, bool compress,
                          bool request_compressed)
      : parent_(std::move(parent)),
        gzip_(std::make_shared<GzipResource>(level)),
        compress_(compress),
        request_compressed_(request_compressed) {}

  core::Task<core::Result<Response>> RoundTrip(const core::Context& ctx, Request req) override {
    // The request arrives by value, so every change below leaves the caller's request alone.
    if (compress_ && !req.body.empty()) {
      VT_CO_ASSIGN_OR_RETURN(std::string packed, gzip_->Compress(req.body));
      req.body = std::move(packed);
      req.header.Set("Content-Encoding", "gzip");
      // Must follow the body swap, as the length has to count the packed bytes.
      req.header.Set("Content-Length", std::to_string(req.body.size()));
    }
    // A streamed answer reaches its reader as it arrives, so it is never asked for compressed.
    const bool streamed = req.stream_response;
    // An Accept-Encoding set by the caller is kept as is.
    if (request_compressed_ && !streamed && !req.header.Has("Accept-Encoding")) {
      req.header.Add("Accept-Encoding", "gzip");
    }
    // Read before req is moved into the parent call.
    const int64_t limit = ResponseLimit(req);
    // Local copies live in the coroutine frame, so both objects outlast the await even if this
    // wrapper is destroyed meanwhile.
    auto parent = parent_;
    auto gzip = gzip_;
    VT_CO_ASSIGN_OR_RETURN(Response resp, co_await parent->RoundTrip(ctx, std::move(req)));
    auto enc = resp.header.Values("Content-Encoding");
    // Decoding depends on the answer alone, so gzip is unpacked even when the caller asked for it.
    // Only the first header value is examined.
    if (!streamed && !enc.empty() && enc.front().find("gzip") != std::string::npos) {
      // Both headers describe the packed bytes and would mislead a reader of the plain body.
      resp.header.Del("Content-Encoding");
      resp.header.Del("Content-Length");
      resp.content_length = -1;
      resp.uncompressed = true;
      if (!resp.body_error) {
        auto plain = gzip->Decompress(resp.body, limit);
        if (plain.ok()) {
          resp.body = std::move(plain).value();
        } else {
          // A failed decode still returns a response, with its status and headers, and reports the
          // failure through body_error.
          resp.body.clear();
          resp.body_error = plain.error();
        }
      }
    }
    co_return resp;
  }

 private:
  std::shared_ptr<RoundTripper> parent_;
  std::shared_ptr<GzipResource> gzip_;
  bool compress_;
  bool request_compressed_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewCompressionRoundTripper(std::shared_ptr<RoundTripper> parent,
                                                         int level, bool should_compress_request,
                                                         bool should_request_compressed_response) {
  return std::make_shared<CompressionRoundTripper>(
      std::move(parent), level, should_compress_request, should_request_compressed_response);
}

}  // namespace vt::xhttp
