/*
 * Tests the algorithm table end to end by compressing sample data and comparing it with what
 * command-line tools and Python make of it, and the other way round. The tests first call
 * Register, then go through small helpers that look an algorithm up by name and run its
 * whole-buffer or streaming operation; the decompression helpers return errors so that failures
 * can be tested too. Replacements for the thread library's start and join count workers and can
 * refuse new ones, which lets one test bound the parallelism of pgzip. The table, the stream cap
 * and the thread counters are process-wide, so a test that changes the cap or the refusal switch
 * puts it back when it finishes.
 */
#include "morva/internal/impl/pure/algorithms.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/codec/read_limit.h"
#include "morva/internal/impl/pure/extended/zstd.h"
#include "morva/internal/impl/pure/testing/snappy_peer.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"

// Threads started and not yet joined, counted by wrapping the thread library's start and join,
// and a switch that makes every start fail as it does when the process is out of threads.
namespace thread_watch {
// Goes up after a successful start and down after a successful join, so a thread that has finished
// but is not yet joined still counts.
std::atomic<int> outstanding{0};
// Highest value outstanding has reached since a test last set it; a test resets it to the current
// count before measuring.
std::atomic<int> peak{0};
std::atomic<bool> refuse{false};
}  // namespace thread_watch

// Defined in the test program itself, so the dynamic linker picks it over the library's own
// function for callers in the process. A refused start returns EAGAIN without touching the
// counters, which std::thread turns into a std::system_error.
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) {
  using Start = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT looks past this object for the next definition; a plain lookup by name could find
  // this wrapper again and recurse without end.
  static const auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "pthread_create"));
  if (thread_watch::refuse) return EAGAIN;
  const int rc = real(t, attr, fn, arg);
  if (rc == 0) {
    const int now = ++thread_watch::outstanding;
    int seen = thread_watch::peak;
    // Raises the peak without a lock. When another thread changes peak first, the failed exchange
    // reloads seen, and the loop ends as soon as seen is at least now: with now 3 and seen 2 it
    // tries to store 3, but stops if someone has stored 4 meanwhile.
    while (now > seen && !thread_watch::peak.compare_exchange_weak(seen, now)) {
    }
  }
  return rc;
}

extern "C" int pthread_join(pthread_t t, void** result) {
  using Join = int (*)(pthread_t, void**);
  static const auto real = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
  const int rc = real(t, result);
  if (rc == 0) --thread_watch::outstanding;
  return rc;
}

namespace morva::impl::pure {
namespace {

using vt::core::Result;
using vt::core::testing::CommandOutput;

// The table as start-up leaves it.
void Register() {
  // A static local is initialised once per process, so repeated calls from different tests neither
  // register again nor undo an entry a test has added.
  static const bool done = [] {
    RegisterBaseAlgorithms();
    extended::RegisterZstd();
    return true;
  }();
  (void)done;
}

class Files : public vt::core::testing::TempDir {
 public:
  Files() : TempDir("morva_alg") {}
};

// Runs a shell command, expecting it to succeed.
std::string Sh(const std::string& cmd) {
  // Starts at a failing value, so a status that is never filled in does not pass for success.
  int status = -1;
  std::string out = CommandOutput(cmd, &status);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

// Text that repeats enough to compress well, followed by four binary bytes. 7919 shares no factor
// with 1000, so the line numbers run through all thousand values before repeating: 0, 919, 838 and
// so on. The result is 337,804 bytes long.
std::string Corpus() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
  // The explicit length is needed because the first byte is a NUL, which would otherwise end the
  // literal at once and add nothing.
  s += std::string("\0\1\2\xff", 4);
  return s;
}

// Records a test failure and returns an empty string when the lookup or the compression fails. It
// uses EXPECT because the ASSERT macros cannot leave a function that returns a value.
std::string Compress(const std::string& alg, int64_t level, const std::string& data) {
  Result<CompressFunc> fn = strToCompressFunc(alg);
  EXPECT_TRUE(fn.ok()) << alg;
  if (!fn.ok()) return "";
  Result<std::string> out = (*fn)(level, data);
  EXPECT_TRUE(out.ok()) << alg << " " << level << ": " << out.error().message();
  return out.ok() ? *out : "";
}

// Hands back both lookup and decoding errors unchecked, so a caller may expect either outcome.
Result<std::string> Decompress(const std::string& alg, const std::string& data) {
  VT_ASSIGN_OR_RETURN(DecompressFunc fn, strToDecompressFunc(alg));
  return fn(data);
}

// Streams data through the algorithm's writer in uneven pieces.
std::string StreamCompress(const std::string& alg, int64_t level, const std::string& data) {
  std::string out;
  Result<CompressWriter> w = strToCompressWriter(alg);
  EXPECT_TRUE(w.ok()) << alg;
  if (!w.ok()) return "";
  Result<ByteWriterPtr> zw = (*w)(level, std::make_shared<StringWriter>(&out));
  EXPECT_TRUE(zw.ok());
  if (!zw.ok()) return "";
  // For the 337,804-byte corpus this makes 44 writes, the last of 3,393 bytes, since substr
  // shortens the final piece. Empty data makes no write at all.
  for (size_t i = 0; i < data.size(); i += 7777) {
    EXPECT_FALSE((*zw)->Write(std::string_view(data).substr(i, 7777)));
  }
  // The output is complete only after Close, which lets the codec writer finish its stream; an
  // Error tests true when it holds a failure.
  EXPECT_FALSE((*zw)->Close());
  return out;
}

Result<std::string> StreamDecompress(const std::string& alg, const std::string& data) {
  VT_ASSIGN_OR_RETURN(DecompressReader r, strToDecompressReader(alg));
  // The reader views data without owning it, which is enough because it is used up before this
  // function returns.
  VT_ASSIGN_OR_RETURN(ByteReaderPtr zr, r(std::make_shared<ViewReader>(data)));
  Result<std::string> out = ReadAllCapped(*zr, codec::MaxStreamBytes());
  // Close must succeed even when the read before it failed, as it does in the corruption tests.
  EXPECT_FALSE(zr->Close());
  return out;
}

TEST(AlgorithmsTest, ListsAndLookups) {
  Register();
  // Compared before test_only is registered below, because that entry stays in the table and would
  // then show up here. bzip2 has no compressor, so it appears in the second list alone.
  EXPECT_EQ(CompressionAlgsList(),
            (std::vector<std::string>{"flate", "gzip", "lz4", "pgzip", "snappy", "zlib", "zstd"}));
  EXPECT_EQ(DecompressionAlgsList(), (std::vector<std::string>{"bzip2", "flate", "gzip", "lz4",
                                                               "pgzip", "snappy", "zlib", "zstd"}));
  EXPECT_EQ(strToCompressFunc("bzip2").error().message(), "compression type not recognised: bzip2");
  EXPECT_TRUE(strToDecompressFunc("bzip2").ok());
  // Names are matched by exact case, and a decompression lookup reports an unknown name with the
  // compression wording as well.
  EXPECT_EQ(strToCompressFunc("GZIP").error().message(), "compression type not recognised: GZIP");
  EXPECT_EQ(strToDecompressFunc("GZIP").error().message(), "compression type not recognised: GZIP");
  EXPECT_EQ(strToDecompressReader("GZIP").error().message(),
            "compression type not recognised: GZIP");

  // A second registration replaces the first; an entry without decompression says so.
  AddKnownCompressionAlgorithm("test_only", {[](int64_t, std::string_view) -> Result<std::string> {
                                               return std::string("one");
                                             },
                                             nullptr, nullptr, nullptr});
  AddKnownCompressionAlgorithm("test_only", {[](int64_t, std::string_view) -> Result<std::string> {
                                               return std::string("two");
                                             },
                                             nullptr, nullptr, nullptr});
  EXPECT_EQ(Compress("test_only", 0, "x"), "two");
  EXPECT_EQ(strToDecompressFunc("test_only").error().message(),
            "decompression type not recognised: test_only");
}

TEST(AlgorithmsTest, LevelErrors) {
  Register();
  struct Case {
    std::string alg;
    int64_t level;
    std::string want;  // empty: accepted
  } const cases[] = {
      {"gzip", 10, "gzip: invalid compression level: 10"},
      {"gzip", -4, "gzip: invalid compression level: -4"},
      {"gzip", -3, ""},
      {"pgzip", -3, "gzip: invalid compression level: -3"},
      {"zlib", 10, "zlib: invalid compression level: 10"},
      {"flate", -3, "flate: invalid compression level -3: want value in range [-2, 9]"},
      {"flate", -2, ""},
      {"lz4", 10, "lz4: invalid compression level: 10"},
      {"lz4", -1, ""},
      {"lz4", 9, ""},
      {"zstd", -1, ""},
      {"zstd", 22, ""},
  };
  for (const Case& c : cases) {
    // The lookup knows nothing of the level, so it must succeed for every case; a bad level is
    // refused when the function is called.
    Result<CompressFunc> fn = strToCompressFunc(c.alg);
    ASSERT_TRUE(fn.ok());
    Result<std::string> got = (*fn)(c.level, "data");
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.alg << " " << c.level;
    } else {
      ASSERT_FALSE(got.ok()) << c.alg << " " << c.level;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Everything we write, the tools read; everything the tools write, we read; whole buffers and
// streams alike.
TEST(AlgorithmsTest, RoundTripsWithTheTools) {
  Register();
  Files f;
  const std::string data = Corpus();
  const std::string src = f.Write("src", data);
  const std::string py = "/usr/bin/python3 -c ";
  struct Tool {
    std::string alg;
    std::vector<int64_t> levels;
    std::string decode;  // reads file {in}, writes the plain bytes to stdout
    std::string encode;  // compresses {src}, writes to stdout
  } const tools[] = {
      {"gzip", {-3, -2, -1, 0, 1, 6, 9}, "gzip -dc {in}", "gzip -c {src}"},
      {"pgzip", {-2, -1, 0, 5, 9}, "pigz -dc {in}", "pigz -p 4 -c {src}"},
      {"zlib",
       {-2, -1, 0, 9},
       py + "'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\")"
            ".read()))' {in}",
       py + "'import sys,zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],\"rb\")"
            ".read(), 6))' {src}"},
      {"flate",
       {-2, -1, 0, 9},
       py + "'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\")"
            ".read(), -15))' {in}",
       py + "'import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
            "sys.stdout.buffer.write(c.compress(open(sys.argv[1],\"rb\").read())+c.flush())' "
            "{src}"},
      {"lz4", {-1, 0, 1, 5, 9}, "lz4 -dc {in}", "lz4 -c {src}"},
      {"zstd", {-1, 3, 6, 10}, "zstd -dc {in}", "zstd -c {src}"},
  };
  // Replaces each placeholder until none is left, so a path put in must not contain the
  // placeholder itself or the loop would not end.
  auto sub = [](std::string cmd, const std::string& in, const std::string& s) {
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"{in}", in}, {"{src}", s}}) {
      for (size_t p; (p = cmd.find(k)) != std::string::npos;) cmd.replace(p, k.size(), v);
    }
    return cmd;
  };
  for (const Tool& t : tools) {
    for (int64_t level : t.levels) {
      SCOPED_TRACE(t.alg + " level " + std::to_string(level));
      const std::string whole = f.Write("whole", Compress(t.alg, level, data));
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers, which are
      // hundreds of kilobytes or more.
      EXPECT_TRUE(Sh(sub(t.decode, whole, src)) == data);
      const std::string streamed = f.Write("streamed", StreamCompress(t.alg, level, data));
      EXPECT_TRUE(Sh(sub(t.decode, streamed, src)) == data);
    }
    SCOPED_TRACE(t.alg + " from the tool");
    const std::string theirs = Sh(sub(t.encode, "", src));
    Result<std::string> got = Decompress(t.alg, theirs);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == data);
    got = StreamDecompress(t.alg, theirs);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == data);
  }

  // Snappy: blocks for whole buffers, framing for streams, and neither reads the other.
  const std::string peer =
      "/usr/bin/python3 " + f.Write("snappy_peer.py", testing::kSnappyPeer) + " ";
  const std::string block = f.Write("block", Compress("snappy", -1, data));
  EXPECT_TRUE(Sh(peer + "block-d " + block) == data);
  const std::string framed = f.Write("framed", StreamCompress("snappy", -1, data));
  EXPECT_TRUE(Sh(peer + "frame-d " + framed) == data);
  Result<std::string> got = Decompress("snappy", Sh(peer + "block-c " + src));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == data);
  const std::string their_frames = Sh(peer + "frame-c " + src);
  got = StreamDecompress("snappy", their_frames);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == data);
  EXPECT_FALSE(Decompress("snappy", their_frames).ok());
  EXPECT_FALSE(StreamDecompress("snappy", f.Read("block")).ok());
  // A flipped byte in a framed chunk fails its checksum.
  std::string broken = f.Read("framed");
  broken[broken.size() - 3] ^= 0x01;
  EXPECT_FALSE(StreamDecompress("snappy", broken).ok());

  // bzip2 files, one stream and two concatenated.
  const std::string bz = Sh("bzip2 -c " + src);
  // A decoder that stopped at the end of the first stream would return data once instead of twice.
  got = Decompress("bzip2", bz + bz);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == data + data);

  // pgzip over many blocks, in flight together, is one gzip member the tools read.
  std::string big;
  // The product is unsigned and wraps at 2^32, giving scattered numbers: i = 1 gives 2654435761
  // and i = 2 gives 1013904226. The text grows to at least 40 MiB, which is 40 or more blocks of 1
  // MiB.
  for (int i = 0; big.size() < (40u << 20); ++i) big += std::to_string(i * 2654435761u) + " ";
  const std::string big_gz = f.Write("big.gz", Compress("pgzip", 6, big));
  EXPECT_TRUE(Sh("gzip -dc " + big_gz) == big);
  EXPECT_TRUE(Sh("pigz -dc " + big_gz) == big);
  const std::string big_streamed = f.Write("big_streamed.gz", StreamCompress("pgzip", 1, big));
  EXPECT_TRUE(Sh("gzip -dc " + big_streamed) == big);

  // Concatenated gzip members read as one stream.
  const std::string gz = Sh("gzip -c " + src);
  got = Decompress("gzip", gz + gz);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == data + data);
}

// pgzip compresses a large message with at most one 1 MiB block per CPU in flight, however much
// arrives in one write, and a worker that cannot be started leaves its block to the calling
// thread: the stream comes out whole either way.
TEST(AlgorithmsTest, ParallelGzipBoundsItsWorkers) {
  Register();
  Files f;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string big;
  // The shift binds tighter than the comparison, so the target is 2 * cpus + 1 MiB. With 8 CPUs
  // that is 17 MiB, and one worker per block with no bound could reach 17 where 8 are allowed.
  for (int i = 0; big.size() < static_cast<size_t>(2 * cpus + 1) << 20; ++i) {
    big += std::to_string(i * 2654435761u % 100000) + " ";
  }
  struct Case {
    const char* name;
    bool refuse;
  } const cases[] = {{"workers start", false}, {"no worker can start", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Threads already running are taken as the baseline, and peak is lowered to it so that earlier
    // tests do not count.
    const int before = thread_watch::outstanding;
    thread_watch::peak = before;
    // Lifts the refusal even if a call below throws, so later tests can start threads again.
    struct Allow {
      ~Allow() { thread_watch::refuse = false; }
    } allow;
    thread_watch::refuse = c.refuse;
    const std::string whole = f.Write("whole.gz", Compress("pgzip", 1, big));
    const std::string streamed = f.Write("streamed.gz", StreamCompress("pgzip", 1, big));
    thread_watch::refuse = false;
    // With starts refused the peak never moves, so the difference is 0.
    EXPECT_LE(thread_watch::peak - before, cpus);
    EXPECT_TRUE(Sh("gzip -dc " + whole) == big);
    EXPECT_TRUE(Sh("gzip -dc " + streamed) == big);
  }
}

TEST(AlgorithmsTest, EmptyInputGivesACompleteStream) {
  Register();
  Files f;
  const std::string gz = Compress("gzip", -1, "");
  ASSERT_FALSE(gz.empty());
  // No name, no time, operating system unknown.
  ASSERT_GE(gz.size(), 10u);
  // A gzip header has ten fixed bytes: flags at offset 3, modification time at 4 to 7 and
  // operating system at 9, which is why the size is checked first.
  EXPECT_EQ(static_cast<uint8_t>(gz[3]), 0);
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
  // Without the cast a signed char would hold -1 here and not equal 255.
  EXPECT_EQ(static_cast<uint8_t>(gz[9]), 255);
  Sh("gzip -t " + f.Write("empty.gz", gz));
  for (const std::string alg : {"flate", "gzip", "lz4", "pgzip", "snappy", "zlib", "zstd"}) {
    SCOPED_TRACE(alg);
    const std::string z = Compress(alg, -1, "");
    EXPECT_FALSE(z.empty());
    Result<std::string> back = Decompress(alg, z);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, "");
  }
}

TEST(AlgorithmsTest, CorruptAndTruncatedInputFails) {
  Register();
  const std::string data = Corpus();
  for (const std::string alg : {"flate", "gzip", "lz4", "snappy", "zlib", "zstd"}) {
    SCOPED_TRACE(alg);
    std::string z = Compress(alg, -1, data);
    EXPECT_FALSE(Decompress(alg, z.substr(0, z.size() / 2)).ok());
    // The cut is half of the whole-buffer size, not of the streamed size, so it shortens the
    // stream only while that is longer than the cut.
    EXPECT_FALSE(StreamDecompress(alg, StreamCompress(alg, -1, data).substr(0, z.size() / 2)).ok());
    z[z.size() / 2] ^= 0x55;
    z[z.size() / 3] ^= 0x55;
    Result<std::string> got = Decompress(alg, z);
    // Raw deflate and snappy blocks carry no checksum, so damage may decode without an error; what
    // must not happen is getting the original data back.
    EXPECT_TRUE(!got.ok() || *got != data);
  }
  EXPECT_FALSE(Decompress("bzip2", "BZh9not really").ok());
}

// Whole buffers at the cap: output of exactly the cap passes and one byte more fails. zstd
// frames that declare their size (the tool's, two frames with a skippable one between) and ones
// that do not (our streaming writer's, its last block bounded past the cap); zlib decoded through
// its streaming decoder, read whole; the zstd streaming decoder read whole the same way.
TEST(AlgorithmsTest, WholeBuffersAtTheCap) {
  Register();
  Files f;
  const int64_t cap = int64_t{1} << 20;
  // The cap applies to the whole process, so the old value is kept here and restored at the end.
  const int64_t old = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(cap);
  // Two doublings take the corpus from 337,804 to 1,351,216 bytes, enough to cut cap + 1 =
  // 1,048,577 from.
  std::string data = Corpus();
  while (data.size() < static_cast<size_t>(cap) + 1) data += data;
  // The literal is split because a hex escape takes in every hex digit that follows, so the a, b
  // and c would join the last one. The length of 11 is given because the bytes include NULs.
  const std::string skippable(
      "\x50\x2a\x4d\x18\x03\x00\x00\x00"
      "abc",
      11);
  const std::string too_large = codec::ErrStreamTooLarge(cap).message();
  for (const size_t n : {static_cast<size_t>(cap), static_cast<size_t>(cap) + 1}) {
    SCOPED_TRACE(n);
    const std::string plain = data.substr(0, n);
    // Each half stays well under the cap, 524,288 and 524,289 bytes in the failing case, so the
    // limit is reached only if output is added up across frames.
    const std::string half = f.Write("a", plain.substr(0, n / 2));
    const std::string rest = f.Write("b", plain.substr(n / 2));
    const std::string tool = Sh("zstd -q -c " + half) + skippable + Sh("zstd -q -19 -c " + rest);
    const std::string ours = StreamCompress("zstd", 3, plain);
    const Result<std::string> got[] = {
        Decompress("zstd", tool),
        Decompress("zstd", ours),
        Decompress("zlib", Compress("zlib", 6, plain)),
        StreamDecompress("zstd", ours),
    };
    for (const Result<std::string>& g : got) {
      if (n == static_cast<size_t>(cap)) {
        ASSERT_TRUE(g.ok()) << g.error().message();
        EXPECT_TRUE(*g == plain);
      } else {
        ASSERT_FALSE(g.ok());
        EXPECT_EQ(g.error().message(), too_large);
      }
    }
  }
  codec::SetMaxStreamBytes(old);
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so a difference of two
// calls shows only growth beyond the earlier peak.
long PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A gigabyte of zeros fails at the cap, and memory stays near the cap.
TEST(AlgorithmsTest, BombsStopAtTheCap) {
  Register();
  Files f;
  const int64_t cap = int64_t{32} << 20;
  const int64_t old = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(cap);
  const std::string zeros = "head -c 1073741824 /dev/zero | ";
  struct Bomb {
    std::string alg, make;
  } const bombs[] = {
      {"gzip", zeros + "gzip -1 -c"},
      {"zstd", zeros + "zstd -1 -c"},
      {"bzip2", zeros + "bzip2 -1 -c"},
      {"snappy",
       "/usr/bin/python3 -c 'import sys,snappy; "
       "sys.stdout.buffer.write(snappy.compress(bytes(1<<27)))'"},
  };
  for (const Bomb& b : bombs) {
    SCOPED_TRACE(b.alg);
    // Made before the first memory reading, so holding the compressed input is not charged to the
    // decoder.
    const std::string bomb = Sh(b.make);
    const long before = PeakRSSKiB();
    Result<std::string> got = Decompress(b.alg, bomb);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), codec::ErrStreamTooLarge(cap).message());
    // The allowance is three times the cap plus 64 MiB: 32,768 * 3 + 65,536 = 163,840 KiB, or 160
    // MiB, far less than the gigabyte a full decode would need.
    EXPECT_LT(PeakRSSKiB() - before, (cap >> 10) * 3 + 64 * 1024);
  }
  // A zstd frame asking for a 2 GiB window is refused before the window is made.
  const std::string wide = Sh("head -c 1048576 /dev/urandom | zstd --long=31 -c");
  Result<std::string> got = Decompress("zstd", wide);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("zstd: "), std::string::npos);
  codec::SetMaxStreamBytes(old);
}

}  // namespace
}  // namespace morva::impl::pure
