#include "zolvane/pkg/zir/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "pkg/core/sprintf.h"

namespace zolvane::zir {

namespace vc = vt::compression;
using vt::core::Error;
using vt::core::Result;

CompressionCodec NoCompression() { return {codecNone, 0}; }
CompressionCodec GzipCompression() { return {codecGzip, 0}; }
CompressionCodec SnappyCompression() { return {codecSnappy, 0}; }
CompressionCodec Lz4Compression() { return {codecLZ4, 0}; }
CompressionCodec ZstdCompression() { return {codecZstd, 0}; }

const Error& errUnknownCompressionCodec() {
  static const Error* e = new Error("unknown compression codec");
  return *e;
}
const Error& errMalformedXerial() {
  static const Error* e = new Error("malformed xerial framing");
  return *e;
}

namespace {

// How the client's level scales map onto the libraries'. gzip: -2 is Huffman coding only, -1
// zlib's default, 1 to 9 the same zlib levels. lz4: 0 is liblz4's fast mode, the nine levels
// 512 << (k - 1) its high-compression levels. zstd: the four speeds onto libzstd levels.
constexpr int kLz4HighLevels[9] = {3, 4, 5, 6, 7, 8, 9, 10, 12};
constexpr int kZstdLevels[4] = {1, 3, 7, 11};
constexpr int kZstdWindowLog = 16;  // a 64 KiB window

int64_t SettleGzip(int64_t level) { return level != 0 && level >= -2 && level <= 9 ? level : -1; }
vc::GzipCompressor GzipAt(int64_t level) {
  if (level == -2) return vc::GzipCompressor(Z_DEFAULT_COMPRESSION, true);
  return vc::GzipCompressor(static_cast<int>(level));
}

int64_t SettleLz4(int64_t level) {
  if (level < 0) level = 0;
  if (level == 0) return 0;
  for (int k = 1; k <= 9; ++k) {
    if (level == static_cast<int64_t>(512) << (k - 1)) return level;
  }
  return 0;  // the writer's default: fast
}
vc::Lz4Compressor Lz4At(int64_t level) {
  for (int k = 1; k <= 9; ++k) {
    if (level == static_cast<int64_t>(512) << (k - 1))
      return vc::Lz4Compressor(kLz4HighLevels[k - 1]);
  }
  return vc::Lz4Compressor(0);
}

int64_t SettleZstd(int64_t level) { return level >= 1 && level <= 4 ? level : 2; }
vc::ZstdCompressor ZstdAt(int64_t level) {
  return vc::ZstdCompressor(kZstdLevels[level - 1], kZstdWindowLog);
}

std::string_view CodecName(uint8_t codec) { return vc::Type(codec).String(); }

Error LimitError(uint8_t codec, size_t max_bytes) {
  return Error::Wrap(vt::core::Sprintf("%s batch decompresses to more than the limit of %d bytes",
                                       CodecName(codec), max_bytes),
                     vc::ErrOutputLimit());
}

// A pooled buffer as the sink of a decompression: grown room is left unset.
class pooledSink final : public vc::OutputSink {
 public:
  explicit pooledSink(pooledBuffer& b) : b_(b) {}
  char* data() override { return b_.data(); }
  size_t size() const override { return b_.size(); }
  void Resize(size_t n, size_t keep) override {
    if (n > b_.capacity() && keep < b_.size()) b_.resize(keep);  // new room copies only these
    b_.resize(n);
  }

 private:
  pooledBuffer& b_;
};

uint32_t BigEndian32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

Result<std::shared_ptr<const compressor>> compressor::newCompressor(
    std::vector<CompressionCodec> codecs) {
  if (codecs.empty()) return std::shared_ptr<const compressor>();
  std::vector<CompressionCodec> unique;
  std::set<codecType> seen;
  for (const CompressionCodec& c : codecs) {
    if (seen.insert(c.codec).second) unique.push_back(c);
  }
  for (const CompressionCodec& c : unique) {
    if (static_cast<uint8_t>(c.codec) > 4) return errUnknownCompressionCodec();
  }
  auto out = std::make_shared<compressor>();
  for (const CompressionCodec& c : unique) {
    out->options_.push_back(c.codec);
    switch (c.codec) {
      case codecGzip:
        out->gz_level_ = SettleGzip(c.level);
        out->gz_.emplace(GzipAt(out->gz_level_));
        break;
      case codecLZ4:
        out->lz4_level_ = SettleLz4(c.level);
        out->lz4_.emplace(Lz4At(out->lz4_level_));
        break;
      case codecZstd:
        out->zstd_level_ = SettleZstd(c.level);
        out->zstd_.emplace(ZstdAt(out->zstd_level_));
        break;
      default:
        break;
    }
    if (c.codec == codecNone) break;
  }
  if (out->options_.front() == codecNone) return std::shared_ptr<const compressor>();
  return std::shared_ptr<const compressor>(std::move(out));
}

codecType compressor::codecFor(int16_t produceRequestVersion) const {
  for (codecType c : options_) {
    if (c == codecZstd && produceRequestVersion < 7) continue;
    return c;
  }
  return codecNone;
}

Error compressor::appendLz4(pooledBuffer& dst, std::string_view src) const {
  if (!lz4_) return errUnknownCompressionCodec();
  pooledSink sink(dst);
  return lz4_->CompressAppend(sink, src);
}

std::pair<std::optional<std::string_view>, codecType> compressor::compress(
    std::string& dst, std::string_view src, int16_t produceRequestVersion) const {
  const codecType use = codecFor(produceRequestVersion);
  const size_t base = dst.size();
  Error err;
  switch (use) {
    case codecNone:
      return {src, codecNone};
    case codecGzip:
      err = gz_->CompressAppend(dst, src);
      break;
    case codecSnappy:
      vc::CompressSnappyBlock(dst, src);
      break;
    case codecLZ4:
      err = lz4_->CompressAppend(dst, src);
      break;
    case codecZstd:
      err = zstd_->CompressAppend(dst, src);
      break;
  }
  if (err) return {std::nullopt, -1};
  return {std::string_view(dst).substr(base), use};
}

std::shared_ptr<const decompressor> decompressor::newDecompressor() {
  return std::make_shared<const decompressor>();
}

Result<DecompressedBytes> decompressor::decompress(std::string_view src, uint8_t codec,
                                                   size_t max_bytes) const {
  if (codec == 0) return DecompressedBytes::Input(src);
  if (codec > 4) return errUnknownCompressionCodec();
  if (codec == codecSnappy && src.size() > 16 && src.substr(0, 8) == xerialPfx) {
    VT_ASSIGN_OR_RETURN(std::string out, xerialDecode(src, max_bytes));
    return DecompressedBytes::Owned(std::move(out));
  }
  // Decoded straight into a recycled buffer, which the decoded records then share: each codec
  // sizes it by what the input declares, so that it is mostly grown once, if at all.
  pooledPtr out = takePooled(decompressedBuffers());
  pooledSink sink(*out);
  Error err;
  switch (codec) {
    case codecGzip:
      err = vc::Gzip().Decompress(sink, src, max_bytes);
      break;
    case codecSnappy:
      err = vc::DecompressSnappyBlock(sink, src, max_bytes);
      break;
    case codecLZ4:
      err = vc::Lz4().Decompress(sink, src, max_bytes);
      break;
    case codecZstd:
      err = vc::Zstd().Decompress(sink, src, max_bytes);
      break;
  }
  if (err) {
    if (vt::core::Is(err, vc::ErrOutputLimit())) return LimitError(codec, max_bytes);
    return err;
  }
  // A buffer far larger than its bytes (room grown for input that declared no size, or a
  // recycled buffer of a larger batch) is not kept by them: they move to one of their size.
  if (out->capacity() - out->size() > out->size() / 4 + 4096) {
    pooledPtr fitted(new pooledBuffer, out.get_deleter());
    fitted->append(out->data(), out->size());
    out = std::move(fitted);
  }
  std::shared_ptr<const pooledBuffer> shared = sharePooled(std::move(out));
  std::string_view bytes = shared->view();
  return DecompressedBytes::Owned(bytes, std::move(shared));
}

Result<std::string> xerialDecode(std::string_view src, size_t max_bytes) {
  // Every chunk declares its decoded size, so the output is sized once before decoding.
  std::string_view rest = src.size() > 16 ? src.substr(16) : std::string_view();
  size_t total = 0;
  for (std::string_view walk = rest; !walk.empty();) {
    if (walk.size() < 4) return errMalformedXerial();
    uint32_t n = BigEndian32(walk.data());
    walk.remove_prefix(4);
    if ((n & 0x80000000u) != 0 || n > walk.size()) return errMalformedXerial();
    VT_ASSIGN_OR_RETURN(size_t chunk, vc::SnappyBlockLength(walk.substr(0, n)));
    if (chunk > max_bytes - total) return LimitError(codecSnappy, max_bytes);
    total += chunk;
    walk.remove_prefix(n);
  }
  std::string out;
  out.reserve(total);
  while (!rest.empty()) {
    uint32_t n = BigEndian32(rest.data());
    rest.remove_prefix(4);
    Error err = vc::DecompressSnappyBlock(out, rest.substr(0, n), max_bytes - out.size());
    if (err) {
      if (vt::core::Is(err, vc::ErrOutputLimit())) return LimitError(codecSnappy, max_bytes);
      return err;
    }
    rest.remove_prefix(n);
  }
  return out;
}

namespace {

// A pool whose idle buffers hold at most maxIdle bytes of room in all, none above maxBuffer.
bufferPool* newBufferPool(size_t maxBuffer, size_t maxIdle) {
  bufferPool::Limits limits;
  limits.weight = [](const pooledBuffer& p) { return p.capacity(); };
  limits.max_object_weight = maxBuffer;
  limits.max_idle_weight = maxIdle;
  return new bufferPool([] { return std::make_unique<pooledBuffer>(); }, 0, std::move(limits));
}

}  // namespace

// Fetch responses reach the fetch limit (50 MiB by default) and are read whole.
bufferPool& responseBuffers() {
  static bufferPool* pool = newBufferPool(size_t{64} << 20, size_t{128} << 20);
  return *pool;
}

// Batches are about a MiB decompressed; a response holds tens of them.
bufferPool& decompressedBuffers() {
  static bufferPool* pool = newBufferPool(size_t{16} << 20, size_t{64} << 20);
  return *pool;
}

// A request's lz4 batches are written into one buffer: up to the broker's write limit.
bufferPool& compressedBuffers() {
  static bufferPool* pool = newBufferPool(size_t{16} << 20, size_t{64} << 20);
  return *pool;
}

pooledPtr takePooled(bufferPool& pool) { return pooledPtr(pool.Get().release(), {&pool}); }

std::shared_ptr<const pooledBuffer> sharePooled(pooledPtr buf) { return buf; }

void pooledBuffer::grow(size_t cap) {
  std::unique_ptr<char[]> room(new char[cap]);
  if (size_ > 0) std::memcpy(room.get(), room_.get(), size_);
  room_ = std::move(room);
  cap_ = cap;
}

void pooledBuffer::resize(size_t n) {
  if (n > cap_) grow(n + n / 8);
  size_ = n;
}

void pooledBuffer::reserve(size_t n) {
  if (n > cap_) grow(n);
}

void pooledBuffer::append(const char* p, size_t n) {
  const size_t at = size_;
  resize(at + n);
  if (n > 0) std::memcpy(room_.get() + at, p, n);
}

}  // namespace zolvane::zir
