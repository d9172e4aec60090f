#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/protostream/reader.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream::segment {

struct PageIterOptions {
  // The input is a range of pages: its end ends the current batch normally.
  bool InteriorRead = false;
  // The page's record set stays in the iterator's read buffer instead of being copied into the
  // decoded page: RecordSet() views it and RecordBatch()->record_set() is empty. A reader that
  // holds one page at a time then holds its record set once.
  bool BorrowRecordSet = false;
  // With BorrowRecordSet: an LZ4 record set is decoded inside that same buffer, so the reader
  // holds about one uncompressed page. RecordSet() is then the decoded set.
  bool DecompressInPlace = false;
  // The read buffer, once it grows to 1 MiB or more, is a mapping of its own
  // (protostream::Reader::MapLargeBuffers): a page that grows it is never held twice.
  bool MapLargeBuffers = false;
};

// Walks the pages of one batch after another from a stream positioned at a batch's first page.
// Every page's checksum is verified. Reused; one task at a time.
class PageIter {
 public:
  // fault_name: the fault point consulted before each page ("" for none).
  explicit PageIter(std::string fault_name);

  core::Error Reset(PageIterOptions opts, streamtypes::ReadStream* in);
  // As Reset, over bytes already in memory that outlive the walk: pages are decoded where they
  // lie, not copied into the read buffer first, and a borrowed record set views data (an LZ4
  // one is decoded from where it lies into the read buffer).
  core::Error ResetView(PageIterOptions opts, std::string_view data);
  // True when a page was read; false at the end of the current batch (no error) or on failure.
  core::Result<bool> Next();
  // The current page (overwritten by the next Next), or the sticky error.
  core::Result<const segmentpb::RecordBatch*> RecordBatch() const;
  // The current page's record set (valid until the next Next), borrowed or not, with the
  // compression it is in now.
  RecordSetView RecordSet() const;
  // Lets Next go on with the batch that follows in the input.
  void SkipOverEOF();

 private:
  core::Result<bool> Fail(core::Error err) {
    sticky_ = err;
    return err;
  }

  // The next element's payload: from in_, or in place from view_.
  core::Result<std::string_view> ReadElement();
  // Decodes the page's element data into page_, leaving the record set in place.
  bool ParseBorrowing(std::string_view data);
  // Decodes the borrowed LZ4 record set within reader_'s buffer.
  core::Error DecompressBorrowed();

  std::string fault_name_;
  protostream::Reader reader_;
  segmentpb::RecordBatch page_;
  std::string_view borrowed_;  // the record set: in reader_'s buffer, in rest_ or in view_
  segmentpb::CompressionType borrowed_compression_ = segmentpb::COMPRESSION_TYPE_NONE;
  std::string rest_;  // the page's other fields, when they had to be put together
  streamtypes::ReadStream* in_ = nullptr;
  std::string_view view_;  // the unread rest of the in-memory input when in_ is null
  bool in_view_ = false;
  core::Error sticky_;
  bool eof_ = false;
  PageIterOptions opts_;
};

}  // namespace vt::stream::segment
