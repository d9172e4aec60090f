/*
 * Moves the input streams of a merge forward, batch by batch, and reads footers. A pass is used in
 * a fixed order: Reset hands it the streams, ReadAndValidateHeaders takes one element off each,
 * then AdvanceToNextMergeOp binds the shared page iterator to one stream and skips to the wanted
 * batch. The read counts tie these steps together, as they tell how far each stream has come.
 * ReadFooters stands apart and uses up whatever precedes the footer, so streams given to it cannot
 * serve a pass afterwards.
 */
#include "pkg/stream/segment/streams.h"

#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/segment/element.h"
#include "pkg/stream/segment/pb_names.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {

InputStreamPass::InputStreamPass() : pi_(std::string(chaos::FaultMergerPageIter)) {}

// The pass keeps plain pointers and does not own the streams, so they must outlive its use of
// them.
void InputStreamPass::Reset(std::vector<streamtypes::ReadStream*> streams) {
  in_streams_ = std::move(streams);
  read_counts_.assign(in_streams_.size(), 0);
}

// The header is not a batch, so the read counts stay at 0. This must run before the first merge
// operation, while the header is still the next element.
core::Error InputStreamPass::ReadAndValidateHeaders() {
  for (size_t i = 0; i < in_streams_.size(); ++i) {
    auto bytes = pr_.ReadBytes(*in_streams_[i]);
    if (!bytes.ok()) {
      return core::Errorf("failed reading input SegmentHeader at index %d, err: %w", i,
                          bytes.error());
    }
    auto el = DecodeElement(*bytes);
    if (!el.ok()) {
      return core::Errorf("failed decoding input SegmentHeader at index %d, err: %w", i,
                          el.error());
    }
    if (el->type != segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_HEADER) {
      return streamtypes::InvariantViolation(core::Errorf(
          "expected to read SegmentHeader at index %d, found %v", i, ElementTypeName(el->type)));
    }
  }
  return {};
}

core::Error InputStreamPass::AdvanceToNextMergeOp(const MergeOp& op) {
  if (op.OldFileIndex >= in_streams_.size()) {
    return streamtypes::InvariantViolation(
        core::Errorf("merge op names input %d of %d", op.OldFileIndex, in_streams_.size()));
  }
  if (core::Error err = pi_.Reset(PageIterOptions{}, in_streams_[op.OldFileIndex]); err) {
    return core::Errorf("pageIter.Reset failed, err: %w", err);
  }
  // The count is also the index of the next batch on the stream. With a count of 1 and
  // OldBatchIndex 3, batches 1 and 2 are skipped, and the count ends at 4 once batch 3 is handed
  // over.
  int& count = read_counts_[op.OldFileIndex];
  while (count < static_cast<int64_t>(op.OldBatchIndex)) {
    ++count;
    VT_RETURN_IF_ERROR(AdvanceToNextBatch());
  }
  if (count > static_cast<int64_t>(op.OldBatchIndex)) {
    // A stream never goes back: the plan must list each file's batches in file order.
    return streamtypes::InvariantViolation(
        core::Errorf("merge op names batch %d of input %d, which has already read %d batches",
                     op.OldBatchIndex, op.OldFileIndex, count));
  }
  // The batch counts as read from here on, before its pages are, so the caller must read it to the
  // end before asking for another batch of the same input.
  ++count;
  return {};
}

core::Error InputStreamPass::AdvanceToNextBatch() {
  for (;;) {
    auto more = pi_.Next();
    if (!more.ok()) return core::Errorf("pageIter skipping failed, err: %w", more.error());
    if (!*more) break;
  }
  // The iterator stops at the end of a batch; stepping over that end lets the next round go on
  // with the following batch.
  pi_.SkipOverEOF();
  return {};
}

void InStreams::Reset(std::vector<streamtypes::ReadStream*> first,
                      std::optional<std::vector<streamtypes::ReadStream*>> second) {
  FirstPass.Reset(std::move(first));
  has_second = second.has_value();
  // Without a second list the pass is emptied, so no pointers from an earlier merge remain in it.
  SecondPass.Reset(second ? std::move(*second) : std::vector<streamtypes::ReadStream*>{});
}

core::Error InStreams::ReadAndValidateHeaders() {
  VT_RETURN_IF_ERROR(FirstPass.ReadAndValidateHeaders());
  if (has_second) VT_RETURN_IF_ERROR(SecondPass.ReadAndValidateHeaders());
  return {};
}

core::Result<std::vector<segmentpb::SegmentFooter>> ReadFooters(
    const std::vector<streamtypes::ReadStream*>& inputs) {
  protostream::Reader reader;
  std::vector<segmentpb::SegmentFooter> out;
  out.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Ends only at a footer or an error. Entry i of the result belongs to input i, and one failing
    // input fails the whole call.
    for (;;) {
      auto bytes = reader.ReadBytes(*inputs[i]);
      if (!bytes.ok())
        return core::Errorf("error reading bytes from stream %d: %w", i, bytes.error());
      auto el = DecodeElement(*bytes);
      if (!el.ok()) {
        return core::Errorf("error unmarshalling element from stream %d: %w", i, el.error());
      }
      if (el->type != segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_FOOTER) continue;
      segmentpb::SegmentFooter f;
      if (!f.ParseFromArray(el->data.data(), static_cast<int>(el->data.size()))) {
        return core::Errorf("error unmarshalling footer from stream %d: %w", i,
                            core::Error("malformed SegmentFooter"));
      }
      out.push_back(std::move(f));
      break;
    }
  }
  return out;
}

}  // namespace vt::stream::segment
