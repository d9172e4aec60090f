#pragma once

// gzip compression between a client and its transport: compresses request bodies, asks for
// compressed answers and decompresses every gzip-encoded answer, with pooled zlib streams.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/xhttp/client.h"

namespace vt::xhttp {

// gzip writers and readers reused across requests. Safe for concurrent use.
class GzipResource {
 public:
  explicit GzipResource(int level);
  ~GzipResource();
  GzipResource(const GzipResource&) = delete;
  GzipResource& operator=(const GzipResource&) = delete;

  // One gzip member holding `in`. Fails for an invalid level.
  core::Result<std::string> Compress(std::string_view in);
  // Every concatenated member of `in`, decompressed. Empty input gives empty output. A result
  // longer than `limit` bytes (when limit > 0) fails with ErrBodyTooLarge.
  core::Result<std::string> Decompress(std::string_view in, int64_t limit = 0);

  int level() const { return level_; }
  // Idle streams in the pools (tests).
  size_t IdleWriters() const;
  size_t IdleReaders() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> TakeWriter(core::Error* err);
  std::unique_ptr<Stream> TakeReader();
  void PutWriter(std::unique_ptr<Stream> s);
  void PutReader(std::unique_ptr<Stream> s);

  const int level_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Stream>> writers_;
  std::vector<std::unique_ptr<Stream>> readers_;
};

// gzip: "invalid header", the failure of an answer labelled gzip that is not.
const core::Error& ErrGzipHeader();

// Wraps parent. With should_compress_request a non-empty body goes out gzip-compressed; with
// should_request_compressed_response a request without "Accept-Encoding" asks for gzip. Any
// answer whose first "Content-Encoding" contains "gzip" is decompressed (its "Content-Encoding"
// and "Content-Length" removed, `uncompressed` set); a body that fails to decompress is
// reported in Response::body_error.
std::shared_ptr<RoundTripper> NewCompressionRoundTripper(std::shared_ptr<RoundTripper> parent,
                                                         int level, bool should_compress_request,
                                                         bool should_request_compressed_response);

}  // namespace vt::xhttp
