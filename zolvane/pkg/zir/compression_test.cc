/*
 * Drives the compressor and decompressor against each other, against hand-built hostile or broken
 * streams, and against the gzip, lz4 and zstd command line programs. Sample supplies repeatable
 * compressible input, Make turns a preference list into a compressor, and Xerial, GzipZeros and
 * ZstdZeros build streams that the client itself does not write. Sizes and limits are picked so
 * that checks fall exactly on a boundary: the size itself passes and one byte less fails. The pool
 * test builds a pool of its own, so its idle counts are not disturbed by the process-wide pools
 * that decompress draws from.
 */
#include "zolvane/pkg/zir/compression.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "kafkaproto/testing/peer.h"
#include "pkg/core/test_temp_dir.h"

namespace zolvane::zir {
namespace {

namespace vc = vt::compression;

// The fixed seed gives the same bytes on each run, and a shorter sample is a prefix of a longer
// one. With only 500 distinct keys the text repeats enough for the codecs to shrink it, which
// RoundTrips relies on.
std::string Sample(size_t n) {
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += "key-" + std::to_string(rng() % 500) + "=value;";
  // The loop stops at or past n, often in the middle of an entry, so the tail is cut to the exact
  // size.
  s.resize(n);
  return s;
}

// A list that turns compression off is not a failure here: it passes the check and still returns
// null. Callers that dereference the result at once must therefore pass a list that starts with a
// real codec.
std::shared_ptr<const compressor> Make(std::vector<CompressionCodec> codecs) {
  auto c = compressor::newCompressor(std::move(codecs));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

TEST(Compressor, PreferencesAndLevels) {
  struct Case {
    const char* name;
    std::vector<CompressionCodec> codecs;
    bool off;
    std::vector<codecType> options;
    // These defaults are the levels a compressor reports for codecs it was not given, so a case
    // spells out only the levels it changes.
    int64_t gz = -1, lz4 = 0, zstd = 2;
  };
  // A refused level settles on the codec's default instead of failing: gzip 10 reports -1 and zstd
  // 9 reports 2. An lz4 level must be 512 shifted left by 0 to 8, so 1024 is kept, being 512 << 1,
  // while 3 becomes 0. In "first gzip wins" the second entry is dropped together with its level 9,
  // which leaves -1.
  const Case cases[] = {
      {"default", {SnappyCompression(), NoCompression()}, false, {codecSnappy, codecNone}},
      {"none first", {NoCompression(), GzipCompression()}, true, {}},
      {"empty", {}, true, {}},
      {"first gzip wins", {GzipCompression(), GzipCompression().WithLevel(9)}, false, {codecGzip}},
      {"gzip 9", {GzipCompression().WithLevel(9)}, false, {codecGzip}, 9},
      {"gzip huffman only", {GzipCompression().WithLevel(-2)}, false, {codecGzip}, -2},
      {"gzip 10 refused", {GzipCompression().WithLevel(10)}, false, {codecGzip}, -1},
      {"lz4 3 refused", {Lz4Compression().WithLevel(3)}, false, {codecLZ4}, -1, 0},
      {"lz4 -5", {Lz4Compression().WithLevel(-5)}, false, {codecLZ4}, -1, 0},
      {"lz4 level 2", {Lz4Compression().WithLevel(1024)}, false, {codecLZ4}, -1, 1024},
      {"zstd 9 refused", {ZstdCompression().WithLevel(9)}, false, {codecZstd}, -1, 0, 2},
      {"zstd 4", {ZstdCompression().WithLevel(4)}, false, {codecZstd}, -1, 0, 4},
      {"after none unused",
       {Lz4Compression(), NoCompression(), GzipCompression()},
       false,
       {codecLZ4, codecNone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto comp = compressor::newCompressor(c.codecs);
    ASSERT_TRUE(comp.ok());
    // Compression off is a successful result holding a null pointer, so ok() alone does not tell
    // the two outcomes apart.
    if (c.off) {
      EXPECT_EQ(*comp, nullptr);
      continue;
    }
    ASSERT_NE(*comp, nullptr);
    EXPECT_EQ((*comp)->options(), c.options);
    EXPECT_EQ((*comp)->gzipLevel(), c.gz);
    EXPECT_EQ((*comp)->lz4Level(), c.lz4);
    EXPECT_EQ((*comp)->zstdLevel(), c.zstd);
  }
  // The unknown id comes second, behind a valid gzip entry, because the whole deduplicated list is
  // checked before any codec is set up. The id -1 is caught by the same upper bound as 7, since it
  // is compared as an unsigned byte and becomes 255.
  for (codecType bad : {codecType{7}, codecType{-1}}) {
    auto comp = compressor::newCompressor({GzipCompression(), CompressionCodec{bad, 0}});
    ASSERT_FALSE(comp.ok());
    EXPECT_TRUE(comp.error().SameAs(errUnknownCompressionCodec()));
    EXPECT_EQ(comp.error().message(), "unknown compression codec");
  }
}

TEST(Compressor, ZstdOnlyFromProduceV7) {
  const std::string data = Sample(10'000);
  std::string dst;
  // At version 6 codecFor skips zstd and takes the next entry, lz4; at version 7 the first entry
  // stands.
  auto both = Make({ZstdCompression(), Lz4Compression()});
  EXPECT_EQ(both->compress(dst, data, 6).second, codecLZ4);
  dst.clear();
  EXPECT_EQ(both->compress(dst, data, 7).second, codecZstd);
  auto only = Make({ZstdCompression()});
  dst.clear();
  // With zstd skipped and nothing after it, the choice falls to codecNone, and compress hands back
  // a view of the input without touching dst.
  auto out = only->compress(dst, data, 6);
  EXPECT_EQ(out.second, codecNone);
  ASSERT_TRUE(out.first.has_value());
  EXPECT_EQ(out.first->data(), data.data());  // the input itself
}

// Every codec at several levels round-trips through the decompressor, and the output lives in
// the destination given.
TEST(Compressor, RoundTrips) {
  auto d = decompressor::newDecompressor();
  const std::string data = Sample(200'000);
  // The lz4 level 131072 is 512 << 8, the highest of the nine. Produce version 9 is used below so
  // that the zstd entries are not skipped.
  const std::vector<CompressionCodec> codecs = {GzipCompression(),
                                                GzipCompression().WithLevel(1),
                                                GzipCompression().WithLevel(-2),
                                                SnappyCompression(),
                                                Lz4Compression(),
                                                Lz4Compression().WithLevel(131072),
                                                ZstdCompression(),
                                                ZstdCompression().WithLevel(1),
                                                ZstdCompression().WithLevel(4)};
  for (const CompressionCodec& c : codecs) {
    SCOPED_TRACE(std::to_string(c.codec) + "/" + std::to_string(c.level));
    std::string dst;
    // The compressor is a temporary that is gone after this statement. The result stays valid
    // because it views dst, which must outlive it and stay unmodified while it is read.
    auto out = Make({c})->compress(dst, data, 9);
    ASSERT_TRUE(out.first.has_value());
    EXPECT_EQ(out.second, c.codec);
    EXPECT_LT(out.first->size(), data.size());
    EXPECT_GE(out.first->data(), dst.data());
    EXPECT_LE(out.first->data() + out.first->size(), dst.data() + dst.size());
    // The limit is inclusive: output of exactly data.size() bytes is accepted.
    auto back = d->decompress(*out.first, static_cast<uint8_t>(c.codec), data.size());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_FALSE(back->is_input());
    EXPECT_EQ(back->view(), data);
    // One byte short of the size is an error naming the codec, never a partial result.
    auto short_limit = d->decompress(*out.first, static_cast<uint8_t>(c.codec), data.size() - 1);
    ASSERT_FALSE(short_limit.ok());
    EXPECT_TRUE(vt::core::Is(short_limit.error(), vc::ErrOutputLimit()));
    EXPECT_NE(short_limit.error().message().find(vc::Type(c.codec).String()), std::string::npos)
        << short_limit.error().message();
  }
}

// Frames each chunk as one raw Snappy block behind its length. The explicit 16 is needed because
// the header contains zero bytes, at which a plain C string would end. The eight bytes after the
// magic are skipped by xerialDecode without being read.
std::string Xerial(const std::vector<std::string>& chunks) {
  std::string out("\x82SNAPPY\x00\x00\x00\x00\x01\x00\x00\x00\x01", 16);
  for (const std::string& c : chunks) {
    std::string block;
    vc::CompressSnappyBlock(block, c);
    uint32_t n = static_cast<uint32_t>(block.size());
    // Big-endian, with each cast keeping the low eight bits: a block of 300 bytes is written as 00
    // 00 01 2C.
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += block;
  }
  return out;
}

TEST(Decompressor, EdgeCases) {
  auto d = decompressor::newDecompressor();
  const std::string in = "plain bytes";
  // Codec 0 returns before the limit is looked at, so 11 bytes pass under a limit of 1.
  auto none = d->decompress(in, 0, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_input());
  EXPECT_EQ(none->view().data(), in.data());
  for (uint8_t codec : {uint8_t{5}, uint8_t{7}, uint8_t{255}}) {
    EXPECT_TRUE(d->decompress(in, codec, 1 << 20).error().SameAs(errUnknownCompressionCodec()));
  }

  // Framing is recognized only in input longer than 16 bytes, so a bare header goes to the raw
  // block decoder and fails with that decoder's error.
  const std::string magic16("\x82SNAPPY\x00\x00\x00\x00\x01\x00\x00\x00\x01", 16);
  auto raw16 = d->decompress(magic16, codecSnappy, 1 << 20);
  ASSERT_FALSE(raw16.ok());  // read as one raw block, which these bytes are not
  EXPECT_FALSE(raw16.error().SameAs(errMalformedXerial()));

  // Each case fails in the first pass of xerialDecode, before any chunk is decoded: fewer than 4
  // bytes left for a length, a length of 0x80000001, a length of 9 with 3 bytes left, and 2 stray
  // bytes after a valid chunk. The literal holding "abc" is split because the letters would
  // otherwise be read as part of the hex escape before them.
  struct {
    const char* name;
    std::string src;
  } malformed[] = {
      {"one byte behind the header", magic16 + "x"},
      {"length with the top bit set", magic16 + std::string("\x80\x00\x00\x01z", 5)},
      {"length past the end", magic16 + std::string("\x00\x00\x00\x09"
                                                    "abc",
                                                    7)},
      {"a cut length after a good chunk", Xerial({"abc"}) + std::string("\x00\x00", 2)},
  };
  for (const auto& m : malformed) {
    EXPECT_TRUE(d->decompress(m.src, codecSnappy, 1 << 20).error().SameAs(errMalformedXerial()))
        << m.name;
  }
  auto bad_chunk =
      d->decompress(magic16 + std::string("\x00\x00\x00\x03\xff\xff\xff", 7), codecSnappy, 1 << 20);
  // The length 3 matches the three bytes that follow, so the framing is sound and the error comes
  // from the Snappy block inside it.
  ASSERT_FALSE(bad_chunk.ok());
  EXPECT_FALSE(bad_chunk.error().SameAs(errMalformedXerial()));

  auto two = d->decompress(Xerial({"hello ", "world"}), codecSnappy, 100);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->view(), "hello world");
  // Called directly because decompress would not treat 16 bytes as framed. Without chunks the
  // result is empty, not an error.
  auto header_only = xerialDecode(magic16, 100);
  ASSERT_TRUE(header_only.ok()) << header_only.error().message();
  EXPECT_TRUE(header_only->empty());
  // Chunks count together against the limit.
  auto over = d->decompress(Xerial({std::string(60, 'a'), std::string(60, 'b')}), codecSnappy, 100);
  // The first chunk leaves 100 - 60 = 40 bytes of room and the second declares 60, so the sum is
  // refused although each chunk would fit alone.
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(vt::core::Is(over.error(), vc::ErrOutputLimit()));
  EXPECT_NE(over.error().message().find("snappy"), std::string::npos);

  std::string empty_gz;
  // An Error converts to true when it is set, so false means that the compression succeeded.
  ASSERT_FALSE(vc::Gzip().CompressAppend(empty_gz, ""));
  auto nothing = d->decompress(empty_gz, codecGzip, 100);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->view().empty());
}

// A gzip stream of n zero bytes, made without holding them.
std::string GzipZeros(size_t n) {
  z_stream zs{};
  // Window bits of 31 are zlib's 15 plus 16, which selects the gzip wrapper. Z_RLE only looks for
  // runs, which suits input made of a single repeated byte.
  deflateInit2(&zs, 1, Z_DEFLATED, 31, 9, Z_RLE);
  const std::string chunk(1 << 20, '\0');
  std::string out(1 << 16, '\0');
  std::string result;
  size_t left = n;
  for (;;) {
    // The same block of zeros is offered again once zlib has consumed it, so memory use does not
    // follow n.
    if (zs.avail_in == 0 && left > 0) {
      size_t take = std::min(left, chunk.size());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      zs.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH is passed only once no input is left anywhere, and then on each further round until
    // zlib reports the end of the stream. Before that, a full output buffer just means another
    // round.
    int rc = deflate(&zs, left == 0 && zs.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    result.append(out.data(), out.size() - zs.avail_out);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return result;
}

// A zstd frame of n zero bytes, made without holding them.
std::string ZstdZeros(size_t n) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  // The pledge puts the content size into the frame header, so the decompressor meets a declared
  // size here, whereas a gzip header carries none. The bytes fed in must add up to exactly n or
  // the compression fails.
  ZSTD_CCtx_setPledgedSrcSize(c, n);
  const std::string chunk(1 << 20, '\0');
  std::string out(ZSTD_CStreamOutSize(), '\0');
  std::string result;
  for (size_t left = n; left > 0;) {
    size_t take = std::min(left, chunk.size());
    // Lowered before the mode is chosen, so that the last chunk is the one that ends the frame.
    left -= take;
    ZSTD_inBuffer in{chunk.data(), take, 0};
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      size_t rem = ZSTD_compressStream2(c, &ob, &in, mode);
      result.append(out.data(), ob.pos);
      // A middle chunk is done when its input is consumed. The last one is done only when zstd
      // reports nothing left to flush, since consumed input may still sit in its internal buffers.
      if (mode == ZSTD_e_end ? rem == 0 : in.pos == in.size) break;
    }
  }
  ZSTD_freeCCtx(c);
  return result;
}

// On Linux this is the peak resident size in KiB. It never falls, so a difference of two readings
// shows only growth beyond the earlier peak.
long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// 1 GiB of zeros is refused at the limit without ever holding much more than the limit.
// A buffer keeps its bytes as it grows and shrinks, and once the last view of a shared one is
// gone it is back in its pool, emptied, with the room it had; one above the pool's limit is not.
TEST(PooledBuffer, GrowsKeepingItsBytesAndGoesBackWithItsRoom) {
  bufferPool::Limits limits;
  limits.weight = [](const pooledBuffer& b) { return b.capacity(); };
  limits.max_object_weight = 1 << 20;
  // Declared ahead of the buffers because their deleter keeps a plain pointer to the pool, which
  // must outlive them.
  bufferPool pool([] { return std::make_unique<pooledBuffer>(); }, 0, limits);

  pooledPtr buf = takePooled(pool);
  const std::string a = Sample(100), b = Sample(5000), c = Sample(70000);
  buf->append(a.data(), a.size());
  buf->append(b.data(), b.size());
  // The size becomes 100 + 5000 + 70000 = 75100, which exceeds the room, so new room of 75100 +
  // 9387 = 84487 bytes is made and the first 5100 bytes are copied over. The rest is unset until
  // the memcpy below fills it.
  buf->resize(a.size() + b.size() + c.size());
  std::memcpy(buf->data() + a.size() + b.size(), c.data(), c.size());
  EXPECT_EQ(buf->view(), a + b + c);
  // Shrinking changes only the size and leaves the room as it was, which the capacity check below
  // depends on.
  buf->resize(a.size());
  EXPECT_EQ(buf->view(), a);
  const size_t room = buf->capacity();
  EXPECT_GE(room, a.size() + b.size() + c.size());

  std::shared_ptr<const pooledBuffer> shared = sharePooled(std::move(buf));
  // The type-erased pointer shares one count with the original, so the deleter that returns the
  // buffer to the pool still runs when this last hold is dropped.
  std::shared_ptr<const void> record = shared;  // a record's hold on the bytes
  shared.reset();
  EXPECT_EQ(pool.Idle(), 0u) << "back before the last view let go";
  record.reset();
  ASSERT_EQ(pool.Idle(), 1u);
  pooledPtr again = takePooled(pool);
  EXPECT_EQ(again->size(), 0u);
  EXPECT_EQ(again->capacity(), room);

  // 2 MiB is above this pool's 1 MiB limit per buffer, so giving it back frees it.
  again->resize(2 << 20);
  again.reset();
  EXPECT_EQ(pool.Idle(), 0u) << "a buffer above the limit is freed";
}

TEST(Decompressor, BombsStopAtTheLimit) {
  constexpr size_t kGiB = size_t{1} << 30;
  constexpr size_t kLimit = size_t{16} << 20;
  auto d = decompressor::newDecompressor();
  const std::string gz = GzipZeros(kGiB);
  const std::string zs = ZstdZeros(kGiB);
  // Read after both streams are built, so the cost of making them is already part of the peak.
  long before = MaxRssKiB();
  for (const auto& [codec, src] : {std::pair{codecGzip, &gz}, std::pair{codecZstd, &zs}}) {
    auto r = d->decompress(*src, static_cast<uint8_t>(codec), kLimit);
    ASSERT_FALSE(r.ok()) << int(codec);
    EXPECT_TRUE(vt::core::Is(r.error(), vc::ErrOutputLimit())) << r.error().message();
  }
  // The bound is 256 MiB, far above the 16 MiB limit yet well below the 1 GiB that full
  // decompression would take.
  EXPECT_LT(MaxRssKiB() - before, 256 * 1024) << "decompression held far more than its limit";
}

class CliTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"gzip", "lz4", "zstd"}) {
      // A fatal failure in SetUp keeps the test body from running, so a missing program is
      // reported by name.
      ASSERT_TRUE(kafkaproto::testing::ProgramExists(tool)) << tool << " is required";
    }
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  static void Write(const std::string& path, std::string_view data) {
    // The stream is a temporary, closed at the end of this statement, so the data is in the file
    // before another program opens it.
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  vt::core::testing::TempDir dir_{"zir_compression_cli"};
};

// Debian's gzip, lz4 and zstd read what zolvane writes, and zolvane reads what they write.
TEST_F(CliTools, ReadEachOthersOutput) {
  const std::string data = Sample(300'000);
  Write(Path("data"), data);
  auto d = decompressor::newDecompressor();
  struct {
    const char* tool;
    codecType codec;
    // Levels on the client's scale, where 0 means the default for gzip too and not zlib's level 0,
    // which stores without compressing.
    std::vector<int64_t> levels;
  } tools[] = {{"gzip", codecGzip, {0, 1, 9, -2}},
               {"lz4", codecLZ4, {0, 512, 131072}},
               {"zstd", codecZstd, {0, 1, 4}}};
  for (const auto& t : tools) {
    for (int64_t level : t.levels) {
      SCOPED_TRACE(std::string(t.tool) + " level " + std::to_string(level));
      std::string dst;
      auto out = Make({CompressionCodec{t.codec, level}})->compress(dst, data, 9);
      ASSERT_TRUE(out.first.has_value());
      Write(Path("ours"), *out.first);
      std::string decoded, err;
      ASSERT_EQ(kafkaproto::testing::RunProgram({t.tool, "-d", "-c", Path("ours")}, "", 30000,
                                                &decoded, &err),
                0)
          << err;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300,000-byte strings.
      EXPECT_TRUE(decoded == data);
    }
    for (const char* flag : {"-1", "-9"}) {
      SCOPED_TRACE(std::string(t.tool) + " " + flag);
      std::string theirs, err;
      ASSERT_EQ(kafkaproto::testing::RunProgram({t.tool, flag, "-c", Path("data")}, "", 30000,
                                                &theirs, &err),
                0)
          << err;
      // The original size is the limit, so a stream from the tool must decode to no more than the
      // input it was given.
      auto back = d->decompress(theirs, static_cast<uint8_t>(t.codec), data.size());
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_TRUE(back->view() == data);
    }
  }
}

}  // namespace
}  // namespace zolvane::zir
