/*
 * Reads and writes Kafka record data: batches of magic 2 and the older message sets of magic 0 and
 * 1. Decoding a batch goes in two stages: ParseRecordBatch checks the frame and CRC and leaves the
 * records as a view of the input, then DecodeRecords decompresses them if needed and walks them
 * into fields. Encoding runs the other way: room for the header is left first, the records follow,
 * and length and CRC are filled in last because they depend on all the rest. Decoded records are
 * views into the input or into the caller's RecordStorage, so both must outlive them. Failures of
 * form or checksum wrap ErrCorruptRecords, while an unsupported magic or codec does not.
 */
#include "kafkaproto/record_batch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/crc32c/crc32c.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace kafkaproto {

namespace kbin = zolvane::kbin;
using vt::core::Error;
using vt::core::Errorf;

// The error is allocated once and never freed, so the reference stays valid even while other
// static objects are destroyed at exit.
const Error& ErrCorruptRecords() {
  static const Error* e = new Error("corrupt record data");
  return *e;
}

uint32_t Crc32Ieee(std::string_view b) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes per call.
  while (!b.empty()) {
    // Pieces of at most 1 GiB fit uInt; the running value in c carries over from one to the next,
    // so the result equals that of a single pass.
    size_t n = std::min<size_t>(b.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(n));
    b.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

namespace {

Error Corrupt(std::string_view what) { return Errorf("%s: %w", what, ErrCorruptRecords()); }

uint32_t LoadU32(const char* p) {
  // Each char goes through uint8_t first, because a signed char of 0x80 or above would otherwise
  // spread its sign bits over the higher bytes.
  return (uint32_t{static_cast<uint8_t>(p[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(p[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(p[2])} << 8) | uint32_t{static_cast<uint8_t>(p[3])};
}

void StoreU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}

// Decompresses src into a new string at the end of storage and returns a view of it, which holds
// only as long as storage keeps that string. The output is bounded by max. On failure storage is
// left as it was.
vt::core::Result<std::string_view> Decompress(uint8_t codec, std::string_view src,
                                              RecordStorage& storage, size_t max) {
  vt::compression::Type type(codec);
  const vt::compression::BufferedDecompressor* d = type.Decompressor();
  if (d == nullptr) return Errorf("records: unknown compression codec %d", codec);
  std::string& out = storage.emplace_back();
  if (Error err = d->Decompress(out, src, max)) {
    storage.pop_back();  // keeps nothing of a payload that failed
    return Errorf("records: %s decompression: %w", type.String(), err);
  }
  return std::string_view(out);
}

// Record fields read with the batch's zig-zag length forms; a null is a negative length.
bool ReadVarBytes(kbin::Reader& r, std::optional<std::string_view>& out) {
  // A length of -1 gives null and 0 gives an empty, present value; any lower length is malformed.
  // On failure out keeps its former value.
  int32_t n = r.Varint();
  if (!r.Ok()) return false;
  if (n < 0) {
    if (n != -1) return false;
    out.reset();
    return true;
  }
  auto v = r.Span(n);
  if (!v) return false;
  out = *v;
  return true;
}

// The fields of one record's body (what follows its length prefix) into rec, its headers
// appended to `headers`: the walk's shared list for a RecordView, the record's own for a Record.
// A header count that would take `headers` above max_headers sets *over to the size the list
// would reach and fails before any header is added.
template <class R>
Error readRecordBody(std::string_view body, R& rec, std::vector<RecordHeader>& headers,
                     size_t max_headers, int64_t* over) {
  kbin::Reader r(body);
  rec.attributes = r.Int8();
  rec.timestamp_delta = r.Varlong();
  rec.offset_delta = r.Varint();
  if (!r.Ok() || !ReadVarBytes(r, rec.key) || !ReadVarBytes(r, rec.value)) {
    return Error("bad record key or value");
  }
  const int32_t nh = r.Varint();
  // A header takes at least two bytes, which bounds the count.
  if (!r.Ok() || nh < 0 || static_cast<size_t>(nh) > r.Src.size() / 2) {
    return Error("bad record header count");
  }
  // Subtracting the smaller of the two keeps the unsigned difference from wrapping when the list
  // is already at or above the limit. With a limit of 10, 8 headers held and 3 announced, 3 > 2
  // fails and *over becomes 11.
  if (static_cast<size_t>(nh) > max_headers - std::min(max_headers, headers.size())) {
    *over = static_cast<int64_t>(headers.size()) + nh;
    return Error("too many record headers");
  }
  if constexpr (std::is_same_v<R, RecordView>) {
    // The view keeps an index and a count rather than a pointer, because the shared list may move
    // its storage as later records add headers.
    rec.header_begin = static_cast<uint32_t>(headers.size());
    rec.header_count = static_cast<uint32_t>(nh);
  } else {
    // The count has been held to half the bytes left, so a forged one cannot ask for much memory
    // here.
    headers.reserve(static_cast<size_t>(nh));
  }
  for (int32_t h = 0; h < nh; ++h) {
    std::optional<std::string_view> key;
    RecordHeader& hd = headers.emplace_back();
    // A header's value may be null, but its key may not. The header is added before it is read, so
    // a failure leaves a partial one that the caller has to remove.
    if (!ReadVarBytes(r, key) || !key || !ReadVarBytes(r, hd.value)) {
      return Error("bad record header");
    }
    hd.key = *key;
  }
  // The fields must fill the announced length exactly: bytes left over are as much an error as
  // missing ones.
  if (!r.Ok() || !r.Src.empty()) return Error("record length does not match its fields");
  return Error();
}

// The smallest record: a one-byte length, attributes, both deltas, null key and value, no
// headers.
constexpr size_t kMinRecordBytes = 7;

// The walk of WalkRecords into views (their headers into *shared) or into Records (each with
// its own headers; shared unused). records is emptied first.
template <class R>
RecordWalk walkRecords(std::string_view data, int32_t count, std::vector<R>& records,
                       std::vector<RecordHeader>* shared, int64_t max_record_bytes,
                       size_t max_headers) {
  constexpr bool kViews = std::is_same_v<R, RecordView>;
  RecordWalk out;
  records.clear();
  if constexpr (kViews) shared->clear();
  if (count <= 0) return out;
  // The count comes from the input, so the reserve is also bounded by what the bytes could hold: a
  // count of 1,000,000 over 70 bytes reserves 70 / 7 + 1 = 11 places.
  records.reserve(std::min<size_t>(static_cast<size_t>(count), data.size() / kMinRecordBytes + 1));
  const size_t size = data.size();
  for (int32_t i = 0; i < count; ++i) {
    auto [len, used] = kbin::Varint(data);
    const int64_t n = used > 0 ? used : 0;
    // The total covers the length prefix and the body, and is summed in 64 bits so that a length
    // near the int32_t maximum does not overflow.
    const int64_t total = static_cast<int64_t>(len) + n;
    // This comes before the check against the data left, so an oversized record is reported as too
    // large even when its bytes are cut off. A limit of 0 or below turns the check off. Only
    // record_bytes describes this outcome; err stays unset, and the records already read are
    // dropped.
    if (max_record_bytes > 0 && total > max_record_bytes) {
      records.clear();
      if constexpr (kViews) shared->clear();
      out.end = RecordWalk::kTooLarge;
      out.record_bytes = total;
      out.consumed = 0;
      return out;
    }
    // Unlike the too-large case, a cut keeps the records read so far, and consumed still marks the
    // end of the last whole one.
    if (n == 0 || len < 0) {
      out.end = RecordWalk::kCut;
      out.err = Error("bad record length");
      return out;
    }
    if (static_cast<int64_t>(data.size()) < total) {
      out.end = RecordWalk::kCut;
      out.err = Error("record length beyond the batch");
      return out;
    }
    R& rec = records.emplace_back();
    std::vector<RecordHeader>* headers = shared;
    if constexpr (kViews) {
      rec.length = len;
    } else {
      headers = &rec.headers;
    }
    // Remembers the size of the header list, so that a record failing halfway can take back just
    // the headers it added.
    const size_t kept_headers = headers->size();
    int64_t over = 0;
    if (Error err = readRecordBody(data.substr(static_cast<size_t>(n), static_cast<size_t>(len)),
                                   rec, *headers, max_headers, &over)) {
      // over is set only by the header limit, which tells that case from malformed fields. It
      // discards the whole walk, whereas a malformed record costs only itself and what follows.
      if (over > 0) {
        records.clear();
        if constexpr (kViews) shared->clear();
        out.end = RecordWalk::kTooManyHeaders;
        out.err = std::move(err);
        out.header_count = over;
        out.consumed = 0;
        return out;
      }
      // The shared list still holds headers of the failed record. A Record needs no such step,
      // since its own list goes with it in pop_back.
      if constexpr (kViews) headers->resize(kept_headers);
      records.pop_back();
      out.end = RecordWalk::kMalformed;
      out.err = std::move(err);
      return out;
    }
    data.remove_prefix(static_cast<size_t>(total));
    out.consumed = size - data.size();
  }
  return out;
}

}  // namespace

RecordWalk WalkRecords(std::string_view data, int32_t count, std::vector<RecordView>& records,
                       std::vector<RecordHeader>& headers, int64_t max_record_bytes,
                       size_t max_headers) {
  return walkRecords(data, count, records, &headers, max_record_bytes, max_headers);
}

// Reads the fixed header fields in wire order without checking them, so the caller must judge
// lengths, magic and CRC. The records view runs to the end of src and may take in later batches;
// ReadRecordBatchFrame narrows it.
RecordBatch ReadRecordBatchHeader(std::string_view src) {
  kbin::Reader r(src.substr(0, kRecordBatchOverhead));
  RecordBatch b;
  b.base_offset = r.Int64();
  b.batch_length = r.Int32();
  b.partition_leader_epoch = r.Int32();
  b.magic = r.Int8();
  b.crc = r.Uint32();
  b.attributes = r.Int16();
  b.last_offset_delta = r.Int32();
  b.base_timestamp = r.Int64();
  b.max_timestamp = r.Int64();
  b.producer_id = r.Int64();
  b.producer_epoch = r.Int16();
  b.base_sequence = r.Int32();
  b.num_records = r.Int32();
  // Clamping the start keeps substr from throwing on input shorter than the header, which gives an
  // empty view.
  b.records = src.substr(std::min(src.size(), kRecordBatchOverhead));
  return b;
}

vt::core::Result<RecordBatch> ReadRecordBatchFrame(std::string_view src) {
  if (src.size() < kRecordBatchOverhead) {
    return Error(vt::core::Sprintf("record batch needs %d header bytes, got %d",
                                   kRecordBatchOverhead, src.size()));
  }
  RecordBatch b = ReadRecordBatchHeader(src);
  // The length counts the bytes after itself: 49 of the header, then the records.
  if (b.batch_length <= static_cast<int32_t>(kRecordBatchOverhead - 12) - 1) {
    return Error(vt::core::Sprintf("record batch length %d is too small", b.batch_length));
  }
  const size_t records_len = static_cast<size_t>(b.batch_length) - (kRecordBatchOverhead - 12);
  if (src.size() - kRecordBatchOverhead < records_len) {
    return Error(vt::core::Sprintf("record batch announces %d record bytes, but only %d follow",
                                   records_len, src.size() - kRecordBatchOverhead));
  }
  b.records = src.substr(kRecordBatchOverhead, records_len);
  return b;
}

// Writes the header at dst, which must have room for kRecordBatchOverhead bytes, in the field
// order that ReadRecordBatchHeader reads. Length and CRC are taken from b as they stand;
// SealRecordBatch replaces them with computed ones.
void PutRecordBatchHeader(char* dst, const RecordBatch& b) {
  auto put = [&dst](uint64_t v, int width) {
    // Filling from the last byte backwards puts the lowest byte last, which gives big-endian order
    // for each width.
    for (int i = width - 1; i >= 0; --i) {
      dst[i] = static_cast<char>(v & 0xff);
      v >>= 8;
    }
    dst += width;
  };
  put(static_cast<uint64_t>(b.base_offset), 8);
  put(static_cast<uint32_t>(b.batch_length), 4);
  put(static_cast<uint32_t>(b.partition_leader_epoch), 4);
  put(static_cast<uint8_t>(b.magic), 1);
  put(b.crc, 4);
  put(static_cast<uint16_t>(b.attributes), 2);
  put(static_cast<uint32_t>(b.last_offset_delta), 4);
  put(static_cast<uint64_t>(b.base_timestamp), 8);
  put(static_cast<uint64_t>(b.max_timestamp), 8);
  put(static_cast<uint64_t>(b.producer_id), 8);
  put(static_cast<uint16_t>(b.producer_epoch), 2);
  put(static_cast<uint32_t>(b.base_sequence), 4);
  put(static_cast<uint32_t>(b.num_records), 4);
}

// Fills in the length at byte 8 and the CRC at byte 17 of a finished batch. The CRC covers byte
// 21, the attributes, to the end, so those bytes must be final by now, while length, leader epoch
// and magic can change without breaking it. For a batch of 100 bytes the length is 88 and the CRC
// covers 79 bytes.
uint32_t SealRecordBatch(char* batch, size_t size) {
  StoreU32(batch + 8, static_cast<uint32_t>(size - 12));
  const uint32_t crc = vt::crc32c::Value(batch + 21, size - 21);
  StoreU32(batch + 17, crc);
  return crc;
}

uint32_t RecordBatchCrc(std::string_view batch) {
  if (batch.size() < 21) return 0;
  return vt::crc32c::Value(batch.data() + 21, batch.size() - 21);
}

vt::core::Result<RecordBatch> ParseRecordBatch(std::string_view src, size_t* consumed) {
  if (src.size() < kRecordBatchOverhead) return Corrupt("record batch shorter than its header");
  // The magic is looked at before length and CRC, so that a message of an older format is reported
  // as unsupported and not as corrupt.
  const int8_t magic = static_cast<int8_t>(src[16]);
  if (magic != 2) return Errorf("record batch: unsupported magic %d", magic);
  auto framed = ReadRecordBatchFrame(src);
  if (!framed.ok()) return Corrupt(framed.error().message());
  RecordBatch& b = *framed;
  const size_t total = static_cast<size_t>(b.batch_length) + 12;
  // The CRC is taken over this batch alone, as src may go on with others. The caller learns where
  // the next one starts through consumed, which is set only on success.
  uint32_t crc = RecordBatchCrc(src.substr(0, total));
  if (crc != b.crc) {
    return Corrupt(
        vt::core::Sprintf("record batch CRC mismatch (stored %d, computed %d)", b.crc, crc));
  }
  if (b.num_records < 0) return Corrupt("record batch with a negative record count");
  if (consumed) *consumed = total;
  return b;
}

vt::core::Result<std::vector<RecordBatch>> ParseRecordBatches(std::string_view src,
                                                              bool allow_partial_tail) {
  std::vector<RecordBatch> out;
  while (!src.empty()) {
    if (allow_partial_tail) {
      // Byte 16, the magic, is the last one needed to tell what an entry is, so a shorter tail
      // ends the loop.
      if (src.size() < 17) break;
      int32_t len = static_cast<int32_t>(LoadU32(src.data() + 8));
      // A batch announcing 200 bytes needs 212; with only 100 left it counts as the cut tail and
      // the whole ones before it are returned. A negative length is not taken for a tail but goes
      // on to ParseRecordBatch, which refuses it.
      if (len >= 0 && static_cast<size_t>(len) + 12 > src.size()) break;
    }
    size_t n = 0;
    VT_ASSIGN_OR_RETURN(RecordBatch b, ParseRecordBatch(src, &n));
    out.push_back(b);
    src.remove_prefix(n);
  }
  return out;
}

// Cuts a record set into entries without decoding them or checking a CRC. This works for magic 0
// to 2 alike, because they all keep the length at byte 8 and the magic at byte 16.
vt::core::Result<std::vector<RecordSetEntry>> SplitRecordSet(std::string_view src,
                                                             bool allow_partial_tail) {
  std::vector<RecordSetEntry> out;
  while (!src.empty()) {
    if (src.size() < 17) {
      if (allow_partial_tail) break;
      return Corrupt("record set entry shorter than its header");
    }
    int32_t len = static_cast<int32_t>(LoadU32(src.data() + 8));
    // Five bytes after the length are what it takes to reach the magic at byte 16. The check also
    // stops negative lengths before the cast below, and makes the loop advance by at least 17
    // bytes each time.
    if (len < 5) return Corrupt(vt::core::Sprintf("record set entry length %d", len));
    if (static_cast<size_t>(len) > src.size() - 12) {
      if (allow_partial_tail) break;
      return Corrupt("record set entry length beyond the input");
    }
    RecordSetEntry e;
    e.magic = static_cast<int8_t>(src[16]);
    if (e.magic < 0 || e.magic > 2) return Errorf("record set: unsupported magic %d", e.magic);
    e.bytes = src.substr(0, static_cast<size_t>(len) + 12);
    out.push_back(e);
    src.remove_prefix(e.bytes.size());
  }
  return out;
}

vt::core::Result<std::vector<Record>> DecodeRecords(const RecordBatch& batch,
                                                    RecordStorage& storage,
                                                    size_t max_decompressed) {
  std::string_view data = batch.records;
  if (batch.Codec() != 0) {
    // From here data points into storage instead of the batch, and so do the records made from it.
    VT_ASSIGN_OR_RETURN(data, Decompress(batch.Codec(), data, storage, max_decompressed));
  }
  if (batch.num_records < 0) return Corrupt("negative record count");
  // The smallest record takes 7 bytes, which bounds what the count may ask for.
  if (static_cast<uint64_t>(batch.num_records) > data.size() / 7) {
    return Corrupt(vt::core::Sprintf("record count %d beyond the %d record bytes",
                                     batch.num_records, data.size()));
  }
  std::vector<Record> out;
  // With no limit on record size or headers, the walk can end only as done, cut or malformed, and
  // the last two both set the err used below.
  RecordWalk walk =
      walkRecords(data, batch.num_records, out, nullptr, 0, std::numeric_limits<size_t>::max());
  if (walk.end != RecordWalk::kDone) return Corrupt(walk.err.message());
  // The count and the bytes must agree, so a batch that announces fewer records than it holds is
  // refused as a whole.
  if (walk.consumed != data.size()) return Corrupt("bytes left after the last record");
  return out;
}

// Gives the size of a record without its own length prefix. With zero deltas, null key and value
// and no headers, each of the six fields takes one byte, so this is 6 and RecordSize gives 7,
// which matches kMinRecordBytes.
int64_t RecordBodySize(const Record& rec) {
  auto varbytes_len = [](const std::optional<std::string_view>& b) {
    return b ? kbin::VarintLen(static_cast<int32_t>(b->size())) + static_cast<int64_t>(b->size())
             : 1;
  };
  int64_t len = 1 + kbin::VarlongLen(rec.timestamp_delta) + kbin::VarintLen(rec.offset_delta) +
                varbytes_len(rec.key) + varbytes_len(rec.value) +
                kbin::VarintLen(static_cast<int32_t>(rec.headers.size()));
  for (const auto& h : rec.headers) len += varbytes_len(h.key) + varbytes_len(h.value);
  return len;
}

size_t RecordSize(const Record& rec) {
  const int64_t len = RecordBodySize(rec);
  return static_cast<size_t>(kbin::VarintLen(static_cast<int32_t>(len)) + len);
}

namespace {

int32_t varintBytesLen(const std::optional<std::string_view>& b) {
  // Null and empty stay distinct on the wire: -1 for the first, 0 for the second.
  return b ? static_cast<int32_t>(b->size()) : -1;
}

}  // namespace

void AppendRecord(std::string& dst, const Record& rec) {
  // The fields are gathered between the byte runs and appended in five pieces, instead of one
  // growth of dst each, and the record's length is summed from what they took: the fields from
  // the attributes to the key's length take at most 1 + 10 + 5 + 5 bytes, after room for the
  // length's own at most 5.
  constexpr size_t kLenRoom = 5;
  char head[kLenRoom + 24];
  char* const fields = head + kLenRoom;
  char* p = fields;
  *p++ = static_cast<char>(rec.attributes);
  p = kbin::PutVarlong(p, rec.timestamp_delta);
  p = kbin::PutVarint(p, rec.offset_delta);
  p = kbin::PutVarint(p, varintBytesLen(rec.key));
  // The value's length has to follow the key's bytes, and the header count the value's, so each
  // waits in a small buffer of its own.
  char mid[5];
  char* const midEnd = kbin::PutVarint(mid, varintBytesLen(rec.value));
  char tail[5];
  char* const tailEnd = kbin::PutVarint(tail, static_cast<int32_t>(rec.headers.size()));
  int64_t len = (p - fields) + (midEnd - mid) + (tailEnd - tail);
  if (rec.key) len += static_cast<int64_t>(rec.key->size());
  if (rec.value) len += static_cast<int64_t>(rec.value->size());
  for (const auto& h : rec.headers) {
    len += kbin::VarintLen(static_cast<int32_t>(h.key.size())) +
           static_cast<int64_t>(h.key.size()) +
           (h.value ? kbin::VarintLen(static_cast<int32_t>(h.value->size())) +
                          static_cast<int64_t>(h.value->size())
                    : 1);
  }
  char lenBytes[kLenRoom];
  const auto lenLen =
      static_cast<size_t>(kbin::PutVarint(lenBytes, static_cast<int32_t>(len)) - lenBytes);
  // The length is known only after the fields are encoded, so it is placed right up against them:
  // a length of two bytes starts at head + 3, and prefix and fields go out in one append.
  char* const start = fields - lenLen;
  std::memcpy(start, lenBytes, lenLen);
  dst.append(start, static_cast<size_t>(p - start));
  if (rec.key) dst.append(*rec.key);
  dst.append(mid, static_cast<size_t>(midEnd - mid));
  if (rec.value) dst.append(*rec.value);
  dst.append(tail, static_cast<size_t>(tailEnd - tail));
  for (const auto& h : rec.headers) {
    kbin::AppendVarintString(dst, h.key);
    kbin::AppendVarintBytes(dst, h.value);
  }
}

// Appends a sealed batch of magic 2 holding the given records. Offsets, timestamps, producer
// fields and attributes are taken from b as they are and not derived from the records. On each
// error dst is cut back to its former size.
Error AppendRecordBatch(std::string& dst, const RecordBatch& b,
                        const std::vector<Record>& records) {
  size_t start = dst.size();
  dst.append(kRecordBatchOverhead, '\0');  // the header, once the records are in
  if (b.Codec() == 0) {
    for (const auto& r : records) AppendRecord(dst, r);
  } else {
    vt::compression::Type type(b.Codec());
    const vt::compression::BufferedCompressor* c = type.Compressor();
    if (c == nullptr) {
      dst.resize(start);
      return Errorf("record batch: unknown compression codec %d", b.Codec());
    }
    // The records are compressed together as one block, while the header in front stays
    // uncompressed so that it can be read without the codec.
    std::string raw;
    for (const auto& r : records) AppendRecord(raw, r);
    if (Error err = c->CompressAppend(dst, raw)) {
      dst.resize(start);
      return Errorf("record batch: %s compression: %w", type.String(), err);
    }
  }
  size_t total = dst.size() - start;
  if (total - 12 > 0x7fffffffu) {
    dst.resize(start);
    return Errorf("record batch of %d bytes, more than its length field can carry", total);
  }
  // Works on a copy, so that b stays as the caller gave it while magic and record count are
  // replaced.
  RecordBatch h = b;
  h.magic = 2;
  h.num_records = static_cast<int32_t>(records.size());
  PutRecordBatchHeader(dst.data() + start, h);
  // Sealing comes last: the CRC covers the header fields just written as well as the records.
  SealRecordBatch(dst.data() + start, total);
  return {};
}

vt::core::Result<ControlRecord> ParseControlRecord(const Record& r) {
  if (!r.key || r.key->size() < 4) return Corrupt("control record key shorter than 4 bytes");
  kbin::Reader k(*r.key);
  ControlRecord c;
  c.version = k.Int16();
  c.type = k.Int16();
  if (c.version < 0) return Corrupt("control record with a negative version");
  // A value that is absent or shorter than 6 bytes is no error; coordinator_epoch then keeps its
  // default.
  if (r.value && r.value->size() >= 6) {
    kbin::Reader v(*r.value);
    (void)v.Int16();
    c.coordinator_epoch = v.Int32();
  }
  return c;
}

std::string ControlRecordKey(const ControlRecord& c) {
  std::string s;
  kbin::AppendInt16(s, c.version);
  kbin::AppendInt16(s, c.type);
  return s;
}

std::string ControlRecordValue(const ControlRecord& c) {
  std::string s;
  // The leading zero is the value's version, which ParseControlRecord reads past before the epoch.
  kbin::AppendInt16(s, 0);
  kbin::AppendInt32(s, c.coordinator_epoch);
  return s;
}

// Reads one uncompressed entry or wrapper from bytes, which must span exactly that entry. The
// first problem found is the one reported, in the order magic, short fields, CRC, trailing bytes;
// m keeps what was read until then, so a caller can still name the bad magic.
MessageRead ReadMessage(std::string_view bytes, LegacyMessage& m) {
  MessageRead out;
  kbin::Reader r(bytes);
  m.offset = r.Int64();
  (void)r.Int32();  // the size, which bytes already measures
  out.stored_crc = r.Uint32();
  m.magic = r.Int8();
  if (!r.Ok() || (m.magic != 0 && m.magic != 1)) {
    out.fault = MessageRead::kMagic;
    return out;
  }
  m.attributes = r.Int8();
  // Magic 0 has no timestamp on the wire, so -1 stands for none.
  m.timestamp = m.magic == 1 ? r.Int64() : -1;
  m.key = r.NullableBytes();  // -1: absent, as a tombstone's value is
  m.value = r.NullableBytes();
  if (!r.Ok()) {
    out.fault = MessageRead::kShort;
    return out;
  }
  // The CRC covers what follows it: 8 bytes of offset, 4 of size and 4 of the CRC itself come
  // before byte 16.
  out.computed_crc = Crc32Ieee(bytes.substr(16));
  if (out.computed_crc != out.stored_crc) {
    out.fault = MessageRead::kCrc;
  } else if (!r.Src.empty()) {
    out.fault = MessageRead::kTrailing;
  }
  return out;
}

namespace {

// `budget` is what the wrappers of the whole set may still decompress to, shared by all of them.
Error DecodeSet(std::string_view src, RecordStorage& storage, bool allow_partial_tail,
                size_t& budget, bool inner, std::vector<LegacyMessage>& out) {
  while (!src.empty()) {
    if (src.size() < 12) {
      if (allow_partial_tail) return {};
      return Corrupt("message set entry shorter than its header");
    }
    int32_t size = static_cast<int32_t>(LoadU32(src.data() + 8));
    // The smallest message has 14 bytes after its size: 4 of CRC, 1 of magic, 1 of attributes and
    // two 4-byte lengths for a null key and value.
    if (size < 14) return Corrupt(vt::core::Sprintf("message size %d below the minimum", size));
    if (static_cast<size_t>(size) > src.size() - 12) {
      if (allow_partial_tail) return {};
      return Corrupt("message size beyond the input");
    }
    std::string_view bytes = src.substr(0, 12 + static_cast<size_t>(size));
    src.remove_prefix(bytes.size());
    LegacyMessage lm;
    switch (ReadMessage(bytes, lm).fault) {
      case MessageRead::kNone:
        break;
      case MessageRead::kMagic:
        return Errorf("message set: unsupported magic %d", lm.magic);
      case MessageRead::kCrc:
        return Corrupt("message CRC mismatch");
      case MessageRead::kShort:
      case MessageRead::kTrailing:
        return Corrupt("message fields do not match its size");
    }
    uint8_t codec = static_cast<uint8_t>(lm.attributes & kAttrCodecMask);
    if (codec == 0) {
      out.push_back(lm);
      continue;
    }
    // One level of wrapping is the limit, which also bounds the recursion below to a single step.
    if (inner) return Corrupt("compressed message inside a compressed message");
    if (!lm.value) return Corrupt("compressed message without a value");
    std::string_view packed = *lm.value;
    std::string lz4Frame;  // magic 0 producers took the header checksum over the frame's magic
    if (lm.magic == 0 && codec == vt::compression::Type::kLz4) {
      // Changing the checksum needs a copy, since the input is only a view. packed points into
      // that copy, which lives until the decompression below is done.
      lz4Frame.assign(packed);
      vt::compression::SetLz4HeaderChecksum(lz4Frame, false);
      packed = lz4Frame;
    }
    VT_ASSIGN_OR_RETURN(std::string_view raw, Decompress(codec, packed, storage, budget));
    // Each wrapper may use only what the earlier ones left: with 1000 bytes allowed and 600 taken
    // by the first, the second may expand to 400.
    budget -= raw.size();
    size_t first = out.size();
    // A partial tail is not tolerated here even where the outer set allows it, because a payload
    // that decompressed is expected to be whole.
    VT_RETURN_IF_ERROR(DecodeSet(raw, storage, false, budget, true, out));
    // An empty wrapper added nothing, so out.back() below would belong to an earlier message, or
    // to none at all.
    if (out.size() == first) continue;
    if (lm.magic == 1) {
      // Inner offsets are relative; the wrapper carries the offset of the last inner message.
      int64_t base = 0;
      // The base is the wrapper's offset less the last inner one. A wrapper at 105 around inner
      // offsets 0, 1 and 2 gives 103, and so 103, 104 and 105. The offsets come from the input,
      // hence the overflow checks. Magic 0 skips this and keeps its inner offsets as stored.
      if (__builtin_sub_overflow(lm.offset, out.back().offset, &base)) {
        return Corrupt("inner message offsets beyond the range of offsets");
      }
      for (size_t i = first; i < out.size(); ++i) {
        if (__builtin_add_overflow(base, out[i].offset, &out[i].offset)) {
          return Corrupt("inner message offsets beyond the range of offsets");
        }
        // With log append time the wrapper's timestamp counts for every message in it and replaces
        // their own.
        if (lm.attributes & kAttrLogAppendTime) out[i].timestamp = lm.timestamp;
      }
    }
  }
  return {};
}

void AppendMessage(std::string& dst, int64_t offset, const LegacyMessage& m, int8_t magic,
                   int8_t attributes) {
  kbin::AppendInt64(dst, offset);
  // Positions are kept as indexes, not pointers, because the appends that follow may move the
  // string's storage.
  size_t size_at = dst.size();
  kbin::AppendInt32(dst, 0);
  size_t crc_at = dst.size();
  kbin::AppendUint32(dst, 0);
  kbin::AppendInt8(dst, magic);
  kbin::AppendInt8(dst, attributes);
  if (magic == 1) kbin::AppendInt64(dst, m.timestamp);
  kbin::AppendNullableBytes(dst, m.key);
  kbin::AppendNullableBytes(dst, m.value);
  // The size counts from the CRC field to the end. The CRC starts after its own four bytes and
  // does not cover the size.
  StoreU32(dst.data() + size_at, static_cast<uint32_t>(dst.size() - crc_at));
  StoreU32(dst.data() + crc_at, Crc32Ieee(std::string_view(dst).substr(crc_at + 4)));
}

}  // namespace

vt::core::Result<std::vector<LegacyMessage>> DecodeMessageSet(std::string_view src,
                                                              RecordStorage& storage,
                                                              bool allow_partial_tail,
                                                              size_t max_decompressed) {
  std::vector<LegacyMessage> out;
  // One budget covers the whole set, so many small wrappers together cannot expand beyond
  // max_decompressed.
  size_t budget = max_decompressed;
  VT_RETURN_IF_ERROR(DecodeSet(src, storage, allow_partial_tail, budget, false, out));
  return out;
}

Error AppendMessageSet(std::string& dst, int8_t magic, uint8_t codec,
                       const std::vector<LegacyMessage>& messages) {
  if (magic != 0 && magic != 1) return Errorf("message set: unsupported magic %d", magic);
  if (codec == 0) {
    for (size_t i = 0; i < messages.size(); ++i) {
      // Messages are numbered from 0 by position, whatever offset they carry, and their codec bits
      // are cleared because the entry itself is not compressed.
      AppendMessage(dst, static_cast<int64_t>(i), messages[i], magic,
                    static_cast<int8_t>(messages[i].attributes & ~kAttrCodecMask));
    }
    return {};
  }
  vt::compression::Type type(codec);
  const vt::compression::BufferedCompressor* c = type.Compressor();
  if (c == nullptr) return Errorf("message set: unknown compression codec %d", codec);
  // The compressed path builds everything in local strings and touches dst only at the end, so its
  // errors leave dst unchanged.
  std::string inner;
  for (size_t i = 0; i < messages.size(); ++i) {
    AppendMessage(inner, static_cast<int64_t>(i), messages[i], magic,
                  static_cast<int8_t>(messages[i].attributes & ~kAttrCodecMask));
  }
  std::string packed;
  if (Error err = c->CompressAppend(packed, inner)) {
    return Errorf("message set: %s compression: %w", type.String(), err);
  }
  // Readers of magic 0 take LZ4 frames with the header checksum over the frame's magic number
  // too, as that format's producers wrote it; brokers of that time refused the standard one.
  if (magic == 0 && codec == vt::compression::Type::kLz4) {
    vt::compression::SetLz4HeaderChecksum(packed, true);
  }
  LegacyMessage wrapper;
  // The wrapper carries the first message's time; a broker keeping create times sets its own.
  wrapper.timestamp = messages.empty() ? -1 : messages.front().timestamp;
  wrapper.value = packed;
  // The wrapper carries the offset of the last inner message, 2 for three messages, so DecodeSet
  // computes a base of 0 and gets back 0, 1 and 2. An empty list still produces a wrapper, at
  // offset 0.
  int64_t last = messages.empty() ? 0 : static_cast<int64_t>(messages.size()) - 1;
  AppendMessage(dst, last, wrapper, magic, static_cast<int8_t>(codec));
  return {};
}

}  // namespace kafkaproto
