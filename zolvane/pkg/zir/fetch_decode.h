#pragma once

// Decoding one partition of a Fetch response into records.
//
// A partition's records field holds, back to back, items that all start with an int64 offset and
// an int32 length of what follows; byte 16 is the item's magic:
//   magic 2, a record batch: partition leader epoch int32, magic int8, CRC-32C uint32 over the
//     bytes from the attributes on, attributes int16, last offset delta int32, first and max
//     timestamps int64, producer ID int64, producer epoch int16, base sequence int32, record
//     count int32 (61 bytes in all), then the records, compressed by the attributes' low 3 bits.
//     A record is its varint length, then attributes int8, timestamp delta varlong, offset delta
//     varint, key and value (varint length, -1 null), a varint header count and each header's
//     key and value in the same form.
//   magic 0 and 1, a message: CRC-32 (IEEE) uint32 over the bytes from the magic on, magic int8,
//     attributes int8, a timestamp int64 (magic 1 only), key and value (int32 length, -1 null).
//     A compressed message (attributes' low bits) is a wrapper whose value is a message set of
//     inner messages; the last inner message carries the wrapper's offset.
// A broker cuts the last item at its byte limit; the cut item is fetched again next time.
//
// Decompression is bounded: no batch, and no partition's wrappers together, may inflate past
// the budget (a partition error), and once a response's decompressed bytes pass it the rest of
// the response is left for the next fetch, as if cut. Decoded record headers are charged to the
// same budget: a batch whose headers would pass it is a partition error when nothing was decoded
// before it, and is left for the next fetch otherwise. A failing item (checksum, length,
// decompression, a batch holding fewer records than it declares) is an error of the partition
// delivered with the records before it; the position stays on the item.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kafkaproto/generated/fetch_response.h"
#include "pkg/core/timefmt.h"
#include "zolvane/pkg/zir/broker_metadata.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/hooks.h"

namespace zolvane::zir {

// The position of a cursor as one fetch request saw it; decoding moves it past what it stepped
// over, and finishing the fetch copies it back to the cursor.
struct cursorOffset {
  int64_t offset = 0;
  int32_t lastConsumedEpoch = -1;
  vt::core::WallTime lastConsumedTime{};  // zero until something was consumed
  int64_t hwm = 0;
};

// How the partitions of one response are decoded.
struct partitionDecoder {
  std::string_view topic;
  int8_t isolationLevel = 0;  // 1: drop the records of aborted transactions
  bool keepControl = false;
  const decompressor* decomp = nullptr;
  const hooks* hks = nullptr;  // may be null
  BrokerMetadata broker;
  // What keeps the response's bytes alive (the response itself, say), shared by the records
  // that point into them. Records of bytes without an owner, here or in the partition's records
  // field, point into a copy of the partition's bytes.
  std::shared_ptr<const void> owner;
};

// The decompressed bytes (and decoded record headers) one response may take. One batch may always
// be decoded, so that a fetch makes progress whatever the budget.
struct decodeBudget {
  size_t maxBytes = size_t{100} << 20;
  size_t used = 0;
  bool decodedOne = false;
  bool spent() const { return decodedOne && used >= maxBytes; }
};

// The first offsets of the aborted transactions of each producer, in response order.
class aborter {
 public:
  static aborter build(const kafkaproto::FetchResponse::PartitionData& p);
  bool empty() const { return pids_.empty(); }
  bool shouldAbortBatch(int64_t producerID, int64_t firstOffset, bool transactional) const;
  // An ABORT marker of the producer ends its first aborted transaction.
  void trackAbortedPID(int64_t producerID);

 private:
  std::map<int64_t, std::deque<int64_t>> pids_;
};

// The record time of milliseconds since the Unix epoch.
vt::core::WallTime timeFromMillis(int64_t ms);

// Decodes one partition, advancing o past every record stepped over. When the partition's
// error is an item that cannot be decoded and keeps the position on it (so the next fetch meets
// it again), faultAt gets that item's first offset, otherwise -1.
FetchPartition processRespPartition(cursorOffset& o, const partitionDecoder& d,
                                    const kafkaproto::FetchResponse::PartitionData& p,
                                    decodeBudget& budget, int64_t* faultAt = nullptr);

}  // namespace zolvane::zir
