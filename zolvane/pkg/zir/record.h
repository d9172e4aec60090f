#pragma once

// The record that the producer takes and the consumer hands back, and the promise of a produced
// record.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"

namespace zolvane::zir {

// The attribute byte of a record: bits 0-2 the batch's compression codec, bit 3 log-append time,
// bit 4 transactional, bit 5 control, bit 7 no timestamp (records of version 0 message sets).
struct RecordAttrs {
  uint8_t attrs = 0;

  // -1 without a timestamp, else 0 for create time and 1 for log-append time.
  int8_t TimestampType() const {
    if (attrs & 0x80) return -1;
    return (attrs & 0x08) ? 1 : 0;
  }
  uint8_t CompressionType() const { return attrs & 0x07; }
  bool IsTransactional() const { return (attrs & 0x10) != 0; }
  bool IsControl() const { return (attrs & 0x20) != 0; }
  bool operator==(const RecordAttrs&) const = default;
};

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
  RecordAttrs Attrs;
  int16_t ProducerEpoch = 0;
  int64_t ProducerID = 0;
  int32_t LeaderEpoch = 0;
  int64_t Offset = 0;
  std::optional<vt::core::Context> Context;
};

// What the buffered-bytes limit charges for a record: key, value and header bytes, no framing.
int64_t userSize(const Record& r);

// The promise of a record that its producer gave none.
void noPromise(Record*, vt::core::Error);

// A submitted record and its promise, called exactly once.
struct promisedRec {
  vt::core::Context ctx;
  std::function<void(Record*, vt::core::Error)> promise;
  std::shared_ptr<zir::Record> Record;

  int64_t userSize() const { return Record ? zir::userSize(*Record) : 0; }
  // The context whose end gives up on the record: the produce call's when it can end, else the
  // record's own when that one can; none when neither can.
  std::optional<vt::core::Context> cancelingCtx() const;
};

struct ProduceResult {
  std::shared_ptr<zir::Record> Record;
  vt::core::Error Err;
};

// The results of a synchronous produce, in the order their promises ran.
class ProduceResults : public std::vector<ProduceResult> {
 public:
  using std::vector<ProduceResult>::vector;
  // The first result's record and error. Asking an empty list is a caller's mistake: it is
  // reported as an invariant violation and answered with no record and that error.
  std::pair<std::shared_ptr<zir::Record>, vt::core::Error> First() const;
  // The first error in list order, or none.
  vt::core::Error FirstErr() const;
};

}  // namespace zolvane::zir
