// Fixtures of the merge tests: produce-path files built by the real Builder with the offsets a
// control plane would assign, and a reader that lists every kept record of a file with its
// offset.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ids/ids.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/sparse_page_writer.h"
#include "pkg/stream/segment/test_helpers.h"

namespace vt::stream::segment::testing {

inline const char* kTestVci = "vci_2f1c5a34_8e1b_4c5d_9a6e_0b1c2d3e4f50";

inline VirtualClusterBytes TestVcidBytes() {
  auto fast = ids::VirtualClusterID(kTestVci).GetFastClusterID();
  VirtualClusterBytes out{};
  if (fast.ok()) std::copy_n(fast->bytes.begin(), 16, out.begin());
  return out;
}

struct TRecord {
  std::optional<std::string> key, value;
  int64_t ts_sec = 1'750'000'000;
  std::vector<RecordHeader> headers;
};

// One client batch: records of one stream and shard from one producer.
struct TBatch {
  uint32_t stream = 1, shard = 0;
  int64_t pid = -1;
  std::vector<TRecord> records;
};

struct TFile {
  std::string bytes;
  streampb::FileMetadata md;
};

// A record as read back: where it sits and what it holds.
struct Row {
  uint32_t stream = 0, shard = 0;
  uint64_t offset = 0;
  std::optional<std::string> key, value;
  int64_t ts_ns = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_file_index = false;
  uint64_t file_index = 0;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  os << "{" << r.stream << "/" << r.shard << "@" << r.offset << " " << r.key.value_or("<null>")
     << "=" << r.value.value_or("<null>");
  if (r.has_file_index) os << " fi=" << r.file_index;
  return os << "}";
}

// Builds produce-path files and assigns their offsets per shard in commit order, as the control
// plane does; file indexes count up from 1.
class Committer {
 public:
  TFile Build(uint64_t file_id, const std::vector<TBatch>& batches,
              segmentpb::CompressionType compression = segmentpb::COMPRESSION_TYPE_LZ4,
              bool with_vcid = true) {
    Builder b;
    b.Reset(BuilderConfig{compression, int64_t{1} << 30, 1'000'000});
    int64_t max_ts = 0, min_ts = INT64_MAX;
    for (const TBatch& tb : batches) {
      std::vector<Record> recs;
      for (const TRecord& tr : tb.records) {
        Record r;
        r.StreamID = tb.stream;
        r.ShardID = tb.shard;
        r.ProducerID = tb.pid;
        r.ProducerEpoch = tb.pid > 0 ? 0 : -1;
        r.FirstSequence = tb.pid > 0 ? 0 : -1;
        r.Key = tr.key;
        r.Value = tr.value;
        r.Timestamp = core::WallTime(std::chrono::seconds(tr.ts_sec));
        r.Headers = tr.headers;
        if (with_vcid) r.VirtualClusterID = TestVcidBytes();
        recs.push_back(std::move(r));
        max_ts = std::max(max_ts, tr.ts_sec);
        min_ts = std::min(min_ts, tr.ts_sec);
      }
      auto full = b.AddBatch(recs);
      EXPECT_TRUE(full.ok());
    }
    TFile f;
    streamtypes::StringWriteStream out(&f.bytes);
    WriteResult wr;
    core::Error err = b.WriteTo(core::Context(), &out, &wr);
    EXPECT_FALSE(err) << err.message();
    const FileMetadata& m = wr.FileMetadata;
    f.md.set_file_id(file_id);
    f.md.set_index_offset(wr.FooterWriteResult.Offset);
    f.md.set_index_length(wr.FooterWriteResult.Length);
    for (size_t k = 0; k < m.StreamIDs.size(); ++k) {
      f.md.add_stream_ids(m.StreamIDs[k]);
      f.md.add_shard_ids(m.ShardIDs[k]);
      f.md.add_counts(m.Counts[k]);
      f.md.add_uncompressed_size_hints(m.UncompressedSizeHints[k]);
      uint64_t& next = next_[{m.StreamIDs[k], m.ShardIDs[k]}];
      f.md.add_offsets(next);
      next += m.Counts[k];
    }
    f.md.set_uncompressed_size_hint(m.UncompressedSizeHint);
    f.md.set_file_index_min(next_file_index_);
    f.md.set_file_index_max(next_file_index_);
    ++next_file_index_;
    f.md.set_min_timestamp_nanos(static_cast<uint64_t>(min_ts) * 1'000'000'000);
    f.md.set_max_timestamp_nanos(static_cast<uint64_t>(max_ts) * 1'000'000'000);
    return f;
  }

 private:
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> next_;
  uint64_t next_file_index_ = 1;
};

// Every kept record of a file, in file order, with offset = the batch's first offset (given per
// batch in file order) plus the record's position in the batch.
inline std::vector<Row> ReadRows(const std::string& file, const std::vector<uint64_t>& offsets) {
  std::vector<Row> out;
  segmentpb::SegmentFooter footer = FooterOf(file);
  EXPECT_EQ(static_cast<size_t>(footer.counts_size()), offsets.size());
  PageIter pages("");
  auto records = RecordIter::NewRecordIter();
  for (int i = 0; i < footer.counts_size() && static_cast<size_t>(i) < offsets.size(); ++i) {
    streamtypes::BytesReadStream in(
        std::string_view(file).substr(footer.batch_offsets(i), footer.batch_lengths(i)));
    EXPECT_FALSE(pages.Reset(PageIterOptions{}, &in));
    uint64_t base = 0;
    for (;;) {
      auto more = pages.Next();
      EXPECT_TRUE(more.ok()) << more.error().message();
      if (!more.ok() || !*more) break;
      const segmentpb::RecordBatch* page = *pages.RecordBatch();
      core::Error err = records.ReadPageIntoRecords(
          *page, true,
          [&](uint64_t pos, const DecodedRecord& r, std::string_view) -> core::Result<bool> {
            Row row;
            row.stream = footer.stream_ids(i);
            row.shard = footer.shard_ids(i);
            row.offset = offsets[static_cast<size_t>(i)] + base + pos;
            if (r.Key()) row.key = std::string(*r.Key());
            if (r.Value()) row.value = std::string(*r.Value());
            row.ts_ns = r.timestamp_ns;
            for (const auto& h : r.headers) {
              if (h.Key == kVirtualClusterHeader) continue;
              row.headers.emplace_back(std::string(h.Key), std::string(h.Value));
            }
            row.has_file_index = r.has_file_index;
            row.file_index = r.file_index;
            out.push_back(std::move(row));
            return true;
          });
      EXPECT_FALSE(err) << err.message();
      base += page->count();
    }
  }
  return out;
}

inline std::vector<uint64_t> OffsetsOf(const streampb::FileMetadata& md) {
  return std::vector<uint64_t>(md.offsets().begin(), md.offsets().end());
}

// Rows sorted by where they sit, for comparing files whose batch order differs.
inline std::vector<Row> Sorted(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.stream, a.shard, a.offset) < std::tie(b.stream, b.shard, b.offset);
  });
  return rows;
}

// One batch of stream 1, shard 0 written by hand through a sparse page writer: each step skips
// `skip` positions, then writes `record` (an encoded record) when it is not empty.
struct Step {
  uint64_t skip = 0;
  std::string record;
};
inline std::string HandBuiltFile(std::string_view vcid, const std::vector<Step>& steps,
                                 bool wide = true,
                                 segmentpb::CompressionType c = segmentpb::COMPRESSION_TYPE_NONE) {
  std::string bytes;
  streamtypes::StringWriteStream out(&bytes);
  Writer w(WriterOptions{streamtypes::kFileVersion1, 0});
  w.Reset(&out);
  EXPECT_FALSE(w.WriteHeader(core::Context()));
  auto pgw =
      wide ? New64bitsSparsePageWriter(c, false, 1 << 20) : NewSparsePageWriter(c, false, 1 << 20);
  segmentpb::RecordBatch header;
  header.set_stream_id(1);
  EXPECT_FALSE(w.OpenBatch(core::Context(), header));
  pgw->Reset(1, 0, vcid, &w);
  for (const Step& s : steps) {
    EXPECT_FALSE(pgw->SkipManyRecords(core::Context(), s.skip));
    if (!s.record.empty()) {
      EXPECT_FALSE(pgw->WriteSingleRecord(core::Context(), s.record));
    }
  }
  EXPECT_FALSE(pgw->Flush(core::Context()));
  EXPECT_TRUE(w.CloseBatch(core::Context(), header).ok());
  EXPECT_TRUE(w.WriteFooter(core::Context()).ok());
  return bytes;
}

inline std::string TestVcidText() {
  auto b = TestVcidBytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The merge's view of the input files: one stream per file and pass, in the planner's order.
// It holds its own copy of the bytes, so it may outlive the files it was opened from.
struct OpenedInputs {
  std::vector<std::unique_ptr<const std::string>> bytes;
  std::vector<std::unique_ptr<streamtypes::BytesReadStream>> keep;
  std::vector<streamtypes::ReadStream*> first, second;
};
inline OpenedInputs OpenInputs(const std::vector<TFile>& files,
                               const std::vector<streampb::FileMetadata>& sorted) {
  OpenedInputs in;
  for (const auto& md : sorted) {
    const TFile* file = nullptr;
    for (const auto& f : files) {
      if (f.md.file_id() == md.file_id()) file = &f;
    }
    if (file == nullptr) ADD_FAILURE() << "no bytes for file " << md.file_id();
    in.bytes.push_back(std::make_unique<const std::string>(file != nullptr ? file->bytes : ""));
    for (auto* pass : {&in.first, &in.second}) {
      in.keep.push_back(std::make_unique<streamtypes::BytesReadStream>(*in.bytes.back()));
      pass->push_back(in.keep.back().get());
    }
  }
  return in;
}

}  // namespace vt::stream::segment::testing
