#pragma once

#include <string>

#include "pkg/stream/pb/segment.pb.h"

namespace vt::stream::segment {

// Enum values print as their names, and as their number when they have none.
inline std::string CompressionTypeName(int v) {
  if (segmentpb::CompressionType_IsValid(v)) {
    return segmentpb::CompressionType_Name(static_cast<segmentpb::CompressionType>(v));
  }
  return std::to_string(v);
}

inline std::string ElementTypeName(int v) {
  if (segmentpb::Element::Type_IsValid(v)) {
    return segmentpb::Element::Type_Name(static_cast<segmentpb::Element::Type>(v));
  }
  return std::to_string(v);
}

}  // namespace vt::stream::segment
