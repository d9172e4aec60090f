#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/stream/pb/segment.pb.h"

namespace vt::stream::segment {

// A decoded Element whose data is a view of the encoded bytes.
struct ElementView {
  int type = 0;
  std::string_view data;
  uint32_t checksum = 0;
};

// Decodes an Element without copying its data and checks the stored CRC-32C against the data,
// so that corrupt bytes are refused instead of served.
core::Result<ElementView> DecodeElement(std::string_view encoded);

// Reads the one framed element that fills `range` exactly (a range taken from a footer or from
// the control plane's footer position), checks its type and checksum and decodes its data.
core::Error ReadFooterRange(std::string_view range, segmentpb::SegmentFooter* footer);
core::Error ReadFooterLiteRange(std::string_view range, segmentpb::SegmentFooterLite* footer);
core::Error ReadPageRange(std::string_view range, segmentpb::RecordBatch* page);

}  // namespace vt::stream::segment
