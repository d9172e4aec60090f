#pragma once

// The metadata of a message made from a consumed Kafka record. Readers downstream rely on the
// keys and on their value kinds:
//   kafka_key                string   the key bytes as text, "" without a key
//   kafka_topic              string
//   kafka_partition          int      (the native integer kind)
//   kafka_offset             int
//   kafka_timestamp_unix     int64    whole seconds since the epoch, rounded down
//   kafka_tombstone_message  bool     true only for a null value
//   every header key         string, or with multi_header a list of strings in record order
// Headers are set first and the six keys after them, so a header can never stand in for one of
// the keys; such a header is dropped from the metadata.

#include <string_view>

#include "morva/internal/message/part.h"
#include "zolvane/pkg/zir/record.h"

namespace morva::impl::kafka {

// Whether a header name is one of the six record keys, which it cannot replace.
bool isRecordMetaKey(std::string_view key);

// The message of a record: its content the record's value (shared with the fetched buffer, not
// copied; empty for a null value) and the metadata above. The record's key and value are then
// cleared, so that the record kept for committing holds no second reference to the bytes.
// *collided is set when a header was dropped because its name is one of the six keys.
message::Part recordToPart(zolvane::zir::Record& r, bool multiHeader, bool* collided);

}  // namespace morva::impl::kafka
