/*
 * Builds the values and attributes of log records and writes them as JSON or plain text. The
 * static constructors on Value set kind_ together with the payload field that belongs to it;
 * accessors, comparison and both writers choose the payload by kind_, so the two must agree.
 * AppendAttrJSON resolves lazy values, drops empty attributes and groups, and hands the rest to
 * Value::AppendJSON, which calls it again for the members of a group. The writers append to the
 * caller's string and never clear it.
 */
#include "pkg/logging/attr.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace vt::logging {

namespace {

// Gives Value::group() something to return by reference when there is no group; the static lives
// until program exit.
const std::vector<Attr>& EmptyGroup() {
  static const std::vector<Attr> empty;
  return empty;
}

class ErrorAny final : public AnyValue {
 public:
  explicit ErrorAny(core::Error err) : err_(std::move(err)) {}
  void AppendJSON(std::string* out) const override { AppendJSONString(out, err_.message()); }
  std::string Text() const override { return err_.message(); }

 private:
  core::Error err_;
};

// A missing list and an empty one differ in JSON (null against []), yet both read [] as text. Text
// joins with spaces and adds no quotes, so the items "a" and "b c" give [a b c].
class StringsAny final : public AnyValue {
 public:
  explicit StringsAny(std::optional<std::vector<std::string>> list) : list_(std::move(list)) {}
  void AppendJSON(std::string* out) const override {
    if (!list_) {
      out->append("null");
      return;
    }
    out->push_back('[');
    for (size_t i = 0; i < list_->size(); ++i) {
      if (i > 0) out->push_back(',');
      AppendJSONString(out, (*list_)[i]);
    }
    out->push_back(']');
  }
  std::string Text() const override {
    if (!list_) return "[]";
    std::string s = "[";
    for (size_t i = 0; i < list_->size(); ++i) {
      if (i > 0) s.push_back(' ');
      s += (*list_)[i];
    }
    s.push_back(']');
    return s;
  }

 private:
  std::optional<std::vector<std::string>> list_;
};

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or -1 and 1 when the bytes
// are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Needs i < s.size(), which the loops of both callers ensure.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the k-th following byte, or -1 if the string ends first or the
  // byte is not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // 0xC0 and 0xC1 could only start overlong forms of values below 0x80, so the range begins at
  // 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // A later byte is read only if the one before it was good. For E2 82 AC the parts are 2, 2 and
    // 0x2C, which combine to 0x20AC.
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // The lead byte alone does not bound the value: F4 90 80 80 decodes to 0x110000 and is refused
    // here.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  // Stray continuation bytes end up here, and so would ASCII; callers must handle bytes below 0x80
  // themselves.
  return {-1, 1};
}

void AppendFloatText(std::string* out, double v, bool json) {
  if (std::isnan(v)) {
    // JSON has no number for NaN or the infinities, so they become quoted strings there.
    out->append(json ? "\"NaN\"" : "NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? (json ? "\"+Inf\"" : "+Inf") : (json ? "\"-Inf\"" : "-Inf"));
    return;
  }
  char buf[64];
  const double abs = std::fabs(v);
  bool exp_form;
  if (json) {
    // The limits differ from the text form: 0.00002 stays 0.00002 in JSON but becomes 2e-05 as
    // text. Zero is excluded because it would otherwise count as below 1e-6.
    exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  } else {
    // Shortest %g: exponent form when the decimal exponent is below -4 or at least 21.
    int exp10 = abs == 0 ? 0 : static_cast<int>(std::floor(std::log10(abs)));
    exp_form = abs != 0 && (exp10 < -4 || exp10 >= 21);
  }
  // Without a precision argument to_chars writes the shortest digits that read back as the same
  // double, whatever the locale.
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (exp_form && json) {
    // "1e-07" becomes "1e-7", as JSON encoders write it.
    size_t n = s.size();
    // Matches only a negative two-digit exponent with a leading zero; 1e-10 and 1e+21 pass through
    // unchanged.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out->append(s.substr(0, n - 2));
      out->push_back(s[n - 1]);
      return;
    }
  }
  out->append(s);
}

// Needs v in 0 to 99; anything larger would give a first character that is not a digit.
void AppendTwo(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

Value Value::String(std::string s) {
  Value v;
  v.kind_ = ValueKind::kString;
  v.str_ = std::move(s);
  return v;
}
Value Value::Int64(int64_t i) {
  Value v;
  v.kind_ = ValueKind::kInt64;
  v.num_.i = i;
  return v;
}
Value Value::Uint64(uint64_t u) {
  Value v;
  v.kind_ = ValueKind::kUint64;
  v.num_.u = u;
  return v;
}
Value Value::Float64(double f) {
  Value v;
  v.kind_ = ValueKind::kFloat64;
  v.num_.f = f;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = ValueKind::kBool;
  v.num_.b = b;
  return v;
}
// Shares num_.i with Int64 and Time; only kind_ tells them apart.
Value Value::Duration(core::Duration d) {
  Value v;
  v.kind_ = ValueKind::kDuration;
  v.num_.i = d.count();
  return v;
}
Value Value::Time(core::WallTime t) {
  Value v;
  v.kind_ = ValueKind::kTime;
  v.num_.i = t.time_since_epoch().count();
  return v;
}
Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = ValueKind::kGroup;
  v.ptr_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}
// The pointer is stored as one to AnyValue, not to the derived class, which is what any() casts
// back to. A null pointer is allowed and is written as null or <nil>.
Value Value::Any(std::shared_ptr<const AnyValue> a) {
  Value v;
  v.kind_ = ValueKind::kAny;
  v.ptr_ = std::move(a);
  return v;
}
Value Value::Lazy(std::shared_ptr<const LogValuer> l) {
  // Resolve() calls through the pointer without a check, so a null valuer must not get kind
  // kLogValuer.
  if (!l) return Value();
  Value v;
  v.kind_ = ValueKind::kLogValuer;
  v.ptr_ = std::move(l);
  return v;
}
// No error gives a default Value. Otherwise each call allocates a new holder, so two values made
// from one error are not Equal.
Value Value::Err(const core::Error& err) {
  if (!err) return Value();
  return Any(std::make_shared<const ErrorAny>(err));
}
Value Value::Strings(std::optional<std::vector<std::string>> list) {
  return Any(std::make_shared<const StringsAny>(std::move(list)));
}

const std::vector<Attr>& Value::group() const {
  // The reference points into the vector that ptr_ owns, so it must not outlive the last Value
  // sharing it.
  if (kind_ != ValueKind::kGroup || !ptr_) return EmptyGroup();
  return *static_cast<const std::vector<Attr>*>(ptr_.get());
}
const AnyValue* Value::any() const {
  return kind_ == ValueKind::kAny ? static_cast<const AnyValue*>(ptr_.get()) : nullptr;
}
const LogValuer* Value::log_valuer() const {
  return kind_ == ValueKind::kLogValuer ? static_cast<const LogValuer*>(ptr_.get()) : nullptr;
}

Value Value::Resolve() const {
  if (kind_ != ValueKind::kLogValuer) return *this;
  // The copy holds a share of the valuer, keeping it alive while its LogValue runs.
  Value v = *this;
  // A valuer that keeps returning valuers is cut off rather than followed for ever.
  for (int i = 0; i < 100 && v.kind_ == ValueKind::kLogValuer; ++i) v = v.log_valuer()->LogValue();
  if (v.kind_ == ValueKind::kLogValuer) {
    return Value::String("!ERROR:LogValue called too many times");
  }
  // The result is never a kLogValuer, so Text and AppendJSON can call themselves on it without
  // looping.
  return v;
}

std::string Value::Text() const {
  switch (kind_) {
    case ValueKind::kString:
      return str_;
    case ValueKind::kBool:
      return num_.b ? "true" : "false";
    case ValueKind::kInt64:
      return std::to_string(num_.i);
    case ValueKind::kUint64:
      return std::to_string(num_.u);
    case ValueKind::kFloat64: {
      std::string s;
      AppendFloatText(&s, num_.f, false);
      return s;
    }
    case ValueKind::kDuration:
      // Text is the readable form; AppendJSON writes the same duration as its bare integer count.
      return core::FormatDuration(duration());
    case ValueKind::kTime: {
      std::string s;
      AppendLocalRFC3339Nano(&s, time());
      return s;
    }
    case ValueKind::kAny:
      return ptr_ ? any()->Text() : "<nil>";
    case ValueKind::kLogValuer:
      return Resolve().Text();
    case ValueKind::kGroup: {
      std::string s;
      AppendJSON(&s);
      return s;
    }
  }
  return "";
}

void Value::AppendJSON(std::string* out) const {
  switch (kind_) {
    case ValueKind::kString:
      AppendJSONString(out, str_);
      return;
    case ValueKind::kBool:
      out->append(num_.b ? "true" : "false");
      return;
    case ValueKind::kInt64:
    case ValueKind::kDuration: {
      // The longest 64-bit integer takes 20 characters, sign included. to_chars adds no
      // terminator, so r.ptr marks the end.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), num_.i);
      out->append(buf, r.ptr);
      return;
    }
    case ValueKind::kUint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), num_.u);
      out->append(buf, r.ptr);
      return;
    }
    case ValueKind::kFloat64:
      AppendFloatText(out, num_.f, true);
      return;
    case ValueKind::kTime:
      out->push_back('"');
      AppendLocalRFC3339Nano(out, time());
      out->push_back('"');
      return;
    case ValueKind::kAny:
      if (ptr_) {
        any()->AppendJSON(out);
      } else {
        out->append("null");
      }
      return;
    case ValueKind::kLogValuer:
      Resolve().AppendJSON(out);
      return;
    case ValueKind::kGroup: {
      out->push_back('{');
      // Starts afresh for each object, so a nested group's commas do not depend on the enclosing
      // one.
      bool need_comma = false;
      for (const Attr& a : group()) AppendAttrJSON(out, a, &need_comma);
      out->push_back('}');
      return;
    }
  }
}

bool Value::Equal(const Value& o) const {
  // There is no conversion between kinds: Int64 5 differs from both Uint64 5 and a Duration of 5.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case ValueKind::kString:
      return str_ == o.str_;
    case ValueKind::kBool:
      return num_.b == o.num_.b;
    case ValueKind::kInt64:
    case ValueKind::kDuration:
    case ValueKind::kTime:
      return num_.i == o.num_.i;
    case ValueKind::kUint64:
      return num_.u == o.num_.u;
    case ValueKind::kFloat64:
      return num_.f == o.num_.f;
    case ValueKind::kGroup: {
      const auto& a = group();
      const auto& b = o.group();
      if (a.size() != b.size()) return false;
      // Order counts: the same attributes in another order make a different group.
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i].Equal(b[i])) return false;
      }
      return true;
    }
    case ValueKind::kAny:
    case ValueKind::kLogValuer:
      // Compares identity, not content; lazy values are not resolved for it.
      return ptr_ == o.ptr_;
  }
  return false;
}

Attr StringAttr(std::string key, std::string v) {
  return {std::move(key), Value::String(std::move(v))};
}
Attr Int64Attr(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
Attr IntAttr(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
Attr Uint64Attr(std::string key, uint64_t v) { return {std::move(key), Value::Uint64(v)}; }
Attr Float64Attr(std::string key, double v) { return {std::move(key), Value::Float64(v)}; }
Attr BoolAttr(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
Attr DurationAttr(std::string key, core::Duration d) {
  return {std::move(key), Value::Duration(d)};
}
Attr TimeAttr(std::string key, core::WallTime t) { return {std::move(key), Value::Time(t)}; }
Attr GroupAttr(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value::Group(std::move(attrs))};
}
Attr AnyAttr(std::string key, std::shared_ptr<const AnyValue> v) {
  return {std::move(key), Value::Any(std::move(v))};
}

void AppendAttrJSON(std::string* out, const Attr& attr, bool* need_comma) {
  if (attr.IsEmpty()) return;
  if (attr.value.kind() == ValueKind::kLogValuer) {
    // Goes through the whole function again, so a valuer that yields a group or an empty attribute
    // is treated like one given directly.
    AppendAttrJSON(out, Attr(attr.key, attr.value.Resolve()), need_comma);
    return;
  }
  if (attr.value.kind() == ValueKind::kGroup) {
    const auto& g = attr.value.group();
    // Drops the key as well, and leaves need_comma alone so that no stray comma follows.
    if (g.empty()) return;
    if (attr.key.empty()) {
      // A group without a key is spread into the enclosing object, sharing its comma state: a=1,
      // an unnamed group of b=2, then c=3 gives "a":1,"b":2,"c":3.
      for (const Attr& a : g) AppendAttrJSON(out, a, need_comma);
      return;
    }
  }
  // Decided only here, once the attribute is sure to be written.
  if (*need_comma) out->push_back(',');
  *need_comma = true;
  AppendJSONString(out, attr.key);
  out->push_back(':');
  attr.value.AppendJSON(out);
}

void AppendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  // Bytes from start up to i are scanned but not yet written. Plain bytes move only i; each escape
  // first flushes that run, then sets start past the escaped input. For a"b, the a is flushed at
  // the quote and the b after the loop.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (b) {
        case '"':
        case '\\':
          out->push_back('\\');
          out->push_back(static_cast<char>(b));
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out->append(s.substr(start, i - start));
      // One escape per bad byte, since n is 1 here: a three-byte sequence cut after its second
      // byte gives two.
      out->append("\\ufffd");
      i += n;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but line separators break readers that split JavaScript source on them.
      out->append(s.substr(start, i - start));
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  // start may equal s.size(), for which substr returns an empty view.
  out->append(s.substr(start));
  out->push_back('"');
}

void AppendJSONFloat(std::string* out, double v) { AppendFloatText(out, v, true); }

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Only a first guess: a bad byte is replaced by three, so the result can outgrow the input.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.append("\xef\xbf\xbd");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

void AppendLocalRFC3339Nano(std::string* out, core::WallTime t) {
  if (t == kZeroTime) {
    out->append("0001-01-01T00:00:00Z");
    return;
  }
  const int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns gives sec 0 and
  // frac -1, which become -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  // Uses the process time zone; the _r form fills the local tm instead of shared static storage.
  localtime_r(&tt, &tm);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), tm.tm_year + 1900);
  int year_len = static_cast<int>(r.ptr - buf);
  // Pads the year to four digits, so 987 becomes 0987.
  for (int k = year_len; k < 4; ++k) out->push_back('0');
  out->append(buf, r.ptr);
  out->push_back('-');
  AppendTwo(out, tm.tm_mon + 1);
  out->push_back('-');
  AppendTwo(out, tm.tm_mday);
  out->push_back('T');
  AppendTwo(out, tm.tm_hour);
  out->push_back(':');
  AppendTwo(out, tm.tm_min);
  out->push_back(':');
  AppendTwo(out, tm.tm_sec);
  if (frac != 0) {
    char digits[10];
    int64_t f = frac;
    // Fills nine digits from the right, keeping leading zeros; trailing ones are cut below.
    // 120000000 gives .12 and 5000 gives .000005. A nonzero frac leaves at least one digit.
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out->push_back('.');
    out->append(digits, static_cast<size_t>(len));
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out->push_back('Z');
    return;
  }
  // The sign is taken before the split, as an offset of -1800 has zero hours and would lose it.
  out->push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  AppendTwo(out, static_cast<int>(off / 3600));
  out->push_back(':');
  // An offset of 19800 seconds gives +05:30; leftover seconds are dropped.
  AppendTwo(out, static_cast<int>((off / 60) % 60));
}

}  // namespace vt::logging
