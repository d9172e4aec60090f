/*
 * Keeps sets of 32-bit and 64-bit integers on top of the CRoaring library and moves them to and
 * from bytes. A 64-bit value is split: the high half picks a bucket, the low half goes into that
 * bucket's 32-bit bitmap. The bucket list holds the live buckets in front, sorted by key, and
 * emptied spare ones behind; adding, counting, writing and iterating respect that border. Decoding
 * fills the same buckets.
 */
#include "pkg/stream/segment/bitmap.h"

#include <algorithm>
#include <cstring>

#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"

namespace vt::stream::segment {

namespace {

constexpr uint32_t kSerialCookieNoRun = 12346;
constexpr uint32_t kSerialCookie = 12347;

// memcpy because p may be unaligned. The bytes are taken in the host's order, so this reads
// little-endian data on a little-endian machine; the caller makes sure that 4 bytes are there.
uint32_t Le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void PutLe32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void PutLe64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

bool Looks32Bit(std::string_view data) {
  if (data.size() < 4) return false;
  uint32_t cookie = Le32(data.data());
  return cookie == kSerialCookieNoRun || (cookie & 0xffff) == kSerialCookie;
}

void Serialize32(const roaring_bitmap_t* r, std::string& out) {
  const size_t n = roaring_bitmap_portable_size_in_bytes(r);
  const size_t base = out.size();
  out.resize(base + n);
  roaring_bitmap_portable_serialize(r, out.data() + base);
}

// Decodes one 32-bit portable bitmap at the start of data, checking its length first.
core::Error Deserialize32(std::string_view data, roaring_bitmap_t** out, size_t* used) {
  // The library reads the container count of the no-run layout as a signed number and would
  // size an allocation from a negative one; counts above 65536 are never valid.
  if (data.size() >= 8 && Le32(data.data()) == kSerialCookieNoRun &&
      Le32(data.data() + 4) > 65536) {
    return core::Error("malformed 32-bit roaring bitmap: too many containers");
  }
  const size_t n = roaring_bitmap_portable_deserialize_size(data.data(), data.size());
  if (n == 0 || n > data.size()) return core::Error("malformed 32-bit roaring bitmap");
  // On success the bitmap belongs to the caller, who has to free it; on an error nothing is handed
  // out.
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(data.data(), n);
  if (r == nullptr) return core::Error("malformed 32-bit roaring bitmap");
  *out = r;
  *used = n;
  return {};
}

}  // namespace

Bitmap32::Bitmap32() : r_(roaring_bitmap_create()) {}
Bitmap32::~Bitmap32() { roaring_bitmap_free(r_); }
void Bitmap32::SerializeAppend(std::string& out) const { Serialize32(r_, out); }

// Goes over the whole vector and not just the used part, since spare buckets own bitmaps too.
Bitmap64::~Bitmap64() {
  for (auto& [k, r] : buckets_) roaring_bitmap_free(r);
}

// Tests the last live bucket first, which spares the search when values arrive in ascending order.
// The search stops at used_, because the keys beyond it are stale.
roaring_bitmap_t* Bitmap64::Bucket(uint32_t high) {
  auto begin = buckets_.begin();
  auto end = begin + static_cast<ptrdiff_t>(used_);
  if (used_ > 0 && buckets_[used_ - 1].first == high) return buckets_[used_ - 1].second;
  auto it =
      std::lower_bound(begin, end, high, [](const auto& e, uint32_t k) { return e.first < k; });
  if (it != end && it->first == high) return it->second;
  // Reuse a spare bucket kept from before a Clear.
  roaring_bitmap_t* r;
  if (used_ < buckets_.size()) {
    r = buckets_.back().second;
    buckets_.pop_back();
  } else {
    r = roaring_bitmap_create();
  }
  size_t idx = static_cast<size_t>(it - buckets_.begin());
  // Live buckets stay sorted and spares stay behind them: with live keys 0 and 5, key 3 goes in at
  // index 1 and gives 0, 3, 5.
  buckets_.insert(buckets_.begin() + static_cast<ptrdiff_t>(idx), {high, r});
  ++used_;
  return r;
}

void Bitmap64::Add(uint64_t v) {
  roaring_bitmap_add(Bucket(static_cast<uint32_t>(v >> 32)), static_cast<uint32_t>(v));
}

// Cuts the range at multiples of 2^32, one bucket per pass. From 2^32 - 2 to 2^32 + 3, the first
// pass adds the two highest low halves under key 0, the second adds 0 to 2 under key 1. An empty
// or reversed range adds nothing.
void Bitmap64::AddRange(uint64_t lo, uint64_t hi) {
  while (lo < hi) {
    const uint32_t high = static_cast<uint32_t>(lo >> 32);
    const uint64_t bucket_end = (uint64_t{high} + 1) << 32;  // wraps to 0 only for the last key
    const uint64_t stop = (bucket_end == 0 || hi < bucket_end) ? hi : bucket_end;
    roaring_bitmap_add_range_closed(Bucket(high), static_cast<uint32_t>(lo),
                                    static_cast<uint32_t>(stop - 1));
    lo = stop;
  }
}

void Bitmap64::Clear() {
  for (size_t i = 0; i < used_; ++i) roaring_bitmap_clear(buckets_[i].second);
  used_ = 0;
  // Spare buckets stay at the end, beyond used_, and keep their keys meaningless.
}

uint64_t Bitmap64::Cardinality() const {
  uint64_t n = 0;
  for (size_t i = 0; i < used_; ++i) n += roaring_bitmap_get_cardinality(buckets_[i].second);
  return n;
}

void Bitmap64::SerializeAppend(std::string& out) const {
  // Counts with the same test as the loop below, so the key count equals the entries that follow.
  // A bucket can be live and yet empty, for instance after decoding an entry with an empty bitmap.
  uint64_t nonempty = 0;
  for (size_t i = 0; i < used_; ++i) nonempty += !roaring_bitmap_is_empty(buckets_[i].second);
  PutLe64(out, nonempty);
  for (size_t i = 0; i < used_; ++i) {
    if (roaring_bitmap_is_empty(buckets_[i].second)) continue;
    PutLe32(out, buckets_[i].first);
    Serialize32(buckets_[i].second, out);
  }
}

// The old content is gone even when decoding fails, and entries decoded before an error stay in,
// so the content means nothing after an error.
core::Error Bitmap64::Deserialize(std::string_view data) {
  Clear();
  if (Looks32Bit(data)) {
    roaring_bitmap_t* r = nullptr;
    size_t n = 0;
    VT_RETURN_IF_ERROR(Deserialize32(data, &r, &n));
    if (n != data.size()) {
      roaring_bitmap_free(r);
      return core::Error("trailing bytes after 32-bit roaring bitmap");
    }
    roaring_bitmap_t* dst = Bucket(0);
    roaring_bitmap_overwrite(dst, r);
    roaring_bitmap_free(r);
    return {};
  }
  if (data.size() < 8) return core::Error("64-bit roaring bitmap shorter than its key count");
  const uint64_t count = Le64(data.data());
  data.remove_prefix(8);
  // Each key takes at least 4 bytes of key and 8 of bitmap header.
  if (count > data.size() / 12) {
    return core::Errorf("64-bit roaring bitmap claims %d keys in %d bytes", count, data.size());
  }
  bool have_prev = false;
  uint32_t prev = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (data.size() < 4) return core::Error("64-bit roaring bitmap cut short");
    const uint32_t key = Le32(data.data());
    data.remove_prefix(4);
    // have_prev lets key 0 through as the first key; after that an equal key is refused like a
    // smaller one.
    if (have_prev && key <= prev) return core::Error("64-bit roaring bitmap keys out of order");
    roaring_bitmap_t* r = nullptr;
    size_t n = 0;
    VT_RETURN_IF_ERROR(Deserialize32(data, &r, &n));
    data.remove_prefix(n);
    roaring_bitmap_overwrite(Bucket(key), r);
    roaring_bitmap_free(r);
    prev = key;
    have_prev = true;
  }
  if (!data.empty()) return core::Error("trailing bytes after 64-bit roaring bitmap");
  return {};
}

void Bitmap64::Iterator::Reset(const Bitmap64& b) {
  b_ = &b;
  bucket_ = 0;
  started_ = false;
}

void Bitmap64::Iterator::Start() {
  roaring_init_iterator(b_->buckets_[bucket_].second, &it_);
  started_ = true;
}

// Moves past a value at the following call, not when delivering it. A bucket that is empty or
// exhausted leaves has_value false, and the loop goes on to the next one. At the end bucket_ stays
// at used_, so further calls return false again.
bool Bitmap64::Iterator::Next(uint64_t& v) {
  if (b_ == nullptr) return false;
  while (bucket_ < b_->used_) {
    if (!started_) {
      Start();
    } else {
      roaring_advance_uint32_iterator(&it_);
    }
    if (it_.has_value) {
      v = (uint64_t{b_->buckets_[bucket_].first} << 32) | it_.current_value;
      return true;
    }
    ++bucket_;
    started_ = false;
  }
  return false;
}

}  // namespace vt::stream::segment
