// The JSON reader: one pass over the input that builds values as it goes, with open containers
// on explicit stacks so that nesting costs no recursion. Reading a shared buffer, each container
// inside the top level is only checked (its strings and numbers scanned, nothing built) and
// becomes a deferred value over its slice of the buffer, read again by the same reader when it is
// first used; strings without escapes are slices of the buffer too.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/value/json.h"
#include "morva/internal/value/json_deferred.h"
#include "morva/internal/value/json_scan.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/plain_run.h"
#include "morva/internal/value/scratch_lease.h"
#include "pkg/core/hex.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::value {
namespace {

using vt::core::Error;

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when one of the eight bytes of w is a quote, a backslash, a control character or not
// ASCII: what ends the fast scan of a string.
bool HasSpecialByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t quote = has_zero(w ^ (kOnes * '"'));
  const uint64_t backslash = has_zero(w ^ (kOnes * '\\'));
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return (quote | backslash | control | (w & kHigh)) != 0;
}

// A stack of values or keys whose push stays inline in the reader's loops; growing it is the
// rare, out-of-line case.
template <class T>
class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    resize(0);
    ::operator delete(data_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  [[gnu::always_inline]] void push_back(T&& v) {
    if (size_ == capacity_) [[unlikely]]
      Grow();
    new (data_ + size_) T(std::move(v));
    ++size_;
  }
  [[gnu::always_inline]] T& emplace_back() {
    if (size_ == capacity_) [[unlikely]]
      Grow();
    T* t = new (data_ + size_) T();
    ++size_;
    return *t;
  }
  // Pushes make()'s result, made straight in its place.
  template <class Make>
  [[gnu::always_inline]] void emplace_with(Make&& make) {
    if (size_ == capacity_) [[unlikely]]
      Grow();
    new (data_ + size_) T(make());
    ++size_;
  }
  // Only ever shrinks.
  void resize(size_t n) {
    while (size_ > n) data_[--size_].~T();
  }
  void clear() { resize(0); }
  // Empties the stack and gives its storage back.
  void swap(Stack& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

 private:
  [[gnu::noinline]] void Grow() {
    const size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
    T* data = static_cast<T*>(::operator new(capacity * sizeof(T)));
    for (size_t i = 0; i < size_; ++i) {
      new (data + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    ::operator delete(data_);
    data_ = data;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The member order of objects of recent shapes. Where the eight-byte key prefixes of an object
// all differ, they alone give its key order (and it has no repeated key), so an object whose
// prefixes are those of one seen before takes that object's order without sorting: objects of
// one kind mostly come with their keys in one order.
struct KeyShapes {
  static constexpr size_t kMaxKeys = 16;
  struct Shape {
    size_t n = 0;
    uint64_t prefixes[kMaxKeys];
    uint8_t order[kMaxKeys];
  };
  // The place of a shape of 2 to kMaxKeys keys.
  Shape& For(const uint64_t* prefixes, size_t n) {
    const uint64_t h =
        (prefixes[0] * 0x9E3779B97F4A7C15ULL) ^ (prefixes[n - 1] * 0xC2B2AE3D27D4EB4FULL) ^ n;
    return shapes[h >> 60];
  }
  Shape shapes[16];
};

// The reader's stacks, kept by each thread between documents so that reading one allocates
// only what the value holds.
struct Stacks {
  struct Open {
    bool object;
    size_t values;  // where this container's elements start on values
    size_t keys;    // where its keys start on keys
    size_t start;   // offset of its opening bracket
  };
  Stack<Value> values;
  Stack<Bytes> keys;
  std::vector<Open> open;
  std::vector<size_t> order;
  std::vector<uint64_t> prefixes;
  std::string scratch;
  KeyShapes shapes;
  bool in_use = false;

  // Empties the stacks, giving back memory a large document made them take.
  void Clear() {
    constexpr size_t kKeep = 4096;
    ClearKeeping(values, kKeep);
    ClearKeeping(keys, kKeep);
    ClearKeeping(open, kKeep);
    ClearKeeping(order, kKeep);
    ClearKeeping(prefixes, kKeep);
    ClearKeeping(scratch, 16 * kKeep);
  }
};

// Moves p from the opening quote of a string to just past its closing one, checking its escapes
// and that it holds no control character; false where it does not read.
[[gnu::always_inline]] inline bool SkipCheckedString(const char*& p, const char* e) {
  ++p;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while there are as many, up to the first quote, backslash or
    // control character (bytes above 0x7F are plain here).
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (e - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i q = _mm_cmpeq_epi8(v, quote);
      const __m128i special =
          _mm_or_si128(_mm_or_si128(q, _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_subs_epu8(v, control), _mm_setzero_si128()));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        p += std::countr_zero(mask);
        // The closing quote, told by the mask rather than by reading the byte again.
        if ((mask & -mask & static_cast<unsigned>(_mm_movemask_epi8(q))) != 0) {
          ++p;
          return true;
        }
        break;
      }
      p += 16;
    }
#endif
    // The rest one byte at a time.
    while (p < e && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    if (p >= e) return false;
    if (*p == '"') break;
    if (*p != '\\' || e - p < 2) return false;
    ++p;
    if (*p == 'u') {
      if (e - p < 5) return false;
      for (int i = 1; i <= 4; ++i) {
        if (vt::core::HexDigitValue(p[i]) < 0) return false;
      }
      p += 5;
    } else if (*p != 0 && std::strchr("\"\\/bfnrt", *p) != nullptr) {
      ++p;
    } else {
      return false;
    }
  }
  ++p;
  return true;
}

// Checks the JSON container whose bracket is at in[start] as the reader checks a deferred one
// (numbers read as number text, bytes above 0x7F left to the building), with its nesting within
// max_depth levels, and sets *end past it. False for anything else, also for what is valid but
// nested too deep for this check's own stack: the reader then goes through the text itself,
// which also gives the error its exact message.
bool CheckContainer(std::string_view in, size_t start, size_t max_depth, size_t* end) {
  constexpr size_t kMaxLevels = 64;
  uint64_t objects = 0;  // a bit per open level: an object
  size_t depth = 0;
  const char* p = in.data() + start;
  const char* const e = in.data() + in.size();
#define VT_SKIP_SPACE() \
  while (p < e && IsSpace(*p)) ++p
  for (;;) {
  value:
    VT_SKIP_SPACE();
    if (p >= e) return false;
    switch (*p) {
      case '{':
      case '[': {
        if (depth >= kMaxLevels || depth >= max_depth) return false;
        const bool obj = *p == '{';
        objects = obj ? objects | (uint64_t{1} << depth) : objects & ~(uint64_t{1} << depth);
        ++depth;
        ++p;
        VT_SKIP_SPACE();
        if (p >= e) return false;
        if (*p == (obj ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        if (obj) goto key;
        goto value;
      }
      case '"':
        goto string;
      case 't':
        if (e - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
        p += 4;
        break;
      case 'f':
        if (e - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
        p += 5;
        break;
      case 'n':
        if (e - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
        p += 4;
        break;
      default: {
        if (*p == '-') ++p;
        if (p >= e) return false;
        if (*p == '0') {
          ++p;
        } else if (IsDigit(*p)) {
          while (p < e && IsDigit(*p)) ++p;
        } else {
          return false;
        }
        if (p < e && *p == '.') {
          ++p;
          if (p >= e || !IsDigit(*p)) return false;
          while (p < e && IsDigit(*p)) ++p;
        }
        if (p < e && (*p == 'e' || *p == 'E')) {
          ++p;
          if (p < e && (*p == '+' || *p == '-')) ++p;
          if (p >= e || !IsDigit(*p)) return false;
          while (p < e && IsDigit(*p)) ++p;
        }
        break;
      }
    }
    goto after;
  key:
    if (*p != '"' || !SkipCheckedString(p, e)) return false;
    VT_SKIP_SPACE();
    if (p >= e || *p != ':') return false;
    ++p;
    goto value;
  string:
    if (!SkipCheckedString(p, e)) return false;
  after:
    for (;;) {
      if (depth == 0) {
        *end = static_cast<size_t>(p - in.data());
        return true;
      }
      VT_SKIP_SPACE();
      if (p >= e) return false;
      const bool obj = (objects >> (depth - 1)) & 1;
      if (*p == ',') {
        ++p;
        if (obj) {
          VT_SKIP_SPACE();
          if (p >= e) return false;
          goto key;
        }
        goto value;
      }
      if (*p != (obj ? '}' : ']')) return false;
      ++p;
      --depth;
    }
  }
#undef VT_SKIP_SPACE
}

// Where the quotes, backslashes and brackets of a block of 64 bytes of JSON text are, a bit per
// byte (bit i for byte i).
struct BracketBits {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;   // { and [
  uint64_t close = 0;  // } and ]
};

BracketBits ClassifyBrackets(const char* p) {
  BracketBits b;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i fold = _mm_set1_epi8(0x20);  // '[' and ']' become '{' and '}'
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  auto bits = [](__m128i m, int i) {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << (16 * i);
  };
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, fold);
    b.quote |= bits(_mm_cmpeq_epi8(v, quote), i);
    b.backslash |= bits(_mm_cmpeq_epi8(v, backslash), i);
    b.open |= bits(_mm_cmpeq_epi8(folded, open), i);
    b.close |= bits(_mm_cmpeq_epi8(folded, close), i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const uint64_t bit = uint64_t{1} << i;
    if (c == '"') b.quote |= bit;
    if (c == '\\') b.backslash |= bit;
    if ((c | 0x20) == '{') b.open |= bit;
    if ((c | 0x20) == '}') b.close |= bit;
  }
#endif
  return b;
}

// Bit i set when an odd number of the bits 0..i of x are.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes of a block escaped by a backslash before them, given the block's backslashes and
// whether the block before ended with an escaping backslash (*carry, set for the next block).
uint64_t EscapedBytes(uint64_t backslash, uint64_t* carry) {
  uint64_t escaped = *carry;
  *carry = 0;
  uint64_t escaping = backslash & ~escaped;
  while (escaping != 0) {
    const int i = std::countr_zero(escaping);
    if (i == 63) {
      *carry = 1;
      break;
    }
    escaped |= uint64_t{2} << i;
    escaping &= ~((uint64_t{4} << i) - 1);  // the backslash and the byte it escapes
  }
  return escaped;
}

// Sets *end past the container whose bracket is at in[start], in text already checked as JSON:
// only strings and brackets matter, so the text is looked at 64 bytes at a time, the bytes
// inside strings following from the quotes that are not escaped. False if the text ends first.
bool SkipCheckedContainer(std::string_view in, size_t start, size_t* end) {
  uint64_t escape_carry = 0;  // the block's first byte is escaped
  uint64_t string_carry = 0;  // all ones when the block starts inside a string
  size_t depth = 0;
  alignas(16) char tail[64];
  for (size_t base = start; base < in.size(); base += 64) {
    const char* block = in.data() + base;
    if (in.size() - base < 64) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, in.size() - base);
      block = tail;
    }
    const BracketBits b = ClassifyBrackets(block);
    const uint64_t quotes = b.quote & ~EscapedBytes(b.backslash, &escape_carry);
    const uint64_t in_string = PrefixXor(quotes) ^ string_carry;
    string_carry = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
    const uint64_t opens = b.open & ~in_string;
    const uint64_t brackets = opens | (b.close & ~in_string);
    for (uint64_t t = brackets; t != 0; t &= t - 1) {
      const int i = std::countr_zero(t);
      if ((opens >> i) & 1) {
        ++depth;
      } else if (--depth == 0) {
        *end = base + static_cast<size_t>(i) + 1;
        return true;
      }
    }
  }
  return false;
}

class Reader {
 public:
  // `shared`, when given, is the buffer `in` views: strings are then slices of it, and when
  // `levels` is above zero so are the containers inside the top level (deferred), `levels` being
  // how many levels further down their own containers are deferred when they are built.
  // `elements`, when given, receives the elements of the outermost container instead of a value
  // of its own (which is then a null placeholder); the text is then a deferred container's, read
  // without an error before, so the containers it defers in turn are only measured.
  Reader(std::string_view in, size_t pos, const DecodeOptions& opts, Stacks& stacks,
         const Bytes* shared, int levels, DeferredElements* elements = nullptr)
      : pos_(pos),
        elements_(elements),
        checked_(elements != nullptr),
        in_(in),
        opts_(opts),
        shared_(shared),
        levels_(levels),
        values_(stacks.values),
        keys_(stacks.keys),
        open_(stacks.open),
        order_(stacks.order),
        prefixes_(stacks.prefixes),
        scratch_(stacks.scratch),
        shapes_(stacks.shapes) {}

  // Reads one document from pos_ on; leaves pos_ after it and the whitespace that follows.
  Error ReadDocument() {
    SkipSpace();
    VT_RETURN_IF_ERROR(ReadValueStart());
    for (;;) {
      if (open_.empty()) break;
      SkipSpace();
      if (AtEnd()) return Truncated();
      const char c = in_[pos_];
      Open& top = open_.back();
      if (c == ',') {
        ++pos_;
        SkipSpace();
        if (top.object) VT_RETURN_IF_ERROR(ReadKey());
        VT_RETURN_IF_ERROR(ReadValueStart());
      } else if (c == (top.object ? '}' : ']')) {
        ++pos_;
        Close();
      } else {
        return Unexpected(top.object ? "after object member" : "after array element");
      }
    }
    SkipSpace();
    return {};
  }

  bool AtEnd() const { return pos_ >= in_.size(); }
  size_t pos() const { return pos_; }
  Value TakeResult() { return std::move(values_.back()); }

 private:
  using Open = Stacks::Open;
  // The depth at which containers are deferred (the top level's elements).
  static constexpr size_t kDeferDepth = 2;

  bool Skipping() const { return skip_depth_ != 0; }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  Error Truncated() const { return Error("unexpected end of JSON input"); }

  Error Unexpected(const char* where) const {
    if (AtEnd()) return Truncated();
    const auto c = static_cast<unsigned char>(in_[pos_]);
    const std::string shown = c >= 0x20 && c < 0x7F
                                  ? std::string{'\'', static_cast<char>(c), '\''}
                                  : vt::core::Sprintf("'\\x%02x'", static_cast<unsigned>(c));
    return vt::core::Errorf("invalid character %s %s at offset %d", shown, where, pos_);
  }

  // Starts a value: scalars are read whole; a container is opened (and its first element or
  // member started, unless it is empty).
  Error ReadValueStart() {
    for (;;) {
      if (AtEnd()) return Truncated();
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (open_.size() >= opts_.max_depth) {
          return vt::core::Errorf("JSON document nested deeper than %d levels", opts_.max_depth);
        }
        const bool object = c == '{';
        open_.push_back(Open{object, values_.size(), keys_.size(), pos_});
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Truncated();
        if (in_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          Close();
          return {};
        }
        if (shared_ != nullptr && levels_ > 0 && !Skipping() && open_.size() == kDeferDepth) {
          const Open o = open_.back();
          size_t end;
          if (checked_
                  ? SkipCheckedContainer(in_, o.start, &end)
                  : opts_.use_number && CheckContainer(in_, o.start, opts_.max_depth - 1, &end)) {
            open_.pop_back();
            pos_ = end;
            values_.emplace_with([&] {
              return Value::DeferredJSON(object, shared_->Slice(o.start, end - o.start),
                                         opts_.use_number, opts_.max_depth - 1, levels_ - 1);
            });
            return {};
          }
          // Not valid as it stands: the ordinary reader finds the error and reports it.
          skip_depth_ = kDeferDepth;
        }
        if (object) VT_RETURN_IF_ERROR(ReadKey());
        continue;  // the first element
      }
      return ReadScalar();
    }
  }

  Error ReadKey() {
    if (AtEnd()) return Truncated();
    if (in_[pos_] != '"') return Unexpected("looking for an object key");
    if (Skipping()) {
      VT_RETURN_IF_ERROR(SkipString());
    } else {
      keys_.emplace_back();
      VT_RETURN_IF_ERROR(ReadString(&keys_.back()));
    }
    SkipSpace();
    if (AtEnd()) return Truncated();
    if (in_[pos_] != ':') return Unexpected("after object key");
    ++pos_;
    SkipSpace();
    return {};
  }

  Error ReadScalar() {
    const char c = in_[pos_];
    switch (c) {
      case '"': {
        if (Skipping()) return SkipString();
        Bytes s;
        VT_RETURN_IF_ERROR(ReadString(&s));
        values_.emplace_with([&] { return Value::String(std::move(s)); });
        return {};
      }
      case 't':
        return ReadLiteral("true", [] { return Value::Bool(true); });
      case 'f':
        return ReadLiteral("false", [] { return Value::Bool(false); });
      case 'n':
        return ReadLiteral("null", [] { return Value(); });
      default:
        if (c == '-' || IsDigit(c)) return ReadNumber();
        return Unexpected("looking for beginning of value");
    }
  }

  template <class Make>
  Error ReadLiteral(std::string_view word, Make make) {
    const std::string_view rest = in_.substr(pos_, word.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != word[i]) {
        pos_ += i;
        return Unexpected("in literal");
      }
    }
    if (rest.size() < word.size()) return Truncated();
    pos_ += word.size();
    if (!Skipping()) values_.emplace_with(make);
    return {};
  }

  Error ReadNumber() {
    const size_t start = pos_;
    bool integer = true;
    bool exponent = false;
    // The digits as one number while there are few enough to be exact (see below).
    uint64_t digits = 0;
    size_t count = 0;     // digits read, before and after the point
    size_t fraction = 0;  // of them, after the point
    auto digit = [&] {
      digits = digits * 10 + static_cast<uint64_t>(in_[pos_] - '0');
      ++count;
      ++pos_;
    };
    const bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    if (AtEnd()) return Truncated();
    if (in_[pos_] == '0') {
      ++pos_;
      ++count;
    } else if (IsDigit(in_[pos_])) {
      while (pos_ < in_.size() && IsDigit(in_[pos_]) && count < 19) digit();
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_, ++count;
    } else {
      return Unexpected("in numeric literal");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (AtEnd()) return Truncated();
      if (!IsDigit(in_[pos_])) return Unexpected("after decimal point in numeric literal");
      const size_t before = count;
      while (pos_ < in_.size() && IsDigit(in_[pos_]) && count < 19) digit();
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_, ++count;
      fraction = count - before;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integer = false;
      exponent = true;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (AtEnd()) return Truncated();
      if (!IsDigit(in_[pos_])) return Unexpected("in exponent of numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    if (Skipping() && opts_.use_number) return {};  // number text always reads
    if (integer) {
      int64_t i = 0;
      // Up to 18 digits always fit an int64; longer ones are read whole.
      bool read = count <= 18;
      if (read) {
        i = negative ? -static_cast<int64_t>(digits) : static_cast<int64_t>(digits);
      } else {
        read = std::from_chars(text.data(), text.data() + text.size(), i).ec == std::errc();
      }
      if (read) {
        // As a float, "-0" keeps its sign.
        const double f = i == 0 && text[0] == '-' ? -0.0 : static_cast<double>(i);
        if (!Skipping()) {
          values_.emplace_with(
              [&] { return opts_.use_number ? Value::NumberWithInt(text, i) : Value::Float(f); });
        }
        return {};
      }
    }
    double f = 0;
    NumberForm form = NumberForm::kFloat;
    // Up to 15 digits with at most 22 after the point and no exponent: the digits and the power
    // of ten are both exact doubles, so one division rounds the value correctly.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!exponent && count <= 15 && fraction <= 22) {
      f = static_cast<double>(digits) / kPowers[fraction];
      if (negative) f = -f;
    } else if (std::from_chars(text.data(), text.data() + text.size(), f).ec != std::errc()) {
      // Too large or too small for from_chars: tell the two apart.
      if (ReadFloat64(text, &f) == FloatStatus::kOutOfRange) form = NumberForm::kOutOfRange;
    }
    if (opts_.use_number) {
      values_.emplace_with([&] { return Value::NumberWithFloat(text, form, f); });
    } else if (form == NumberForm::kOutOfRange) {
      return vt::core::Errorf("number %s does not fit in a 64-bit float", text);
    } else if (!Skipping()) {
      values_.emplace_with([&] { return Value::Float(f); });
    }
    return {};
  }

  // Moves over the bytes that cannot end a plain run of string text, sixteen at a time, stopping
  // at the first that can (or within the last sixteen bytes of the input).
  void SkipPlainBytes() {
    pos_ = SkipPlainBlocks(in_, pos_);
    // Mostly the blocks ended at such a byte, with no need for the words.
    if (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
    }
    while (pos_ + 8 <= in_.size()) {
      uint64_t w;
      std::memcpy(&w, in_.data() + pos_, 8);
      if (HasSpecialByte(w)) return;
      pos_ += 8;
    }
  }

  // Reads the string that starts at the quote at pos_.
  Error ReadString(Bytes* out) {
    const size_t start = ++pos_;
#if defined(__SSE2__)
    // Most strings are short and plain: when the first of the next sixteen bytes that can end a
    // plain run is a quote, that is the string, found without a second look at its bytes.
    if (pos_ + 16 <= in_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_.data() + pos_));
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      // As signed bytes, control characters and bytes of 0x80 and above are both below 0x20.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(quote, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(quote));
      if ((mask & -mask & quotes) != 0) {
        pos_ += static_cast<size_t>(std::countr_zero(mask));
        return PlainString(start, true, out);
      }
    }
#endif
    bool ascii = true;
    for (;;) {
      SkipPlainBytes();
      if (AtEnd()) return Truncated();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') return PlainString(start, ascii, out);
      if (c == '\\') return ReadEscapedString(start, ascii, out);
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) ascii = false;
      ++pos_;
    }
  }

  // The string without escapes from start to the closing quote at pos_, which it moves past.
  [[gnu::always_inline]] Error PlainString(size_t start, bool ascii, Bytes* out) {
    const std::string_view raw = in_.substr(start, pos_ - start);
    ++pos_;
    if (!ascii && !vt::core::IsValidUTF8(raw)) {
      *out = Bytes::Adopt(vt::core::ToValidUTF8(raw));
    } else if (shared_ != nullptr && raw.size() > Bytes::kInlineCapacity) {
      *out = shared_->Slice(start, raw.size());
    } else if (raw.size() <= Bytes::kInlineCapacity && start + sizeof(Bytes) <= in_.size()) {
      *out = Bytes::InlineFromPadded(in_.data() + start, raw.size());
    } else {
      *out = Bytes(raw);
    }
    return {};
  }

  // Checks the string that starts at the quote at pos_ as ReadString reads it, building nothing.
  Error SkipString() {
    ++pos_;
    for (;;) {
      SkipPlainBytes();
      if (AtEnd()) return Truncated();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Unexpected("in string literal");
      ++pos_;
      if (c != '\\') continue;
      if (AtEnd()) return Truncated();
      switch (in_[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u': {
          // A surrogate pair is two escapes that each check alone.
          int32_t r;
          VT_RETURN_IF_ERROR(ReadHex4(&r));
          break;
        }
        default:
          return Unexpected("in string escape code");
      }
    }
  }

  // The rest of a string from its first escape on; the text before it is copied first.
  Error ReadEscapedString(size_t start, bool ascii, Bytes* out) {
    scratch_.clear();
    size_t run = start;  // start of the unescaped text not yet copied
    // Copies the text from run to pos_, only checking its UTF-8 when it is not all ASCII.
    auto copy_run = [&] {
      const std::string_view text = in_.substr(run, pos_ - run);
      if (ascii) {
        scratch_.append(text);
      } else {
        vt::core::AppendValidUTF8(&scratch_, text);
      }
      ascii = true;
    };
    for (;;) {
      if (AtEnd()) return Truncated();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        copy_run();
        ++pos_;
        *out = Bytes(scratch_);
        return {};
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c != '\\') {
        if (c >= 0x80) ascii = false;
        ++pos_;
        SkipPlainBytes();
        continue;
      }
      copy_run();
      ++pos_;
      if (AtEnd()) return Truncated();
      const char e = in_[pos_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          scratch_.push_back(e);
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        case 'u':
          VT_RETURN_IF_ERROR(ReadUnicodeEscape());
          run = pos_;
          continue;
        default:
          return Unexpected("in string escape code");
      }
      ++pos_;
      run = pos_;
    }
  }

  // pos_ is at the 'u' of \uXXXX; a surrogate pair makes one character, a lone surrogate U+FFFD.
  Error ReadUnicodeEscape() {
    int32_t r;
    VT_RETURN_IF_ERROR(ReadHex4(&r));
    if (r >= 0xD800 && r < 0xDC00 && pos_ + 1 < in_.size() && in_[pos_] == '\\' &&
        in_[pos_ + 1] == 'u') {
      const size_t save = pos_;
      ++pos_;
      int32_t low;
      VT_RETURN_IF_ERROR(ReadHex4(&low));
      if (low >= 0xDC00 && low < 0xE000) {
        vt::core::AppendRune(&scratch_, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
        return {};
      }
      pos_ = save;  // not a pair: the second escape is read on its own
    }
    if (r >= 0xD800 && r < 0xE000) r = vt::core::kReplacementRune;
    vt::core::AppendRune(&scratch_, static_cast<char32_t>(r));
    return {};
  }

  // pos_ is at a 'u'; reads the four hex digits after it and moves past them.
  Error ReadHex4(int32_t* r) {
    ++pos_;
    *r = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return Truncated();
      const int h = vt::core::HexDigitValue(in_[pos_]);
      if (h < 0) return Unexpected("in \\u hexadecimal character escape");
      *r = *r * 16 + h;
    }
    return {};
  }

  void Close() {
    const Open o = open_.back();
    open_.pop_back();
    if (Skipping()) {
      if (open_.size() + 1 == skip_depth_) {
        skip_depth_ = 0;
        values_.emplace_with([&] {
          return Value::DeferredJSON(o.object, shared_->Slice(o.start, pos_ - o.start),
                                     opts_.use_number, opts_.max_depth - 1, levels_ - 1);
        });
      }
      return;
    }
    const size_t n = values_.size() - o.values;
    if (o.object) {
      // In key order (a repeated key keeping its last value), so that every insertion goes at
      // the end of the tree without a search.
      // Most objects are small enough for the order and the prefixes to stay on the stack.
      size_t small_order[KeyShapes::kMaxKeys];
      uint64_t small_prefixes[KeyShapes::kMaxKeys];
      size_t* order = small_order;
      uint64_t* prefixes = small_prefixes;
      if (n > KeyShapes::kMaxKeys) {
        order_.resize(n);
        prefixes_.resize(n);
        order = order_.data();
        prefixes = prefixes_.data();
      }
      const Bytes* keys = keys_.data() + o.keys;
      for (size_t i = 0; i < n; ++i) {
        order[i] = i;
        prefixes[i] = keys[i].OrderPrefix();
      }
      KeyShapes::Shape* shape = nullptr;
      bool distinct = false;  // no two prefixes equal: no repeated key
      if (n >= 2 && n <= KeyShapes::kMaxKeys) {
        shape = &shapes_.For(prefixes, n);
        if (shape->n == n && std::memcmp(shape->prefixes, prefixes, n * sizeof *prefixes) == 0) {
          for (size_t j = 0; j < n; ++j) order[j] = shape->order[j];
          distinct = true;
        }
      }
      if (!distinct) {
        // Equal keys stay in document order, so the last of them is the one kept.
        auto before = [keys, prefixes](size_t a, size_t b) {
          if (prefixes[a] != prefixes[b]) return prefixes[a] < prefixes[b];
          const int c = keys[a].view().compare(keys[b].view());
          return c < 0 || (c == 0 && a < b);
        };
        if (n <= 16) {
          for (size_t j = 1; j < n; ++j) {
            const size_t x = order[j];
            size_t k = j;
            for (; k > 0 && before(x, order[k - 1]); --k) order[k] = order[k - 1];
            order[k] = x;
          }
        } else {
          std::sort(order, order + n, before);
        }
        distinct = true;
        for (size_t j = 1; j < n && distinct; ++j) {
          distinct = prefixes[order[j]] != prefixes[order[j - 1]];
        }
        if (distinct && shape != nullptr) {
          shape->n = n;
          std::memcpy(shape->prefixes, prefixes, n * sizeof *prefixes);
          for (size_t j = 0; j < n; ++j) shape->order[j] = static_cast<uint8_t>(order[j]);
        }
      }
      // Read from a shared buffer, objects keep a sorted list until something needs the tree.
      const bool listed = shared_ != nullptr;
      Value list = listed ? Value::ListedObject(n) : Value();
      Object obj;
      for (size_t j = 0; j < n; ++j) {
        const size_t i = order[j];
        // A repeated key: equal prefixes first, so that most members need no byte comparison.
        if (!distinct && j + 1 < n && prefixes[order[j + 1]] == prefixes[i] &&
            keys[order[j + 1]].view() == keys[i].view()) {
          continue;
        }
        if (listed) {
          list.AddListed(std::move(keys_[o.keys + i]), std::move(values_[o.values + i]));
        } else {
          obj.emplace_hint(obj.end(), std::move(keys_[o.keys + i]),
                           std::move(values_[o.values + i]));
        }
      }
      keys_.resize(o.keys);
      values_.resize(o.values);
      if (elements_ != nullptr && open_.empty()) {
        elements_->is_listed = listed;
        if (listed) {
          *elements_->listed = std::move(list);
        } else {
          *elements_->tree = std::move(obj);
        }
        values_.emplace_back();
        return;
      }
      values_.push_back(listed ? std::move(list) : Value::MakeObject(std::move(obj)));
    } else {
      Value* first = values_.data() + o.values;
      Array arr(std::make_move_iterator(first), std::make_move_iterator(first + n));
      values_.resize(o.values);
      if (elements_ != nullptr && open_.empty()) {
        *elements_->items = std::move(arr);
        values_.emplace_back();
        return;
      }
      values_.push_back(Value::MakeArray(std::move(arr)));
    }
  }

  size_t pos_;
  DeferredElements* elements_;
  bool checked_;
  std::string_view in_;
  const DecodeOptions& opts_;
  const Bytes* shared_;
  int levels_;
  size_t skip_depth_ = 0;  // while checking a deferred container: the depth it was opened at
  Stack<Value>& values_;
  Stack<Bytes>& keys_;
  std::vector<Open>& open_;
  std::vector<size_t>& order_;
  std::vector<uint64_t>& prefixes_;
  std::string& scratch_;
  KeyShapes& shapes_;
};

vt::core::Result<Value> Decode(std::string_view text, const DecodeOptions& opts,
                               const Bytes* shared, int levels,
                               DeferredElements* elements = nullptr) {
  ScratchLease<Stacks> stacks;
  size_t end;
  {
    Reader first(text, 0, opts, *stacks, shared, levels, elements);
    VT_RETURN_IF_ERROR(first.ReadDocument());
    if (first.AtEnd()) return first.TakeResult();
    end = first.pos();
  }
  (*stacks).Clear();
  // More follows the first document: a second document that reads is refused as such, anything
  // else by the reason it does not read.
  Reader second(text, end, opts, *stacks, nullptr, 0);
  VT_RETURN_IF_ERROR(second.ReadDocument());
  return Error(std::string(kMultipleDocuments));
}

}  // namespace

vt::core::Result<Value> DecodeJSON(std::string_view text, const DecodeOptions& opts) {
  return Decode(text, opts, nullptr, 0);
}

vt::core::Result<Value> DecodeDeferred(const Bytes& text, const DecodeOptions& opts, int levels) {
  // A short text is held inline, so its slices would be copies: nothing to gain from deferring.
  return Decode(text.view(), opts, text.size() > Bytes::kInlineCapacity ? &text : nullptr, levels);
}

vt::core::Error DecodeDeferredInto(const Bytes& text, const DecodeOptions& opts, int levels,
                                   DeferredElements* out) {
  const std::string_view t = text.view();
  size_t first = 0;  // a deferred container's text starts at its bracket
  while (first < t.size() && IsSpace(t[first])) ++first;
  if (first == t.size() || (t[first] != '[' && t[first] != '{') ||
      (t[first] == '[') != (out->items != nullptr) ||
      (t[first] == '{') != (out->listed != nullptr && out->tree != nullptr)) {
    return Error("deferred JSON text is not the container expected");
  }
  vt::core::Result<Value> v =
      Decode(t, opts, text.size() > Bytes::kInlineCapacity ? &text : nullptr, levels, out);
  return v.ok() ? Error() : v.error();
}

vt::core::Result<Value> DecodeJSON(const Bytes& text, const DecodeOptions& opts) {
  // Containers down to the fourth level wait until they are used; deeper ones are built with
  // the container that holds them, so no byte is scanned more than four times.
  return DecodeDeferred(text, opts, 3);
}

size_t FirstJSONValue(std::string_view s) {
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && blank(s[i])) ++i;
  if (i == s.size()) return s.size();
  const char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char d = s[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (depth == 0) return i + 1;
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // A number or a literal ends where its grammar does, so "01" is 0 and "truex" is true.
  constexpr size_t kBroken = std::string_view::npos;
  auto digits = [&](size_t j) {
    while (j < s.size() && IsDigit(s[j])) ++j;
    return j;
  };
  size_t end = kBroken;
  if (c == '-' || IsDigit(c)) {
    size_t j = i + (c == '-' ? 1 : 0);
    if (j < s.size() && s[j] == '0') {
      end = j + 1;
    } else if (j < s.size() && IsDigit(s[j])) {
      end = digits(j);
    }
    if (end != kBroken && end < s.size() && s[end] == '.') {
      const size_t k = digits(end + 1);
      end = k == end + 1 ? kBroken : k;
    }
    if (end != kBroken && end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
      size_t k = end + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      const size_t m = digits(k);
      end = m == k ? kBroken : m;
    }
  } else {
    for (std::string_view word : {"true", "false", "null"}) {
      if (s.substr(i, word.size()) == word) end = i + word.size();
    }
  }
  if (end != kBroken) return end;
  // Text that breaks the grammar runs to the next structural character or blank, so the decoder
  // reports what is wrong with it.
  while (i < s.size() && !blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != '{' &&
         s[i] != '[' && s[i] != '"') {
    ++i;
  }
  return i;
}

}  // namespace morva::value
