/*
 * Compresses and decompresses data in several formats and keeps a table that maps a format's name
 * to its functions. An entry can hold a one-shot pair working on whole strings and a streaming
 * pair that wraps a byte sink or source; where only the streaming half is given, registration
 * builds the one-shot half from it. Encoders push output into their sink and need Close to finish
 * the stream, while decoders pull input from their source as Read is called.
 * RegisterBaseAlgorithms fills the table, and the strTo... lookups and the two list functions read
 * from it. One-shot decompression stops at the limit from codec::MaxStreamBytes.
 */
#include "morva/internal/impl/pure/algorithms.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "morva/internal/codec/read_limit.h"
#include "pkg/compression/compression.h"
#include "pkg/compression/output_buffer.h"
#include "pkg/core/sprintf.h"
#include "pkg/crc32c/crc32c.h"

namespace morva::impl::pure {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

constexpr size_t kChunk = 64 * 1024;

std::mutex knownCompressionAlgorithmsLock;
// Built on first use, so code that registers during static initialisation finds it ready, and
// never destroyed, so lookups still work while the process exits.
std::map<std::string, KnownCompressionAlgorithm>& knownCompressionAlgorithms() {
  static auto* table = new std::map<std::string, KnownCompressionAlgorithm>();
  return *table;
}

// Builds a one-shot compressor from a streaming one by pointing the stream at a local string. The
// string is declared before the writer, so it outlives the writer that holds its address.
CompressFunc DerivedCompress(CompressWriter w) {
  return [w](int64_t level, std::string_view data) -> Result<std::string> {
    std::string out;
    Result<ByteWriterPtr> zw = w(level, std::make_shared<StringWriter>(&out));
    if (!zw.ok()) return zw.error();
    Error copy = (*zw)->Write(data);
    // Close runs even after a failed Write, so the encoder always gets to finish. If both fail,
    // the error from Close is the one returned.
    if (Error err = (*zw)->Close()) return err;
    if (copy) return copy;
    return out;
  };
}

// Builds a one-shot decompressor from a streaming one. The reader works on a view of data, not a
// copy, so the caller's bytes must stay in place until the call returns.
DecompressFunc DerivedDecompress(DecompressReader r) {
  return [r](std::string_view data) -> Result<std::string> {
    Result<ByteReaderPtr> zr = r(std::make_shared<ViewReader>(data));
    if (!zr.ok()) return zr.error();
    // The result is kept, error or not, until the reader is closed. An error from Close takes its
    // place.
    Result<std::string> out = ReadAllCapped(**zr, codec::MaxStreamBytes());
    if (Error err = (*zr)->Close()) return err;
    return out;
  };
}

// ---- DEFLATE family (raw, zlib and gzip framing) ----

enum class Wrap { kRaw, kZlib, kGzip };

// zlib packs the framing into the window size: 15 is a 32 KiB window with zlib framing, the
// negative value means no framing at all, and adding 16 (15 + 16 = 31) selects gzip framing. The
// encoder and the decoder both use these values, so a change here moves both sides together.
int WindowBits(Wrap w) {
  switch (w) {
    case Wrap::kRaw:
      return -15;
    case Wrap::kZlib:
      return 15;
    case Wrap::kGzip:
      return 31;
  }
  return 15;
}

std::string_view WrapName(Wrap w) {
  switch (w) {
    case Wrap::kRaw:
      return "flate";
    case Wrap::kZlib:
      return "zlib";
    case Wrap::kGzip:
      return "gzip";
  }
  return "";
}

class DeflateWriter final : public ByteWriter {
 public:
  DeflateWriter(ByteWriterPtr sink) : sink_(std::move(sink)) {}
  ~DeflateWriter() override {
    // Only a stream that deflateInit2 has accepted may be ended, which is what init_ records.
    if (init_) deflateEnd(&z_);
  }

  // Must succeed before the first Write or Close. With huffman_only the given level is not passed
  // on: zlib gets level 1 and the strategy turns string matching off.
  Error Init(Wrap wrap, int level, bool huffman_only) {
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(&z_, 0, sizeof(z_));
    int rc = deflateInit2(&z_, huffman_only ? 1 : level, Z_DEFLATED, WindowBits(wrap), 8,
                          huffman_only ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Errorf("%v: cannot start the encoder (%v)", WrapName(wrap), rc);
    init_ = true;
    if (wrap == Wrap::kGzip) {
      // No name, comment or time; operating system "unknown".
      std::memset(&header_, 0, sizeof(header_));
      header_.os = 255;
      // zlib keeps the pointer and reads the header only when the first output is produced, so
      // header_ has to be a member and not a local.
      deflateSetHeader(&z_, &header_);
    }
    return Error();
  }

  Error Write(std::string_view p) override {
    if (closed_) return Error("write on a closed compressor");
    return Run(p, Z_NO_FLUSH);
  }

  Error Close() override {
    if (closed_) return Error();
    // Set before the final flush, so a second Close does nothing and returns no error, whatever
    // the first one returned.
    closed_ = true;
    return Run({}, Z_FINISH);
  }

 private:
  // Feeds p to zlib and passes on output in pieces of up to 64 KiB until this call's work is done.
  // zlib may hold back input, so a small Write can send nothing to the sink.
  Error Run(std::string_view p, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    z_.avail_in = static_cast<uInt>(p.size());
    char buf[kChunk];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof(buf);
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is deliberately let through: it only says that no progress was possible, as
      // with an empty Write, and the exit test below then ends the loop.
      if (rc == Z_STREAM_ERROR) return Error("deflate: stream error");
      size_t have = sizeof(buf) - z_.avail_out;
      if (have > 0) {
        if (Error err = sink_->Write(std::string_view(buf, have))) return err;
      }
      // When finishing, only Z_STREAM_END proves that the trailer is out. Otherwise the input must
      // be used up and the output buffer not full, since a full buffer may mean that more output
      // is waiting.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return Error();
  }

  ByteWriterPtr sink_;
  z_stream z_{};
  gz_header header_{};
  bool init_ = false;
  bool closed_ = false;
};

// Decodes one raw or zlib stream, or a run of gzip members as a single stream. The flags tell
// apart the end of the source (eof_), the end of one member (member_ended_) and the end of all
// output (done_).
class InflateReader final : public ByteReader {
 public:
  InflateReader(ByteReaderPtr src, Wrap wrap) : src_(std::move(src)), wrap_(wrap) {}
  ~InflateReader() override {
    if (init_) inflateEnd(&z_);
  }

  Error Init() {
    std::memset(&z_, 0, sizeof(z_));
    if (inflateInit2(&z_, WindowBits(wrap_)) != Z_OK) {
      return Errorf("%v: cannot start the decoder", WrapName(wrap_));
    }
    init_ = true;
    return Error();
  }

  // Returns as soon as some bytes are decoded, so a result below n is normal and 0 means the end
  // when n is above 0. The loop goes on while input is consumed without producing output, as with
  // headers.
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (done_) return size_t{0};
      if (z_.avail_in == 0 && !eof_) {
        // An error from the source leaves the decoder's state as it was, so a later Read picks up
        // at the same place.
        VT_ASSIGN_OR_RETURN(size_t got, Refill(*src_, in_, sizeof(in_), &eof_));
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(got);
      }
      if (z_.avail_in == 0 && eof_) {
        // The source may end only between members. Anywhere else the data has been cut short.
        if (member_ended_) {
          done_ = true;
          return size_t{0};
        }
        return Errorf("%v: unexpected end of compressed data", WrapName(wrap_));
      }
      if (member_ended_) {
        // More bytes after a gzip member: another member follows.
        if (inflateReset(&z_) != Z_OK) return Errorf("%v: reset failed", WrapName(wrap_));
        member_ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      // avail_out is a 32-bit count, so one call is given at most 1 GiB of room. The same limit is
      // used again below to work out how much was written.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t have = std::min<size_t>(n, 1u << 30) - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
        // Raw and zlib data hold a single stream, so bytes after its end are ignored. For gzip the
        // next pass looks for another member.
        if (wrap_ != Wrap::kGzip) done_ = true;
      } else if (rc == Z_BUF_ERROR && have == 0 && z_.avail_in != 0) {
        return Errorf("%v: corrupt compressed data", WrapName(wrap_));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Errorf("%v: %v", WrapName(wrap_), z_.msg != nullptr ? z_.msg : "corrupt input");
      }
      // Also reached at Z_STREAM_END, so the last bytes of a member are delivered before its end
      // is acted on.
      if (have > 0) return have;
    }
  }

 private:
  ByteReaderPtr src_;
  Wrap wrap_;
  z_stream z_{};
  char in_[kChunk];
  bool init_ = false;
  bool eof_ = false;
  bool member_ended_ = false;
  bool done_ = false;
};

// The parallel gzip encoder: the input in blocks of 1 MiB, each deflated on a worker thread with
// the 32 KiB before it as dictionary and ended on a byte boundary, so the blocks join into one
// gzip member; as many blocks are in flight as the process has CPUs.
class ParallelGzipWriter final : public ByteWriter {
 public:
  ParallelGzipWriter(ByteWriterPtr sink, int level)
      : sink_(std::move(sink)),
        level_(level),
        workers_(std::max(1u, std::thread::hardware_concurrency())) {}

  Error Write(std::string_view p) override {
    if (closed_) return Error("write on a closed compressor");
    pending_.append(p);
    // Waits for a block per worker plus room for the dictionary. With 8 workers that is 8 MiB + 32
    // KiB held in pending_ before anything is compressed.
    if (pending_.size() >= kBlock * workers_ + kDict) return Flush(false);
    return Error();
  }

  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    return Flush(true);
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kDict = 32 * 1024;

  // Deflates one block; `last` ends the stream.
  static Error Block(std::string_view dict, std::string_view in, int level, bool last,
                     std::string* out) {
    z_stream z{};
    const bool huffman = level <= -2;
    if (deflateInit2(&z, huffman ? 1 : level, Z_DEFLATED, -15, 8,
                     huffman ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error("pgzip: cannot start the encoder");
    }
    // The dictionary lets matches reach back into the previous block. The decoder has those bytes
    // in its window by then, so nothing about it needs storing in the output.
    if (!dict.empty()) {
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()),
                           static_cast<uInt>(dict.size()));
    }
    // The whole block is deflated in one call, so the output must fit at once. The 16 bytes over
    // deflateBound leave room for the empty stored block that a sync flush adds.
    out->resize(deflateBound(&z, in.size()) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    // Z_SYNC_FLUSH ends on a byte boundary without marking the stream as finished, so the next
    // block can simply follow. Only the last block may use Z_FINISH, because a decoder stops
    // there.
    int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out->resize(out->size() - z.avail_out);
    deflateEnd(&z);
    if (last ? rc != Z_STREAM_END : rc != Z_OK) return Error("pgzip: deflate failed");
    return Error();
  }

  // Compresses the whole blocks held (all of them at the end), keeping the dictionary's bytes.
  Error Flush(bool end) {
    if (!wrote_header_) {
      // Gzip magic, method 8 (deflate), no flags, zero time and operating system 255 for unknown:
      // the same choices as in DeflateWriter.
      static const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
      VT_RETURN_IF_ERROR(sink_->Write(std::string_view(header, 10)));
      wrote_header_ = true;
    }
    // pending_ holds dict_len_ bytes that are already compressed, followed by new input. The views
    // made here point into it, so it must not change until the workers are joined and the output
    // is written.
    std::string_view data(pending_);
    std::string_view dict = data.substr(0, dict_len_);
    std::string_view body = data.substr(dict_len_);
    std::vector<std::string_view> blocks;
    // Before the end, a remainder of exactly one block stays behind, so the closing Flush has data
    // to finish with. At the end it is taken: 2.5 MiB left gives blocks of 1, 1 and 0.5 MiB.
    while (body.size() >= kBlock && (end || body.size() > kBlock)) {
      blocks.push_back(body.substr(0, kBlock));
      body.remove_prefix(kBlock);
    }
    // The stream needs one block that ends it even when there is no input, so an empty writer
    // produces one empty final block between header and trailer.
    if (end && (!body.empty() || blocks.empty())) {
      blocks.push_back(body);
      body = {};
    }
    std::vector<std::string> outs(blocks.size());
    std::vector<Error> errs(blocks.size());
    // Each call writes only to its own slots in outs and errs, so the workers need no lock. The
    // first block takes its dictionary from the earlier Flush, the others from the tail of the
    // block before them.
    auto compress = [&](size_t i) {
      std::string_view d =
          i == 0
              ? dict
              : blocks[i - 1].substr(blocks[i - 1].size() - std::min(blocks[i - 1].size(), kDict));
      errs[i] = Block(d, blocks[i], level_, end && i + 1 == blocks.size(), &outs[i]);
    };
    // One write may bring many blocks: they go in waves of one per CPU, and a block whose
    // worker cannot be started is compressed on this thread.
    for (size_t wave = 0; wave < blocks.size(); wave += workers_) {
      const size_t wave_end = std::min(blocks.size(), wave + workers_);
      std::vector<std::thread> threads;
      // With the room reserved, emplace_back does not reallocate, so a system_error caught below
      // comes from starting the thread.
      threads.reserve(wave_end - wave);
      for (size_t i = wave; i < wave_end; ++i) {
        try {
          threads.emplace_back(compress, i);
        } catch (const std::system_error&) {
          compress(i);
        }
      }
      // All workers of the wave are joined before any error can return, since they hold references
      // to this function's locals.
      for (std::thread& t : threads) t.join();
      for (size_t i = wave; i < wave_end; ++i) {
        VT_RETURN_IF_ERROR(errs[i]);
        // Checksum and size cover the uncompressed bytes and are taken in block order here, as the
        // output must be written in that order too.
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(blocks[i].data()), blocks[i].size());
        size_ += blocks[i].size();
        VT_RETURN_IF_ERROR(sink_->Write(outs[i]));
        // Swapping with an empty string frees the memory now, where clear() could keep it for the
        // remaining waves.
        std::string().swap(outs[i]);
      }
    }
    if (end) {
      std::string trailer;
      // The gzip trailer is the CRC and then the input size modulo 2^32, both with the lowest byte
      // first: a size of 0x01020304 is written as 04 03 02 01.
      for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((crc_ >> (8 * i)) & 0xff));
      for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((size_ >> (8 * i)) & 0xff));
      pending_.clear();
      return sink_->Write(trailer);
    }
    // Keep the last 32 KiB compressed as the next block's dictionary, and what is not yet a block.
    const size_t consumed = data.size() - body.size();
    const size_t keep_dict = std::min(consumed, kDict);
    dict_len_ = keep_dict;
    pending_.erase(0, consumed - keep_dict);
    return Error();
  }

  ByteWriterPtr sink_;
  int level_;
  size_t workers_;
  std::string pending_;
  size_t dict_len_ = 0;
  uLong crc_ = 0;
  uint64_t size_ = 0;
  bool wrote_header_ = false;
  bool closed_ = false;
};

// Levels in [min, 9]; the lowest negative ones encode without string matching.
CompressWriter DeflateCompressWriter(Wrap wrap, int64_t min_level, bool pgzip) {
  return [wrap, min_level, pgzip](int64_t level, ByteWriterPtr sink) -> Result<ByteWriterPtr> {
    if (level < min_level || level > 9) {
      if (wrap == Wrap::kRaw) {
        return Errorf("flate: invalid compression level %d: want value in range [-2, 9]", level);
      }
      return Errorf("%v: invalid compression level: %d", wrap == Wrap::kZlib ? "zlib" : "gzip",
                    level);
    }
    if (pgzip) {
      // The encoder gets its own reference to the sink and the closer takes the other, so closing
      // the pair ends the encoder first and then the sink.
      auto pw = std::make_shared<ParallelGzipWriter>(sink, static_cast<int>(level));
      return ByteWriterPtr(std::make_shared<CombinedWriteCloser>(pw, std::move(sink)));
    }
    auto w = std::make_shared<DeflateWriter>(sink);
    VT_RETURN_IF_ERROR(w->Init(wrap, static_cast<int>(level), level <= -2));
    return ByteWriterPtr(std::make_shared<CombinedWriteCloser>(w, std::move(sink)));
  };
}

DecompressReader InflateDecompressReader(Wrap wrap) {
  return [wrap](ByteReaderPtr src) -> Result<ByteReaderPtr> {
    auto r = std::make_shared<InflateReader>(src, wrap);
    VT_RETURN_IF_ERROR(r->Init());
    return ByteReaderPtr(std::make_shared<CombinedReadCloser>(r, std::move(src)));
  };
}

// ---- bzip2 (decompression only) ----

class Bzip2Reader final : public ByteReader {
 public:
  // Init must succeed before the first Read. Read has the same contract as InflateReader: short
  // results are normal, and 0 marks the end when n is above 0.
  explicit Bzip2Reader(ByteReaderPtr src) : src_(std::move(src)) {}
  ~Bzip2Reader() override {
    if (init_) BZ2_bzDecompressEnd(&z_);
  }
  Error Init() {
    std::memset(&z_, 0, sizeof(z_));
    if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) return Error("bzip2: cannot start the decoder");
    init_ = true;
    return Error();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (done_) return size_t{0};
      if (z_.avail_in == 0 && !eof_) {
        VT_ASSIGN_OR_RETURN(size_t got, Refill(*src_, in_, sizeof(in_), &eof_));
        z_.next_in = in_;
        z_.avail_in = static_cast<unsigned>(got);
      }
      if (stream_ended_) {
        // The data ends cleanly only if the source is used up right after a finished stream. Any
        // bytes left over are decoded as another stream.
        if (z_.avail_in == 0 && eof_) {
          done_ = true;
          return size_t{0};
        }
        if (z_.avail_in == 0) continue;
        // Concatenated streams, as bzip2 itself writes for several inputs.
        BZ2_bzDecompressEnd(&z_);
        // Init zeroes z_, so the position in the unread input is saved here and put back
        // afterwards.
        char* next = z_.next_in;
        unsigned avail = z_.avail_in;
        // Cleared because the stream has just been ended. If Init then fails, the destructor must
        // not end it a second time.
        init_ = false;
        VT_RETURN_IF_ERROR(Init());
        z_.next_in = next;
        z_.avail_in = avail;
        stream_ended_ = false;
      }
      if (z_.avail_in == 0 && eof_) return Error("bzip2: unexpected end of compressed data");
      size_t room = std::min<size_t>(n, 1u << 30);
      z_.next_out = buf;
      z_.avail_out = static_cast<unsigned>(room);
      int rc = BZ2_bzDecompress(&z_);
      size_t have = room - z_.avail_out;
      if (rc == BZ_STREAM_END) {
        stream_ended_ = true;
      } else if (rc != BZ_OK) {
        return Errorf("bzip2: invalid compressed data (%v)", rc);
      }
      if (have > 0) return have;
    }
  }

 private:
  ByteReaderPtr src_;
  bz_stream z_{};
  char in_[kChunk];
  bool init_ = false;
  bool eof_ = false;
  bool stream_ended_ = false;
  bool done_ = false;
};

// ---- LZ4 frame format ----

class Lz4Writer final : public ByteWriter {
 public:
  // Init must succeed before Write or Close, as it creates the context and prepares the frame
  // header.
  explicit Lz4Writer(ByteWriterPtr sink) : sink_(std::move(sink)) {}
  ~Lz4Writer() override {
    if (ctx_ != nullptr) LZ4F_freeCompressionContext(ctx_);
  }
  Error Init(int level) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION))) {
      return Error("lz4: cannot start the encoder");
    }
    std::memset(&prefs_, 0, sizeof(prefs_));
    prefs_.compressionLevel = level;
    buf_.resize(LZ4F_HEADER_SIZE_MAX);
    size_t n = LZ4F_compressBegin(ctx_, buf_.data(), buf_.size(), &prefs_);
    if (LZ4F_isError(n)) return Errorf("lz4: %v", LZ4F_getErrorName(n));
    // The header is only stored here. It goes to the sink with the first Write or with Close, so
    // opening a stream writes nothing.
    header_ = std::string(buf_.data(), n);
    return Error();
  }
  Error Write(std::string_view p) override {
    if (closed_) return Error("write on a closed compressor");
    VT_RETURN_IF_ERROR(Header());
    while (!p.empty()) {
      // Input is taken in pieces of at most 64 KiB, which keeps buf_ small however large the write
      // is.
      size_t take = std::min(p.size(), kChunk);
      // The bound also covers input that the library held back from earlier calls, so buf_ is
      // sized anew for each piece.
      buf_.resize(LZ4F_compressBound(take, &prefs_));
      size_t n = LZ4F_compressUpdate(ctx_, buf_.data(), buf_.size(), p.data(), take, nullptr);
      if (LZ4F_isError(n)) return Errorf("lz4: %v", LZ4F_getErrorName(n));
      // A result of 0 is not an error: the library has buffered the piece and will emit it later.
      if (n > 0) VT_RETURN_IF_ERROR(sink_->Write(std::string_view(buf_.data(), n)));
      p.remove_prefix(take);
    }
    return Error();
  }
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    // A stream closed without any Write still gets its header here, so the result is a complete,
    // empty frame.
    VT_RETURN_IF_ERROR(Header());
    buf_.resize(LZ4F_compressBound(0, &prefs_));
    size_t n = LZ4F_compressEnd(ctx_, buf_.data(), buf_.size(), nullptr);
    if (LZ4F_isError(n)) return Errorf("lz4: %v", LZ4F_getErrorName(n));
    return sink_->Write(std::string_view(buf_.data(), n));
  }

 private:
  // Sends the stored header once. It is cleared before the write, so it is not sent again even if
  // the sink fails.
  Error Header() {
    if (header_.empty()) return Error();
    std::string h = std::move(header_);
    header_.clear();
    return sink_->Write(h);
  }
  ByteWriterPtr sink_;
  LZ4F_cctx* ctx_ = nullptr;
  LZ4F_preferences_t prefs_{};
  std::string buf_;
  std::string header_;
  bool closed_ = false;
};

// Decodes LZ4 frames. in_[pos_, len_) is the input not yet consumed, and hint_ is the library's
// last answer: 0 when a frame was completed, otherwise an estimate of the input it wants next.
class Lz4Reader final : public ByteReader {
 public:
  explicit Lz4Reader(ByteReaderPtr src) : src_(std::move(src)) {}
  ~Lz4Reader() override {
    if (ctx_ != nullptr) LZ4F_freeDecompressionContext(ctx_);
  }
  Error Init() {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION))) {
      return Error("lz4: cannot start the decoder");
    }
    return Error();
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (pos_ == len_ && !eof_) {
        VT_ASSIGN_OR_RETURN(len_, Refill(*src_, in_, sizeof(in_), &eof_));
        pos_ = 0;
      }
      if (pos_ == len_ && eof_) {
        // Clean endings are a completed frame and a source that held no bytes at all, which
        // decodes to nothing.
        if (hint_ == 0 || !started_) return size_t{0};
        return Error("lz4: unexpected end of compressed data");
      }
      // Both sizes go in as room and come back as the amounts used, so pos_ moves by what was
      // consumed, which may be less than what was offered.
      size_t src_size = len_ - pos_;
      size_t dst_size = n;
      size_t hint = LZ4F_decompress(ctx_, buf, &dst_size, in_ + pos_, &src_size, nullptr);
      if (LZ4F_isError(hint)) return Errorf("lz4: %v", LZ4F_getErrorName(hint));
      started_ = true;
      hint_ = hint;
      pos_ += src_size;
      if (dst_size > 0) return dst_size;
    }
  }

 private:
  ByteReaderPtr src_;
  LZ4F_dctx* ctx_ = nullptr;
  char in_[kChunk];
  size_t pos_ = 0, len_ = 0, hint_ = 0;
  bool eof_ = false, started_ = false;
};

// ---- Snappy framing format ----

constexpr std::string_view kSnappyStreamID("\xff\x06\x00\x00sNaPpY", 10);
constexpr size_t kSnappyMaxBlock = 65536;

// Rotates the CRC-32C right by 15 bits and adds a constant modulo 2^32: a CRC of 1 becomes
// 0x00020000 + 0xa282ead8 = 0xa284ead8. Writer and reader both apply it to the uncompressed bytes.
uint32_t MaskedCRC(std::string_view data) {
  uint32_t c = vt::crc32c::Value(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// One type byte, then the length in three bytes, lowest first. A stored block of 65536 bytes with
// its 4-byte checksum has length 65540 and is written as 04 00 01.
void PutChunkHeader(std::string& out, uint8_t type, size_t len) {
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(len & 0xff));
  out.push_back(static_cast<char>((len >> 8) & 0xff));
  out.push_back(static_cast<char>((len >> 16) & 0xff));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Cuts the input into blocks of 64 KiB, each sent as one chunk. Less than a full block waits in
// pending_ until more arrives or Close sends it.
class SnappyFrameWriter final : public ByteWriter {
 public:
  explicit SnappyFrameWriter(ByteWriterPtr sink) : sink_(std::move(sink)) {}
  Error Write(std::string_view p) override {
    if (closed_) return Error("write on a closed compressor");
    while (!p.empty()) {
      // pending_ is below 64 KiB here because a full block is flushed at once, so take is above 0
      // and the loop moves on.
      size_t take = std::min(p.size(), kSnappyMaxBlock - pending_.size());
      pending_.append(p.data(), take);
      p.remove_prefix(take);
      if (pending_.size() == kSnappyMaxBlock) VT_RETURN_IF_ERROR(Flush());
    }
    return Error();
  }
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    return Flush();
  }

 private:
  Error Flush() {
    std::string out;
    // The identifier goes out with the first chunk, or alone on Close, so an empty stream is still
    // a valid framed one.
    if (!wrote_id_) {
      out.append(kSnappyStreamID);
      wrote_id_ = true;
    }
    if (!pending_.empty()) {
      std::string block;
      vt::compression::CompressSnappyBlock(block, pending_);
      // A block that does not shrink is stored as it is, under type 0x01. This keeps stored bodies
      // within the size the reader accepts.
      const bool compressed = block.size() < pending_.size();
      std::string_view body = compressed ? std::string_view(block) : std::string_view(pending_);
      // The chunk length counts the 4 checksum bytes as well as the body.
      PutChunkHeader(out, compressed ? 0x00 : 0x01, body.size() + 4);
      PutU32(out, MaskedCRC(pending_));
      out.append(body);
      pending_.clear();
    }
    // Happens when Close follows input that ended exactly on a block boundary: the identifier and
    // the data are already out.
    if (out.empty()) return Error();
    return sink_->Write(out);
  }

  ByteWriterPtr sink_;
  std::string pending_;
  bool wrote_id_ = false;
  bool closed_ = false;
};

// Reads chunk by chunk. What a chunk has delivered so far (its header, its body, the bytes of a
// skippable chunk still to pass) is kept between reads, so a source that has nothing at hand
// yet costs nothing.
class SnappyFrameReader final : public ByteReader {
 public:
  explicit SnappyFrameReader(ByteReaderPtr src) : src_(std::move(src)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A loop, because a chunk can decode to nothing, as the identifier and padding do, and
    // returning 0 for it would look like the end.
    while (pos_ == out_.size()) {
      Result<bool> more = NextChunk();
      if (!more.ok()) return more.error();
      if (!*more) return size_t{0};
    }
    size_t take = std::min(n, out_.size() - pos_);
    std::memcpy(buf, out_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  // Reads until *got reaches n; false at a clean end before the first byte when end_ok.
  Result<bool> Fill(char* p, size_t n, size_t* got, bool end_ok) {
    while (*got < n) {
      VT_ASSIGN_OR_RETURN(size_t r, src_->Read(p + *got, n - *got));
      if (r == 0) {
        if (*got == 0 && end_ok) return false;
        return Error("snappy: unexpected end of framed data");
      }
      *got += r;
    }
    return true;
  }

  // One chunk: true when it was read whole (out_ then holds what it decodes to, possibly
  // nothing), false at the clean end of the stream.
  Result<bool> NextChunk() {
    // On a repeated call with the header already complete this part is skipped, so Begin does not
    // run again and reset the progress of the body.
    if (hdr_got_ < 4) {
      VT_ASSIGN_OR_RETURN(bool any, Fill(hdr_, 4, &hdr_got_, true));
      if (!any) return false;
      type_ = static_cast<uint8_t>(hdr_[0]);
      len_ = static_cast<uint8_t>(hdr_[1]) | (size_t{static_cast<uint8_t>(hdr_[2])} << 8) |
             (size_t{static_cast<uint8_t>(hdr_[3])} << 16);
      VT_RETURN_IF_ERROR(Begin());
    }
    if (skip_left_ > 0) {
      char skip[4096];
      while (skip_left_ > 0) {
        VT_ASSIGN_OR_RETURN(size_t r, src_->Read(skip, std::min(skip_left_, sizeof(skip))));
        if (r == 0) return Error("snappy: unexpected end of framed data");
        skip_left_ -= r;
      }
    } else {
      // A skippable chunk of length 0 also comes here; chunk_ is then empty and Fill returns at
      // once.
      VT_RETURN_IF_ERROR(Fill(chunk_.data(), chunk_.size(), &body_got_, false).error());
    }
    // The chunk is now fully read, so the counters are reset before its content is checked and the
    // next call starts at a new header.
    hdr_got_ = 0;
    body_got_ = 0;
    out_.clear();
    pos_ = 0;
    if (type_ == 0xff) {
      // The identifier may appear again later in the stream, as when framed streams are joined; it
      // is checked each time and yields no data.
      if (std::string_view(chunk_) != "sNaPpY") return Error("snappy: corrupt stream identifier");
      seen_id_ = true;
      return true;
    }
    if (type_ != 0x00 && type_ != 0x01) return true;  // padding and skippable chunks
    uint32_t want = 0;
    for (int i = 0; i < 4; ++i) want |= uint32_t{static_cast<uint8_t>(chunk_[i])} << (8 * i);
    std::string_view body(chunk_.data() + 4, chunk_.size() - 4);
    if (type_ == 0x00) {
      VT_RETURN_IF_ERROR(vt::compression::DecompressSnappyBlock(out_, body, kSnappyMaxBlock));
    } else {
      out_.assign(body);
    }
    // Checked before Read hands out any byte of the chunk.
    if (MaskedCRC(out_) != want) return Error("snappy: chunk checksum mismatch");
    return true;
  }

  // Checks a chunk's header and sizes what its body is read into.
  Error Begin() {
    if (!seen_id_ && type_ != 0xff) return Error("snappy: framed stream lacks its identifier");
    if (type_ == 0xff) {
      if (len_ != 6) return Error("snappy: corrupt stream identifier");
      chunk_.resize(6);
      return Error();
    }
    if (type_ == 0x00 || type_ == 0x01) {
      if (len_ < 4) return Error("snappy: corrupt chunk");
      // A compressed chunk's body is never larger than the worst case of a 64 KiB block.
      const size_t most =
          type_ == 0x01 ? kSnappyMaxBlock : kSnappyMaxBlock + kSnappyMaxBlock / 6 + 32;
      // The length field has 24 bits and can claim almost 16 MiB, so it is checked before chunk_
      // is sized from it. The limit is 65536 for stored chunks and 65536 + 10922 + 32 = 76490 for
      // compressed ones.
      if (len_ - 4 > most) return Error("snappy: chunk larger than 64 KiB");
      chunk_.resize(len_);
      return Error();
    }
    if (type_ >= 0x02 && type_ <= 0x7f) return Error("snappy: unsupported chunk type");
    // What is left is 0x80 to 0xfe, which a reader may pass over. The bytes are read and dropped
    // by NextChunk without being stored.
    chunk_.clear();
    skip_left_ = len_;
    return Error();
  }

  ByteReaderPtr src_;
  char hdr_[4];
  size_t hdr_got_ = 0;
  uint8_t type_ = 0;
  size_t len_ = 0;
  std::string chunk_;
  size_t body_got_ = 0;
  size_t skip_left_ = 0;
  std::string out_;
  size_t pos_ = 0;
  bool seen_id_ = false;
};

// Wraps a reader class as a DecompressReader. Init is called only if the class has one, which
// SnappyFrameReader does not.
template <typename R>
DecompressReader SimpleReader() {
  return [](ByteReaderPtr src) -> Result<ByteReaderPtr> {
    auto r = std::make_shared<R>(src);
    if constexpr (requires { r->Init(); }) VT_RETURN_IF_ERROR(r->Init());
    return ByteReaderPtr(std::make_shared<CombinedReadCloser>(r, std::move(src)));
  };
}

}  // namespace

// One shared instance that is never destroyed, so the reference stays valid until the process
// ends.
const Error& ErrNeedInput() {
  static const Error* e = new Error("no input at hand yet");
  return *e;
}

DecompressReader GzipDecompressReader() { return InflateDecompressReader(Wrap::kGzip); }

// Takes a read of 0 bytes as the end of the source. It only ever sets *eof, so the caller must
// start it as false.
Result<size_t> Refill(ByteReader& src, char* buf, size_t n, bool* eof) {
  VT_ASSIGN_OR_RETURN(size_t got, src.Read(buf, n));
  if (got == 0) *eof = true;
  return got;
}

Error StringWriter::Write(std::string_view p) {
  out_->append(p);
  return Error();
}

// Copies from the front of the view and shortens it, so it returns 0 once everything is read. It
// does not own the bytes.
Result<size_t> ViewReader::Read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

Error CombinedWriteCloser::Close() {
  // Closing the encoder writes its last bytes into Sink, so it has to come before Sink is closed.
  if (Primary) VT_RETURN_IF_ERROR(Primary->Close());
  if (Sink) return Sink->Close();
  return Error();
}

Error CombinedReadCloser::Close() {
  // The order is the reverse of the write side: Source first, then the decoder on top of it.
  if (Source) VT_RETURN_IF_ERROR(Source->Close());
  if (Primary) return Primary->Close();
  return Error();
}

// Reads to the end and fails if there are more than max bytes; a negative max counts as 0. With a
// cap of 100000 the buffer grows to 65536 and then to 100001: a stream of 100000 bytes leaves one
// byte free and ends normally, one more byte fills it and is refused.
Result<std::string> ReadAllCapped(ByteReader& r, int64_t max) {
  std::string out;
  const auto cap = static_cast<size_t>(std::max<int64_t>(max, 0));
  // One byte past the cap tells a stream of exactly the cap from a longer one.
  const size_t most = cap + 1;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // The room doubles from 64 KiB, never past the cap and a byte; the string sink faults
      // fresh storage in at once.
      const size_t grown = std::min(most, std::max(kChunk, out.size() * 2));
      vt::compression::internal::StringSink(out).Resize(grown, used);
    }
    Result<size_t> got = r.Read(out.data() + used, out.size() - used);
    if (!got.ok()) return got.error();
    if (*got == 0) {
      // Drops the unused room, so the string holds exactly the bytes read.
      out.resize(used);
      return out;
    }
    used += *got;
    if (used > cap) return codec::ErrStreamTooLarge(max);
  }
}

// The returned function keeps a reference to d, not a copy, so d must live as long as any registry
// entry made from it.
DecompressFunc CappedDecompress(const vt::compression::BufferedDecompressor& d) {
  return [&d](std::string_view data) -> Result<std::string> {
    const int64_t cap = codec::MaxStreamBytes();
    std::string out;
    Error err = d.Decompress(out, data, static_cast<size_t>(std::max<int64_t>(cap, 0)));
    // Turned into the same error that ReadAllCapped gives, so callers see one error for oversized
    // output whichever path decoded it.
    if (vt::core::Is(err, vt::compression::ErrOutputLimit())) return codec::ErrStreamTooLarge(cap);
    if (err) return err;
    return out;
  };
}

// Fills in a missing one-shot function from its streaming partner; one that was given is kept.
// With neither, as for bzip2 compression, the field stays empty and the name is left out of that
// list. Registering a name again replaces its entry.
void AddKnownCompressionAlgorithm(const std::string& name, KnownCompressionAlgorithm entry) {
  if (entry.CompressWriter && !entry.CompressFunc) {
    entry.CompressFunc = DerivedCompress(entry.CompressWriter);
  }
  if (entry.DecompressReader && !entry.DecompressFunc) {
    entry.DecompressFunc = DerivedDecompress(entry.DecompressReader);
  }
  std::lock_guard<std::mutex> lock(knownCompressionAlgorithmsLock);
  knownCompressionAlgorithms()[name] = std::move(entry);
}

namespace {

// has runs with the lock held, and the mutex is not recursive, so it must not call back into
// functions that take the lock.
std::vector<std::string> ListWhere(bool (*has)(const KnownCompressionAlgorithm&)) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(knownCompressionAlgorithmsLock);
    for (const auto& [name, e] : knownCompressionAlgorithms()) {
      if (has(e)) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> CompressionAlgsList() {
  return ListWhere([](const KnownCompressionAlgorithm& e) { return bool(e.CompressFunc); });
}

std::vector<std::string> DecompressionAlgsList() {
  return ListWhere([](const KnownCompressionAlgorithm& e) { return bool(e.DecompressFunc); });
}

// Returns a copy of the entry, so registering the name again later does not change what the caller
// already holds.
Result<KnownCompressionAlgorithm> strToCompressAlg(const std::string& name) {
  const auto& table = knownCompressionAlgorithms();
  auto it = table.find(name);
  if (it == table.end()) return Errorf("compression type not recognised: %v", name);
  return it->second;
}

Result<CompressFunc> strToCompressFunc(const std::string& name) {
  VT_ASSIGN_OR_RETURN(KnownCompressionAlgorithm e, strToCompressAlg(name));
  // A known name without a compressor, such as bzip2, gives the same error as an unknown name.
  if (!e.CompressFunc) return Errorf("compression type not recognised: %v", name);
  return e.CompressFunc;
}

Result<CompressWriter> strToCompressWriter(const std::string& name) {
  VT_ASSIGN_OR_RETURN(KnownCompressionAlgorithm e, strToCompressAlg(name));
  if (!e.CompressWriter) return Errorf("compression type not recognised: %v", name);
  return e.CompressWriter;
}

Result<DecompressFunc> strToDecompressFunc(const std::string& name) {
  VT_ASSIGN_OR_RETURN(KnownCompressionAlgorithm e, strToCompressAlg(name));
  // Reached only for a name that is registered without a decompressor. An unknown name has already
  // failed in strToCompressAlg, with the wording for compression.
  if (!e.DecompressFunc) return Errorf("decompression type not recognised: %v", name);
  return e.DecompressFunc;
}

Result<DecompressReader> strToDecompressReader(const std::string& name) {
  VT_ASSIGN_OR_RETURN(KnownCompressionAlgorithm e, strToCompressAlg(name));
  if (!e.DecompressReader) return Errorf("decompression type not recognised: %v", name);
  return e.DecompressReader;
}

// Joins the names with single spaces: gzip and lz4 give "[gzip lz4]", and an empty list gives
// "[]".
std::string BracketedList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// Each entry lists the one-shot compressor, the streaming compressor, the one-shot decompressor
// and the streaming decompressor. A nullptr one-shot function is derived on registration if its
// streaming partner is there. Calling this again replaces the entries with equal ones.
void RegisterBaseAlgorithms() {
  AddKnownCompressionAlgorithm("bzip2", {nullptr, nullptr, nullptr, SimpleReader<Bzip2Reader>()});
  AddKnownCompressionAlgorithm("flate", {nullptr, DeflateCompressWriter(Wrap::kRaw, -2, false),
                                         nullptr, InflateDecompressReader(Wrap::kRaw)});
  AddKnownCompressionAlgorithm("gzip",
                               {nullptr, DeflateCompressWriter(Wrap::kGzip, -3, false),
                                CappedDecompress(vt::compression::Gzip()), GzipDecompressReader()});
  AddKnownCompressionAlgorithm(
      "lz4", {nullptr,
              [](int64_t level, ByteWriterPtr sink) -> Result<ByteWriterPtr> {
                if (level > 9) return Errorf("lz4: invalid compression level: %d", level);
                auto w = std::make_shared<Lz4Writer>(sink);
                // Levels below 0 are accepted and treated as 0, the library's default.
                VT_RETURN_IF_ERROR(w->Init(level <= 0 ? 0 : static_cast<int>(level)));
                return ByteWriterPtr(std::make_shared<CombinedWriteCloser>(w, std::move(sink)));
              },
              CappedDecompress(vt::compression::Lz4()), SimpleReader<Lz4Reader>()});
  // Its output is an ordinary gzip member, so it shares gzip's decompressors. Its lowest level is
  // -2, where gzip accepts -3.
  AddKnownCompressionAlgorithm("pgzip",
                               {nullptr, DeflateCompressWriter(Wrap::kGzip, -2, true),
                                CappedDecompress(vt::compression::Gzip()), GzipDecompressReader()});
  AddKnownCompressionAlgorithm(
      "snappy", {[](int64_t, std::string_view data) -> Result<std::string> {
                   std::string out;
                   vt::compression::CompressSnappyBlock(out, data);
                   return out;
                 },
                 [](int64_t, ByteWriterPtr sink) -> Result<ByteWriterPtr> {
                   auto w = std::make_shared<SnappyFrameWriter>(sink);
                   return ByteWriterPtr(std::make_shared<CombinedWriteCloser>(w, std::move(sink)));
                 },
                 [](std::string_view data) -> Result<std::string> {
                   std::string out;
                   // A block states its decoded size at the front, so an oversized one is refused
                   // before any decoding.
                   VT_ASSIGN_OR_RETURN(size_t declared, vt::compression::SnappyBlockLength(data));
                   const int64_t cap = codec::MaxStreamBytes();
                   if (declared > static_cast<uint64_t>(cap)) return codec::ErrStreamTooLarge(cap);
                   VT_RETURN_IF_ERROR(
                       vt::compression::DecompressSnappyBlock(out, data, static_cast<size_t>(cap)));
                   return out;
                 },
                 SimpleReader<SnappyFrameReader>()});
  AddKnownCompressionAlgorithm("zlib", {nullptr, DeflateCompressWriter(Wrap::kZlib, -2, false),
                                        nullptr, InflateDecompressReader(Wrap::kZlib)});
}

}  // namespace morva::impl::pure
