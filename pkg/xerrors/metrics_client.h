#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/instrumentation/types/tag_set.h"

namespace vt::xerrors {

// The part of a metrics client that invariant violations use: a counter increment that adds no
// scope tags. The process metrics client implements it.
class InvariantMetricsClient {
 public:
  virtual ~InvariantMetricsClient() = default;
  virtual void IncCounterRaw(std::string_view name, const instrumentation::types::TagSet& tags,
                             int64_t value) const = 0;
};

}  // namespace vt::xerrors
