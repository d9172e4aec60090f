#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace morva::value {

// An immutable byte string shared by reference count. Copies cost a counter increment (or a
// 24-byte copy for strings of up to 23 bytes, which are held inline); slices share the buffer
// they were cut from. Holds text and binary data alike; nothing here checks UTF-8.
//
// A Bytes can adopt a caller's buffer without copying it (Adopt, Shared), which is how message
// payloads enter the stream processor.
class Bytes {
 public:
  static constexpr size_t kInlineCapacity = 23;

  Bytes() noexcept { SetInline(0); }
  // A copy of `s` (inline when short).
  explicit Bytes(std::string_view s) { Assign(s); }
  explicit Bytes(const char* s) : Bytes(std::string_view(s)) {}
  // Takes over the string's buffer: no byte is copied.
  static Bytes Adopt(std::string&& s);
  // Refers to `data`, kept alive by `owner` for as long as any copy or slice exists.
  static Bytes Shared(std::shared_ptr<const void> owner, std::string_view data);
  static Bytes Copy(std::string_view s) { return Bytes(s); }
  // A copy of the n <= kInlineCapacity bytes at `data`, held inline, where sizeof(Bytes) bytes
  // from `data` on may be read. Copies whole words, so that a copy of the result read back at
  // once needs no byte-wise store to complete first.
  static Bytes InlineFromPadded(const char* data, size_t n) noexcept {
    Bytes b(Uninitialized{});
    uint64_t w[3];
    std::memcpy(w, data, sizeof(w));
    w[2] = (w[2] & 0x00FFFFFFFFFFFFFFULL) | (uint64_t{0x80 | n} << 56);
    std::memcpy(static_cast<void*>(&b), w, sizeof(w));
    return b;
  }

  Bytes(const Bytes& o) noexcept { CopyFrom(o); }
  Bytes(Bytes&& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Bytes));
    o.SetInline(0);
  }
  Bytes& operator=(const Bytes& o) noexcept {
    if (this != &o) {
      Release();
      CopyFrom(o);
    }
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      Release();
      std::memcpy(static_cast<void*>(this), &o, sizeof(Bytes));
      o.SetInline(0);
    }
    return *this;
  }
  ~Bytes() { Release(); }

  const char* data() const { return IsInline() ? small_.buf : heap_.data; }
  size_t size() const { return IsInline() ? InlineSize() : heap_.size; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }

  // Bytes [pos, pos+len) of this string, sharing its buffer (len is cut at the end).
  Bytes Slice(size_t pos, size_t len = std::string_view::npos) const {
    const size_t n = size();
    if (pos > n) pos = n;
    if (len > n - pos) len = n - pos;
    if (IsInline() || len <= kInlineCapacity) return Bytes(std::string_view(data() + pos, len));
    Bytes b(*this);
    b.heap_.data += pos;
    b.heap_.size = len;
    return b;
  }

  // True when both refer to one shared buffer (not for inline strings, which share nothing).
  bool SharesBufferWith(const Bytes& o) const {
    return !IsInline() && !o.IsInline() && heap_.rep == o.heap_.rep;
  }

  // True when this is the only holder of a buffer of its own (a string just built, not a slice
  // or copy of one that something else still holds).
  bool SoleOwner() const {
    return !IsInline() && heap_.rep != nullptr &&
           heap_.rep->refs.load(std::memory_order_acquire) == 1;
  }

  // The first eight bytes as a number that orders as the bytes do (zeros after a shorter string,
  // so equal prefixes still need the whole strings compared).
  uint64_t OrderPrefix() const noexcept {
    uint64_t p = 0;
    const size_t n = size();
    if (IsInline() || n >= 8) {
      // An inline string has all 23 bytes of its buffer to read.
      std::memcpy(&p, data(), 8);
      if (n < 8) p &= (uint64_t{1} << (8 * n)) - 1;
    } else {
      std::memcpy(&p, data(), n);
    }
    return __builtin_bswap64(p);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    return a.view().compare(b.view()) <=> 0;
  }

  // The shared part of a buffer: a reference count and what frees it.
  struct Rep {
    std::atomic<uint64_t> refs{1};
    void (*destroy)(Rep*);
  };

 private:
  friend class Value;
  // A counted block holding a copy of s; *data points at the copy.
  static Rep* AllocateCopy(std::string_view s, const char** data);
  static void Unref(Rep* rep) noexcept {
    if (rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) rep->destroy(rep);
  }

  struct Uninitialized {};
  explicit Bytes(Uninitialized) noexcept {}

  struct Heap {
    Rep* rep;
    const char* data;
    size_t size;  // below 2^56, so its top byte is zero: that marks the heap form
  };
  struct Small {
    char buf[kInlineCapacity];
    unsigned char tag;  // 0x80 | length
  };

  bool IsInline() const { return (small_.tag & 0x80) != 0; }
  size_t InlineSize() const { return small_.tag & 0x7F; }
  void SetInline(size_t n) { small_.tag = static_cast<unsigned char>(0x80 | n); }
  void Assign(std::string_view s);
  void CopyFrom(const Bytes& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Bytes));
    if (!IsInline() && heap_.rep != nullptr)
      heap_.rep->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() noexcept {
    if (!IsInline() && heap_.rep != nullptr &&
        heap_.rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      heap_.rep->destroy(heap_.rep);
    }
  }

  union {
    Heap heap_;
    Small small_;
  };
};

static_assert(sizeof(Bytes) == 24);
// The inline tag overlays the top byte of Heap::size.
static_assert(std::endian::native == std::endian::little);

// Orders Bytes and text by their bytes; lets maps keyed by Bytes be searched with a string_view.
struct BytesLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

}  // namespace morva::value
