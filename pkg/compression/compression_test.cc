#include "pkg/compression/compression.h"

#include <gtest/gtest.h>
#include <snappy.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pkg/core/test_temp_dir.h"

namespace vt::compression {
namespace {

std::string SampleData(size_t n) {
  // Half repetitive text, half noise, so every codec has something to do.
  std::mt19937 rng(42);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    if (rng() % 2 == 0) {
      s += "record-key-" + std::to_string(rng() % 1000) + ":value;";
    } else {
      for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(rng()));
    }
  }
  s.resize(n);
  return s;
}

struct Codec {
  const char* name;
  const BufferedCompressor* c;
  const BufferedDecompressor* d;
};

std::vector<Codec> AllCodecs() {
  return {{"gzip", &Gzip(), &Gzip()},
          {"snappy", &Snappy(), &Snappy()},
          {"lz4", &Lz4(), &Lz4()},
          {"zstd", &Zstd(), &Zstd()}};
}

TEST(TypeTest, NamesCompressorsAndStreamTypes) {
  struct Case {
    uint8_t v;
    std::string_view name;
    const BufferedCompressor* c;
    int32_t stream;
  };
  const Case cases[] = {{0, "none", nullptr, 1},     {1, "gzip", &Gzip(), 2},
                        {2, "snappy", &Snappy(), 3}, {3, "lz4", &Lz4(), 4},
                        {4, "zstd", &Zstd(), 5},     {5, "unknown", nullptr, 0},
                        {7, "unknown", nullptr, 0},  {255, "unknown", nullptr, 0}};
  for (const Case& c : cases) {
    Type t(c.v);
    EXPECT_EQ(t.String(), c.name) << int(c.v);
    EXPECT_EQ(t.Compressor(), c.c) << int(c.v);
    EXPECT_EQ(t.StreamCompressionType(), c.stream) << int(c.v);
  }
  EXPECT_EQ(Gzip().Code(), 1);
  EXPECT_EQ(Snappy().Name(), "snappy");
  EXPECT_EQ(Lz4().Code(), 3);
  EXPECT_EQ(ErrUnknownCompressionType().message(), "unknown compression type");
}

TEST(CodecTest, RoundTripsAndKeepsDestinationPrefix) {
  for (const Codec& codec : AllCodecs()) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{200'000}}) {
      SCOPED_TRACE(std::string(codec.name) + " n=" + std::to_string(n));
      const std::string data = SampleData(n);
      std::string compressed = "0123456789";
      ASSERT_FALSE(codec.c->CompressAppend(compressed, data));
      ASSERT_EQ(compressed.substr(0, 10), "0123456789");
      std::string out = "prefix";
      ASSERT_FALSE(codec.d->Decompress(out, std::string_view(compressed).substr(10), n + 10));
      EXPECT_EQ(out, "prefix" + data);
    }
  }
}

TEST(CodecTest, OutputLimitIsEnforced) {
  const std::string data(1 << 20, 'a');  // highly compressible: a small bomb
  for (const Codec& codec : AllCodecs()) {
    SCOPED_TRACE(codec.name);
    std::string compressed;
    ASSERT_FALSE(codec.c->CompressAppend(compressed, data));
    std::string out;
    Error err = codec.d->Decompress(out, compressed, data.size() - 1);
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(err, ErrOutputLimit())) << err.message();
    // The partial result stays within the limit, and so does the storage grown for it.
    EXPECT_LE(out.size(), data.size() - 1);
    EXPECT_LE(out.capacity(), data.size());
    out.clear();
    EXPECT_FALSE(codec.d->Decompress(out, compressed, data.size()));
    EXPECT_EQ(out.size(), data.size());
  }
}

TEST(CodecTest, CorruptAndTruncatedInputFail) {
  const std::string data = SampleData(50'000);
  for (const Codec& codec : AllCodecs()) {
    SCOPED_TRACE(codec.name);
    std::string compressed;
    ASSERT_FALSE(codec.c->CompressAppend(compressed, data));
    std::string out;
    EXPECT_TRUE(codec.d->Decompress(
        out, std::string_view(compressed).substr(0, compressed.size() / 2), data.size()));
    out.clear();
    EXPECT_TRUE(codec.d->Decompress(out, "", data.size()));
    std::string garbage = "this is not a compressed stream at all, not even close";
    out.clear();
    EXPECT_TRUE(codec.d->Decompress(out, garbage, 1 << 20));
  }
}

TEST(CodecTest, LevelsRoundTripAndSmallerAtHigherLevels) {
  const std::string data = SampleData(300'000);
  struct Case {
    const char* name;
    const BufferedCompressor* fast;
    const BufferedCompressor* best;
    const BufferedDecompressor* d;
  };
  const GzipCompressor gz1(1), gz9(9), huff(Z_DEFAULT_COMPRESSION, true);
  const Lz4Compressor lz_fast(0), lz_hc(12);
  const ZstdCompressor zs1(1, 16), zs19(19, 16);
  const Case cases[] = {{"gzip", &gz1, &gz9, &Gzip()},
                        {"gzip huffman only", &huff, &gz9, &Gzip()},
                        {"lz4", &lz_fast, &lz_hc, &Lz4()},
                        {"zstd", &zs1, &zs19, &Zstd()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fast, best, out;
    ASSERT_FALSE(c.fast->CompressAppend(fast, data));
    ASSERT_FALSE(c.best->CompressAppend(best, data));
    EXPECT_LT(best.size(), fast.size());
    ASSERT_FALSE(c.d->Decompress(out, fast, data.size()));
    EXPECT_EQ(out, data);
    out.clear();
    ASSERT_FALSE(c.d->Decompress(out, best, data.size()));
    EXPECT_EQ(out, data);
  }
  std::string out;
  EXPECT_TRUE(GzipCompressor(12).CompressAppend(out, data));
  EXPECT_TRUE(out.empty());
}

// Codec state is reused per thread: a call that failed half-way must not leak into the next.
TEST(CodecTest, ReusedStateStartsCleanAfterAFailure) {
  const std::string data = SampleData(100'000);
  for (const Codec& codec : AllCodecs()) {
    SCOPED_TRACE(codec.name);
    std::string compressed, out;
    ASSERT_FALSE(codec.c->CompressAppend(compressed, data));
    EXPECT_TRUE(codec.d->Decompress(out, compressed, 1000));  // stops at the limit
    out.clear();
    EXPECT_TRUE(codec.d->Decompress(out, std::string_view(compressed).substr(0, 100), 1 << 20));
    out.clear();
    ASSERT_FALSE(codec.d->Decompress(out, compressed, data.size()));
    EXPECT_EQ(out, data);
  }
}

TEST(SnappyTest, RawBlocksBothWays) {
  const std::string data = SampleData(40'000);
  std::string block = "head";
  CompressSnappyBlock(block, data);
  ASSERT_EQ(block.substr(0, 4), "head");
  std::string raw;
  ASSERT_TRUE(snappy::Uncompress(block.data() + 4, block.size() - 4, &raw));
  EXPECT_EQ(raw, data);
  std::string out = "x";
  ASSERT_FALSE(DecompressSnappyBlock(out, std::string_view(block).substr(4), data.size()));
  EXPECT_EQ(out, "x" + data);
  out = "x";
  EXPECT_TRUE(core::Is(DecompressSnappyBlock(out, std::string_view(block).substr(4), 100),
                       ErrOutputLimit()));
  EXPECT_EQ(out, "x");
  EXPECT_TRUE(DecompressSnappyBlock(out, "\xff\xff\xff", 1 << 20));
}

TEST(SnappyTest, RawBlockWithoutXerialHeader) {
  const std::string data = SampleData(10'000);
  std::string raw;
  snappy::Compress(data.data(), data.size(), &raw);
  std::string out;
  ASSERT_FALSE(Snappy().Decompress(out, raw, data.size()));
  EXPECT_EQ(out, data);
  // A raw block claiming more than the limit is refused before decoding.
  out.clear();
  EXPECT_TRUE(core::Is(Snappy().Decompress(out, raw, data.size() - 1), ErrOutputLimit()));
}

TEST(SnappyTest, XerialHeaderLayout) {
  std::string out;
  ASSERT_FALSE(Snappy().CompressAppend(out, "abc"));
  const unsigned char want[16] = {0x82, 'S', 'N', 'A', 'P', 'P', 'Y', 0, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(std::memcmp(out.data(), want, 16), 0);
}

// A sink that makes storage of exactly the size asked for, as the sink contract allows, and
// counts the bytes each reallocation had to carry over.
class CountingSink final : public OutputSink {
 public:
  char* data() override { return buf_.data(); }
  size_t size() const override { return size_; }
  void Resize(size_t n, size_t keep) override {
    if (n > buf_.size()) {
      std::string fresh(n, '\0');
      const size_t kept = std::min(keep, size_);
      std::memcpy(fresh.data(), buf_.data(), kept);
      copied_ += kept;
      buf_.swap(fresh);
    }
    size_ = n;
  }
  std::string_view bytes() const { return std::string_view(buf_.data(), size_); }
  size_t copied() const { return copied_; }
  // The largest storage ever made.
  size_t storage() const { return buf_.size(); }

 private:
  std::string buf_;
  size_t size_ = 0;
  size_t copied_ = 0;
};

// An LZ4 frame with independent 64 KiB blocks that declares `content_size` and holds `data` as
// one stored block.
std::string Lz4FrameWithContentSize(uint64_t content_size, std::string_view data) {
  // Magic, FLG (version 1, independent blocks, content size present), BD, the content size and
  // the header checksum.
  std::string frame("\x04\x22\x4d\x18\x68\x40", 6);
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>(content_size >> (8 * i)));
  frame.push_back('\0');
  EXPECT_TRUE(SetLz4HeaderChecksum(frame, false));
  const uint32_t word = static_cast<uint32_t>(data.size()) | 0x80000000u;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(word >> (8 * i)));
  frame += data;
  frame += std::string(4, '\0');  // the end mark
  return frame;
}

// A few bytes that declare a large output (a gzip trailer's size, a raw Snappy block's length, an
// LZ4 or zstd frame's content size) and then fail to deliver it must not make storage of the
// declared size: room is made for what the bytes present could decode to, not for what they
// announce.
TEST(CodecTest, DeclaredSizesDoNotOutgrowTheInput) {
  constexpr uint32_t kDeclared = 16 << 20;
  std::string gzip;
  ASSERT_FALSE(Gzip().CompressAppend(gzip, "hello"));
  for (int i = 0; i < 4; ++i) gzip[gzip.size() - 4 + i] = static_cast<char>(kDeclared >> (8 * i));

  // Length 2^24 as a varint, then a literal of five bytes.
  const std::string snappy = std::string("\x80\x80\x80\x08", 4) + "\x10hello";

  const std::string lz4 = Lz4FrameWithContentSize(kDeclared, "hello");

  // Magic, a single-segment frame header with a 4-byte content size, one raw last block of five
  // bytes.
  std::string zstd("\x28\xb5\x2f\xfd\xa0", 5);
  for (int i = 0; i < 4; ++i) zstd.push_back(static_cast<char>(kDeclared >> (8 * i)));
  zstd += std::string("\x29\x00\x00hello", 8);

  const struct {
    const char* name;
    const BufferedDecompressor* d;
    std::string input;
  } cases[] = {{"gzip", &Gzip(), gzip},
               {"snappy", &Snappy(), snappy},
               {"lz4", &Lz4(), lz4},
               {"zstd", &Zstd(), zstd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSink sink;
    EXPECT_TRUE(c.d->Decompress(sink, c.input, size_t{64} << 20));
    EXPECT_LE(sink.storage(), size_t{64} << 10);
  }
}

// A client may send a xerial stream of many small blocks: the room made for them must grow
// geometrically, or every block reallocates and copies all output so far (quadratic in the
// input).
TEST(SnappyTest, ManySmallXerialBlocksStayLinear) {
  std::string stream;
  ASSERT_FALSE(Snappy().CompressAppend(stream, ""));
  std::string want;
  constexpr int kBlocks = 20'000;
  for (int i = 0; i < kBlocks; ++i) {
    const std::string piece(1, static_cast<char>('a' + i % 26));
    std::string block;
    CompressSnappyBlock(block, piece);
    const uint32_t n = static_cast<uint32_t>(block.size());
    const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
    stream.append(len, 4);
    stream += block;
    want += piece;
  }
  CountingSink sink;
  ASSERT_FALSE(Snappy().Decompress(sink, stream, 1 << 20));
  EXPECT_EQ(sink.bytes(), want);
  EXPECT_LE(sink.copied(), 4 * want.size());
}

TEST(Lz4BlockTest, RoomFromSizeHint) {
  EXPECT_EQ(Lz4BlockRoom(0), 1'048'576u);
  EXPECT_EQ(Lz4BlockRoom(100), 1'048'576u);
  EXPECT_EQ(Lz4BlockRoom(1'000'000), 1'204'721u);
  EXPECT_EQ(Lz4BlockRoom(4'194'304), 5'052'917u);
  EXPECT_EQ(Lz4BlockBound(10'000'000), 10'039'231u);
}

TEST(Lz4BlockTest, DecodesIntoCallersStorageWhenLargeEnough) {
  const std::string data = SampleData(1'000'000);
  std::string block;
  ASSERT_FALSE(CompressLZ4Block(block, data));
  std::string buf(2'000'000, '\0');
  const char* storage = buf.data();
  auto got = DecompressLZ4Block(block, buf, data.size());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(buf.data(), storage);
  EXPECT_EQ(got->data(), storage);

  std::string small;
  got = DecompressLZ4Block(block, small, data.size());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(small.size(), 1'204'721u);
}

TEST(Lz4BlockTest, RefusesImpossibleHintsBeforeAllocating) {
  std::string block;
  ASSERT_FALSE(CompressLZ4Block(block, "hello hello hello"));
  std::string buf;
  auto got = DecompressLZ4Block(block, buf, uint64_t{1} << 40);
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(buf.empty());
  got = DecompressLZ4Block(block, buf, 1 << 20, /*max_output=*/1000);
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(buf.empty());
  // Malformed block bytes.
  got = DecompressLZ4Block("\xff\xff\xff\xff", buf, 10);
  EXPECT_FALSE(got.ok());
}

// A frame carrying the old header checksum of magic 0 message sets is refused as it stands and
// reads again once its checksum is put back; the checksum byte is the only byte that changes.
TEST(Lz4FrameTest, HeaderChecksumBothWays) {
  const std::string data = SampleData(10'000);
  std::string frame;
  ASSERT_FALSE(Lz4().CompressAppend(frame, data));
  std::string legacy = frame;
  ASSERT_TRUE(SetLz4HeaderChecksum(legacy, true));
  ASSERT_EQ(legacy.size(), frame.size());
  int differing = 0;
  for (size_t i = 0; i < frame.size(); ++i) differing += frame[i] != legacy[i];
  EXPECT_EQ(differing, 1);
  EXPECT_NE(frame[6], legacy[6]);  // FLG and BD, then the checksum
  std::string out;
  EXPECT_TRUE(Lz4().Decompress(out, legacy, 1 << 20));

  ASSERT_TRUE(SetLz4HeaderChecksum(legacy, false));
  EXPECT_EQ(legacy, frame);
  out.clear();
  ASSERT_FALSE(Lz4().Decompress(out, legacy, 1 << 20));
  EXPECT_EQ(out, data);

  for (std::string bad : {std::string(), frame.substr(0, 6), std::string("\x04\x22\x4d\x19xyz")}) {
    const std::string before = bad;
    EXPECT_FALSE(SetLz4HeaderChecksum(bad, false));
    EXPECT_EQ(bad, before);
  }
}

// A frame that declares its content size and fails before delivering all of it (cut short, over
// the limit, or declaring more than it holds) must not leave the thread's decoder expecting the
// rest: the next frame on that thread, which declares no size, decodes.
TEST(Lz4FrameTest, AFailedFrameLeavesNoStateBehind) {
  const std::string data = SampleData(10'000);
  std::string honest;
  ASSERT_FALSE(Lz4().CompressAppend(honest, data));
  const struct {
    const char* name;
    std::string frame;
    size_t limit;
  } cases[] = {
      {"declares more than it holds", Lz4FrameWithContentSize(100, "hello"), 1 << 20},
      {"over the limit", Lz4FrameWithContentSize(5, "hello"), 3},
      {"cut short inside its block", Lz4FrameWithContentSize(5, "hello").substr(0, 20), 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_TRUE(Lz4().Decompress(out, c.frame, c.limit));
    out.clear();
    Error err = Lz4().Decompress(out, honest, data.size());
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(out == data);
  }
  std::string out;
  ASSERT_FALSE(Lz4().Decompress(out, Lz4FrameWithContentSize(5, "hello"), 5));
  EXPECT_EQ(out, "hello");
}

// Interoperability with the command-line tools of the same formats.
class CliTest : public ::testing::Test {
 protected:
  static bool HasTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  core::testing::TempDir dir_{"vt_compression_cli"};
};

TEST_F(CliTest, ToolsReadOurStreamsAndWeReadTheirs) {
  struct Tool {
    const char* tool;
    const BufferedCompressor* c;
    const BufferedDecompressor* d;
    const char* compress;    // {in} {out}
    const char* decompress;  // {in} {out}
  };
  const Tool tools[] = {
      {"gzip", &Gzip(), &Gzip(), "gzip -c %s > %s", "gzip -dc %s > %s"},
      {"lz4", &Lz4(), &Lz4(), "lz4 -q -c %s > %s", "lz4 -q -dc %s > %s"},
      {"zstd", &Zstd(), &Zstd(), "zstd -q -c %s > %s", "zstd -q -dc %s > %s"},
  };
  const std::string data = SampleData(300'000);
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.tool);
    ASSERT_TRUE(HasTool(t.tool)) << t.tool << " is needed by this test";
    char cmd[1024];
    // Ours -> tool.
    std::string ours;
    ASSERT_FALSE(t.c->CompressAppend(ours, data));
    Write(Path("ours"), ours);
    std::snprintf(cmd, sizeof cmd, t.decompress, Path("ours").c_str(), Path("ours.out").c_str());
    ASSERT_EQ(std::system(cmd), 0) << cmd;
    EXPECT_EQ(Read(Path("ours.out")), data);
    // Tool -> ours.
    Write(Path("plain"), data);
    std::snprintf(cmd, sizeof cmd, t.compress, Path("plain").c_str(), Path("theirs").c_str());
    ASSERT_EQ(std::system(cmd), 0) << cmd;
    std::string out;
    ASSERT_FALSE(t.d->Decompress(out, Read(Path("theirs")), data.size()));
    EXPECT_EQ(out, data);
  }
}

TEST_F(CliTest, ConcatenatedGzipMembersAndZstdFrames) {
  std::string two;
  ASSERT_FALSE(Gzip().CompressAppend(two, "first "));
  ASSERT_FALSE(Gzip().CompressAppend(two, "second"));
  std::string out;
  ASSERT_FALSE(Gzip().Decompress(out, two, 100));
  EXPECT_EQ(out, "first second");
  two.clear();
  out.clear();
  ASSERT_FALSE(Zstd().CompressAppend(two, "first "));
  ASSERT_FALSE(Zstd().CompressAppend(two, "second"));
  ASSERT_FALSE(Zstd().Decompress(out, two, 100));
  EXPECT_EQ(out, "first second");
}

}  // namespace
}  // namespace vt::compression
