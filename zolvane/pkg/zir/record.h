#pragma once

// The record that the producer takes and the consumer hands back, and the promise of a produced
// record.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"

namespace zolvane::zir {

struct RecordHeader {
  std::string Key;
  std::string Value;
};

struct Record {
  std::optional<std::string> Key;  // absent and empty differ
  std::optional<std::string> Value;
  std::vector<RecordHeader> Headers;
  vt::core::WallTime Timestamp{};  // zero: unset
  std::string Topic;               // empty: the default produce topic
  int32_t Partition = 0;
  uint8_t Attrs = 0;
  int16_t ProducerEpoch = 0;
  int64_t ProducerID = 0;
  int32_t LeaderEpoch = 0;
  int64_t Offset = 0;
  std::optional<vt::core::Context> Context;
};

// A submitted record and its promise, called exactly once.
struct promisedRec {
  vt::core::Context ctx;
  std::function<void(Record*, vt::core::Error)> promise;
  std::shared_ptr<zir::Record> Record;
};

}  // namespace zolvane::zir
