#pragma once

#include <string>

#include "pkg/core/result.h"
#include "pkg/protostream/reader.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream::segment {

struct PageIterOptions {
  // The input is a range of pages: its end ends the current batch normally.
  bool InteriorRead = false;
};

// Walks the pages of one batch after another from a stream positioned at a batch's first page.
// Every page's checksum is verified. Reused; one task at a time.
class PageIter {
 public:
  // fault_name: the fault point consulted before each page ("" for none).
  explicit PageIter(std::string fault_name);

  core::Error Reset(PageIterOptions opts, streamtypes::ReadStream* in);
  // True when a page was read; false at the end of the current batch (no error) or on failure.
  core::Result<bool> Next();
  // The current page (overwritten by the next Next), or the sticky error.
  core::Result<const segmentpb::RecordBatch*> RecordBatch() const;
  // Lets Next go on with the batch that follows in the input.
  void SkipOverEOF();

 private:
  core::Result<bool> Fail(core::Error err) {
    sticky_ = err;
    return err;
  }

  std::string fault_name_;
  protostream::Reader reader_;
  segmentpb::RecordBatch page_;
  streamtypes::ReadStream* in_ = nullptr;
  core::Error sticky_;
  bool eof_ = false;
  PageIterOptions opts_;
};

}  // namespace vt::stream::segment
