// The JSON reader: one pass over the input that builds values as it goes, with open containers
// on explicit stacks so that nesting costs no recursion.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "morva/internal/value/json.h"
#include "morva/internal/value/numbers.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::value {
namespace {

using vt::core::Error;

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

class Reader {
 public:
  Reader(std::string_view in, size_t pos, const DecodeOptions& opts)
      : pos_(pos), in_(in), opts_(opts) {}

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
  struct Open {
    bool object;
    size_t values;  // where this container's elements start on values_
    size_t keys;    // where its keys start on keys_
  };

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
        ++pos_;
        open_.push_back(Open{object, values_.size(), keys_.size()});
        SkipSpace();
        if (AtEnd()) return Truncated();
        if (in_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          Close();
          return {};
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
    Bytes key;
    VT_RETURN_IF_ERROR(ReadString(&key));
    keys_.push_back(std::move(key));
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
        Bytes s;
        VT_RETURN_IF_ERROR(ReadString(&s));
        values_.push_back(Value::String(std::move(s)));
        return {};
      }
      case 't':
        return ReadLiteral("true", Value::Bool(true));
      case 'f':
        return ReadLiteral("false", Value::Bool(false));
      case 'n':
        return ReadLiteral("null", Value());
      default:
        if (c == '-' || IsDigit(c)) return ReadNumber();
        return Unexpected("looking for beginning of value");
    }
  }

  Error ReadLiteral(std::string_view word, Value v) {
    const std::string_view rest = in_.substr(pos_, word.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != word[i]) {
        pos_ += i;
        return Unexpected("in literal");
      }
    }
    if (rest.size() < word.size()) return Truncated();
    pos_ += word.size();
    values_.push_back(std::move(v));
    return {};
  }

  Error ReadNumber() {
    const size_t start = pos_;
    bool integer = true;
    if (in_[pos_] == '-') ++pos_;
    if (AtEnd()) return Truncated();
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(in_[pos_])) {
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (AtEnd()) return Truncated();
      if (!IsDigit(in_[pos_])) return Unexpected("after decimal point in numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (AtEnd()) return Truncated();
      if (!IsDigit(in_[pos_])) return Unexpected("in exponent of numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    if (integer) {
      int64_t i;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc()) {
        // As a float, "-0" keeps its sign.
        const double f = i == 0 && text[0] == '-' ? -0.0 : static_cast<double>(i);
        values_.push_back(opts_.use_number ? Value::NumberWithInt(text, i) : Value::Float(f));
        return {};
      }
    }
    double f = 0;
    NumberForm form = NumberForm::kFloat;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), f);
    if (r.ec != std::errc()) {
      // Too large or too small for from_chars: tell the two apart.
      if (ReadFloat64(text, &f) == FloatStatus::kOutOfRange) form = NumberForm::kOutOfRange;
    }
    if (opts_.use_number) {
      values_.push_back(Value::NumberWithFloat(text, form, f));
    } else if (form == NumberForm::kOutOfRange) {
      return vt::core::Errorf("number %s does not fit in a 64-bit float", text);
    } else {
      values_.push_back(Value::Float(f));
    }
    return {};
  }

  // Reads the string that starts at the quote at pos_.
  Error ReadString(Bytes* out) {
    const size_t start = ++pos_;
    bool ascii = true;
    for (;;) {
      while (pos_ + 8 <= in_.size()) {
        uint64_t w;
        std::memcpy(&w, in_.data() + pos_, 8);
        if (HasSpecialByte(w)) break;
        pos_ += 8;
      }
      if (AtEnd()) return Truncated();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        const std::string_view raw = in_.substr(start, pos_ - start);
        ++pos_;
        *out = ascii || vt::core::IsValidUTF8(raw) ? Bytes(raw)
                                                   : Bytes::Adopt(vt::core::ToValidUTF8(raw));
        return {};
      }
      if (c == '\\') return ReadEscapedString(start, out);
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) ascii = false;
      ++pos_;
    }
  }

  // The rest of a string from its first escape on; the text before it is copied first.
  Error ReadEscapedString(size_t start, Bytes* out) {
    scratch_.clear();
    vt::core::AppendValidUTF8(&scratch_, in_.substr(start, pos_ - start));
    size_t run = pos_;  // start of the unescaped text not yet copied
    for (;;) {
      if (AtEnd()) return Truncated();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        vt::core::AppendValidUTF8(&scratch_, in_.substr(run, pos_ - run));
        ++pos_;
        *out = Bytes(scratch_);
        return {};
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c != '\\') {
        ++pos_;
        while (pos_ + 8 <= in_.size()) {
          uint64_t w;
          std::memcpy(&w, in_.data() + pos_, 8);
          if (HasSpecialByte(w)) break;
          pos_ += 8;
        }
        continue;
      }
      vt::core::AppendValidUTF8(&scratch_, in_.substr(run, pos_ - run));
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
      const int h = HexValue(in_[pos_]);
      if (h < 0) return Unexpected("in \\u hexadecimal character escape");
      *r = *r * 16 + h;
    }
    return {};
  }

  void Close() {
    const Open o = open_.back();
    open_.pop_back();
    const size_t n = values_.size() - o.values;
    if (o.object) {
      // In key order (a repeated key keeping its last value), so that every insertion goes at
      // the end of the tree without a search.
      order_.resize(n);
      for (size_t i = 0; i < n; ++i) order_[i] = i;
      const Bytes* keys = keys_.data() + o.keys;
      // Equal keys stay in document order, so the last of them is the one kept.
      auto before = [keys](size_t a, size_t b) {
        const int c = keys[a].view().compare(keys[b].view());
        return c < 0 || (c == 0 && a < b);
      };
      if (n <= 16) {
        for (size_t j = 1; j < n; ++j) {
          const size_t x = order_[j];
          size_t k = j;
          for (; k > 0 && before(x, order_[k - 1]); --k) order_[k] = order_[k - 1];
          order_[k] = x;
        }
      } else {
        std::sort(order_.begin(), order_.end(), before);
      }
      Object obj;
      for (size_t j = 0; j < n; ++j) {
        const size_t i = order_[j];
        if (j + 1 < n && keys[order_[j + 1]].view() == keys[i].view()) continue;
        obj.emplace_hint(obj.end(), std::move(keys_[o.keys + i]), std::move(values_[o.values + i]));
      }
      keys_.resize(o.keys);
      values_.resize(o.values);
      values_.push_back(Value::MakeObject(std::move(obj)));
    } else {
      Array arr;
      arr.reserve(n);
      for (size_t i = 0; i < n; ++i) arr.push_back(std::move(values_[o.values + i]));
      values_.resize(o.values);
      values_.push_back(Value::MakeArray(std::move(arr)));
    }
  }

  size_t pos_;
  std::string_view in_;
  const DecodeOptions& opts_;
  std::vector<Value> values_;
  std::vector<Bytes> keys_;
  std::vector<Open> open_;
  std::vector<size_t> order_;
  std::string scratch_;
};

}  // namespace

vt::core::Result<Value> DecodeJSON(std::string_view text, const DecodeOptions& opts) {
  Reader first(text, 0, opts);
  VT_RETURN_IF_ERROR(first.ReadDocument());
  if (first.AtEnd()) return first.TakeResult();
  // More follows the first document: a second document that reads is refused as such, anything
  // else by the reason it does not read.
  Reader second(text, first.pos(), opts);
  VT_RETURN_IF_ERROR(second.ReadDocument());
  return Error(std::string(kMultipleDocuments));
}

}  // namespace morva::value
