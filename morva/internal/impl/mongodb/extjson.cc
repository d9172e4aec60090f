/*
 * Turns one BSON document into Extended JSON text. MarshalExtJSON checks the bytes first, then
 * starts a writer whose document and value methods call each other, one nesting level per call,
 * while all text is appended to a single string. The canonical flag is fixed when the writer is
 * built and decides only whether finite numbers and in-range dates get a type wrapper. A false
 * from any level travels straight up and becomes an error, so half-written text never reaches the
 * caller.
 */
#include "morva/internal/impl/mongodb/extjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "pkg/xcrypto/digest.h"

namespace morva::impl::mongodb {

namespace {

// Deeper documents than this are refused rather than walked on the stack.
constexpr int kMaxDepth = 200;

void appendHex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffff);
  out += buf;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i, unsigned* cp) {
  // Plain char may be signed. Without the cast a byte such as 0xff would be negative and pass the
  // ASCII test below.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned v, min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, v = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, v = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this check also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. For example, c0 80
  // decodes to 0, below the two-byte minimum 0x80, while e2 80 a8 decodes to 0x2028 and passes.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    size_t n = utf8Length(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // JSON requires escapes for control characters. It allows U+2028 and U+2029 raw, but
        // JavaScript has treated them as line ends, so they are escaped too. 0x7f passes through
        // unchanged.
        if (cp < 0x20 || cp == 0x2028 || cp == 0x2029) {
          appendHex4(out, cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

// The shortest text that reads back as d: plain decimals with at least one fractional digit,
// E notation for very small and very large magnitudes.
std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as d. The
  // scientific form comes first because it exposes the decimal exponent that picks the layout.
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // Exponents from -4 to 15 use plain decimals: 0.0001 and 1e15 stay plain and 1e16 becomes
  // 1.0E+16. Going through an integer also drops the padding of to_chars, so 1.5e-05 becomes
  // 1.5E-5.
  if (exp < -4 || exp >= 16) {
    std::string mant = sci.substr(0, e);
    if (mant.find('.') == std::string::npos) mant += ".0";
    return mant + "E" + (exp < 0 ? "-" : "+") + std::to_string(std::abs(exp));
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string fixed(buf, r.ptr);
  // Keeps whole values recognisable as doubles: in relaxed mode a bare 1 would read back as an
  // integer. Negative zero becomes -0.0.
  if (fixed.find('.') == std::string::npos) fixed += ".0";
  return fixed;
}

// Needs ms from 0 up to the end of year 9999, which the caller checks: a negative ms would give a
// negative remainder, and a later year more than four digits. 1500 gives 1970-01-01T00:00:01.500Z,
// while 1000 has no fraction.
std::string isoDate(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(frac));
    out += buf;
  }
  return out + "Z";
}

class writer {
 public:
  explicit writer(bool canonical) : canonical_(canonical) {}

  // Expects an iterator placed before the first element. bson_iter_next returns false at the end
  // and on damaged bytes alike, so the walk depends on the validation done in MarshalExtJSON. The
  // root has depth 0, hence depth 200 is still written and 201 refused.
  bool document(bson_iter_t* it, bool array, int depth) {
    if (depth > kMaxDepth) return false;
    out_ += array ? '[' : '{';
    bool first = true;
    while (bson_iter_next(it)) {
      if (!first) out_ += ',';
      first = false;
      // BSON arrays store their indexes as keys; JSON expresses them by position, so they are
      // dropped.
      if (!array) {
        appendString(out_, bson_iter_key(it));
        out_ += ':';
      }
      if (!value(it, depth)) return false;
    }
    out_ += array ? ']' : '}';
    return true;
  }

  std::string take() { return std::move(out_); }

 private:
  // The key goes out unescaped, so it must be a literal that needs no escaping; only text is
  // quoted and escaped.
  void wrapped(std::string_view key, std::string_view text) {
    out_ += "{\"";
    out_ += key;
    out_ += "\":";
    appendString(out_, text);
    out_ += '}';
  }

  bool value(bson_iter_t* it, int depth) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOUBLE: {
        double d = bson_iter_double(it);
        // JSON has no number form for NaN or the infinities, so they keep the wrapper in relaxed
        // mode too.
        if (canonical_ || !std::isfinite(d)) {
          wrapped("$numberDouble", formatDouble(d));
        } else {
          out_ += formatDouble(d);
        }
        return true;
      }
      case BSON_TYPE_UTF8: {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(it, &len);
        appendString(out_, std::string_view(s, len));
        return true;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child)) return false;
        return document(&child, bson_iter_type(it) == BSON_TYPE_ARRAY, depth + 1);
      }
      case BSON_TYPE_BINARY: {
        bson_subtype_t sub;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(it, &sub, &len, &data);
        char st[8];
        std::snprintf(st, sizeof st, "%02x", static_cast<unsigned>(sub));
        out_ += "{\"$binary\":{\"base64\":";
        appendString(out_, vt::xcrypto::Base64Encode(std::string_view(
                               reinterpret_cast<const char*>(data), data ? len : 0)));
        out_ += ",\"subType\":";
        appendString(out_, st);
        out_ += "}}";
        return true;
      }
      case BSON_TYPE_UNDEFINED:
        out_ += "{\"$undefined\":true}";
        return true;
      case BSON_TYPE_OID: {
        char hex[25];
        bson_oid_to_string(bson_iter_oid(it), hex);
        wrapped("$oid", hex);
        return true;
      }
      case BSON_TYPE_BOOL:
        out_ += bson_iter_bool(it) ? "true" : "false";
        return true;
      case BSON_TYPE_DATE_TIME: {
        int64_t ms = bson_iter_date_time(it);
        // The upper bound is the last millisecond of year 9999. Dates before 1970 or after that
        // bound take the number form in both modes.
        if (!canonical_ && ms >= 0 && ms <= 253402300799999) {
          wrapped("$date", isoDate(ms));
        } else {
          out_ += "{\"$date\":";
          // The inner wrapper is an object, not a string, so the outer one is written by hand: -1
          // gives {"$date":{"$numberLong":"-1"}}.
          wrapped("$numberLong", std::to_string(ms));
          out_ += '}';
        }
        return true;
      }
      case BSON_TYPE_NULL:
        out_ += "null";
        return true;
      case BSON_TYPE_REGEX: {
        const char* opts = nullptr;
        const char* pattern = bson_iter_regex(it, &opts);
        std::string o = opts ? opts : "";
        // Extended JSON wants the option letters in alphabetical order, so "mi" is written as
        // "im".
        std::sort(o.begin(), o.end());
        out_ += "{\"$regularExpression\":{\"pattern\":";
        appendString(out_, pattern ? pattern : "");
        out_ += ",\"options\":";
        appendString(out_, o);
        out_ += "}}";
        return true;
      }
      case BSON_TYPE_DBPOINTER: {
        uint32_t len = 0;
        const char* coll = nullptr;
        const bson_oid_t* oid = nullptr;
        bson_iter_dbpointer(it, &len, &coll, &oid);
        char hex[25];
        bson_oid_to_string(oid, hex);
        out_ += "{\"$dbPointer\":{\"$ref\":";
        appendString(out_, std::string_view(coll, len));
        out_ += ",\"$id\":";
        wrapped("$oid", hex);
        out_ += "}}";
        return true;
      }
      case BSON_TYPE_CODE: {
        uint32_t len = 0;
        const char* code = bson_iter_code(it, &len);
        wrapped("$code", std::string_view(code, len));
        return true;
      }
      case BSON_TYPE_SYMBOL: {
        uint32_t len = 0;
        const char* sym = bson_iter_symbol(it, &len);
        wrapped("$symbol", std::string_view(sym, len));
        return true;
      }
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t len = 0, scopeLen = 0;
        const uint8_t* scope = nullptr;
        const char* code = bson_iter_codewscope(it, &len, &scopeLen, &scope);
        out_ += "{\"$code\":";
        appendString(out_, std::string_view(code, len));
        out_ += ",\"$scope\":";
        // A view over the scope bytes inside the parent document, without a copy. The scope counts
        // as one more nesting level.
        bson_t s;
        bson_iter_t child;
        if (!bson_init_static(&s, scope, scopeLen) || !bson_iter_init(&child, &s)) return false;
        if (!document(&child, false, depth + 1)) return false;
        out_ += '}';
        return true;
      }
      case BSON_TYPE_INT32:
        if (canonical_) {
          wrapped("$numberInt", std::to_string(bson_iter_int32(it)));
        } else {
          out_ += std::to_string(bson_iter_int32(it));
        }
        return true;
      case BSON_TYPE_TIMESTAMP: {
        uint32_t t = 0, i = 0;
        bson_iter_timestamp(it, &t, &i);
        out_ +=
            "{\"$timestamp\":{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}}";
        return true;
      }
      case BSON_TYPE_INT64:
        // Relaxed output no longer tells a 64-bit integer from a 32-bit one, and a reader that
        // holds numbers as doubles loses digits beyond 2^53.
        if (canonical_) {
          wrapped("$numberLong", std::to_string(bson_iter_int64(it)));
        } else {
          out_ += std::to_string(bson_iter_int64(it));
        }
        return true;
      case BSON_TYPE_DECIMAL128: {
        bson_decimal128_t dec;
        bson_iter_decimal128(it, &dec);
        char buf[BSON_DECIMAL128_STRING];
        bson_decimal128_to_string(&dec, buf);
        wrapped("$numberDecimal", buf);
        return true;
      }
      case BSON_TYPE_MAXKEY:
        out_ += "{\"$maxKey\":1}";
        return true;
      case BSON_TYPE_MINKEY:
        out_ += "{\"$minKey\":1}";
        return true;
      // An unknown type fails the whole document, so no field is silently left out.
      default:
        return false;
    }
  }

  bool canonical_;
  std::string out_;
};

}  // namespace

vt::core::Result<std::string> MarshalExtJSON(const bson_t& doc, bool canonical) {
  size_t offset = 0;
  bson_iter_t it;
  // With no flags the validation covers structure only, not text encoding; appendString deals with
  // bad UTF-8 itself.
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, &offset) || !bson_iter_init(&it, &doc)) {
    return vt::core::Error("malformed BSON document at byte " + std::to_string(offset));
  }
  writer w(canonical);
  if (!w.document(&it, false, 0)) {
    return vt::core::Error("cannot write document as Extended JSON: unknown type or too deep");
  }
  return w.take();
}

}  // namespace morva::impl::mongodb
