#include "zolvane/pkg/zir/fetch_decode.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <vector>

#include "kafkaproto/record_batch.h"
#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"
#include "zolvane/pkg/kerr/kerr.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Sprintf;
using PartitionData = kafkaproto::FetchResponse::PartitionData;

namespace {

uint32_t beU32(const char* p) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(p[3]));
}
int32_t be32(const char* p) { return static_cast<int32_t>(beU32(p)); }
int64_t be64(const char* p) {
  return static_cast<int64_t>((static_cast<uint64_t>(beU32(p)) << 32) | beU32(p + 4));
}

Error crcMismatch(uint32_t encoded, uint32_t calculated, const char* kind, int64_t offset) {
  return Error(Sprintf("encoded crc %x does not match calculated crc %x (%s at offset %d)",
                       static_cast<int32_t>(encoded), static_cast<int32_t>(calculated), kind,
                       offset));
}

RecordBytes shareOpt(const std::optional<std::string_view>& v,
                     const std::shared_ptr<const void>& owner) {
  if (!v) return std::nullopt;
  return RecordBytes::Shared(*v, owner);
}

using message = kafkaproto::LegacyMessage;

// What one record header takes once decoded: its view while the batch is walked and its copy
// in the record.
constexpr size_t kDecodedHeaderBytes = sizeof(kafkaproto::RecordHeader) + sizeof(RecordHeader);
// What one record takes once decoded, besides its topic's name and its headers.
constexpr size_t kDecodedRecordBytes = sizeof(kafkaproto::RecordView) + sizeof(Record);

// A message of magic 0 or 1 from exactly its bytes, its CRC checked; an error names the kind.
// Bytes after the value are let through, as they always were.
Error parseMessage(std::string_view b, message& m) {
  const kafkaproto::MessageRead read = kafkaproto::ReadMessage(b, m);
  switch (read.fault) {
    case kafkaproto::MessageRead::kNone:
    case kafkaproto::MessageRead::kTrailing:
      return {};
    case kafkaproto::MessageRead::kMagic:
    case kafkaproto::MessageRead::kShort:
      return Error(Sprintf("unable to read message v%d, not enough data", m.magic));
    case kafkaproto::MessageRead::kCrc:
      break;
  }
  return crcMismatch(read.stored_crc, read.computed_crc, "message", m.offset);
}

// The state of decoding one partition.
class partitionWalk {
 public:
  partitionWalk(cursorOffset& o, const partitionDecoder& d, FetchPartition& fp,
                decodeBudget& budget, std::shared_ptr<const void> owner)
      : o_(o), d_(d), fp_(fp), budget_(budget), owner_(std::move(owner)) {}

  std::optional<aborter> abort;

  void walk(std::string_view in);
  // The first offset of the item the walk stopped on with a decoding error that leaves the
  // position on it (a checksum, a length, a payload that does not decompress, records missing);
  // -1 when it stopped for no such error.
  int64_t faultAt() const { return fp_.Err ? fault_ : -1; }

 private:
  void processRecordBatch(std::string_view item, FetchBatchMetrics& m);
  void processOuterMessage(const message& outer, FetchBatchMetrics& m);
  bool processMessage(const message& m, int8_t wantMagic, const std::shared_ptr<const void>& owner);
  void maybeKeepRecord(std::shared_ptr<Record> r, bool aborted);
  void fillRecord(Record& r) const {
    r.Topic = std::string(d_.topic);
    r.Partition = fp_.Partition;
  }
  // What a decoded record costs the budget: a few bytes on the wire take a record and its view.
  size_t recordBytes() const { return kDecodedRecordBytes + d_.topic.size(); }
  // The budget a batch or message set may take: the first decoded may take all of it, so that a
  // fetch makes progress; a later one what is left.
  size_t roomFor(bool decodedBefore) const {
    return decodedBefore ? budget_.maxBytes - std::min(budget_.used, budget_.maxBytes)
                         : budget_.maxBytes;
  }

  std::shared_ptr<Record> newRecord() const {
    auto r = std::make_shared<Record>();
    fillRecord(*r);
    return r;
  }

  cursorOffset& o_;
  const partitionDecoder& d_;
  FetchPartition& fp_;
  decodeBudget& budget_;
  std::shared_ptr<const void> owner_;  // of the partition's bytes
  // The records of the batch being decoded and their headers, reused from batch to batch.
  std::vector<kafkaproto::RecordView> views_;
  std::vector<kafkaproto::RecordHeader> headers_;
  size_t wrapperBytes_ = 0;  // decompressed by this partition's wrapper messages
  int64_t fault_ = -1;
  bool deferred_ = false;  // stopped on a batch left for the next fetch
};

void partitionWalk::walk(std::string_view in) {
  while (in.size() >= 18 && !fp_.Err) {
    int64_t first = be64(in.data());
    // Every error below stops the walk on this item; only an unknown magic steps past it.
    fault_ = first;
    int32_t raw = be32(in.data() + 8);
    int64_t length = static_cast<int64_t>(raw) + 12;
    if (raw < 0 || raw > INT32_MAX - 12 || length < 17) {
      fp_.Err = Error(Sprintf("invalid length %d of the item at offset %d", raw, first));
      return;
    }
    if (static_cast<uint64_t>(length) > in.size()) return;  // cut at the broker's byte limit
    int8_t magic = static_cast<int8_t>(in[16]);
    std::string_view item = in.substr(0, static_cast<size_t>(length));
    FetchBatchMetrics m;
    m.CompressedBytes = length;
    if (magic == 2) {
      if (item.size() < kafkaproto::kRecordBatchOverhead) {
        fp_.Err = Error("unable to read record batch, not enough data");
        return;
      }
      uint32_t got = kafkaproto::RecordBatchCrc(item);
      uint32_t want = beU32(item.data() + 17);
      if (got != want) {
        fp_.Err = crcMismatch(want, got, "record batch", first);
        return;
      }
      bool spent = budget_.spent();
      processRecordBatch(item, m);
      if (spent || deferred_) return;  // left for the next fetch, unmoved
    } else if (magic == 0 || magic == 1) {
      message outer;
      if (Error err = parseMessage(item, outer)) {
        fp_.Err = err;
        return;
      }
      m.CompressionType = static_cast<uint8_t>(outer.attributes & 7);
      if (budget_.spent()) return;  // left for the next fetch
      processOuterMessage(outer, m);
      if (deferred_) return;
    } else {
      fp_.Err = Error(Sprintf(
          "unknown magic %d; message offset is %d and length is %d, skipping and setting to next "
          "offset",
          magic, first, length));
      if (first + 1 > o_.offset) o_.offset = first + 1;
      fault_ = -1;
      return;
    }
    if (fp_.Err && m.NumRecords == 0 && m.UncompressedBytes == 0) return;
    in.remove_prefix(static_cast<size_t>(length));
    if (m.UncompressedBytes == 0) m.UncompressedBytes = m.CompressedBytes;
    if (d_.hks) {
      d_.hks->eachOf<HookFetchBatchRead>([&](HookFetchBatchRead* h) {
        h->OnFetchBatchRead(d_.broker, d_.topic, fp_.Partition, m);
      });
    }
  }
}

void partitionWalk::processRecordBatch(std::string_view item, FetchBatchMetrics& m) {
  const kafkaproto::RecordBatch b = kafkaproto::ReadRecordBatchHeader(item);
  m.CompressedBytes = static_cast<int64_t>(b.records.size());
  m.CompressionType = static_cast<uint8_t>(b.attributes & 7);
  // Offsets past the largest one (whose successor would wrap) end the walk, so that the position
  // and the records kept only ever rise.
  if (b.base_offset < 0 || b.last_offset_delta < 0 ||
      b.base_offset > std::numeric_limits<int64_t>::max() - 1 - b.last_offset_delta) {
    fp_.Err =
        Error(Sprintf("record batch at offset %d with last offset delta %d lies outside the "
                      "range of offsets",
                      b.base_offset, b.last_offset_delta));
    return;
  }
  int64_t lastOffset = b.base_offset + b.last_offset_delta;
  if (lastOffset < o_.offset) return;
  if (budget_.spent()) return;
  const bool decodedBefore = budget_.decodedOne;

  DecompressedBytes records = DecompressedBytes::Input(b.records);
  if (m.CompressionType != 0) {
    vt::core::Result<DecompressedBytes> r =
        d_.decomp->decompress(b.records, m.CompressionType, budget_.maxBytes);
    if (!r.ok()) {
      fp_.Err = Error::Wrap(Sprintf("unable to decompress the record batch at offset %d: %v",
                                    b.base_offset, r.error()),
                            r.error());
      return;
    }
    records = std::move(*r);
    budget_.used += records.view().size();
    budget_.decodedOne = true;
  }
  std::shared_ptr<const void> owner = records.is_input() ? owner_ : records.buffer();
  // The records up to the first that cannot be read; fewer than declared is an error below.
  // A record of a few bytes on the wire, and a header of two, take far more decoded, so both
  // are charged to the budget as they are read; the first batch decoded may take the whole
  // budget, so that a fetch makes progress.
  const size_t room = roomFor(decodedBefore);
  const size_t recordBytes = this->recordBytes();
  const int32_t recordRoom = static_cast<int32_t>(std::min<size_t>(room / recordBytes, INT32_MAX));
  const kafkaproto::RecordWalk walked =
      kafkaproto::WalkRecords(records.view(), std::min(b.num_records, recordRoom), views_, headers_,
                              0, room / kDecodedHeaderBytes);
  const bool tooMany = walked.end == kafkaproto::RecordWalk::kTooManyHeaders ||
                       (b.num_records > recordRoom && walked.end == kafkaproto::RecordWalk::kDone &&
                        walked.consumed < records.view().size());
  if (tooMany) {
    if (decodedBefore) {
      deferred_ = true;  // what came before took the room; the next fetch starts here
      return;
    }
    fp_.Err = Error(Sprintf(
        "record batch at offset %d holds more records or record headers than the %d bytes of "
        "the fetch's decoding budget can hold",
        b.base_offset, static_cast<int64_t>(budget_.maxBytes)));
    return;
  }
  budget_.used += views_.size() * recordBytes + headers_.size() * kDecodedHeaderBytes;
  if (!views_.empty()) budget_.decodedOne = true;
  const std::vector<kafkaproto::RecordView>& raws = views_;
  bool aborted =
      abort && abort->shouldAbortBatch(b.producer_id, b.base_offset, (b.attributes & 0x10) != 0);
  bool isControl = (b.attributes & 0x20) != 0;
  // The batch's records are made in one allocation instead of one each, and each of them
  // co-owns it, as they co-own the bytes they point into.
  auto block = std::make_shared<std::vector<Record>>(raws.size());
  for (size_t i = 0; i < raws.size(); i++) {
    const kafkaproto::RecordView& rr = raws[i];
    if (rr.offset_delta < 0 || rr.offset_delta > b.last_offset_delta) {
      fp_.Err =
          Error(Sprintf("record batch at offset %d holds a record at offset delta %d, outside "
                        "0 to its last offset delta %d",
                        b.base_offset, rr.offset_delta, b.last_offset_delta));
      m.NumRecords = static_cast<int64_t>(i);
      m.UncompressedBytes = static_cast<int64_t>(records.view().size());
      return;
    }
    std::shared_ptr<Record> r(block, &(*block)[i]);
    fillRecord(*r);
    r->Key = shareOpt(rr.key, owner);
    r->Value = shareOpt(rr.value, owner);
    r->Headers.reserve(rr.header_count);
    for (uint32_t k = rr.header_begin; k < rr.header_begin + rr.header_count; ++k) {
      const kafkaproto::RecordHeader& h = headers_[k];
      r->Headers.push_back(RecordHeader{std::string(h.key), std::string(h.value.value_or(""))});
    }
    bool batchTime = (b.attributes & 0x08) != 0 || (b.attributes & 0x80) != 0;
    r->Timestamp =
        timeFromMillis(batchTime ? b.max_timestamp
                                 : static_cast<int64_t>(static_cast<uint64_t>(b.base_timestamp) +
                                                        static_cast<uint64_t>(rr.timestamp_delta)));
    r->Attrs.attrs = static_cast<uint8_t>(b.attributes & 0xff);
    r->ProducerID = b.producer_id;
    r->ProducerEpoch = b.producer_epoch;
    r->LeaderEpoch = b.partition_leader_epoch;
    r->Offset = b.base_offset + rr.offset_delta;
    bool abortMarker = aborted && isControl && rr.key && rr.key->size() >= 4 && (*rr.key)[2] == 0 &&
                       (*rr.key)[3] == 0;
    maybeKeepRecord(std::move(r), aborted);
    if (abortMarker) abort->trackAbortedPID(b.producer_id);
  }
  if (static_cast<int64_t>(raws.size()) != b.num_records) {
    // Records after the last one read would be lost if the walk went on to the next batch.
    fp_.Err =
        Error(Sprintf("record batch at offset %d declares %d records but only %d could be read",
                      b.base_offset, b.num_records, static_cast<int64_t>(raws.size())));
  } else if (o_.offset < lastOffset + 1) {
    o_.offset = lastOffset + 1;
  }
  m.NumRecords = static_cast<int64_t>(raws.size());
  m.UncompressedBytes = static_cast<int64_t>(records.view().size());
}

void partitionWalk::processOuterMessage(const message& outer, FetchBatchMetrics& m) {
  uint8_t codec = static_cast<uint8_t>(outer.attributes & 3);
  // A message of a few bytes on the wire takes a record once decoded, so each is charged to the
  // budget as records of batches are.
  const size_t recordBytes = this->recordBytes();
  if (codec == 0) {
    const bool kept = outer.offset >= o_.offset;  // one before the position is skipped
    if (processMessage(outer, outer.magic, owner_)) {
      m.NumRecords = 1;
      if (kept) {
        budget_.used += recordBytes;
        budget_.decodedOne = true;
      }
    }
    return;
  }
  const bool decodedBefore = budget_.decodedOne;
  std::string_view value = outer.value.value_or("");
  // Producers of magic 0 took LZ4's frame header checksum over the frame's magic number too;
  // the checksum is put right before the frame is read.
  std::string lz4Frame;
  if (outer.magic == 0 && codec == codecLZ4) {
    lz4Frame.assign(value);
    vt::compression::SetLz4HeaderChecksum(lz4Frame, false);
    value = lz4Frame;
  }
  vt::core::Result<DecompressedBytes> r = d_.decomp->decompress(
      value, codec, budget_.maxBytes - std::min(budget_.maxBytes, wrapperBytes_));
  if (!r.ok()) {
    fp_.Err = Error::Wrap(Sprintf("unable to decompress the message set v%d at offset %d: %v",
                                  outer.magic, outer.offset, r.error()),
                          r.error());
    return;
  }
  std::string_view in = r->view();
  wrapperBytes_ += in.size();
  budget_.used += in.size();
  budget_.decodedOne = true;
  m.UncompressedBytes = static_cast<int64_t>(in.size());

  // As for a batch: the first set decoded may take the whole budget, a later one waits for the
  // next fetch when its messages do not fit in what is left.
  const size_t messageRoom = roomFor(decodedBefore) / recordBytes;
  std::vector<message> inner;
  inner.reserve(std::min(in.size() / 26, messageRoom));  // 26: the smallest message of magic 0
  while (in.size() > 17) {
    if (inner.size() == messageRoom) {
      if (decodedBefore) {
        deferred_ = true;
        return;
      }
      fp_.Err = Error(Sprintf(
          "message set v%d at offset %d holds more messages than the %d bytes of the fetch's "
          "decoding budget can hold",
          outer.magic, outer.offset, static_cast<int64_t>(budget_.maxBytes)));
      return;
    }
    int32_t raw = be32(in.data() + 8);
    int64_t length = static_cast<int64_t>(raw) + 12;
    if (raw < 0 || static_cast<uint64_t>(length) > in.size()) break;
    int8_t magic = static_cast<int8_t>(in[16]);
    if (outer.magic == 0 ? magic != 0 : (magic != 0 && magic != 1)) {
      fp_.Err =
          Error(outer.magic == 0
                    ? Sprintf("unknown message magic %d", magic)
                    : Sprintf("message set v1 has inner message with invalid magic %d", magic));
      break;
    }
    message msg;
    if (Error err = parseMessage(in.substr(0, static_cast<size_t>(length)), msg)) {
      fp_.Err = err;
      break;
    }
    inner.push_back(msg);
    in.remove_prefix(static_cast<size_t>(length));
  }
  budget_.used += inner.size() * recordBytes;
  const int64_t c = static_cast<int64_t>(inner.size());
  for (int64_t i = 0; i < c; i++) {
    message& msg = inner[static_cast<size_t>(i)];
    msg.offset = outer.offset - c + 1 + i;
    msg.attributes = static_cast<int8_t>(msg.attributes | codec);
    if (!processMessage(msg, msg.magic, r->buffer())) return;
    m.NumRecords++;
  }
}

bool partitionWalk::processMessage(const message& msg, int8_t wantMagic,
                                   const std::shared_ptr<const void>& owner) {
  if (msg.magic != wantMagic) {
    fp_.Err = Error(Sprintf("unknown message magic %d", msg.magic));
    return false;
  }
  uint8_t attrs = static_cast<uint8_t>(msg.attributes);
  uint8_t unknownBits = msg.magic == 0 ? 0xf8 : 0xf0;
  if ((attrs & unknownBits) != 0) {
    fp_.Err = Error(Sprintf("unknown attributes on message %d", msg.attributes));
    return false;
  }
  if (msg.offset < 0 || msg.offset == std::numeric_limits<int64_t>::max()) {
    fp_.Err = Error(Sprintf("message at offset %d lies outside the range of offsets", msg.offset));
    return false;
  }
  std::shared_ptr<Record> r = newRecord();
  r->Key = shareOpt(msg.key, owner);
  r->Value = shareOpt(msg.value, owner);
  r->ProducerID = -1;
  r->ProducerEpoch = -1;
  r->LeaderEpoch = -1;
  r->Offset = msg.offset;
  if (msg.magic == 1) {
    r->Attrs.attrs = attrs;
    r->Timestamp = timeFromMillis(msg.timestamp);
  } else {
    r->Attrs.attrs = static_cast<uint8_t>(attrs | 0x80);
  }
  maybeKeepRecord(std::move(r), false);
  return true;
}

void partitionWalk::maybeKeepRecord(std::shared_ptr<Record> r, bool aborted) {
  if (r->Offset < o_.offset) return;  // before the requested offset
  int64_t offset = r->Offset;
  int32_t epoch = r->LeaderEpoch;
  vt::core::WallTime ts = r->Timestamp;
  if (r->Attrs.IsControl() ? d_.keepControl : !aborted) fp_.Records.push_back(std::move(r));
  o_.offset = offset + 1;
  o_.lastConsumedEpoch = epoch;
  o_.lastConsumedTime = ts;
}

}  // namespace

vt::core::WallTime timeFromMillis(int64_t ms) {
  return vt::core::WallTime(
      std::chrono::nanoseconds(static_cast<int64_t>(static_cast<uint64_t>(ms) * 1000000u)));
}

aborter aborter::build(const PartitionData& p) {
  aborter a;
  if (!p.AbortedTransactions) return a;
  for (const auto& t : *p.AbortedTransactions) a.pids_[t.ProducerId].push_back(t.FirstOffset);
  return a;
}

bool aborter::shouldAbortBatch(int64_t producerID, int64_t firstOffset, bool transactional) const {
  if (pids_.empty() || !transactional) return false;
  auto it = pids_.find(producerID);
  return it != pids_.end() && !it->second.empty() && firstOffset >= it->second.front();
}

void aborter::trackAbortedPID(int64_t producerID) {
  auto it = pids_.find(producerID);
  if (it == pids_.end()) return;
  it->second.pop_front();
  if (it->second.empty()) pids_.erase(it);
}

FetchPartition processRespPartition(cursorOffset& o, const partitionDecoder& d,
                                    const PartitionData& p, decodeBudget& budget,
                                    int64_t* faultAt) {
  if (faultAt != nullptr) *faultAt = -1;
  FetchPartition fp;
  fp.Partition = p.PartitionIndex;
  fp.Err = kerr::ErrorForCode(p.ErrorCode);
  fp.HighWatermark = p.HighWatermark;
  fp.LastStableOffset = p.LastStableOffset;
  fp.LogStartOffset = p.LogStartOffset;
  if (p.ErrorCode == 0) o.hwm = p.HighWatermark;

  if (!p.Records || p.Records->empty()) return fp;
  std::string_view in = p.Records->view();
  std::shared_ptr<const void> owner = p.Records->owner() ? p.Records->owner() : d.owner;
  if (!owner) {
    auto copy = std::make_shared<const std::string>(in);
    in = *copy;
    owner = std::move(copy);
  }
  partitionWalk w(o, d, fp, budget, std::move(owner));
  if (d.isolationLevel == 1 && p.AbortedTransactions && !p.AbortedTransactions->empty()) {
    w.abort = aborter::build(p);
  }
  w.walk(in);
  if (faultAt != nullptr) *faultAt = w.faultAt();
  return fp;
}

}  // namespace zolvane::zir
