/*
 * Test helpers that take a finished segment file apart and check it against its footer. SplitFile
 * cuts the bytes into elements, FooterOf decodes the last of them, and ExpectFooterInvariants
 * compares the footer's lists with each other and with the page elements found at the offsets they
 * give. Failures are reported through gtest, so the helpers must run inside a test.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/protostream/reader.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/element.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream::segment::testing {

// Gives "0A FF" for the bytes 0x0a 0xff. Going through unsigned char keeps bytes from 0x80 up from
// becoming negative ints.
inline std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += core::Sprintf("%02X ", int{c});
  if (!out.empty()) out.pop_back();
  return out;
}

// The offset counts from the start of the file and the length includes the framing, so offset +
// length is where the next element starts. The data is a copy and does not depend on the file's
// buffer.
struct FileElement {
  uint64_t offset = 0;
  uint32_t length = 0;
  int type = 0;
  std::string data;
};

// Splits a whole file into its framed elements, checking each one's checksum.
inline std::vector<FileElement> SplitFile(std::string_view file) {
  std::vector<FileElement> out;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t framed = 0;
    auto payload = protostream::SplitElement(file.substr(pos), &framed);
    EXPECT_TRUE(payload.ok()) << payload.error().message();
    // EXPECT_TRUE does not leave the function, so the loop is ended by hand; the elements found so
    // far are still returned.
    if (!payload.ok()) break;
    auto el = DecodeElement(*payload);
    EXPECT_TRUE(el.ok()) << el.error().message();
    if (!el.ok()) break;
    out.push_back({pos, static_cast<uint32_t>(framed), el->type, std::string(el->data)});
    pos += framed;
  }
  return out;
}

inline segmentpb::SegmentFooter FooterOf(std::string_view file) {
  auto els = SplitFile(file);
  segmentpb::SegmentFooter f;
  // No elements gives a default footer. For a file broken at its first element, SplitFile has
  // already recorded the failure.
  if (!els.empty()) {
    EXPECT_EQ(els.back().type, segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_FOOTER);
    EXPECT_TRUE(f.ParseFromString(els.back().data));
  }
  return f;
}

// The invariants every well-formed file keeps between its footer and its bytes.
inline void ExpectFooterInvariants(std::string_view file, const segmentpb::SegmentFooter& f,
                                   uint64_t footer_offset) {
  const int batches = f.counts_size();
  // These lists have one entry per batch, with counts as the reference for their length.
  for (int n :
       {f.stream_ids_size(), f.shard_ids_size(), f.batch_offsets_size(), f.batch_lengths_size(),
        f.batch_checksum_crc32s_size(), f.batch_page_offsets_size(), f.batch_page_counts_size(),
        f.uncompressed_size_hints_size(), f.kafka_producer_ids_size(),
        f.kafka_producer_epochs_size(), f.kafka_first_sequences_size(), f.positions_size()}) {
    EXPECT_EQ(n, batches);
  }
  const int pages = f.page_offsets_size();
  for (int n : {f.page_lengths_size(), f.page_checksum_crc32s_size(),
                f.page_uncompressed_size_hints_size(), f.page_record_counts_size()}) {
    EXPECT_EQ(n, pages);
  }
  EXPECT_EQ(f.offsets_size(), 0);
  uint64_t next = 13;  // right after the header element
  uint64_t page_index = 0;
  uint64_t total_hint = 0;
  // Batches must lie back to back: one at 13 with length 200 puts the next at 213, and the footer
  // follows the last. page_index is the running sum of page counts, so batches of 2 and 3 pages
  // start at pages 0 and 2.
  for (int i = 0; i < batches; ++i) {
    EXPECT_EQ(f.batch_page_offsets(i), page_index);
    EXPECT_EQ(f.batch_offsets(i), next) << "batch " << i;
    EXPECT_EQ(f.batch_offsets(i), f.page_offsets(static_cast<int>(f.batch_page_offsets(i))));
    next = f.batch_offsets(i) + f.batch_lengths(i);
    uint64_t count = 0, hint = 0;
    for (uint64_t p = 0; p < f.batch_page_counts(i); ++p) {
      count += f.page_record_counts(static_cast<int>(page_index + p));
      hint += f.page_uncompressed_size_hints(static_cast<int>(page_index + p));
    }
    EXPECT_EQ(count, f.counts(i));
    EXPECT_EQ(hint, f.uncompressed_size_hints(i));
    total_hint += hint;
    page_index += f.batch_page_counts(i);
    // The batch checksum is expected to be 0; the checksums compared with the file are those of
    // the pages.
    EXPECT_EQ(f.batch_checksum_crc32s(i), 0u);
  }
  EXPECT_EQ(page_index, static_cast<uint64_t>(pages));
  EXPECT_EQ(total_hint, f.uncompressed_size_hint());
  EXPECT_EQ(footer_offset, next);
  // Every page's checksum in the footer is the one stored in its element.
  for (int p = 0; p < pages; ++p) {
    size_t framed = 0;
    auto payload = protostream::SplitElement(file.substr(f.page_offsets(p)), &framed);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(framed, f.page_lengths(p));
    auto el = DecodeElement(*payload);
    ASSERT_TRUE(el.ok());
    EXPECT_EQ(el->checksum, f.page_checksum_crc32s(p));
  }
  // Producer rows sorted, positions a permutation.
  std::vector<bool> seen(static_cast<size_t>(batches));
  for (int i = 0; i < batches; ++i) {
    if (i > 0) {
      // Tuples compare id first, then epoch, then sequence. Equal neighbours are allowed.
      auto key = [&](int j) {
        return std::tuple(f.kafka_producer_ids(j), f.kafka_producer_epochs(j),
                          f.kafka_first_sequences(j));
      };
      EXPECT_LE(key(i - 1), key(i));
    }
    // The range is asserted first because the value indexes seen. As many entries as batches, all
    // in range and none repeated, means each index occurs once.
    ASSERT_GE(f.positions(i), 0);
    ASSERT_LT(f.positions(i), batches);
    EXPECT_FALSE(seen[static_cast<size_t>(f.positions(i))]);
    seen[static_cast<size_t>(f.positions(i))] = true;
  }
}

}  // namespace vt::stream::segment::testing
