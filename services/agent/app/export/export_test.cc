/*
 * Builds segment files in memory, runs them through ExportToJson and compares the JSON, or the
 * error text, with fixed expectations. SamplePages and Finish make the pages, FileOf wraps pages
 * in a header and a footer, and the fixture's Export carries the bytes through a temporary
 * directory and back as one string. Success and failure share that return value, so a test tells
 * them apart by the "error: " prefix.
 */
#include "services/agent/app/export/export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/core/test_temp_dir.h"
#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/bitmap.h"
#include "pkg/stream/segment/writer.h"

namespace vt::app::exporter {
namespace {

namespace fs = std::filesystem;
using stream::segment::BatchWriter;
using stream::segment::RecordHeader;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Ends the page in w and returns it as a separate object, so the caller can Reset w and build the
// next page. The -1 in the three producer fields is Kafka's way of saying that no idempotent
// producer wrote the batch.
segmentpb::RecordBatch Finish(BatchWriter& w, uint32_t stream) {
  segmentpb::RecordBatch p = **w.Close();
  p.set_stream_id(stream);
  p.set_kafka_producer_id(-1);
  p.set_kafka_producer_epoch(-1);
  p.set_kafka_first_sequence(-1);
  return p;
}

// Two batches: the first holds a null key with headers and an empty key with a null value; the
// second, compressed, an empty non-null value.
std::vector<segmentpb::RecordBatch> SamplePages() {
  std::vector<segmentpb::RecordBatch> pages;
  BatchWriter w;
  w.Reset(segmentpb::COMPRESSION_TYPE_NONE);
  // One header has a value, one an empty value and one a null value; the second name also needs
  // HTML escaping.
  std::vector<RecordHeader> headers = {
      {"h1", std::string("x")}, {"<h&>", std::string()}, {"h3", std::nullopt}};
  EXPECT_FALSE(w.Write(std::nullopt, "a", 0, segmentpb::CREATE_TIME, headers, -1));
  EXPECT_FALSE(w.Write("", std::nullopt, 5000, segmentpb::LOG_APPEND_TIME, {}, -1));
  pages.push_back(Finish(w, 1));
  w.Reset(segmentpb::COMPRESSION_TYPE_ZSTD);
  EXPECT_FALSE(w.Write("hello", "", 7, segmentpb::CREATE_TIME, {}, -1));
  pages.push_back(Finish(w, 2));
  return pages;
}

// "YQ==" is "a", "eA==" is "x" and "aGVsbG8=" is "hello". The first record's time of 0 leaves out
// timestamp_ns, and the headers with an empty and with a null value look alike: both have only a
// key.
constexpr std::string_view kSampleJSON =
    "{\"records\":["
    "{\"key_is_null\":true,\"value\":\"YQ==\",\"timestamp_type\":\"create_time\","
    "\"headers\":[{\"key\":\"h1\",\"value\":\"eA==\"},{\"key\":\"\\u003ch\\u0026\\u003e\"},"
    "{\"key\":\"h3\"}]},"
    "{\"value_is_null\":true,\"timestamp_ns\":5000,\"timestamp_type\":\"log_append_time\"},"
    "{\"key\":\"aGVsbG8=\",\"timestamp_ns\":7,\"timestamp_type\":\"create_time\"}"
    "\n]}";

// The writer is driven in file order: header, one batch per page, footer. An empty list gives a
// header followed directly by the footer.
std::string FileOf(uint64_t version, std::vector<segmentpb::RecordBatch> pages) {
  std::string file;
  stream::streamtypes::StringWriteStream out(&file);
  stream::segment::Writer w(
      stream::segment::WriterOptions{stream::streamtypes::FileVersion{version}, 0});
  w.Reset(&out);
  core::Context ctx;
  EXPECT_FALSE(w.WriteHeader(ctx));
  for (auto& p : pages) EXPECT_TRUE(w.WriteBatch(ctx, p).ok());
  EXPECT_TRUE(w.WriteFooter(ctx).ok());
  return file;
}

// GoogleTest builds a new fixture for each test, so tests do not share a directory; calls of
// Export within one test do share "in" and "out.json".
class ExportTest : public ::testing::Test {
 protected:
  // Exports the file's bytes; returns the document, or the error text prefixed with "error: ".
  std::string Export(std::string_view segment) {
    WriteFile(dir_ / "in", segment);
    core::Error err = ExportToJson(dir_ / "in", dir_ / "out.json");
    if (err) return "error: " + err.message();
    return ReadAll(dir_ / "out.json");
  }

  vt::core::testing::TempDir dir_{"vt_export_test"};
};

TEST_F(ExportTest, Version0And1FilesExportTheSameRecords) {
  for (uint64_t version : {0, 1}) {
    EXPECT_EQ(Export(FileOf(version, SamplePages())), kSampleJSON) << "version " << version;
  }
  // A batch of two pages: both are exported, the end-of-batch page is not counted.
  std::string file;
  stream::streamtypes::StringWriteStream out(&file);
  stream::segment::Writer w(stream::segment::WriterOptions{stream::streamtypes::kFileVersion1, 0});
  w.Reset(&out);
  core::Context ctx;
  ASSERT_FALSE(w.WriteHeader(ctx));
  auto pages = SamplePages();
  // The batch is opened for pages[0], which is on stream 1, so the second page moves from stream 2
  // to match it.
  pages[1].set_stream_id(1);
  ASSERT_FALSE(w.OpenBatch(ctx, pages[0]));
  ASSERT_FALSE(w.WritePage(ctx, pages[0]));
  ASSERT_FALSE(w.WritePage(ctx, pages[1]));
  ASSERT_TRUE(w.CloseBatch(ctx, pages[0]).ok());
  ASSERT_TRUE(w.WriteFooter(ctx).ok());
  EXPECT_EQ(Export(file), kSampleJSON);
}

TEST_F(ExportTest, FileWithoutPagesAndReplacedOutput) {
  // These 100 bytes are longer than the 14-byte document expected next; any left behind would show
  // up after its closing brace.
  WriteFile(dir_ / "out.json", std::string(100, 'x'));
  EXPECT_EQ(Export(FileOf(1, {})), "{\"records\":[]}");
  boost::json::value v = boost::json::parse(Export(FileOf(1, SamplePages())));
  EXPECT_EQ(v.at("records").as_array().size(), 3u);
}

TEST_F(ExportTest, CompactedPagesExportOnlyKeptRecords) {
  // 64-bit bitmap: positions 1 and 2 were dropped by compaction.
  BatchWriter w;
  w.Reset(segmentpb::COMPRESSION_TYPE_LZ4);
  ASSERT_FALSE(w.Write("k0", "v0", 1, segmentpb::CREATE_TIME, {}, -1));
  w.SkipManyRecords(2);
  ASSERT_FALSE(w.Write("k3", "v3", 1, segmentpb::CREATE_TIME, {}, -1));
  segmentpb::RecordBatch sparse64 = Finish(w, 1);
  // Makes sure that the writer stored the gap as a 64-bit bitmap; otherwise that path would go
  // untested.
  ASSERT_FALSE(sparse64.record_indexes_64().empty());

  // An older page with a 32-bit bitmap: of three positions only the last one was kept.
  w.Reset(segmentpb::COMPRESSION_TYPE_NONE);
  ASSERT_FALSE(w.Write("c", "v", 1, segmentpb::CREATE_TIME, {}, -1));
  segmentpb::RecordBatch sparse32 = Finish(w, 2);
  // One record is stored, but the count now claims positions 0 to 2; the bitmap marks position 2
  // as the stored one.
  sparse32.set_count(3);
  stream::segment::Bitmap32 kept;
  kept.Add(2);
  kept.SerializeAppend(*sparse32.mutable_record_indexes());

  std::string doc = Export(FileOf(1, {sparse64, sparse32}));
  // With an error code the parser does not throw on bad JSON, so the assertion below can print the
  // document.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(doc, ec);
  ASSERT_FALSE(ec) << doc;
  std::vector<std::string> keys;
  for (const auto& r : v.at("records").as_array()) {
    keys.emplace_back(r.at("key").as_string().c_str());
  }
  // "k0", "k3", "c" in Base64.
  EXPECT_EQ(keys, (std::vector<std::string>{"azA=", "azM=", "Yw=="})) << doc;
}

TEST_F(ExportTest, DamagedFilesFailWithTheReadersError) {
  const std::string good = FileOf(1, SamplePages());
  std::string flipped = good;
  flipped[40] ^= 0x5a;  // inside the first page: its checksum no longer matches
  std::string footer_first = FileOf(1, {});
  // The 13 bytes that the "header only" case keeps are cut off here, so the file starts at its
  // footer.
  footer_first = footer_first.substr(13);  // no header element

  struct Case {
    std::string name;
    std::string file;
    std::string want;  // part of the error text
  } cases[] = {
      {"empty", "", "failed reading input SegmentHeader at index 0"},
      {"header only", good.substr(0, 13), "EOF"},
      {"cut in a page", good.substr(0, 30), "EOF"},
      {"cut in the footer", good.substr(0, good.size() - 3), "EOF"},
      {"page bytes changed", flipped, "checksum"},
      {"no header", footer_first, "expected to read SegmentHeader at index 0"},
      {"huge length", std::string(good.substr(0, 13)) + "\xff\xff\xff\xff\x0f", ""},
  };
  for (const auto& c : cases) {
    std::string got = Export(c.file);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.name << ": " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(ExportTest, EmptyOutputPathFailsAfterReading) {
  // The first test exports these same bytes successfully, so the failure must come from the output
  // side. Export is bypassed because it fixes the output path.
  WriteFile(dir_ / "in", FileOf(1, SamplePages()));
  core::Error err = ExportToJson(dir_ / "in", "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("open"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace vt::app::exporter
