#pragma once

// A reader of Avro object container files over a byte source: the header (magic, metadata with
// the writer's schema and block codec, sync marker), then blocks of datums, each followed by the
// sync marker. Blocks of the codecs null, deflate, snappy (with its CRC-32 checked), zstandard,
// bzip2 and xz are read one at a time; a block's stored and decompressed sizes are both held
// under the process-wide byte cap (codec::MaxStreamBytes), and its declared datum count is
// bounded by the bytes it holds. The zstandard entry of the compression table must have been
// registered for its blocks to be read.
//
// Errors are sticky: after one, every later Next returns it again.

#include <cstdint>
#include <string>

#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/impl/avro/codec.h"

namespace morva::impl::avro {

class ContainerReader {
 public:
  // The source must outlive the reader; it is read through a buffer of 4096 bytes.
  explicit ContainerReader(component::scanner::ReadCloser* source) : source_(source) {}

  // Reads the header when it has not been read yet.
  vt::core::Task<vt::core::Error> Open();
  // The next datum into *out: true, false at the clean end of the container, or the error.
  vt::core::Task<vt::core::Result<bool>> Next(const DecodeOptions& opts, value::Value* out);

  // After Open.
  const std::string& SchemaText() const { return schema_text_; }
  const CodecPtr& Codec() const { return codec_; }

 private:
  vt::core::Task<vt::core::Error> Fill(size_t need, bool* clean_end);
  vt::core::Task<vt::core::Error> ReadExact(size_t n, std::string* out);
  vt::core::Task<vt::core::Error> ReadLong(int64_t* out, bool* clean_end);
  vt::core::Task<vt::core::Error> ReadHeader();
  vt::core::Task<vt::core::Result<bool>> NextBlock();
  vt::core::Error Fail(vt::core::Error e) {
    failed_ = e;
    return e;
  }

  component::scanner::ReadCloser* source_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;

  bool opened_ = false;
  vt::core::Error failed_;
  std::string schema_text_;
  std::string codec_name_;
  std::string sync_;
  CodecPtr codec_;

  std::string block_;
  size_t block_pos_ = 0;
  int64_t block_left_ = 0;
};

// Decompresses one block of a container codec ("null", "deflate", "snappy", "zstandard", "bzip2",
// "xz") under the process-wide byte cap.
vt::core::Result<std::string> DecompressBlock(const std::string& codec, std::string_view block);

}  // namespace morva::impl::avro
