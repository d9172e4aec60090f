/*
 * Pulls datums out of a byte source one at a time. Next opens the container on first use, loads a
 * block whenever the current one is used up, and decodes one datum from block_. The header and the
 * blocks are parsed with ReadLong and ReadExact, which draw on Fill, the one place the source is
 * read; buf_ from pos_ onward holds what was read but not yet consumed. The inner methods just
 * return their errors, and Open and Next make them sticky through Fail.
 */
#include "morva/internal/impl/avro/container.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::avro {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

constexpr size_t kBufferSize = 4096;
constexpr size_t kSyncSize = 16;

const Error& ErrTruncated() {
  static const Error e("avro container: unexpected end of data");
  return e;
}

// The whole block is in memory, so LZMA_FINISH is passed from the first call, and input that stops
// early ends the loop with a code other than LZMA_STREAM_END. The decoder's own memory is limited
// to 1 << 28 bytes (256 MiB).
Result<std::string> Xz(std::string_view in, int64_t cap) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, uint64_t{1} << 28, 0) != LZMA_OK) {
    return Error("xz: cannot start the decoder");
  }
  std::string out;
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  char chunk[65536];
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK) {
    s.next_out = reinterpret_cast<uint8_t*>(chunk);
    s.avail_out = sizeof(chunk);
    rc = lzma_code(&s, LZMA_FINISH);
    size_t got = sizeof(chunk) - s.avail_out;
    // Checked before the append, so out never grows past cap. This way out needs its own lzma_end,
    // which frees the decoder's memory.
    if (static_cast<int64_t>(out.size() + got) > cap) {
      lzma_end(&s);
      return codec::ErrStreamTooLarge(cap);
    }
    out.append(chunk, got);
  }
  lzma_end(&s);
  if (rc != LZMA_STREAM_END) return Errorf("xz: corrupt block (code %d)", static_cast<int>(rc));
  return out;
}

}  // namespace

Result<std::string> DecompressBlock(const std::string& codec, std::string_view block) {
  const int64_t cap = codec::MaxStreamBytes();
  if (codec == "null") return std::string(block);
  if (codec == "xz") return Xz(block, cap);
  std::string table_name;
  std::string_view data = block;
  uint32_t want_crc = 0;
  if (codec == "deflate") {
    table_name = "flate";
  } else if (codec == "snappy") {
    if (block.size() < 4) return Error("snappy: block shorter than its checksum");
    // The last four bytes are the CRC-32 of the uncompressed data, high byte first: 12 34 56 78
    // gives 0x12345678. They are cut off before decompression and compared once the output exists.
    data = block.substr(0, block.size() - 4);
    for (size_t i = block.size() - 4; i < block.size(); ++i) {
      want_crc = (want_crc << 8) | static_cast<unsigned char>(block[i]);
    }
    table_name = "snappy";
  } else if (codec == "zstandard") {
    table_name = "zstd";
  } else if (codec == "bzip2") {
    table_name = "bzip2";
  } else {
    return Errorf("avro container: unknown codec %q", codec);
  }
  VT_ASSIGN_OR_RETURN(pure::DecompressFunc f, pure::strToDecompressFunc(table_name));
  VT_ASSIGN_OR_RETURN(std::string out, f(data));
  if (static_cast<int64_t>(out.size()) > cap) return codec::ErrStreamTooLarge(cap);
  if (codec == "snappy") {
    uint32_t got = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
    if (got != want_crc) return Error("snappy: block checksum mismatch");
  }
  return out;
}

// Makes at least need unread bytes available at pos_. A caller that passes clean_end accepts the
// end of data here, but only with no unread byte left; a partial item is still ErrTruncated.
Task<Error> ContainerReader::Fill(size_t need, bool* clean_end) {
  if (clean_end) *clean_end = false;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  while (buf_.size() - pos_ < need) {
    if (eof_) {
      if (clean_end && buf_.size() == pos_) {
        *clean_end = true;
        co_return Error();
      }
      co_return ErrTruncated();
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kBufferSize);
    Result<size_t> n = co_await source_->Read(buf_.data() + old, kBufferSize);
    if (!n.ok()) {
      // Drops the space added for the read, which would otherwise be taken for data.
      buf_.resize(old);
      if (vt::core::Is(n.error(), component::ErrTimeout())) {
        co_return Errorf("avro container read gave up: %v", n.error().message());
      }
      co_return n.error();
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
  co_return Error();
}

Task<Error> ContainerReader::ReadExact(size_t n, std::string* out) {
  out->clear();
  // out grows only as bytes arrive, so a large claimed length costs no memory up front. With 5000
  // bytes wanted and 4096 buffered, the first round takes 4096 and a later one the remaining 904.
  while (out->size() < n) {
    Error e = co_await Fill(1, nullptr);
    if (e) co_return e;
    size_t take = std::min(n - out->size(), buf_.size() - pos_);
    out->append(buf_, pos_, take);
    pos_ += take;
  }
  co_return Error();
}

// Reads a zigzag varint, seven bits a byte, lowest group first. The bytes 80 01 give v = 128 and
// so 64; the single byte 03 gives v = 3 and so -2. The end of data is clean only before the first
// byte.
Task<Error> ContainerReader::ReadLong(int64_t* out, bool* clean_end) {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    Error e = co_await Fill(1, shift == 0 ? clean_end : nullptr);
    if (e) co_return e;
    if (shift == 0 && clean_end && *clean_end) co_return Error();
    uint8_t c = static_cast<uint8_t>(buf_[pos_++]);
    // The tenth byte has room for bit 63 alone; its other value bits would be lost in the shift. A
    // continuation bit here ends the loop and gives the same error.
    if (shift == 63 && (c & 0x7e) != 0) break;
    v |= uint64_t(c & 0x7f) << shift;
    if ((c & 0x80) == 0) {
      *out = static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
      co_return Error();
    }
  }
  co_return Error("avro container: long overflows 64 bits");
}

Task<Error> ContainerReader::ReadHeader() {
  std::string magic;
  Error e = co_await ReadExact(4, &magic);
  if (e) co_return e;
  if (magic != std::string_view("Obj\x01", 4)) co_return Error("avro container: not an Avro file");
  const int64_t cap = codec::MaxStreamBytes();
  int64_t header_bytes = 0;
  bool have_schema = false;
  codec_name_ = "null";
  for (;;) {
    int64_t count = 0;
    e = co_await ReadLong(&count, nullptr);
    if (e) co_return e;
    if (count == 0) break;
    if (count < 0) {
      // A negative count is followed by a byte size, which is read but not needed. INT64_MIN has
      // no positive counterpart, so negating it would overflow.
      count = count == INT64_MIN ? INT64_MAX : -count;
      int64_t size = 0;
      e = co_await ReadLong(&size, nullptr);
      if (e) co_return e;
    }
    for (int64_t i = 0; i < count; ++i) {
      std::string kv[2];
      for (std::string& s : kv) {
        int64_t len = 0;
        e = co_await ReadLong(&len, nullptr);
        if (e) co_return e;
        // Each string is charged one byte besides its length, so a huge count of empty strings
        // also reaches the cap. Comparing len with what is left avoids an overflow in header_bytes
        // + len.
        header_bytes += 1;
        if (len < 0 || len > cap - header_bytes) {
          co_return Errorf("avro container: header metadata longer than the limit of %d bytes",
                           cap);
        }
        header_bytes += len;
        e = co_await ReadExact(static_cast<size_t>(len), &s);
        if (e) co_return e;
      }
      if (kv[0] == "avro.schema") {
        schema_text_ = std::move(kv[1]);
        have_schema = true;
      } else if (kv[0] == "avro.codec") {
        codec_name_ = kv[1].empty() ? "null" : std::move(kv[1]);
      }
    }
  }
  e = co_await ReadExact(kSyncSize, &sync_);
  if (e) co_return e;
  if (!have_schema) co_return Error("avro container: header holds no avro.schema");
  static const char* const kCodecs[] = {"null", "deflate", "snappy", "zstandard", "bzip2", "xz"};
  if (std::find(std::begin(kCodecs), std::end(kCodecs), codec_name_) == std::end(kCodecs)) {
    co_return Errorf("avro container: unknown codec %q", codec_name_);
  }
  Result<CodecPtr> c = Codec::Parse(schema_text_);
  if (!c.ok()) co_return Errorf("avro container: schema: %v", c.error().message());
  codec_ = std::move(*c);
  co_return Error();
}

Task<Error> ContainerReader::Open() {
  if (failed_) co_return failed_;
  if (opened_) co_return Error();
  Error e = co_await ReadHeader();
  if (e) co_return Fail(e);
  opened_ = true;
  co_return Error();
}

Task<Result<bool>> ContainerReader::NextBlock() {
  int64_t count = 0;
  bool clean_end = false;
  Error e = co_await ReadLong(&count, &clean_end);
  if (e) co_return e;
  if (clean_end) co_return false;
  int64_t size = 0;
  e = co_await ReadLong(&size, nullptr);
  if (e) co_return e;
  const int64_t cap = codec::MaxStreamBytes();
  if (count < 0) co_return Errorf("avro container: negative block count %d", count);
  if (size < 0 || size > cap) {
    co_return Errorf("avro container: block of %d bytes is outside the limit of %d bytes", size,
                     cap);
  }
  std::string stored;
  e = co_await ReadExact(static_cast<size_t>(size), &stored);
  if (e) co_return e;
  std::string sync;
  e = co_await ReadExact(kSyncSize, &sync);
  if (e) co_return e;
  if (sync != sync_) co_return Error("avro container: wrong sync marker after a block");
  Result<std::string> plain = DecompressBlock(codec_name_, stored);
  if (!plain.ok()) co_return Errorf("avro container: block: %v", plain.error().message());
  const int64_t min = codec_->MinBytes();
  // With 10 plain bytes and a minimum of 4 per datum, bound is 2. A minimum of 0 cannot be divided
  // by and says nothing about the count, so the fixed limit applies.
  const int64_t bound = min > 0 ? static_cast<int64_t>(plain->size()) / min : kMaxZeroByteItems;
  if (count > bound) {
    co_return Errorf("avro container: block claims %d datums, more than its %d bytes can hold",
                     count, static_cast<int64_t>(plain->size()));
  }
  block_ = std::move(*plain);
  block_pos_ = 0;
  block_left_ = count;
  co_return true;
}

Task<Result<bool>> ContainerReader::Next(const DecodeOptions& opts, Value* out) {
  Error e = co_await Open();
  if (e) co_return e;
  // A loop, because a block may declare zero datums. Before the first block, block_ is empty and
  // block_pos_ is 0, so the check for leftover bytes passes.
  while (block_left_ == 0) {
    if (block_pos_ != block_.size()) {
      co_return Fail(
          Error("avro container: bytes left between the last datum and the sync marker"));
    }
    Result<bool> more = co_await NextBlock();
    if (!more.ok()) co_return Fail(more.error());
    if (!*more) co_return false;
  }
  size_t used = 0;
  Result<Value> v = codec_->DecodeBinary(std::string_view(block_).substr(block_pos_), opts, &used);
  if (!v.ok()) co_return Fail(v.error());
  block_pos_ += used;
  --block_left_;
  *out = std::move(*v);
  co_return true;
}

}  // namespace morva::impl::avro
