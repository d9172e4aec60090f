/*
 * Exercises the compress and decompress processors against the shared algorithm table. The fixture
 * builds processors from JSON configuration and runs batches synchronously; the tests then check
 * the documented algorithm lists, round trips, and where each kind of failure surfaces. The table
 * outlives a single test, so what one test registers is seen by those that run after it.
 */
#include "morva/internal/impl/pure/processor_compress.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/extended/zstd.h"
#include "morva/internal/impl/pure/processor_decompress.h"
#include "morva/internal/impl/pure/test_util.h"
#include "pkg/compression/compression.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using component::testing::Text;
using testing::Conf;

// The harness base supplies `obs`, the captured log `out` and the metric counters, which both
// kinds of processor share within a test.
class CompressProcTest : public ::testing::Test, public component::testing::Harness {
 protected:
  // Runs once before the first test of the suite, since building a spec or a processor reads the
  // table.
  static void SetUpTestSuite() { RegisterBaseAlgorithms(); }

  component::processor::V1Ptr Compress(const std::string& json) {
    // The configuration is parsed against the processor's own spec, so defaults such as the level
    // come from there.
    auto p = NewCompressProcessor(Conf(CompressProcessorSpec(), json), obs);
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? *p : nullptr;
  }
  component::processor::V1Ptr Decompress(const std::string& json) {
    auto p = NewDecompressProcessor(Conf(DecompressProcessorSpec(), json), obs);
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? *p : nullptr;
  }
  message::Batch Run(const component::processor::V1Ptr& p, message::Batch b) {
    auto got = vt::core::RunSync(p->ProcessBatch(vt::core::Context(), std::move(b)));
    EXPECT_TRUE(got.ok());
    // An empty batch stands for a failed run or an unexpected number of batches, so the callers'
    // length assertions stop the test before it indexes a message.
    if (!got.ok() || got->size() != 1) return message::Batch();
    return (*got)[0];
  }
};

// Depends on running before `RegisterZstd` is called, which holds in GoogleTest's default
// definition order; afterwards the lists would gain `zstd`. The two lists differ by `bzip2`, which
// can only be decompressed.
TEST_F(CompressProcTest, DocumentationListsTheTableBeforeZstd) {
  EXPECT_EQ(CompressProcessorSpec().Summary,
            "Compresses messages according to the selected algorithm. Supported compression "
            "algorithms are: [flate gzip lz4 pgzip snappy zlib]");
  EXPECT_EQ(DecompressProcessorSpec().Summary,
            "Decompresses messages according to the selected algorithm. Supported decompression "
            "algorithms are: [bzip2 flate gzip lz4 pgzip snappy zlib]");
}

TEST_F(CompressProcTest, RoundTripsKeepingMetadata) {
  extended::RegisterZstd();
  for (const std::string alg : {"flate", "gzip", "lz4", "pgzip", "snappy", "zlib", "zstd"}) {
    SCOPED_TRACE(alg);
    // The second message is empty, to check that empty content survives each codec as well.
    message::Batch in = Msgs({"hello hello hello", ""});
    in.At(0).MetaSetMut("k", value::Value::String("v"));
    message::Batch packed = Run(Compress(R"({"algorithm":")" + alg + R"("})"), in);
    ASSERT_EQ(packed.Len(), 2u);
    EXPECT_NE(Text(packed.At(0)), "hello hello hello");
    EXPECT_FALSE(packed.At(0).ErrorGet());
    message::Batch back = Run(Decompress(R"({"algorithm":")" + alg + R"("})"), packed);
    ASSERT_EQ(back.Len(), 2u);
    EXPECT_EQ(Text(back.At(0)), "hello hello hello");
    EXPECT_EQ(Text(back.At(1)), "");
    EXPECT_EQ(back.At(0).MetaGetStr("k"), "v");
  }
  // snappy's processor output is the block format.
  message::Batch packed = Run(Compress(R"({"algorithm":"snappy"})"), Msgs({"abc"}));
  // The expected bytes are produced by calling the block encoder directly, because a round trip
  // alone would pass with any framing both sides agree on.
  std::string block;
  vt::compression::CompressSnappyBlock(block, "abc");
  EXPECT_EQ(Text(packed.At(0)), block);
}

TEST_F(CompressProcTest, FailuresFlagMessagesOrConstruction) {
  // `bzip2` is in the table, but without a compressor, and gives the same error as an unknown
  // name.
  auto bad = NewCompressProcessor(Conf(CompressProcessorSpec(), R"({"algorithm":"bzip2"})"), obs);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "compression type not recognised: bzip2");
  auto unknown =
      NewDecompressProcessor(Conf(DecompressProcessorSpec(), R"({"algorithm":"nope"})"), obs);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "compression type not recognised: nope");

  // Level 42 gets through construction; the message then fails in the codec, keeps its content and
  // carries the codec's error.
  message::Batch got = Run(Compress(R"({"algorithm":"gzip","level":42})"), Msgs({"keep me"}));
  ASSERT_EQ(got.Len(), 1u);
  EXPECT_EQ(Text(got.At(0)), "keep me");
  EXPECT_EQ(got.At(0).ErrorGet().message(), "gzip: invalid compression level: 42");
  EXPECT_NE(
      this->out->Text().find("Failed to compress message: gzip: invalid compression level: 42"),
      std::string::npos);

  got = Run(Decompress(R"({"algorithm":"gzip"})"), Msgs({"not gzip"}));
  ASSERT_EQ(got.Len(), 1u);
  EXPECT_EQ(Text(got.At(0)), "not gzip");
  EXPECT_TRUE(got.At(0).ErrorGet());
  // One failed compression plus one failed decompression makes 2; the two refused constructions
  // add nothing.
  EXPECT_EQ(Counter("processor_error"), 2);
}

}  // namespace
}  // namespace morva::impl::pure
