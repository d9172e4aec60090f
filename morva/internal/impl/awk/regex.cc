/*
 * Compiles AWK regular expressions into shared, immutable RE2 objects. The pattern is first
 * rewritten so that AWK's string escapes become hexadecimal literals, then compiled with options
 * fixed here and a memory budget picked by where the pattern came from. Syntax errors and
 * allocation failures both come back as error results quoting the pattern as the caller wrote it.
 */
#include "morva/internal/impl/awk/regex.h"

#include <cstdio>
#include <new>
#include <string>

#include "pkg/core/sprintf.h"

namespace morva::impl::awk {
namespace {

// RE2 works within a bounded amount of memory per expression.
constexpr int64_t kProgramRegexMemory = 8 << 20;
constexpr int64_t kDynamicRegexMemory = 1 << 20;

// The hex form keeps a character literal even when it is an operator: \056 becomes \x2e, which
// matches only a dot. Taking an unsigned char keeps the output at two digits, so it fits the
// buffer.
void AppendLiteral(std::string* out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out->append(buf);
}

int OctalDigit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// AWK's string escapes become literal characters (written as \xHH, which RE2 reads inside and
// outside brackets alike); every other escape is RE2's as well and stays.
std::string Translate(std::string_view ere) {
  std::string out;
  out.reserve(ere.size() + 8);
  for (size_t i = 0; i < ere.size(); ++i) {
    const char c = ere[i];
    // A backslash that ends the pattern has nothing to escape, so it is doubled and matches
    // itself.
    if (c != '\\' || i + 1 == ere.size()) {
      if (c == '\\') {
        out.append("\\\\");
      } else {
        out.push_back(c);
      }
      continue;
    }
    const char e = ere[++i];
    switch (e) {
      case 'a':
        AppendLiteral(&out, '\a');
        break;
      case 'b':
        // This is a backspace, \x08, not a word boundary.
        AppendLiteral(&out, '\b');
        break;
      case 'f':
        AppendLiteral(&out, '\f');
        break;
      case 'n':
        AppendLiteral(&out, '\n');
        break;
      case 'r':
        AppendLiteral(&out, '\r');
        break;
      case 't':
        AppendLiteral(&out, '\t');
        break;
      case 'v':
        AppendLiteral(&out, '\v');
        break;
      case '/':
        AppendLiteral(&out, '/');
        break;
      case '"':
        AppendLiteral(&out, '"');
        break;
      default:
        if (OctalDigit(e) >= 0) {
          int v = OctalDigit(e);
          // Takes at most three octal digits in total: \101 gives 1, 8, then 65, written as \x41,
          // and a fourth digit stays an ordinary character.
          for (int k = 0; k < 2 && i + 1 < ere.size() && OctalDigit(ere[i + 1]) >= 0; ++k) {
            v = v * 8 + OctalDigit(ere[++i]);
          }
          // Three digits can exceed a byte; the cast keeps the low eight bits, so \400 (256)
          // becomes \x00.
          AppendLiteral(&out, static_cast<unsigned char>(v));
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  return out;
}

}  // namespace

vt::core::Result<std::shared_ptr<const RE2>> CompileRegex(std::string_view ere,
                                                          RegexSource source) {
  RE2::Options o;
  o.set_posix_syntax(true);
  o.set_longest_match(true);
  o.set_one_line(true);
  o.set_dot_nl(true);
  o.set_never_capture(true);
  // With Latin-1 each byte is one character, so \xff matches a single byte and input need not be
  // valid UTF-8.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(source == RegexSource::kProgram ? kProgramRegexMemory : kDynamicRegexMemory);
  try {
    auto re = std::make_shared<const RE2>(Translate(ere), o);
    if (!re->ok())
      return vt::core::Errorf("awk: bad regular expression /%s/: %s", ere, re->error());
    return std::shared_ptr<const RE2>(std::move(re));
  } catch (const std::bad_alloc&) {
    return vt::core::Errorf("awk: out of memory compiling /%s/", ere);
  }
}

}  // namespace morva::impl::awk
