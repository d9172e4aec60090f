/*
 * Walks the pages of a record batch, one framed element at a time, from a read stream or from a
 * block of memory. Next reads an element, decodes it into page_ and decides whether the batch has
 * ended; RecordBatch and RecordSet then give access to that one page. With BorrowRecordSet the
 * record set stays a view outside the message and may be decompressed into the reader's buffer.
 * sticky_ holds an error for later calls and eof_ marks the end; a reset or SkipOverEOF clears
 * both.
 */
#include "pkg/stream/segment/page_iter.h"

#include <cstring>

#include "pkg/chaos/chaos.h"
#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/protostream/wire.h"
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
  view_ = {};
  in_view_ = false;
  opts_ = opts;
  reader_.MapLargeBuffers(opts.MapLargeBuffers);
  sticky_ = {};
  eof_ = false;
  return {};
}

// The memory behind data must stay valid while its pages are in use, since a borrowed record set
// may point into it.
core::Error PageIter::ResetView(PageIterOptions opts, std::string_view data) {
  in_ = nullptr;
  view_ = data;
  // Kept apart from view_ because an empty view is valid input: it reads as a clean end, while an
  // iterator that was never reset is an error.
  in_view_ = true;
  opts_ = opts;
  reader_.MapLargeBuffers(opts.MapLargeBuffers);
  sticky_ = {};
  eof_ = false;
  return {};
}

core::Result<std::string_view> PageIter::ReadElement() {
  if (in_ != nullptr) return reader_.ReadBytes(*in_);
  // The errors are those the stream's reader gives for the same bytes: a clean end at an
  // element's boundary, an unexpected one inside an element.
  if (view_.empty()) return core::ErrEOF();
  size_t framed = 0;
  auto payload = protostream::SplitElement(view_, &framed);
  if (!payload.ok()) {
    return core::Errorf("failed reading bytes into buffer, err: %w",
                        core::Errorf("%v: %w", payload.error(), core::ErrUnexpectedEOF()));
  }
  // Moves on only after a good split; the payload still points into the memory just passed.
  view_.remove_prefix(framed);
  return payload;
}

core::Result<bool> PageIter::Next() {
  if (sticky_) return sticky_;
  if (in_ == nullptr && !in_view_) return Fail(core::Error("pageIter has no input"));
  // A call after the end still returns false, but from then on RecordBatch and further Next calls
  // report an unexpected end.
  if (eof_) {
    sticky_ = core::ErrUnexpectedEOF();
    return false;
  }
  if (!fault_name_.empty()) {
    if (core::Error err = chaos::MaybeFault(fault_name_); err) return Fail(err);
  }
  auto bytes = ReadElement();
  if (!bytes.ok()) {
    const core::Error& err = bytes.error();
    if (core::Is(err, core::ErrEOF())) {
      eof_ = true;
      // Running out of input at an element boundary is a normal end only for interior reads.
      // Otherwise an EOF page or a version 0 page has to close the batch.
      if (opts_.InteriorRead) return false;
      return Fail(core::ErrUnexpectedEOF());
    }
    // Stored ahead of the fault point, so an injected error is returned this once and later calls
    // give the real read error.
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
  const bool parsed =
      opts_.BorrowRecordSet
          ? ParseBorrowing(el->data)
          : page_.ParseFromArray(el->data.data(), static_cast<int>(el->data.size()));
  if (!parsed) {
    return Fail(core::Errorf("failed decoding RecordBatch from Element, err: %w",
                             core::Error("malformed RecordBatch")));
  }
  if (page_.is_eof()) {
    eof_ = true;
    return false;
  }
  if (opts_.BorrowRecordSet && opts_.DecompressInPlace &&
      borrowed_compression_ == segmentpb::COMPRESSION_TYPE_LZ4) {
    if (core::Error err = DecompressBorrowed()) {
      return Fail(core::Errorf("error decompressing LZ4 records: %w", err));
    }
  }
  // A version 0 page is handed out and also ends the batch: the next call finds eof_ set and reads
  // nothing more.
  if (page_.version() == 0) eof_ = true;
  return true;
}

// Points at the one page_ that the following Next overwrites. With BorrowRecordSet its record_set
// is empty, and its compression type stays as stored even after decompression, so the bytes and
// their codec are to be taken from RecordSet.
core::Result<const segmentpb::RecordBatch*> PageIter::RecordBatch() const {
  if (sticky_) return sticky_;
  return &page_;
}

RecordSetView PageIter::RecordSet() const {
  if (opts_.BorrowRecordSet) return {borrowed_, borrowed_compression_};
  return {page_.record_set(), page_.compression_type()};
}

core::Error PageIter::DecompressBorrowed() {
  const uint64_t hint = page_.uncompressed_size_hint();
  char* buf = reader_.Reserve(0);
  const size_t n = borrowed_.size();
  const bool in_buffer =
      borrowed_.data() >= buf && borrowed_.data() + n <= buf + reader_.BufferCapacity();
  if (!in_buffer && !in_view_) {
    // The record set was put together apart from the read buffer: decoded by the record
    // iterator as usual.
    return {};
  }
  if (!in_buffer) {
    // In memory that is not ours to write: decoded from where it lies into the read buffer.
    // The hints are checked before the room is taken.
    auto checked = compression::Lz4InPlaceRoom(n, hint, kMaxPageUncompressedBytes);
    if (!checked.ok()) return checked.error();
    const uint64_t room = compression::Lz4BlockRoom(hint);
    buf = reader_.Reserve(room);
    auto set =
        compression::DecompressLZ4BlockTo(borrowed_, buf, room, hint, kMaxPageUncompressedBytes);
    if (!set.ok()) return set.error();
    borrowed_ = *set;
    borrowed_compression_ = segmentpb::COMPRESSION_TYPE_NONE;
    return {};
  }
  auto room = compression::Lz4InPlaceRoom(n, hint, kMaxPageUncompressedBytes);
  if (!room.ok()) return room.error();
  // Taken as a distance because Reserve may move the buffer and leave borrowed_ dangling. The
  // block then goes to the end of the room, so decoding can fill it from the front: with n = 100
  // and room 400 it starts at 300. The ranges may overlap, hence memmove.
  const size_t at = static_cast<size_t>(borrowed_.data() - buf);
  buf = reader_.Reserve(*room);
  std::memmove(buf + (*room - n), buf + at, n);
  auto set = compression::DecompressLZ4BlockInPlace(buf, n, hint, kMaxPageUncompressedBytes);
  if (!set.ok()) return set.error();
  borrowed_ = *set;
  borrowed_compression_ = segmentpb::COMPRESSION_TYPE_NONE;
  return {};
}

bool PageIter::ParseBorrowing(std::string_view data) {
  constexpr uint32_t kRecordSetField = segmentpb::RecordBatch::kRecordSetFieldNumber;
  borrowed_ = {};
  rest_.clear();
  // Every field but the record set is parsed; the fields around it are put together first when
  // it sits between them. The last record set wins, as it would for the message's own parser.
  protostream::WireReader r(data);
  const char* kept = data.data();
  bool split = false, irregular = false;
  while (!r.Done() && !irregular) {
    const char* at = r.Rest().data();
    uint32_t field;
    protostream::WireType wt;
    if (!r.ReadTag(field, wt)) {
      irregular = true;
    } else if (field != kRecordSetField || wt != protostream::kBytes) {
      irregular = !r.SkipValue(wt);
    } else if (!r.ReadBytes(borrowed_)) {
      irregular = true;
    } else {
      // Keeps the bytes before this field's tag and resumes after its value. In a 100-byte page
      // whose record set field spans bytes 10 to 90, rest_ ends up with 0 to 10 and 90 to 100, and
      // only those 20 bytes are parsed.
      rest_.append(kept, static_cast<size_t>(at - kept));
      kept = r.Rest().data();
      split = true;
    }
  }
  if (irregular) {
    // A form the scan does not follow (a group, a bad tag, a cut value): the message's parser
    // decides.
    if (!page_.ParseFromArray(data.data(), static_cast<int>(data.size()))) return false;
    // The record set moves into rest_ so that the view has an owner outside page_. The swap leaves
    // the scan's leftovers in page_, which the next line clears.
    rest_.swap(*page_.mutable_record_set());
    page_.clear_record_set();
    borrowed_ = rest_;
    borrowed_compression_ = page_.compression_type();
    return true;
  }
  bool ok;
  if (!split) {
    ok = page_.ParseFromArray(data.data(), static_cast<int>(data.size()));
  } else {
    rest_.append(kept, static_cast<size_t>(data.data() + data.size() - kept));
    ok = page_.ParseFromArray(rest_.data(), static_cast<int>(rest_.size()));
  }
  borrowed_compression_ = page_.compression_type();
  return ok;
}

// Forgets the end, or an error, but keeps the input and its position, so Next goes on with the
// element that follows.
void PageIter::SkipOverEOF() {
  sticky_ = {};
  eof_ = false;
}

}  // namespace vt::stream::segment
