#include "pkg/kafka/agent/produce/batch.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace vt::kafka::agent::produce {
namespace {

uint64_t BE(std::string_view s, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[off + i]);
  return v;
}

}  // namespace

core::Result<BatchHeader> ReadBatchHeader(std::string_view src) {
  if (src.size() < kBatchHeaderSize) {
    return core::Error(
        core::Sprintf("record batch needs %d header bytes, got %d", kBatchHeaderSize, src.size()));
  }
  BatchHeader h;
  h.FirstOffset = static_cast<int64_t>(BE(src, 0, 8));
  h.Length = static_cast<int32_t>(BE(src, 8, 4));
  h.PartitionLeaderEpoch = static_cast<int32_t>(BE(src, 12, 4));
  h.Magic = static_cast<int8_t>(BE(src, 16, 1));
  h.CRC = static_cast<uint32_t>(BE(src, 17, 4));
  h.Attributes = static_cast<int16_t>(BE(src, 21, 2));
  h.LastOffsetDelta = static_cast<int32_t>(BE(src, 23, 4));
  h.FirstTimestamp = static_cast<int64_t>(BE(src, 27, 8));
  h.MaxTimestamp = static_cast<int64_t>(BE(src, 35, 8));
  h.ProducerID = static_cast<int64_t>(BE(src, 43, 8));
  h.ProducerEpoch = static_cast<int16_t>(BE(src, 51, 2));
  h.FirstSequence = static_cast<int32_t>(BE(src, 53, 4));
  h.NumRecords = static_cast<int32_t>(BE(src, 57, 4));
  if (h.Length <= 48) {
    return core::Error(core::Sprintf("record batch length %d is too small", h.Length));
  }
  size_t records_len = static_cast<size_t>(h.Length) - 49;
  if (src.size() - kBatchHeaderSize < records_len) {
    return core::Error(core::Sprintf("record batch announces %d record bytes, but only %d follow",
                                     records_len, src.size() - kBatchHeaderSize));
  }
  h.Records = src.substr(kBatchHeaderSize, records_len);
  return h;
}

std::optional<types::KafkaError> ValidateRecordBatch(int16_t version, const BatchHeader& h) {
  if (version < 3) return std::nullopt;
  if (h.NumRecords <= 0) {
    return types::ErrInvalidRecord.WithSubError(core::Sprintf(
        "produce requests with version %d must have at least one record batch per partition",
        version));
  }
  if (h.Magic != 2) {
    return types::ErrInvalidRecord.WithSubError(
        core::Sprintf("produce requests with version %d and magic %d are only allowed to contain "
                      "record batches with magic version 2, but contains %d",
                      version, h.Magic, h.Magic));
  }
  if (version <= 6) {
    uint8_t codec = h.Codec();
    if (codec > 4)
      return types::ErrUnsupportedCompressionType.WithSubError("unknown compression type");
    if (codec == 4) {
      return types::ErrUnsupportedCompressionType.WithSubError(core::Sprintf(
          "produce requests with version %d are not allowed to use ZStandard compression",
          version));
    }
  }
  return std::nullopt;
}

namespace {

// A varint length, then that many bytes; -1 is null.
bool ReadVarBytes(zolvane::kbin::Reader& r, std::optional<std::string_view>* out) {
  const int32_t n = r.Varint();
  if (!r.Ok()) return false;
  if (n < 0) {
    if (n != -1) return false;
    out->reset();
    return true;
  }
  auto v = r.Span(n);
  if (!v) return false;
  *out = *v;
  return true;
}

// The fields of one record's body (after its length).
core::Error ParseRecordBody(std::string_view body, DecodedRecord* rec,
                            std::vector<DecodedHeader>* headers) {
  zolvane::kbin::Reader r(body);
  (void)r.Int8();  // attributes: nothing in them is read
  rec->TimestampDelta = r.Varlong();
  (void)r.Varint();  // offset delta: the control plane assigns the offsets
  if (!r.Ok() || !ReadVarBytes(r, &rec->Key) || !ReadVarBytes(r, &rec->Value)) {
    return core::Error("bad record key or value");
  }
  const int32_t nh = r.Varint();
  // A header takes at least two bytes, which bounds the count.
  if (!r.Ok() || nh < 0 || static_cast<size_t>(nh) > r.Src.size() / 2) {
    return core::Error("bad record header count");
  }
  rec->HeaderBegin = static_cast<uint32_t>(headers->size());
  rec->HeaderCount = static_cast<uint32_t>(nh);
  for (int32_t h = 0; h < nh; ++h) {
    std::optional<std::string_view> key;
    DecodedHeader& hd = headers->emplace_back();
    if (!ReadVarBytes(r, &key) || !key || !ReadVarBytes(r, &hd.Value)) {
      return core::Error("bad record header");
    }
    hd.Key = *key;
  }
  if (!r.Ok() || !r.Src.empty()) return core::Error("record length does not match its fields");
  return core::Error();
}

}  // namespace

DecodeResult DecodeRecords(std::string_view data, int32_t count,
                           std::vector<DecodedRecord>* records,
                           std::vector<DecodedHeader>* headers) {
  DecodeResult out;
  records->clear();
  headers->clear();
  if (count <= 0) return out;
  // Room for what the bytes can hold at most (a record takes at least 7 bytes), not for what a
  // client's header claims.
  records->reserve(std::min<size_t>(static_cast<size_t>(count), data.size() / 7 + 1));
  for (int32_t i = 0; i < count; ++i) {
    auto [len, used] = zolvane::kbin::Varint(data);
    int64_t n = used > 0 ? used : 0;
    int64_t total = static_cast<int64_t>(len) + static_cast<int64_t>(n);
    if (total > kMaxRecordBytes) {
      records->clear();
      headers->clear();
      out.Kafka = types::ErrMessageTooLarge.WithSubError(
          core::Sprintf("maximum:%dB, actual:%dB", kMaxRecordBytes, total));
      return out;
    }
    if (n == 0 || len < 0 || static_cast<int64_t>(data.size()) < total) return out;
    DecodedRecord& rec = records->emplace_back();
    rec.Length = len;
    if (core::Error err = ParseRecordBody(
            data.substr(static_cast<size_t>(n), static_cast<size_t>(len)), &rec, headers)) {
      records->pop_back();
      out.Err = std::move(err);
      return out;
    }
    data.remove_prefix(static_cast<size_t>(total));
  }
  return out;
}

}  // namespace vt::kafka::agent::produce
