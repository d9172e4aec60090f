/*
 * Finds where JSON values begin and end in a byte buffer, and turns string and number tokens into
 * text and doubles on request. ScanDocument skips blanks and calls ScanValue, which hands strings
 * to SkipString and containers to SkipContainer and returns views into the buffer, so the buffer
 * has to outlive them. A successful scan proves only that quotes and brackets pair up; the content
 * of containers, escapes and number syntax is checked later, by the walkers, Unescape and
 * ParseNumber. Positions passed by reference move only on success.
 */
#include "pkg/schemaregistry/jsonschemavalidator/scanner.h"

#include <charconv>
#include <cmath>

#include "pkg/core/hex.h"

namespace vt::schemaregistry::jsonschemavalidator {

namespace {

// Past the closing quote of the string whose opening quote is at d[p].
bool SkipString(std::string_view d, size_t& p) {
  for (size_t i = p + 1; i < d.size(); ++i) {
    char c = d[i];
    // The byte after a backslash is skipped unseen, so an escaped quote does not end the string
    // and the second of two backslashes does not start an escape.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      p = i + 1;
      return true;
    }
  }
  return false;
}

// Past the bracket that closes the one at d[p]; brackets of both kinds must pair up.
bool SkipContainer(std::string_view d, size_t& p) {
  // Open brackets are kept in a fixed array for the first 64 levels and in a string beyond, so
  // usual documents need no allocation and deep ones no recursion.
  constexpr size_t kInline = 64;
  char shallow[kInline];
  std::string deep;  // closing brackets beyond the first kInline levels
  size_t depth = 0;
  for (size_t i = p; i < d.size(); ++i) {
    char c = d[i];
    switch (c) {
      case '"': {
        size_t q = i;
        if (!SkipString(d, q)) return false;
        // One short of the end, because the loop adds one.
        i = q - 1;
        break;
      }
      case '{':
      case '[': {
        char closing = c == '{' ? '}' : ']';
        if (depth < kInline) {
          shallow[depth] = closing;
        } else {
          deep.push_back(closing);
        }
        ++depth;
        break;
      }
      case '}':
      case ']': {
        if (depth == 0) return false;
        // At depth 64 the innermost bracket is shallow[63]; from depth 65 on it is the back of
        // `deep`.
        char want = depth <= kInline ? shallow[depth - 1] : deep.back();
        if (want != c) return false;
        if (depth > kInline) deep.pop_back();
        if (--depth == 0) {
          p = i + 1;
          return true;
        }
        break;
      }
      default:
        break;
    }
  }
  return false;
}

// A colon does not end a number, so "1:2" is one token, which ParseNumber then refuses.
bool IsDelimiter(char c) { return IsJSONSpace(c) || c == ',' || c == ']' || c == '}'; }

bool Hex4(std::string_view s, size_t i, uint32_t& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = core::HexDigitValue(s[i + k]);
    if (h < 0) return false;
    out = (out << 4) | static_cast<uint32_t>(h);
  }
  return true;
}

// The code point is cut into six-bit groups behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNull:
      return "null";
  }
  return "unknown";
}

bool ScanValue(std::string_view d, size_t& pos, RawValue& out) {
  if (pos >= d.size()) return false;
  const size_t start = pos;
  char c = d[pos];
  switch (c) {
    case '"': {
      size_t p = pos;
      if (!SkipString(d, p)) return false;
      out.kind = Kind::kString;
      // Leaves out both quotes: for "ab" at 0, p is 4 and the length 4 - 0 - 2 = 2.
      out.bytes = d.substr(start + 1, p - start - 2);
      pos = p;
      return true;
    }
    case '{':
    case '[': {
      size_t p = pos;
      if (!SkipContainer(d, p)) return false;
      out.kind = c == '{' ? Kind::kObject : Kind::kArray;
      out.bytes = d.substr(start, p - start);
      pos = p;
      return true;
    }
    case 't':
    case 'f':
    case 'n': {
      std::string_view word = c == 't' ? "true" : (c == 'f' ? "false" : "null");
      // What follows the word is left to the caller: "truex" scans as true here, and ScanDocument
      // fails on the leftover "x".
      if (d.substr(pos, word.size()) != word) return false;
      out.kind = c == 'n' ? Kind::kNull : Kind::kBoolean;
      out.bytes = d.substr(pos, word.size());
      pos += word.size();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        size_t p = pos + 1;
        while (p < d.size() && !IsDelimiter(d[p])) ++p;
        out.kind = Kind::kNumber;
        out.bytes = d.substr(start, p - start);
        pos = p;
        return true;
      }
      return false;
  }
}

bool ScanDocument(std::string_view data, RawValue& out) {
  size_t p = internal::SkipSpace(data, 0);
  if (!ScanValue(data, p, out)) return false;
  return internal::SkipSpace(data, p) == data.size();
}

bool Unescape(std::string_view raw, std::string& out, std::string_view& text) {
  // Looks for the first backslash before copying anything, so text without escapes is returned as
  // a view of `raw`.
  size_t first = std::string_view::npos;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20) return false;
    if (c == '\\') {
      first = i;
      break;
    }
  }
  if (first == std::string_view::npos) {
    text = raw;
    return true;
  }
  out.assign(raw.substr(0, first));
  for (size_t i = first; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20) return false;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= raw.size()) return false;
    switch (raw[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(raw, i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          // A high surrogate counts only with a low one right behind it. At this point i is on the
          // last hex digit, so the second escape starts at i + 1. D83D and DE00 give 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u' ||
              !Hex4(raw, i + 3, low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(cp, out);
        break;
      }
      default:
        return false;
    }
  }
  // The view is good only until `out` changes or goes away.
  text = out;
  return true;
}

bool ParseNumber(std::string_view literal, double& out) {
  if (literal.empty()) return false;
  // Spelled-out values (-inf, -nan) are not numbers; every literal that is ends in a digit or a
  // dot.
  char last = literal.back();
  if (!(last >= '0' && last <= '9') && last != '.') return false;
  // The whole literal has to be consumed, which refuses "1x5", and a value too large for a double,
  // such as "1e400", fails through the error code.
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  return r.ec == std::errc() && r.ptr == literal.data() + literal.size() && std::isfinite(out);
}

}  // namespace vt::schemaregistry::jsonschemavalidator
