#pragma once

#include <string_view>

#include "pkg/core/sprintf.h"
#include "pkg/protostream/reader.h"
#include "pkg/stream/segment/element.h"
#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream::segment::testing {

// Reads a whole file the two ways readers do: from its start page by page up to the footer, and
// by the footer's batch ranges, decoding every record. Returns the first failure. Used by the
// tests and the fuzz target, so it must survive any input.
inline core::Error ScanFile(std::string_view file, size_t* records_seen = nullptr) {
  size_t seen = 0;
  auto records = RecordIter::NewRecordIter();
  auto decode_page = [&](const segmentpb::RecordBatch& page) -> core::Error {
    return records.ReadPageIntoRecords(
        page, true, [&](uint64_t, const DecodedRecord&, std::string_view) -> core::Result<bool> {
          ++seen;
          return true;
        });
  };
  // From the start: header, then batches until the footer.
  streamtypes::BytesReadStream in(file);
  protostream::Reader reader;
  auto first = reader.ReadBytes(in);
  if (!first.ok()) return first.error();
  auto header = DecodeElement(*first);
  if (!header.ok()) return header.error();
  if (header->type != segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_HEADER) {
    return core::Error("first element is not a header");
  }
  const size_t batches_start = file.size() - in.Remaining();
  PageIter pages("");
  VT_RETURN_IF_ERROR(pages.Reset(PageIterOptions{}, &in));
  for (;;) {
    const size_t before = in.Remaining();
    auto more = pages.Next();
    if (!more.ok()) {
      // Running into the footer ends the scan; anything else is a failure.
      if (more.error().message().find("found Element type SEGMENT_ELEMENT_SEGMENT_FOOTER") !=
          std::string::npos) {
        if (in.Remaining() != 0) return core::Error("bytes after the footer");
        break;
      }
      return more.error();
    }
    if (*more) {
      VT_RETURN_IF_ERROR(decode_page(**pages.RecordBatch()));
    } else {
      pages.SkipOverEOF();
      if (in.Remaining() == before) return core::Error("no progress");
    }
  }
  const size_t from_start = seen;
  seen = 0;
  // By the footer: it is the last element; find it by walking the framing.
  size_t pos = batches_start, last = batches_start, last_len = 0;
  while (pos < file.size()) {
    size_t framed = 0;
    auto payload = protostream::SplitElement(file.substr(pos), &framed);
    if (!payload.ok()) return payload.error();
    last = pos;
    last_len = framed;
    pos += framed;
  }
  segmentpb::SegmentFooter footer;
  VT_RETURN_IF_ERROR(ReadFooterRange(file.substr(last, last_len), &footer));
  for (int i = 0; i < footer.batch_offsets_size() && i < footer.batch_lengths_size(); ++i) {
    const uint64_t off = footer.batch_offsets(i), len = footer.batch_lengths(i);
    if (off > file.size() || len > file.size() - off) return core::Error("batch outside the file");
    streamtypes::BytesReadStream batch(file.substr(off, len));
    VT_RETURN_IF_ERROR(pages.Reset(PageIterOptions{}, &batch));
    for (;;) {
      auto more = pages.Next();
      if (!more.ok()) return more.error();
      if (!*more) break;
      VT_RETURN_IF_ERROR(decode_page(**pages.RecordBatch()));
    }
  }
  if (seen != from_start) return core::Error("footer and file disagree on the records");
  if (records_seen != nullptr) *records_seen = seen;
  return {};
}

}  // namespace vt::stream::segment::testing
