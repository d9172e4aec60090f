/*
 * Compresses and decompresses single Parquet pages, choosing the method by the format's codec
 * number. CompressPage appends to its output, while DecompressPage replaces it, gives the decoders
 * the declared size as a limit and finally checks that exactly that many bytes came out. Brotli
 * and the framing of Hadoop LZ4 blocks are handled here, the other compressed forms by the
 * compression package. CodecSupported has to list the same codecs as both switches.
 */
#include "morva/internal/impl/parquet/codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "morva/internal/impl/parquet/format.h"
#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::parquet {

namespace cz = vt::compression;
using vt::core::Error;
using vt::core::Errorf;

namespace {

constexpr int kBrotliQuality = 5;

// The bytes 00 00 01 02 give 258. Widening to uint32_t before the shift keeps a top byte of 0x80
// or more out of the sign bit of an int.
uint32_t BigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void PutBigEndian32(uint32_t v, std::string* out) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>(v >> s));
}

// Decodes in one call into a buffer of exactly the declared size. A longer stream stops for want
// of room and a shorter one leaves avail_out above zero; both are errors.
Error BrotliDecompress(std::string_view src, size_t size, std::string* out) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return Error("parquet: brotli decoder could not be created");
  out->resize(size);
  size_t avail_in = src.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(src.data());
  size_t avail_out = size;
  uint8_t* next_out = reinterpret_cast<uint8_t*>(out->data());
  BrotliDecoderResult r =
      BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_out != 0) {
    return Error("parquet: brotli page does not decode to its declared size");
  }
  return Error();
}

// Reads blocks laid end to end, each behind two big-endian lengths: decompressed, then compressed.
// Empty input gives empty output.
Error Lz4HadoopDecompress(std::string_view src, size_t size, std::string* out) {
  out->clear();
  std::string buf;
  while (!src.empty()) {
    if (src.size() < 8) return Error("parquet: truncated LZ4 block header");
    uint32_t raw = BigEndian32(src.data());
    uint32_t comp = BigEndian32(src.data() + 4);
    src.remove_prefix(8);
    // out never grows past size, so the subtraction cannot wrap. With size 100 and 60 bytes
    // already out, a block claiming 50 exceeds the 40 left and is refused before it is decoded.
    if (comp > src.size() || raw > size - out->size())
      return Error("parquet: LZ4 block larger than its page");
    vt::core::Result<std::string_view> got =
        cz::DecompressLZ4Block(src.substr(0, comp), buf, raw, size - out->size());
    if (!got.ok()) return got.error();
    if (got->size() != raw) return Error("parquet: LZ4 block does not decode to its declared size");
    out->append(*got);
    src.remove_prefix(comp);
  }
  return Error();
}

}  // namespace

bool CodecSupported(int32_t codec) {
  switch (codec) {
    case kUncompressed:
    case kSnappy:
    case kGzip:
    case kBrotli:
    case kLz4Hadoop:
    case kZstd:
    case kLz4Raw:
      return true;
    default:
      return false;
  }
}

Error CompressPage(int32_t codec, std::string_view src, std::string* out) {
  switch (codec) {
    case kUncompressed:
      out->append(src);
      return Error();
    case kSnappy:
      cz::CompressSnappyBlock(*out, src);
      return Error();
    case kGzip:
      return cz::Gzip().CompressAppend(*out, src);
    case kZstd:
      return cz::ZstdCompressor(3).CompressAppend(*out, src);
    case kLz4Raw:
      return cz::CompressLZ4Block(*out, src);
    case kLz4Hadoop: {
      // Compressed apart from out, because the header in front of the block needs its length.
      std::string block;
      VT_RETURN_IF_ERROR(cz::CompressLZ4Block(block, src));
      PutBigEndian32(static_cast<uint32_t>(src.size()), out);
      PutBigEndian32(static_cast<uint32_t>(block.size()), out);
      out->append(block);
      return Error();
    }
    case kBrotli: {
      size_t start = out->size();
      // room is first the space offered and then the bytes written: with 100 bytes already in out
      // and 30 produced, the string is cut to 130. On failure it is cut back to 100.
      size_t room = BrotliEncoderMaxCompressedSize(src.size());
      if (room == 0) room = src.size() + 1024;
      out->resize(start + room);
      if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                 src.size(), reinterpret_cast<const uint8_t*>(src.data()), &room,
                                 reinterpret_cast<uint8_t*>(out->data() + start))) {
        out->resize(start);
        return Error("parquet: brotli compression failed");
      }
      out->resize(start + room);
      return Error();
    }
    default:
      return Errorf("parquet: compression codec %v is not supported", CodecName(codec));
  }
}

Error DecompressPage(int32_t codec, std::string_view src, size_t size, std::string* out) {
  Error err;
  switch (codec) {
    case kUncompressed:
      out->assign(src);
      break;
    case kSnappy:
      out->clear();
      err = cz::DecompressSnappyBlock(*out, src, size);
      break;
    case kGzip:
      out->clear();
      err = cz::Gzip().Decompress(*out, src, size);
      break;
    case kZstd:
      out->clear();
      err = cz::Zstd().Decompress(*out, src, size);
      break;
    case kLz4Raw: {
      std::string buf;
      vt::core::Result<std::string_view> got = cz::DecompressLZ4Block(src, buf, size, size);
      if (!got.ok()) {
        err = got.error();
      } else {
        out->assign(*got);
      }
      break;
    }
    case kLz4Hadoop:
      err = Lz4HadoopDecompress(src, size, out);
      break;
    case kBrotli:
      err = BrotliDecompress(src, size, out);
      break;
    default:
      return Errorf("parquet: compression codec %v is not supported", CodecName(codec));
  }
  if (err) return Error::Wrap("parquet: " + CodecName(codec) + " page: " + err.message(), err);
  // Catches what the branches above let through, such as an uncompressed page of the wrong length
  // or a Hadoop LZ4 page with no blocks but a nonzero size.
  if (out->size() != size) {
    return Errorf("parquet: %v page decodes to %d bytes, its header says %d", CodecName(codec),
                  out->size(), size);
  }
  return Error();
}

}  // namespace morva::impl::parquet
