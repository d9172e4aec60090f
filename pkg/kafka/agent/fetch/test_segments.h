#pragma once
// Segment files and control-plane answers for tests of the Fetch path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/filecache/mem_store_for_test.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/sparse_page_writer.h"
#include "pkg/stream/segment/writer.h"
#include "pkg/stream/segmentpath/segmentpath.h"

namespace vt::kafka::agent::fetch::testing {

inline constexpr char kBucket[] = "file:///bucket";
inline constexpr char kCluster[] = "vci_00000000-0000-0000-0000-000000000001";

// Record n of a test partition: key "k<n>", value "v<n>", timestamp 1000+n ms, one header.
inline std::string KeyOf(uint64_t n) { return "k" + std::to_string(n); }
inline std::string ValueOf(uint64_t n) { return "v" + std::to_string(n); }

struct TestFile {
  std::string bytes;
  uint64_t footerOffset = 0;
  uint32_t footerLength = 0;
};

// Batches of pages for one stream and shard; page j of batch i holds batches[i][j] records,
// numbered from first_offset on. producer(n) gives record n's producer ID.
// Writes the footer of the file w writes into f's bytes, and records where it lies.
inline void FinishFile(stream::segment::Writer& w, core::Context& ctx, TestFile& f) {
  auto foot = w.WriteFooter(ctx);
  EXPECT_TRUE(foot.ok());
  f.footerOffset = foot->Offset;
  f.footerLength = foot->Length;
}

inline TestFile MakeBatches(uint32_t stream, uint32_t shard, uint64_t first_offset,
                            const std::vector<std::vector<int>>& batches,
                            segmentpb::CompressionType c = segmentpb::COMPRESSION_TYPE_NONE,
                            int64_t (*producer)(uint64_t) = nullptr) {
  TestFile f;
  stream::streamtypes::StringWriteStream out(&f.bytes);
  stream::segment::Writer w(stream::segment::WriterOptions{stream::streamtypes::FileVersion{2}, 0});
  w.Reset(&out);
  core::Context ctx;
  EXPECT_FALSE(w.WriteHeader(ctx));
  uint64_t n = first_offset;
  for (const auto& page_counts : batches) {
    segmentpb::RecordBatch batch;
    batch.set_stream_id(stream);
    batch.set_shard_id(shard);
    batch.set_kafka_producer_id(-1);
    batch.set_kafka_producer_epoch(-1);
    batch.set_kafka_first_sequence(-1);
    EXPECT_FALSE(w.OpenBatch(ctx, batch));
    for (int count : page_counts) {
      stream::segment::BatchWriter bw;
      bw.Reset(c);
      for (int i = 0; i < count; ++i, ++n) {
        std::vector<stream::segment::RecordHeader> headers{{"h", std::string("x")}};
        EXPECT_FALSE(bw.Write(KeyOf(n), ValueOf(n), int64_t(1000 + n) * 1'000'000,
                              segmentpb::CREATE_TIME, headers, producer ? producer(n) : -1));
      }
      segmentpb::RecordBatch page = **bw.Close();
      page.set_stream_id(stream);
      page.set_shard_id(shard);
      page.set_kafka_producer_id(-1);
      page.set_kafka_producer_epoch(-1);
      page.set_kafka_first_sequence(-1);
      EXPECT_FALSE(w.WritePage(ctx, page));
    }
    EXPECT_TRUE(w.CloseBatch(ctx, batch).ok());
  }
  FinishFile(w, ctx, f);
  return f;
}

inline TestFile MakeFile(uint32_t stream, uint32_t shard, uint64_t first_offset,
                         const std::vector<int>& page_counts,
                         segmentpb::CompressionType c = segmentpb::COMPRESSION_TYPE_NONE,
                         int64_t (*producer)(uint64_t) = nullptr) {
  return MakeBatches(stream, shard, first_offset, {page_counts}, c, producer);
}

// Batches of merged pages as compaction writes them: page j of batch i is batches[i][j], one
// character per position, 'r' for a record kept there and '.' for a hole left by a removed one.
// Positions are numbered from first_offset on; the record at offset n is record n.
inline TestFile MakeCompactedBatches(uint32_t stream, uint32_t shard, uint64_t first_offset,
                                     const std::vector<std::vector<std::string>>& batches) {
  TestFile f;
  stream::streamtypes::StringWriteStream out(&f.bytes);
  stream::segment::Writer w(stream::segment::WriterOptions{stream::streamtypes::FileVersion{2}, 0});
  w.Reset(&out);
  core::Context ctx;
  EXPECT_FALSE(w.WriteHeader(ctx));
  auto pages = stream::segment::New64bitsSparsePageWriter(segmentpb::COMPRESSION_TYPE_NONE, false,
                                                          uint64_t{16} << 20);
  uint64_t n = first_offset;
  for (const auto& batch_pages : batches) {
    segmentpb::RecordBatch batch;
    batch.set_stream_id(stream);
    batch.set_shard_id(shard);
    EXPECT_FALSE(w.OpenBatch(ctx, batch));
    pages->Reset(stream, shard, std::string(16, '\1'), &w);
    for (const std::string& positions : batch_pages) {
      for (char c : positions) {
        if (c == '.') {
          EXPECT_FALSE(pages->SkipSingleRecord(ctx));
        } else {
          segmentpb::RecordBatch::Record rec;
          rec.set_key(KeyOf(n));
          rec.set_value(ValueOf(n));
          rec.set_timestamp_ns(int64_t(1000 + n) * 1'000'000);
          rec.set_producer_id(-1);
          auto* h = rec.add_headers();
          h->set_key("h");
          h->set_value("x");
          EXPECT_FALSE(pages->WriteSingleRecord(ctx, rec.SerializeAsString()));
        }
        ++n;
      }
      EXPECT_FALSE(pages->Flush(ctx));  // a page of its own, its trailing holes with it
    }
    EXPECT_TRUE(w.CloseBatch(ctx, batch).ok());
  }
  FinishFile(w, ctx, f);
  return f;
}

inline void AddPointer(streampb::GetRecordsResponse* resp, const TestFile& f, uint64_t file_id,
                       uint64_t offset, uint64_t count, uint64_t size_hint = 1000,
                       uint32_t batch_index = 0) {
  auto* p = resp->add_pointers();
  p->set_file_id(file_id);
  p->set_file_index_offset(f.footerOffset);
  p->set_file_index_length(f.footerLength);
  p->set_offset(offset);
  p->set_batch_index(batch_index);
  p->set_count(count);
  p->set_uncompressed_size_hint(size_hint);
  p->set_bucket_id(1);
}

inline void AddBucket(streampb::GetRecordsResponse* resp) {
  auto* b = resp->add_buckets();
  b->set_bucket_id(1);
  b->set_bucket_url(kBucket);
}

inline void SetOffsets(streampb::GetRecordsResponse* resp, uint64_t first, uint64_t last) {
  resp->mutable_extended_shard_info()->set_first_offset(first);
  resp->mutable_extended_shard_info()->set_last_offset(last);
}

inline void PutFile(filecache::testing::MemStore& store, uint64_t file_id, const TestFile& f) {
  store.Put(kBucket, stream::segmentpath::Path(kCluster, file_id, kBucket), f.bytes);
}

}  // namespace vt::kafka::agent::fetch::testing
