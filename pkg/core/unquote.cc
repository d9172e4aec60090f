/*
 * Reads a quoted literal back into the bytes it stands for. Unquote checks the outer quotes and
 * picks the rule: back-quoted text is copied without escapes, while the other two forms go through
 * UnquoteChar, which consumes one character or escape per call and advances the shared index. Any
 * failure discards the partial output and gives the same syntax error.
 */
#include <cstdint>

#include "pkg/core/hex.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace vt::core {
namespace {

// Reads one character or escape at s[*i] into *out; false on bad syntax.
bool UnquoteChar(std::string_view s, size_t* i, char quote, std::string* out) {
  // The caller must ensure that *i is inside s.
  const char c = s[*i];
  if (c == quote && quote != '\0') return false;
  if (c != '\\') {
    // A byte that is not valid UTF-8 decodes with length 1, so it is copied unchanged.
    DecodedRune r = DecodeRune(s, *i);
    out->append(s.substr(*i, r.len));
    *i += r.len;
    return true;
  }
  if (*i + 1 >= s.size()) return false;
  const char e = s[*i + 1];
  *i += 2;
  switch (e) {
    case 'a':
      out->push_back('\a');
      return true;
    case 'b':
      out->push_back('\b');
      return true;
    case 'f':
      out->push_back('\f');
      return true;
    case 'n':
      out->push_back('\n');
      return true;
    case 'r':
      out->push_back('\r');
      return true;
    case 't':
      out->push_back('\t');
      return true;
    case 'v':
      out->push_back('\v');
      return true;
    case '\\':
      out->push_back('\\');
      return true;
    case '\'':
    case '"':
      // Only the quote that encloses the literal may be escaped: \' fails between double quotes.
      if (e != quote) return false;
      out->push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
      if (*i + n > s.size()) return false;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        int h = HexDigitValue(s[*i + k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
      }
      *i += n;
      if (e == 'x') {
        out->push_back(static_cast<char>(v));
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, static_cast<char32_t>(v));
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      if (*i + 2 > s.size()) return false;
      // e is the first of exactly three octal digits: \101 gives 1, 8, then 65, the letter A.
      // Three digits can reach 511, hence the limit of one byte below.
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        char d = s[*i + k];
        if (d < '0' || d > '7') return false;
        v = (v << 3) | static_cast<uint32_t>(d - '0');
      }
      if (v > 255) return false;
      *i += 2;
      out->push_back(static_cast<char>(v));
      return true;
    }
    default:
      return false;
  }
}

Error ErrSyntax() { return Error("invalid syntax", Kind::kInvalidArgument); }

}  // namespace

Result<std::string> Unquote(std::string_view s) {
  // The length test stops a lone quote from serving as both the opening and the closing one.
  if (s.size() < 2 || s.front() != s.back()) return ErrSyntax();
  const char quote = s.front();
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return ErrSyntax();
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return ErrSyntax();
  if (body.find('\n') != std::string_view::npos) return ErrSyntax();
  size_t i = 0;
  // Counts characters, not bytes, so a single-quoted non-ASCII character still counts as one.
  size_t chars = 0;
  while (i < body.size()) {
    if (!UnquoteChar(body, &i, quote, &out)) return ErrSyntax();
    ++chars;
  }
  if (quote == '\'' && chars != 1) return ErrSyntax();
  return out;
}

}  // namespace vt::core
