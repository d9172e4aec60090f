#pragma once

// Kafka record batches (magic 2) and the older message sets (magic 0 and 1).
//
// Decoded records are views: into the input when the batch is not compressed, else into buffers
// the caller keeps in a RecordStorage. Nothing is allocated from a count or size read from the
// input before the bytes that back it have been seen.

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace kafkaproto {

// Buffers that decompressed record bytes live in; element addresses stay put as it grows.
using RecordStorage = std::deque<std::string>;

inline constexpr size_t kDefaultMaxDecompressed = size_t{256} << 20;

// Batch attribute bits (magic 2); the codec bits and the timestamp bit mean the same in the
// attributes of magic 0 and 1 messages.
inline constexpr int16_t kAttrCodecMask = 0x07;
inline constexpr int16_t kAttrLogAppendTime = 0x08;
inline constexpr int16_t kAttrTransactional = 0x10;
inline constexpr int16_t kAttrControl = 0x20;

// "CORRUPT_MESSAGE"-class failures: a bad CRC, a bad length, a malformed record.
const vt::core::Error& ErrCorruptRecords();

struct RecordHeader {
  std::string_view key;
  std::optional<std::string_view> value;
  bool operator==(const RecordHeader&) const = default;
};

struct Record {
  int8_t attributes = 0;
  int64_t timestamp_delta = 0;
  int32_t offset_delta = 0;
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
  std::vector<RecordHeader> headers;
  bool operator==(const Record&) const = default;
};

struct RecordBatch {
  int64_t base_offset = 0;
  int32_t batch_length = 0;  // bytes after this field; set by parsing and by appending
  int32_t partition_leader_epoch = -1;
  int8_t magic = 2;
  uint32_t crc = 0;  // set by parsing and by appending
  int16_t attributes = 0;
  int32_t last_offset_delta = 0;
  int64_t base_timestamp = 0;
  int64_t max_timestamp = 0;
  int64_t producer_id = -1;
  int16_t producer_epoch = -1;
  int32_t base_sequence = -1;
  int32_t num_records = 0;
  // The encoded records, compressed when Codec() is not 0; a view into the parsed input.
  std::string_view records;

  uint8_t Codec() const { return static_cast<uint8_t>(attributes & kAttrCodecMask); }
  bool LogAppendTime() const { return (attributes & kAttrLogAppendTime) != 0; }
  bool IsTransactional() const { return (attributes & kAttrTransactional) != 0; }
  bool IsControl() const { return (attributes & kAttrControl) != 0; }
};

inline constexpr size_t kRecordBatchOverhead = 61;  // bytes before the records

// Parses one batch at the front of src and checks its length, magic and its CRC-32C (over the
// bytes from the attributes to the end of the batch). *consumed is set to the batch's size.
vt::core::Result<RecordBatch> ParseRecordBatch(std::string_view src, size_t* consumed = nullptr);

// The header fields of a batch of at least kRecordBatchOverhead bytes, read as they stand:
// nothing is checked; records is everything after the header.
RecordBatch ReadRecordBatchHeader(std::string_view src);
// The header of the batch at the front of src and the records its length announces (a view
// into src; later bytes are not looked at). Magic, CRC and record count are the caller's to
// check. Fails when src is shorter than the header, the length is too small to cover the
// header's fields or announces more bytes than follow.
vt::core::Result<RecordBatch> ReadRecordBatchFrame(std::string_view src);
// The CRC-32C a whole batch should carry (over the bytes from the attributes to its end).
uint32_t RecordBatchCrc(std::string_view batch);

// Writes the header of b into the kRecordBatchOverhead bytes at dst, every field as given.
void PutRecordBatchHeader(char* dst, const RecordBatch& b);
// Seals the batch held whole by the size bytes at batch (its header, then its records): sets
// its length field, then its CRC, which covers the length's successors from the attributes on.
// Returns the CRC.
uint32_t SealRecordBatch(char* batch, size_t size);

// Parses every batch of a records field. A last batch cut short (brokers answer fetches with a
// partial last batch) ends the list without error when allow_partial_tail is set.
vt::core::Result<std::vector<RecordBatch>> ParseRecordBatches(std::string_view src,
                                                              bool allow_partial_tail);

// One entry of a records field: a record batch (magic 2) or one message of a message set (magic
// 0 or 1, possibly a compressed wrapper). Fetch answers can mix both after a format upgrade.
struct RecordSetEntry {
  int8_t magic = 2;
  std::string_view bytes;  // the whole entry, offset and length included
};
// Splits a records field into its entries by their length fields (magic sits at byte 16 in both
// formats). A last entry cut short ends the list without error when allow_partial_tail is set.
vt::core::Result<std::vector<RecordSetEntry>> SplitRecordSet(std::string_view src,
                                                             bool allow_partial_tail);

// Decodes the records of a batch, decompressing through the codec of its attributes into a new
// buffer of `storage` (never more than max_decompressed bytes).
vt::core::Result<std::vector<Record>> DecodeRecords(
    const RecordBatch& batch, RecordStorage& storage,
    size_t max_decompressed = kDefaultMaxDecompressed);

// One record of a batch's uncompressed records, as views into them. Its headers are the
// header_count entries from header_begin on of the list the walk that read it filled.
struct RecordView {
  int32_t length = 0;  // the record's length field: its bytes after the length prefix
  int8_t attributes = 0;
  int32_t offset_delta = 0;
  int64_t timestamp_delta = 0;
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
  uint32_t header_begin = 0;
  uint32_t header_count = 0;
};

// How a walk over records ended.
struct RecordWalk {
  enum End : uint8_t {
    kDone,            // the records asked for were read
    kCut,             // a length prefix that is missing, negative or runs past the bytes
    kMalformed,       // a record whose fields do not fill its length exactly
    kTooLarge,        // a record above the walk's bound: both lists were emptied
    kTooManyHeaders,  // a record whose headers would take the list above the walk's bound:
                      // both lists were emptied
  };
  End end = kDone;
  vt::core::Error err;       // kCut, kMalformed and kTooManyHeaders: why
  int64_t record_bytes = 0;  // kTooLarge: the record's size, its length prefix included
  int64_t header_count = 0;  // kTooManyHeaders: the headers the walk would hold with the record's
  size_t consumed = 0;       // the bytes of the records read
};

// Reads up to `count` length-prefixed records off the front of data into records, and their
// headers into headers, both emptied first; their storage is reused from call to call, so a
// walk allocates nothing per record. Room is made for no more records than the bytes can hold,
// whatever count says. A walk stops at the first record that cannot be read, keeping the ones
// before it, and never looks past the last record read. A record whose size with its length
// prefix is above max_record_bytes (0: no bound) ends the walk from its prefix alone, before its
// bytes are looked for. A record whose header count would bring the headers of the walk above
// max_headers ends it from that count alone, before any of its headers are kept: each header
// takes far more room in the list than its two bytes on the wire.
RecordWalk WalkRecords(std::string_view data, int32_t count, std::vector<RecordView>& records,
                       std::vector<RecordHeader>& headers, int64_t max_record_bytes = 0,
                       size_t max_headers = std::numeric_limits<size_t>::max());

// Appends a batch holding `records`, compressed with the codec of batch.attributes. Fills in
// num_records, the length and the CRC; the other header fields are taken as given.
vt::core::Error AppendRecordBatch(std::string& dst, const RecordBatch& batch,
                                  const std::vector<Record>& records);

// Appends one record in the batch's record form (length-prefixed).
void AppendRecord(std::string& dst, const Record& r);
// The bytes AppendRecord writes for r, its length prefix included.
size_t RecordSize(const Record& r);
// The record's length field: the bytes AppendRecord writes for r after the length prefix.
int64_t RecordBodySize(const Record& r);

// Control records mark the end of a transaction; they stand alone in control batches.
struct ControlRecord {
  static constexpr int16_t kAbort = 0;
  static constexpr int16_t kCommit = 1;
  int16_t version = 0;
  int16_t type = kAbort;
  int32_t coordinator_epoch = 0;
};
vt::core::Result<ControlRecord> ParseControlRecord(const Record& r);
// The key and value bytes of a control record (kept by the caller while the Record refers to them).
std::string ControlRecordKey(const ControlRecord& c);
std::string ControlRecordValue(const ControlRecord& c);

// The CRC-32 (IEEE) that messages of magic 0 and 1 carry.
uint32_t Crc32Ieee(std::string_view b);

// A message of the message-set format (magic 0 or 1), inner messages of compressed wrappers
// flattened, with absolute offsets.
struct LegacyMessage {
  int64_t offset = 0;
  int8_t magic = 0;
  int8_t attributes = 0;
  int64_t timestamp = -1;  // magic 1 only
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
  bool operator==(const LegacyMessage&) const = default;
};

// What reading one message found wrong, in the order it is checked.
struct MessageRead {
  enum Fault : uint8_t {
    kNone,
    kMagic,     // a magic other than 0 and 1 (or too few bytes to hold one)
    kShort,     // fields that run past the message's bytes
    kCrc,       // the stored CRC-32 is not the one the bytes give
    kTrailing,  // bytes left over after the value
  };
  Fault fault = kNone;
  uint32_t stored_crc = 0;
  uint32_t computed_crc = 0;
};
// Reads the message (magic 0 or 1) that fills `bytes`, its offset and size fields first, into
// m as views into bytes; its CRC-32 covers the bytes from the magic on. A compressed wrapper is
// read as it stands, its value the packed inner messages.
MessageRead ReadMessage(std::string_view bytes, LegacyMessage& m);

// Decodes a message set, checking each message's CRC-32. Compressed wrappers are decompressed
// into `storage` and replaced by their inner messages; all wrappers of the set together
// decompress to at most max_decompressed bytes. A last message cut short ends the set without
// error when allow_partial_tail is set.
vt::core::Result<std::vector<LegacyMessage>> DecodeMessageSet(
    std::string_view src, RecordStorage& storage, bool allow_partial_tail,
    size_t max_decompressed = kDefaultMaxDecompressed);

// Appends a message set of the given magic (0 or 1) for producing. With a codec, the messages
// are wrapped, compressed, in one message; offsets are then relative (0, 1, ...) for magic 1 and
// sequential from 0 for magic 0. Without a codec, offsets are 0, 1, .... LZ4 in magic 0 carries
// that format's header checksum (over the frame's magic number too), which DecodeMessageSet
// takes as well as the standard one.
vt::core::Error AppendMessageSet(std::string& dst, int8_t magic, uint8_t codec,
                                 const std::vector<LegacyMessage>& messages);

}  // namespace kafkaproto
