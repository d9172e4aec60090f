/*
 * Decodes Parquet's integer and byte-array page encodings and writes the integer ones. Decoding
 * goes through a Cursor: headers are read as varints, while packed values are taken from the bytes
 * at its position and then skipped as a block. The byte-array decoders are layered, since prefix
 * and suffix lengths are themselves delta-packed integers. Encoders append to the caller's string
 * in the layouts read here. A decoder that fails may leave values it had already appended, so look
 * at the error before the output.
 */
#include "morva/internal/impl/parquet/encoding.h"

#include <cstring>

#include "pkg/core/sprintf.h"

namespace morva::impl::parquet {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

struct Cursor {
  std::string_view data;
  size_t pos = 0;
  // Relies on pos never passing the end: the subtraction is unsigned and would wrap to a huge
  // count. Every skip in the decoders therefore compares its length with this first.
  size_t remaining() const { return data.size() - pos; }
  // The lowest seven bits come first and a clear top bit ends the number: bytes AC 02 give 0x2c +
  // (2 << 7) = 300. At most ten bytes are read.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data.size()) return Error("parquet: truncated varint");
      uint8_t b = static_cast<uint8_t>(data[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Error("parquet: varint too long");
  }
  Result<int64_t> Zigzag() {
    VT_ASSIGN_OR_RETURN(uint64_t z, Varint());
    // The low bit holds the sign, and ~(z & 1) + 1 spreads it into all zeros or all ones. So z = 3
    // gives 1 ^ all ones = -2, and z = 4 gives 2.
    return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
};

// Value i of width w from LSB-first packed bytes (enough bytes are known to be present).
uint64_t Unpack(const uint8_t* p, int w, size_t i) {
  if (w == 0) return 0;
  uint64_t bit = i * static_cast<uint64_t>(w);
  uint64_t v = 0;
  int got = 0;
  // Each pass takes what one byte can give. With w = 3 and i = 2 the value starts at bit 6: two
  // bits come from byte 0, then one from byte 1, placed at bit 2.
  while (got < w) {
    size_t byte = bit >> 3;
    int off = static_cast<int>(bit & 7);
    int take = std::min(8 - off, w - got);
    uint64_t part = (static_cast<uint64_t>(p[byte]) >> off) & ((1u << take) - 1);
    v |= part << got;
    got += take;
    bit += take;
  }
  return v;
}

// Bits are ORed in, so the new space must start zeroed, and p is taken after the append because
// that may move the buffer. Bits of a value above w are dropped.
void Pack(const uint64_t* vals, size_t n, int w, std::string* out) {
  size_t start = out->size();
  out->append((n * w + 7) / 8, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out->data() + start);
  uint64_t bit = 0;
  for (size_t i = 0; i < n; i++) {
    uint64_t v = vals[i];
    int put = 0;
    while (put < w) {
      size_t byte = bit >> 3;
      int off = static_cast<int>(bit & 7);
      int take = std::min(8 - off, w - put);
      p[byte] |= static_cast<uint8_t>(((v >> put) & ((1u << take) - 1)) << off);
      put += take;
      bit += take;
    }
  }
}

void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

}  // namespace

// Zero needs no bits, 7 needs 3 and 8 needs 4. Width 0 is a real case: such values take no bytes
// when packed.
int BitWidth(uint64_t max) {
  int w = 0;
  while (max != 0) {
    w++;
    max >>= 1;
  }
  return w;
}

// The low bit of each run header tells its kind: 1 for bit-packed groups of eight, 0 for one
// repeated value. Reading stops once count is met, so later bytes are ignored.
Error DecodeHybrid(std::string_view data, int bit_width, size_t count, std::vector<uint32_t>* out) {
  if (bit_width < 0 || bit_width > 32)
    return Errorf("parquet: bit width %d out of range", bit_width);
  Cursor c{data};
  size_t byte_width = (bit_width + 7) / 8;
  size_t have = 0;
  out->reserve(out->size() + count);
  while (have < count) {
    VT_ASSIGN_OR_RETURN(uint64_t header, c.Varint());
    if (header & 1) {
      uint64_t groups = header >> 1;
      // Tested before multiplying, because a huge group count times bit_width could wrap to a
      // small number and pass the next check.
      if (groups > c.remaining()) return Error("parquet: bit-packed run longer than its page");
      size_t bytes = groups * bit_width;
      if (bytes > c.remaining()) return Error("parquet: bit-packed run longer than its page");
      const uint8_t* p = reinterpret_cast<const uint8_t*>(c.data.data() + c.pos);
      // The last group may be padded: ten values arrive as two groups, and 6 of the 16 are
      // dropped. pos still moves past the whole run.
      size_t n = std::min<uint64_t>(groups * 8, count - have);
      for (size_t i = 0; i < n; i++) out->push_back(static_cast<uint32_t>(Unpack(p, bit_width, i)));
      have += n;
      c.pos += bytes;
    } else {
      uint64_t run = header >> 1;
      if (byte_width > c.remaining()) return Error("parquet: RLE run longer than its page");
      uint32_t v = 0;
      for (size_t i = 0; i < byte_width; i++) {
        v |= static_cast<uint32_t>(static_cast<uint8_t>(c.data[c.pos + i])) << (8 * i);
      }
      c.pos += byte_width;
      // Shifting a 32-bit value by 32 is undefined, and at that width every value fits anyway.
      if (bit_width < 32 && (v >> bit_width) != 0)
        return Error("parquet: RLE value wider than its bit width");
      size_t n = std::min<uint64_t>(run, count - have);
      if (run == 0) return Error("parquet: empty RLE run");
      out->insert(out->end(), n, v);
      have += n;
    }
  }
  return Error();
}

// Eight or more equal values become an RLE run, the rest bit-packed groups. Repeats are looked for
// only at group boundaries, since a bit-packed run holds whole groups. Values must fit bit_width.
void EncodeHybrid(const std::vector<uint32_t>& vals, int bit_width, std::string* out) {
  size_t n = vals.size();
  size_t byte_width = (bit_width + 7) / 8;
  // Counts equal values from i; the cap keeps a mere test for eight from scanning a long run.
  auto run_at = [&](size_t i, size_t cap) {
    size_t j = i + 1;
    while (j < n && j - i < cap && vals[j] == vals[i]) j++;
    return j - i;
  };
  size_t i = 0;
  uint64_t group[8 * 63];
  while (i < n) {
    if (run_at(i, 8) >= 8) {
      size_t r = run_at(i, SIZE_MAX);
      PutVarint(static_cast<uint64_t>(r) << 1, out);
      for (size_t b = 0; b < byte_width; b++) out->push_back(static_cast<char>(vals[i] >> (8 * b)));
      i += r;
      continue;
    }
    size_t start = i;
    size_t groups = 0;
    // 63 groups is the most whose header, (63 << 1) | 1 = 127, fits one varint byte, and it also
    // bounds the group buffer.
    while (i < n && groups < 63) {
      if (i != start && run_at(i, 8) >= 8) break;
      i += std::min<size_t>(8, n - i);
      groups++;
    }
    size_t k = 0;
    for (; k < i - start; k++) group[k] = vals[start + k];
    // Only a run that reaches the end of vals can need this padding; the decoder drops it by its
    // count.
    for (; k < groups * 8; k++) group[k] = 0;
    PutVarint((static_cast<uint64_t>(groups) << 1) | 1, out);
    Pack(group, groups * 8, bit_width, out);
  }
}

Error DecodeDeltaBinary(std::string_view data, size_t max_count, std::vector<int64_t>* out,
                        size_t* consumed) {
  Cursor c{data};
  VT_ASSIGN_OR_RETURN(uint64_t block_size, c.Varint());
  VT_ASSIGN_OR_RETURN(uint64_t miniblocks, c.Varint());
  VT_ASSIGN_OR_RETURN(uint64_t total, c.Varint());
  VT_ASSIGN_OR_RETURN(int64_t first, c.Zigzag());
  // A miniblock of a multiple of 32 values fills whole bytes at any width, so per_mini * w / 8
  // below is exact.
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0) {
    return Error("parquet: malformed DELTA_BINARY_PACKED header");
  }
  if (total > max_count) {
    return Errorf("parquet: DELTA_BINARY_PACKED run of %d values where at most %d fit", total,
                  max_count);
  }
  out->reserve(out->size() + total);
  if (total == 0) {
    *consumed = c.pos;
    return Error();
  }
  out->push_back(first);
  uint64_t have = 1;
  uint64_t last = static_cast<uint64_t>(first);
  size_t per_mini = block_size / miniblocks;
  while (have < total) {
    VT_ASSIGN_OR_RETURN(int64_t min_delta, c.Zigzag());
    if (miniblocks > c.remaining()) return Error("parquet: truncated DELTA_BINARY_PACKED block");
    const uint8_t* widths = reinterpret_cast<const uint8_t*>(c.data.data() + c.pos);
    c.pos += miniblocks;
    // Every miniblock has a width byte, but those after the last value have no data. One that is
    // started must be there in full, padding included.
    for (size_t m = 0; m < miniblocks && have < total; m++) {
      int w = widths[m];
      if (w > 64) return Errorf("parquet: DELTA_BINARY_PACKED bit width %d", w);
      size_t bytes = per_mini * w / 8;
      if (bytes > c.remaining()) return Error("parquet: truncated DELTA_BINARY_PACKED miniblock");
      const uint8_t* p = reinterpret_cast<const uint8_t*>(c.data.data() + c.pos);
      for (size_t i = 0; i < per_mini && have < total; i++) {
        uint64_t d = Unpack(p, w, i);
        // Unsigned sums wrap, so deltas may span the whole int64 range; signed overflow would be
        // undefined.
        last = last + static_cast<uint64_t>(min_delta) + d;
        out->push_back(static_cast<int64_t>(last));
        have++;
      }
      c.pos += bytes;
    }
  }
  *consumed = c.pos;
  return Error();
}

// The values 10, 12, 11 give deltas 2 and -1. The minimum, -1, is written once per block, and the
// excesses 3 and 0 are packed in two bits each.
void EncodeDeltaBinary(const std::vector<int64_t>& vals, std::string* out) {
  constexpr size_t kBlock = 128, kMinis = 4, kPerMini = kBlock / kMinis;
  PutVarint(kBlock, out);
  PutVarint(kMinis, out);
  PutVarint(vals.size(), out);
  int64_t first = vals.empty() ? 0 : vals[0];
  PutVarint((static_cast<uint64_t>(first) << 1) ^ static_cast<uint64_t>(first >> 63), out);
  uint64_t deltas[kBlock];
  for (size_t i = 1; i < vals.size(); i += kBlock) {
    size_t n = std::min(kBlock, vals.size() - i);
    int64_t min_delta = INT64_MAX;
    for (size_t k = 0; k < n; k++) {
      int64_t d = static_cast<int64_t>(static_cast<uint64_t>(vals[i + k]) -
                                       static_cast<uint64_t>(vals[i + k - 1]));
      deltas[k] = static_cast<uint64_t>(d);
      min_delta = std::min(min_delta, d);
    }
    for (size_t k = 0; k < n; k++) deltas[k] -= static_cast<uint64_t>(min_delta);
    // Padding is zeroed after the minimum is subtracted, so it neither lowers the minimum nor
    // widens a miniblock.
    for (size_t k = n; k < kBlock; k++) deltas[k] = 0;
    PutVarint((static_cast<uint64_t>(min_delta) << 1) ^ static_cast<uint64_t>(min_delta >> 63),
              out);
    int widths[kMinis];
    // With 33 deltas, (33 + 31) / 32 = 2 miniblocks are written; the other two get width 0 and no
    // data.
    size_t used = (n + kPerMini - 1) / kPerMini;
    for (size_t m = 0; m < kMinis; m++) {
      uint64_t max = 0;
      if (m < used) {
        for (size_t k = m * kPerMini; k < (m + 1) * kPerMini; k++) max |= deltas[k];
      }
      widths[m] = BitWidth(max);
      out->push_back(static_cast<char>(widths[m]));
    }
    for (size_t m = 0; m < used; m++) Pack(deltas + m * kPerMini, kPerMini, widths[m], out);
  }
}

Error DecodeDeltaLength(std::string_view data, size_t max_count, std::vector<std::string_view>* out,
                        size_t* consumed) {
  std::vector<int64_t> lengths;
  size_t used = 0;
  VT_RETURN_IF_ERROR(DecodeDeltaBinary(data, max_count, &lengths, &used));
  size_t pos = used;
  out->reserve(out->size() + lengths.size());
  for (int64_t len : lengths) {
    // pos never passes the end of data, so the subtraction can't wrap.
    if (len < 0 || static_cast<uint64_t>(len) > data.size() - pos) {
      return Error("parquet: DELTA_LENGTH_BYTE_ARRAY value longer than its page");
    }
    out->push_back(data.substr(pos, len));
    pos += len;
  }
  *consumed = pos;
  return Error();
}

// A prefix is the number of leading bytes shared with the value before: "apple", "apply" are
// stored as prefixes 0, 4 and suffixes "apple", "y". The first prefix must be 0, as prev starts
// empty.
Error DecodeDeltaByteArray(std::string_view data, size_t max_count, size_t max_bytes,
                           std::vector<std::string>* out) {
  std::vector<int64_t> prefixes;
  size_t used = 0;
  VT_RETURN_IF_ERROR(DecodeDeltaBinary(data, max_count, &prefixes, &used));
  std::vector<std::string_view> suffixes;
  size_t used2 = 0;
  VT_RETURN_IF_ERROR(DecodeDeltaLength(data.substr(used), prefixes.size(), &suffixes, &used2));
  if (suffixes.size() != prefixes.size())
    return Error("parquet: DELTA_BYTE_ARRAY prefix and suffix counts differ");
  size_t total = 0;
  std::string prev;
  out->reserve(out->size() + prefixes.size());
  for (size_t i = 0; i < prefixes.size(); i++) {
    if (prefixes[i] < 0 || static_cast<uint64_t>(prefixes[i]) > prev.size()) {
      return Error("parquet: DELTA_BYTE_ARRAY prefix longer than the value before");
    }
    std::string v = prev.substr(0, prefixes[i]);
    v.append(suffixes[i]);
    total += v.size();
    // Long shared prefixes let a small page expand greatly, so the rebuilt size is what gets
    // bounded.
    if (total > max_bytes) return Errorf("parquet: page decodes to more than %d bytes", max_bytes);
    prev = v;
    out->push_back(std::move(v));
  }
  return Error();
}

}  // namespace morva::impl::parquet
