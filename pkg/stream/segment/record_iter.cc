/*
 * Decodes pages of protobuf-encoded records by hand, handing out views instead of copies.
 * ResetPage chooses where positions come from, decompresses the record set if needed and leaves
 * cursor_ at its start. NextRecordBytesUnsafe then pairs each record's bytes with a position, and
 * Decode turns those bytes into a DecodedRecord. ReadPageIntoRecordsWithVCID runs the three in
 * that order for a whole page, while the ReadBuffer methods use Decode alone and need no page.
 */
#include "pkg/stream/segment/record_iter.h"

#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/ids.h"
#include "pkg/stream/segment/pb_names.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {

namespace {

using protostream::WireReader;
using protostream::WireType;

// Called just while building an error message, so records whose ID matches don't pay for the
// conversion.
std::string Readable(std::string_view raw) {
  ids::FastVirtualClusterID id;
  id.bytes.assign(raw.begin(), raw.end());
  return id.ToReadableString();
}

core::Error WrongWireType(uint32_t field, WireType wt) {
  return core::Errorf("proto: wrong wireType = %d for field %d", int{wt}, field);
}

core::Error Truncated(uint32_t field) {
  return core::Errorf("proto: malformed value of field %d", field);
}

}  // namespace

// Drops the old cursor before anything can fail, so a page that is refused can't go on handing out
// records of the page before it.
core::Error RecordIter::ResetPage(const segmentpb::RecordBatch& page, RecordSetView record_set) {
  cursor_ = WireReader();
  page_count_ = page.count();
  // The 64-bit bitmap wins when a page carries both. A bitmap lists the positions the stored
  // records have: with {0, 3, 7} the three records of the set get positions 0, 3 and 7. A page
  // without a bitmap is dense, and its records are numbered from 0 without gaps.
  if (!page.record_indexes_64().empty()) {
    if (core::Error err = bitmap_.Deserialize(page.record_indexes_64()); err) {
      return core::Errorf("could not deserialize skipped bytes bitset (64-bit version): %w", err);
    }
    sparse_.Reset(bitmap_);
    dense_ = false;
  } else if (!page.record_indexes().empty()) {
    if (core::Error err = bitmap_.Deserialize(page.record_indexes()); err) {
      return core::Errorf("could not deserialize skipped bytes bitset: %w", err);
    }
    sparse_.Reset(bitmap_);
    dense_ = false;
  } else {
    dense_ = true;
    dense_next_ = 0;
  }
  const uint64_t hint = page.uncompressed_size_hint();
  std::string_view set;
  switch (record_set.compression) {
    case segmentpb::COMPRESSION_TYPE_NONE:
      // Nothing is copied here: the cursor walks the caller's bytes, which must stay alive and
      // unchanged for as long as records of this page are in use.
      set = record_set.bytes;
      break;
    case segmentpb::COMPRESSION_TYPE_ZSTD: {
      zstd_buf_.clear();
      // Our writers record the exact uncompressed length, so a record set that inflates past
      // it is corrupt.
      const uint64_t limit = std::min(hint, kMaxPageUncompressedBytes);
      if (core::Error err = compression::Zstd().Decompress(zstd_buf_, record_set.bytes, limit);
          err) {
        return core::Errorf("error decompressing ZSTD records: %w", err);
      }
      set = zstd_buf_;
      break;
    }
    case segmentpb::COMPRESSION_TYPE_LZ4: {
      auto got = compression::DecompressLZ4Block(record_set.bytes, lz4_buf_, hint,
                                                 kMaxPageUncompressedBytes);
      if (!got.ok()) return core::Errorf("error decompressing LZ4 records: %w", got.error());
      set = *got;
      break;
    }
    // An unknown compression is an error; taking the bytes as plain would parse compressed data as
    // records.
    default:
      return core::Errorf("unhandled CompressionType %v",
                          CompressionTypeName(record_set.compression));
  }
  cursor_ = WireReader(set);
  return {};
}

// The record set is itself a protobuf message in which field 1 repeats, once per record. Other
// fields are skipped and take no position, so records and positions stay in step.
core::Result<RecordIter::NextRecord> RecordIter::NextRecordBytesUnsafe() {
  while (!cursor_.Done()) {
    uint32_t field;
    WireType wt;
    if (!cursor_.ReadTag(field, wt)) {
      return core::Errorf("error reading next value: %w", core::Error("malformed record set tag"));
    }
    if (field != 1) {
      if (!cursor_.SkipValue(wt)) {
        return core::Errorf("error reading next value: %w", Truncated(field));
      }
      continue;
    }
    std::string_view bytes;
    if (wt != protostream::kBytes)
      return core::Errorf("error reading next value: %w", WrongWireType(field, wt));
    if (!cursor_.ReadBytes(bytes))
      return core::Errorf("error reading next value: %w", Truncated(1));
    uint64_t pos;
    // Dense pages count up; sparse ones take the next position from the bitmap, which must not run
    // out before the records do.
    if (dense_) {
      pos = dense_next_++;
    } else if (!sparse_.Next(pos)) {
      return core::Error("sparse page lists fewer positions than its record set holds records");
    }
    // Positions are zero-based, so a page with count 8 accepts 0 to 7. On a dense page this also
    // catches a record set holding more records than the count.
    if (pos >= page_count_) {
      return core::Errorf("record position %d is not below the page's count %d", pos, page_count_);
    }
    return NextRecord{pos, bytes};
  }
  // Running out of bytes is an error here, not an end marker: callers ask HasNextRecord first.
  // Leftover bytes without any field 1 end here too.
  return core::Errorf("error reading next value: %w", core::ErrUnexpectedEOF());
}

// Parses one record; key, value and headers become views into bytes. Checking vcid needs
// read_headers to be true, because the ID is looked for among the headers and skipped headers
// count as not found.
core::Error RecordIter::Decode(std::string_view bytes, DecodedRecord* rec, bool read_headers,
                               const VirtualClusterBytes* vcid) {
  // The same DecodedRecord is filled again and again, so each field goes back to its default
  // first; otherwise a field absent from this record would keep the previous record's value.
  rec->key = {};
  rec->value = {};
  rec->key_is_null = rec->value_is_null = false;
  rec->timestamp_ns = 0;
  rec->timestamp_type = 0;
  rec->headers.clear();
  rec->producer_id = -1;
  rec->file_index = 0;
  rec->has_file_index = false;
  bool vcid_seen = false;
  WireReader r(bytes);
  while (!r.Done()) {
    uint32_t field;
    WireType wt;
    if (!r.ReadTag(field, wt)) return core::Error("proto: illegal tag");
    uint64_t v = 0;
    std::string_view b;
    // Wire types of known fields are checked before the value is read, so a mismatch is reported
    // as such. Other numbers, such as 9 or 10, fall through to the default case and are skipped by
    // their wire type.
    const bool is_bytes_field = field == 1 || field == 2 || field == 7;
    const bool is_varint_field = (field >= 3 && field <= 6) || field == 8 || field == 11;
    if (is_bytes_field && wt != protostream::kBytes) return WrongWireType(field, wt);
    if (is_varint_field && wt != protostream::kVarint) return WrongWireType(field, wt);
    switch (field) {
      case 1:
        if (!r.ReadBytes(b)) return Truncated(field);
        rec->key = b;
        break;
      case 2:
        if (!r.ReadBytes(b)) return Truncated(field);
        rec->value = b;
        break;
      case 3:
        if (!r.ReadVarint(v)) return Truncated(field);
        rec->key_is_null = v == 1;
        break;
      case 4:
        if (!r.ReadVarint(v)) return Truncated(field);
        rec->value_is_null = v == 1;
        break;
      case 5:
        if (!r.ReadVarint(v)) return Truncated(field);
        // A negative timestamp travels as a 64-bit two's complement varint, and the cast brings
        // the sign back.
        rec->timestamp_ns = static_cast<int64_t>(v);
        break;
      case 6: {
        if (!r.ReadVarint(v))
          return core::Errorf("error parsing timestamp_type: %w", Truncated(field));
        const auto t = static_cast<int32_t>(v);
        if (t != 0 && t != 1)
          return core::Errorf("error parsing timestamp_type, unkown value: %d", t);
        rec->timestamp_type = t;
        break;
      }
      case 7: {
        if (!r.ReadBytes(b)) return Truncated(field);
        // Leaves after ReadBytes, not before, so that the reader already stands past the header
        // that is being dropped.
        if (!read_headers) break;
        HeaderView h;
        WireReader hr(b);
        while (!hr.Done()) {
          uint32_t hf;
          WireType hwt;
          if (!hr.ReadTag(hf, hwt)) return core::Error("proto: illegal tag in header");
          if ((hf == 1 || hf == 2) && hwt != protostream::kBytes) return WrongWireType(hf, hwt);
          if (hf == 3 && hwt != protostream::kVarint) return WrongWireType(hf, hwt);
          std::string_view hb;
          if (hf == 1 || hf == 2) {
            if (!hr.ReadBytes(hb)) return Truncated(hf);
            (hf == 1 ? h.Key : h.Value) = hb;
          } else if (hf == 3) {
            uint64_t nv;
            if (!hr.ReadVarint(nv)) return Truncated(hf);
            h.ValueIsNull = nv == 1;
          } else if (!hr.SkipValue(hwt)) {
            return Truncated(hf);
          }
        }
        // With a vcid given, the header's value must equal its 16 bytes; a value of another length
        // fails as well. Without one, the header is passed on like any other.
        if (h.Key == kVirtualClusterHeader) {
          vcid_seen = true;
          if (vcid != nullptr) {
            const std::string_view want(reinterpret_cast<const char*>(vcid->data()), vcid->size());
            if (h.Value != want) {
              return streamtypes::InvariantViolation(core::Errorf(
                  "failed to validate virtual cluster id in record header (expected %s, read %s)",
                  Readable(want), Readable(h.Value)));
            }
            // Leaves the switch before push_back, so a Fetch iterator hides the header, and does
            // so only once its value has matched.
            if (external_) break;
          }
        }
        rec->headers.push_back(h);
        break;
      }
      case 8:
        if (!r.ReadVarint(v)) return Truncated(field);
        // Zero is read as if the field were absent, leaving producer_id at -1.
        if (v != 0) rec->producer_id = static_cast<int64_t>(v);
        break;
      case 11:
        if (!r.ReadVarint(v)) return Truncated(field);
        rec->file_index = v;
        // Tells a stored index of 0 from a record that has none.
        rec->has_file_index = true;
        break;
      default:
        if (!r.SkipValue(wt)) return Truncated(field);
    }
  }
  // Decided after the loop because fields may come in any order and both the headers and the
  // timestamp must be known. The record is refused either way; its age picks the kind of error. A
  // record without a timestamp counts as 0 and so as old.
  if (vcid != nullptr && !vcid_seen) {
    const std::string_view want(reinterpret_cast<const char*>(vcid->data()), vcid->size());
    const int64_t since_ns = kAllRecordsHaveVCIDSinceUnix * 1'000'000'000;
    if (rec->timestamp_ns < since_ns) {
      return streamtypes::NonPagingInvariantViolation(core::Errorf(
          "[missing header] failed to validate virtual cluster id in record header, header not "
          "found (vcID: %v)",
          Readable(want)));
    }
    return streamtypes::InvariantViolation(core::Errorf(
        "failed to validate virtual cluster id in record header, header not found (vcID: %v)",
        Readable(want)));
  }
  // Applied last, since a null flag may be read before or after the bytes it cancels.
  if (rec->key_is_null) rec->key = {};
  if (rec->value_is_null) rec->value = {};
  return {};
}

core::Error RecordIter::ReadBufferIntoRecord(std::string_view bytes, DecodedRecord* rec,
                                             const VirtualClusterBytes* vcid) {
  return Decode(bytes, rec, true, vcid);
}

core::Error RecordIter::ReadBufferIntoRecordNoHeaders(std::string_view bytes, DecodedRecord* rec) {
  return Decode(bytes, rec, false, nullptr);
}

core::Error RecordIter::ReadPageIntoRecords(const segmentpb::RecordBatch& page, bool read_headers,
                                            const Callback& cb) {
  return ReadPageIntoRecordsWithVCID(page, read_headers, nullptr, cb);
}

// Hands the callback one record at a time. A callback that returns false ends the walk with
// success, and the records after it are neither decoded nor checked.
core::Error RecordIter::ReadPageIntoRecordsWithVCID(const segmentpb::RecordBatch& page,
                                                    RecordSetView record_set, bool read_headers,
                                                    const VirtualClusterBytes* vcid,
                                                    const Callback& cb) {
  // Shared by all records of the page: the callback must copy what it wants to keep, as the next
  // Decode overwrites the fields and the header list.
  DecodedRecord rec;
  if (core::Error err = ResetPage(page, record_set); err) {
    return core::Errorf("error resetting page: %w", err);
  }
  while (HasNextRecord()) {
    auto next = NextRecordBytesUnsafe();
    if (!next.ok()) return core::Errorf("error getting next record bytes: %w", next.error());
    if (core::Error err = Decode(next->bytes, &rec, read_headers, vcid); err) {
      return core::Errorf("error reading buffer into record: %w", err);
    }
    auto go_on = cb(next->position, rec, next->bytes);
    if (!go_on.ok()) return core::Errorf("error processing record: %w", go_on.error());
    if (!*go_on) break;
  }
  return {};
}

}  // namespace vt::stream::segment
