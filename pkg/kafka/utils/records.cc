/*
 * Splits a batch's record bytes one record at a time: it reads the length prefix, checks it
 * against the limit and the bytes left, then hands that slice to the codec. Records decoded before
 * a stop are kept, except when an oversized record clears them.
 */
#include "pkg/kafka/utils/records.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace vt::kafka::utils {

DecodedRecords DecodeRecords(int32_t count, std::string_view records) {
  DecodedRecords out;
  if (count < 0) {
    out.kerr =
        types::ErrCorruptMessage.WithSubError(core::Sprintf("negative record count: %d", count));
    return out;
  }
  // Room is made for no more records than the bytes can hold, whatever the count announces.
  out.records.reserve(
      std::min<size_t>(static_cast<size_t>(count), records.size() / kMinRecordBytes + 1));
  std::string_view rest = records;
  for (int32_t i = 0; i < count; ++i) {
    zolvane::kbin::Reader r(rest);
    const size_t before = r.Src.size();
    uint32_t raw = r.Uvarint();
    const size_t n = r.Ok() ? before - r.Src.size() : 0;
    // Undoes zigzag coding: raw 14 gives 7, raw 1 gives -1.
    const int32_t len = static_cast<int32_t>((raw >> 1) ^ (~(raw & 1) + 1));
    const int64_t total = int64_t{len} + static_cast<int64_t>(n);
    // Comes before the check for missing bytes, so a huge announced length is reported even when
    // the data is not there.
    if (total > kMaxRecordBytes) {
      out.records.clear();
      out.kerr = types::ErrMessageTooLarge.WithSubError(
          core::Sprintf("maximum:%dB, actual:%dB", kMaxRecordBytes, total));
      return out;
    }
    if (n == 0 || len < 0 || static_cast<int64_t>(rest.size()) < total) return out;
    // The codec's record reader, over a one-record uncompressed batch.
    kafkaproto::RecordBatch one;
    one.num_records = 1;
    // The slice includes the length prefix, because the codec reads it again.
    one.records = rest.substr(0, static_cast<size_t>(total));
    kafkaproto::RecordStorage storage;
    auto decoded = kafkaproto::DecodeRecords(one, storage);
    if (!decoded.ok()) {
      out.err = decoded.error();
      return out;
    }
    out.records.push_back(decoded->at(0));
    rest.remove_prefix(static_cast<size_t>(total));
  }
  return out;
}

}  // namespace vt::kafka::utils
