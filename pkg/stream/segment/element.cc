/*
 * Turns framed bytes into protobuf messages and refuses any that do not match their length,
 * checksum or expected type. ReadRange splits off the length, has DecodeElement walk the fields
 * and verify the checksum, then checks the type and parses the data. The public readers differ
 * only in the wanted type and the message class.
 */
#include "pkg/stream/segment/element.h"

#include "pkg/core/sprintf.h"
#include "pkg/crc32c/crc32c.h"
#include "pkg/protostream/reader.h"
#include "pkg/protostream/wire.h"
#include "pkg/stream/segment/pb_names.h"

namespace vt::stream::segment {

namespace {

core::Error Malformed(std::string_view what) { return core::Errorf("malformed Element: %s", what); }

template <class Msg>
core::Error ReadRange(std::string_view range, int want_type, Msg* msg) {
  size_t framed = 0;
  auto payload = protostream::SplitElement(range, &framed);
  if (!payload.ok()) return payload.error();
  // Bytes left over after the element are an error too, so a range that is too long is not quietly
  // accepted.
  if (framed != range.size()) {
    return core::Errorf("element of %d bytes does not fill its range of %d bytes", framed,
                        range.size());
  }
  auto el = DecodeElement(*payload);
  if (!el.ok()) return el.error();
  if (el->type != want_type) {
    return core::Errorf("expected Element type %v, found %v", ElementTypeName(want_type),
                        ElementTypeName(el->type));
  }
  // A failed parse can leave msg partly filled, so callers must not use it after an error.
  if (!msg->ParseFromArray(el->data.data(), static_cast<int>(el->data.size()))) {
    return core::Errorf("failed decoding %v Element data", ElementTypeName(want_type));
  }
  return {};
}

}  // namespace

core::Result<ElementView> DecodeElement(std::string_view encoded) {
  ElementView v;
  protostream::WireReader r(encoded);
  // Fields may come in any order and a repeated one overwrites the earlier, so the checksum can be
  // compared only after the loop.
  while (!r.Done()) {
    uint32_t field;
    protostream::WireType wt;
    if (!r.ReadTag(field, wt)) return Malformed("bad tag");
    uint64_t x;
    switch (field) {
      case 1:
        if (wt != protostream::kVarint || !r.ReadVarint(x)) return Malformed("bad element_type");
        v.type = static_cast<int32_t>(x);
        break;
      case 2:
        if (wt != protostream::kBytes || !r.ReadBytes(v.data)) return Malformed("bad element_data");
        break;
      case 3:
        if (wt != protostream::kVarint || !r.ReadVarint(x)) return Malformed("bad checksum_crc32");
        v.checksum = static_cast<uint32_t>(x);
        break;
      default:
        // Unknown fields are stepped over, so elements with added fields still decode.
        if (!r.SkipValue(wt)) return Malformed("bad unknown field");
    }
  }
  const uint32_t crc = crc32c::Value(v.data.data(), v.data.size());
  if (crc != v.checksum) {
    return core::Errorf("%v Element checksum mismatch: stored %08x, computed %08x",
                        ElementTypeName(v.type), v.checksum, crc);
  }
  return v;
}

core::Error ReadFooterRange(std::string_view range, segmentpb::SegmentFooter* footer) {
  return ReadRange(range, segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_FOOTER, footer);
}
// Expects the same element type as ReadFooterRange but parses it into another message class.
core::Error ReadFooterLiteRange(std::string_view range, segmentpb::SegmentFooterLite* footer) {
  return ReadRange(range, segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_FOOTER, footer);
}
core::Error ReadPageRange(std::string_view range, segmentpb::RecordBatch* page) {
  return ReadRange(range, segmentpb::Element::SEGMENT_ELEMENT_RECORD_BATCH, page);
}

}  // namespace vt::stream::segment
