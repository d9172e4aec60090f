#pragma once

// The process-wide table of compression algorithms by name. Each entry offers up to four
// operations: whole-buffer compression and decompression (the `compress` and `decompress`
// processors, the mapping methods) and streaming ones (scanners and codec readers that must not
// hold a whole stream). The table is filled while the process starts and only read afterwards.
//
// Whole-buffer decompression never yields more than the process-wide stream cap
// (codec::MaxStreamBytes); a larger result fails with codec::ErrStreamTooLarge instead of growing
// memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/compression/compression.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::pure {

// A sink of bytes. Close ends what was written (a codec writer finishes its stream).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual vt::core::Error Write(std::string_view p) = 0;
  virtual vt::core::Error Close() { return vt::core::Error(); }
};

// A source of bytes. Read fills at most n bytes of buf and returns how many; 0 is the end.
// A source fed by something that waits (a network stream) may fail a read with ErrNeedInput()
// when it has no bytes at hand: the table's decoders then return that error unchanged, keep
// their state, and go on where they were on the next Read once the source has been fed.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual vt::core::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual vt::core::Error Close() { return vt::core::Error(); }
};

// "no input at hand yet": see ByteReader.
const vt::core::Error& ErrNeedInput();

using ByteWriterPtr = std::shared_ptr<ByteWriter>;
using ByteReaderPtr = std::shared_ptr<ByteReader>;

// A writer appending to a string it does not own, and a reader of a view it does not own.
class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  vt::core::Error Write(std::string_view p) override;

 private:
  std::string* out_;
};

class ViewReader final : public ByteReader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  vt::core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

using CompressFunc = std::function<vt::core::Result<std::string>(int64_t, std::string_view)>;
using CompressWriter = std::function<vt::core::Result<ByteWriterPtr>(int64_t, ByteWriterPtr)>;
using DecompressFunc = std::function<vt::core::Result<std::string>(std::string_view)>;
using DecompressReader = std::function<vt::core::Result<ByteReaderPtr>(ByteReaderPtr)>;

// One entry; an absent operation is not supported.
struct KnownCompressionAlgorithm {
  ::morva::impl::pure::CompressFunc CompressFunc;
  ::morva::impl::pure::CompressWriter CompressWriter;
  ::morva::impl::pure::DecompressFunc DecompressFunc;
  ::morva::impl::pure::DecompressReader DecompressReader;
};

// The writer every built-in CompressWriter returns: owns the codec writer and the sink.
class CombinedWriteCloser final : public ByteWriter {
 public:
  CombinedWriteCloser(ByteWriterPtr primary, ByteWriterPtr sink)
      : Primary(std::move(primary)), Sink(std::move(sink)) {}
  vt::core::Error Write(std::string_view p) override { return Primary->Write(p); }
  // Closes the codec writer, then the sink.
  vt::core::Error Close() override;

  ByteWriterPtr Primary;
  ByteWriterPtr Sink;
};

// The reader every built-in DecompressReader returns: owns the codec reader and the source.
class CombinedReadCloser final : public ByteReader {
 public:
  CombinedReadCloser(ByteReaderPtr primary, ByteReaderPtr source)
      : Primary(std::move(primary)), Source(std::move(source)) {}
  vt::core::Result<size_t> Read(char* buf, size_t n) override { return Primary->Read(buf, n); }
  // Closes the source, then the codec reader.
  vt::core::Error Close() override;

  ByteReaderPtr Primary;
  ByteReaderPtr Source;
};

// Registers an entry under the name, replacing any earlier one; an entry with only a streaming
// operation gets the whole-buffer one derived from it.
void AddKnownCompressionAlgorithm(const std::string& name, KnownCompressionAlgorithm entry);
// The names with whole-buffer compression (decompression), sorted.
std::vector<std::string> CompressionAlgsList();
std::vector<std::string> DecompressionAlgsList();

// Lookups: "compression type not recognised: %v" for a name not in the table (and, for
// compression, an entry without it); "decompression type not recognised: %v" for an entry
// without the decompression operation.
vt::core::Result<KnownCompressionAlgorithm> strToCompressAlg(const std::string& name);
vt::core::Result<CompressFunc> strToCompressFunc(const std::string& name);
vt::core::Result<DecompressFunc> strToDecompressFunc(const std::string& name);
vt::core::Result<DecompressReader> strToDecompressReader(const std::string& name);
// The streaming compressor, for codec writers: the same texts as strToCompressFunc.
vt::core::Result<CompressWriter> strToCompressWriter(const std::string& name);

// The names in brackets separated by single spaces, as component summaries print them.
std::string BracketedList(const std::vector<std::string>& names);

// Registers the seven built-in entries: bzip2, flate, gzip, lz4, pgzip, snappy, zlib.
void RegisterBaseAlgorithms();

// The streaming decoder of the `gzip` entry (concatenated members included), for readers that
// must not depend on what start-up registered.
DecompressReader GzipDecompressReader();

// One read of a codec's input: the count read into buf, setting *eof when it is 0.
vt::core::Result<size_t> Refill(ByteReader& src, char* buf, size_t n, bool* eof);

// Whole-buffer decompression through one of the output-capped decoders shared with the broker,
// capped at codec::MaxStreamBytes; going past the cap fails with codec::ErrStreamTooLarge.
DecompressFunc CappedDecompress(const vt::compression::BufferedDecompressor& d);

// Reads a reader to its end into a string, failing with codec::ErrStreamTooLarge once it would
// exceed max bytes.
vt::core::Result<std::string> ReadAllCapped(ByteReader& r, int64_t max);

}  // namespace morva::impl::pure
