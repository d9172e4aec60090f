#include "pkg/stream/segment/page_iter.h"

#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/segment/element.h"
#include "pkg/stream/segment/pb_names.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {

PageIter::PageIter(std::string fault_name) : fault_name_(std::move(fault_name)) {}

core::Error PageIter::Reset(PageIterOptions opts, streamtypes::ReadStream* in) {
  if (in == nullptr) {
    return streamtypes::InvariantViolation(core::Error("pageIter.Reset stream s must be non-nil"));
  }
  in_ = in;
  opts_ = opts;
  sticky_ = {};
  eof_ = false;
  return {};
}

core::Result<bool> PageIter::Next() {
  if (sticky_) return sticky_;
  if (in_ == nullptr) return Fail(core::Error("pageIter has no input"));
  if (eof_) {
    sticky_ = core::ErrUnexpectedEOF();
    return false;
  }
  if (!fault_name_.empty()) {
    if (core::Error err = chaos::MaybeFault(fault_name_); err) return Fail(err);
  }
  auto bytes = reader_.ReadBytes(*in_);
  if (!bytes.ok()) {
    const core::Error& err = bytes.error();
    if (core::Is(err, core::ErrEOF())) {
      eof_ = true;
      if (opts_.InteriorRead) return false;
      return Fail(core::ErrUnexpectedEOF());
    }
    sticky_ = err;
    if (core::Error injected = chaos::MaybeFault(chaos::FaultKafkaFetchReadBatch); injected) {
      return injected;
    }
    return Fail(core::Errorf("failed reading RecordBatch Element err: %w", err));
  }
  auto el = DecodeElement(*bytes);
  if (!el.ok())
    return Fail(core::Errorf("failed decoding RecordBatch Element, err: %w", el.error()));
  if (el->type != segmentpb::Element::SEGMENT_ELEMENT_RECORD_BATCH) {
    return Fail(streamtypes::InvariantViolation(core::Errorf(
        "expected to read RecordBatch, found Element type %v", ElementTypeName(el->type))));
  }
  if (!page_.ParseFromArray(el->data.data(), static_cast<int>(el->data.size()))) {
    return Fail(core::Errorf("failed decoding RecordBatch from Element, err: %w",
                             core::Error("malformed RecordBatch")));
  }
  if (page_.is_eof()) {
    eof_ = true;
    return false;
  }
  if (page_.version() == 0) eof_ = true;
  return true;
}

core::Result<const segmentpb::RecordBatch*> PageIter::RecordBatch() const {
  if (sticky_) return sticky_;
  return &page_;
}

void PageIter::SkipOverEOF() {
  sticky_ = {};
  eof_ = false;
}

}  // namespace vt::stream::segment
