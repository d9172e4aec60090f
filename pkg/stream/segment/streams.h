#pragma once

// The input side of a merge: every input segment file is one byte stream opened at its start and
// read strictly forward, once per pass. A pass checks that each input starts with a header
// element and moves a stream from batch to batch as the merge operations ask; it never moves a
// stream back.

#include <memory>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/protostream/reader.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/mergeplanner.h"
#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream::segment {

class InputStreamPass {
 public:
  InputStreamPass();

  // Takes the streams (indexed like MergeOp::OldFileIndex) with a read count of 0 each.
  void Reset(std::vector<streamtypes::ReadStream*> streams);
  core::Error ReadAndValidateHeaders();
  // Positions the page iterator on the batch the operation names.
  core::Error AdvanceToNextMergeOp(const MergeOp& op);

  PageIter& Pages() { return pi_; }
  size_t NumStreams() const { return in_streams_.size(); }
  int ReadCount(size_t i) const { return read_counts_.at(i); }

 private:
  core::Error AdvanceToNextBatch();

  std::vector<int> read_counts_;
  std::vector<streamtypes::ReadStream*> in_streams_;
  PageIter pi_;
  protostream::Reader pr_;
};

// The two passes over the same inputs: the first read by every merge batch writer, the second
// only by the two-pass compacted-topic writer.
struct InStreams {
  InputStreamPass FirstPass;
  InputStreamPass SecondPass;
  bool has_second = false;

  void Reset(std::vector<streamtypes::ReadStream*> first,
             std::optional<std::vector<streamtypes::ReadStream*>> second);
  core::Error ReadAndValidateHeaders();
};

// Reads each input on from where it stands to its footer element and decodes the footer.
core::Result<std::vector<segmentpb::SegmentFooter>> ReadFooters(
    const std::vector<streamtypes::ReadStream*>& inputs);

}  // namespace vt::stream::segment
