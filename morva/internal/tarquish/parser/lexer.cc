/*
 * Reads text from the front of a code-point input and hands it on as UTF-8. A parser that succeeds
 * returns its payload with the input moved past what it read; one that fails returns the input
 * untouched, so a caller can try an alternative from the same place. The parser objects build
 * their expected name once, at construction, and keep no state between calls. Quoted strings are
 * read in two passes: the closing quote is found first, then the text between the quotes is
 * decoded.
 */
#include "morva/internal/tarquish/parser/lexer.h"

#include <optional>
#include <utility>

#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::tarquish::parser {

using text::Runes;
using text::ToUTF8;

namespace {

// The input serves twice, as the position of the error and as what remains, so nothing counts as
// read.
Result<std::string> FailWith(const Runes& in, const std::string& name) {
  return Fail<std::string>(NewError(in, {name}), in);
}

// The longest run of characters passing keep, at least one long.
template <class Keep>
Result<std::string> Run(const Runes& in, const std::string& name, Keep keep) {
  const std::u32string_view v = in.view();
  size_t n = 0;
  while (n < v.size() && keep(v[n])) ++n;
  // An empty run must be a failure: a success that reads nothing would keep a repeating caller in
  // place.
  if (n == 0) return FailWith(in, name);
  return Success(ToUTF8(v.substr(0, n)), in.Tail(n));
}

// The view points at the by-value parameter, which outlives the conversion to an owned string.
std::string Utf8Of(char32_t c) { return ToUTF8(std::u32string_view(&c, 1)); }

}  // namespace

Char::Char(char32_t c) : c_(c), name_(Utf8Of(c)) {}

Result<std::string> Char::operator()(const Runes& in) const {
  if (in.empty() || in[0] != c_) return FailWith(in, name_);
  return Success(name_, in.Tail(1));
}

NotChar::NotChar(char32_t c) : c_(c), name_("not " + Utf8Of(c)) {}

Result<std::string> NotChar::operator()(const Runes& in) const {
  if (in.empty() || in[0] == c_) return FailWith(in, name_);
  // The search can start at 1 because in[0] is already known to differ from c_.
  size_t n = in.view().find(c_, 1);
  if (n == std::u32string_view::npos) n = in.size();
  return Success(ToUTF8(in.view().substr(0, n)), in.Tail(n));
}

InSet::InSet(std::u32string_view set)
    : set_(set.begin(), set.end()), name_("chars(" + ToUTF8(set) + ")") {}

Result<std::string> InSet::operator()(const Runes& in) const {
  return Run(in, name_, [this](char32_t c) { return set_.contains(c); });
}

NotInSet::NotInSet(std::u32string_view set)
    : set_(set.begin(), set.end()), name_("not chars(" + ToUTF8(set) + ")") {}

Result<std::string> NotInSet::operator()(const Runes& in) const {
  return Run(in, name_, [this](char32_t c) { return !set_.contains(c); });
}

InRange::InRange(char32_t lower, char32_t upper)
    : lower_(lower), upper_(upper), name_("range(" + Utf8Of(lower) + " - " + Utf8Of(upper) + ")") {}

Result<std::string> InRange::operator()(const Runes& in) const {
  // With lower above upper no character passes, so such a range fails on every input.
  return Run(in, name_, [this](char32_t c) { return c >= lower_ && c <= upper_; });
}

// text_ is built from term_, so term_ must stay declared before it in the class.
Term::Term(std::string_view term) : term_(Runes::FromUTF8(term).view()), text_(ToUTF8(term_)) {}

Result<std::string> Term::operator()(const Runes& in) const {
  // substr clamps to what is left, so "nul" compares unequal to "null" instead of reading past the
  // end. An empty term matches anywhere and reads nothing.
  if (in.view().substr(0, term_.size()) != term_) return FailWith(in, text_);
  return Success(text_, in.Tail(term_.size()));
}

UntilTerm::UntilTerm(std::string_view term)
    : term_(Runes::FromUTF8(term).view()), text_(ToUTF8(term_)) {}

Result<std::string> UntilTerm::operator()(const Runes& in) const {
  // For "}}" in "a}b}}c" this finds 3: the single brace at 1 does not match.
  const size_t at = in.view().find(term_);
  if (at == std::u32string_view::npos) return FailWith(in, text_);
  return Success(ToUTF8(in.view().substr(0, at)), in.Tail(at));
}

namespace {

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The value of n hexadecimal digits at body[i], or -1.
int64_t Hex(std::u32string_view body, size_t i, size_t n) {
  if (i + n > body.size()) return -1;
  // Eight digits can reach 0xFFFFFFFF, which a 64-bit value holds without turning negative and
  // being mistaken for the -1 of a failure.
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const int d = HexValue(body[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes the characters between the quotes of a double-quoted literal; nullopt when they break
// the rules.
std::optional<std::string> Unescape(std::u32string_view body) {
  std::string out;
  // Only a first guess: the body is counted in code points, and one beyond ASCII takes several
  // bytes.
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    const char32_t c = body[i];
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      // A raw character that is no valid code point is replaced, whereas the same value written as
      // an escape is refused below.
      vt::core::AppendRune(
          &out, (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? vt::core::kReplacementRune : c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char32_t e = body[i + 1];
    // From here i is at the first character after the escape letter; the numeric cases add the
    // digits they read themselves.
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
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
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x': {
        const int64_t v = Hex(body, i, 2);
        if (v < 0) return std::nullopt;
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        const int64_t v = Hex(body, i, n);
        if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        vt::core::AppendRune(&out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default: {
        // e is itself the first octal digit, so two more must follow. Unknown escapes such as \q
        // also end here.
        if (e < '0' || e > '7' || i + 2 > body.size()) return std::nullopt;
        int v = static_cast<int>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          const char32_t d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<int>(d - '0');
        }
        // Three octal digits reach 511, but only a byte is stored: \101 is 65, while \400 is 256
        // and is refused.
        if (v > 255) return std::nullopt;
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
    }
  }
  return out;
}

}  // namespace

Result<std::string> QuotedString(const Runes& in) {
  const std::u32string_view v = in.view();
  if (v.empty() || v[0] != '"') return FailWith(in, "quoted string");
  bool escaped = false;
  // Zero can mean "not found" because index 0 holds the opening quote.
  size_t close = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    const char32_t c = v[i];
    if (c == '"' && !escaped) {
      close = i;
      break;
    }
    // A raw line feed cannot be part of the literal: the quote was never closed on its line.
    if (c == '\n') {
      return Fail<std::string>(NewFatalError(in.Tail(i), ErrRequired(), {"end quote"}), in);
    }
    // A backslash escapes the next character unless it is itself escaped, so in "a\\" the second
    // one clears the flag and the quote closes the literal.
    escaped = c == '\\' ? !escaped : false;
  }
  if (close == 0) {
    return Fail<std::string>(NewFatalError(in.Tail(in.size()), ErrRequired(), {"end quote"}), in);
  }
  std::optional<std::string> decoded = Unescape(v.substr(1, close - 1));
  if (!decoded.has_value()) {
    // The error is placed at the opening quote because Unescape does not report which escape was
    // bad.
    return Fail<std::string>(
        NewFatalError(in, vt::core::Errorf("failed to unescape quoted string contents: %v",
                                           std::string_view("invalid syntax"))),
        in);
  }
  return Success(std::move(*decoded), in.Tail(close + 1));
}

Result<std::string> TripleQuoteString(const Runes& in) {
  const std::u32string_view v = in.view();
  if (v.size() < 6 || v.substr(0, 3) != U"\"\"\"") return FailWith(in, "quoted string");
  // Starting at 3 keeps the opening quotes from matching as the closing ones; six quotes in a row
  // give an empty string.
  const size_t at = v.find(U"\"\"\"", 3);
  if (at == std::u32string_view::npos) {
    return Fail<std::string>(NewFatalError(in.Tail(in.size()), ErrRequired(), {"end triple-quote"}),
                             in);
  }
  return Success(ToUTF8(v.substr(3, at - 3)), in.Tail(at + 3));
}

Result<std::any> EmptyLine(const Runes& in) {
  // On success the input is returned as it came, so repeating this parser alone makes no progress.
  if (in.empty() || in[0] != '\n') return Fail<std::any>(NewError(in, {"Empty line"}), in);
  return Success(std::any(), in);
}

Result<std::any> EndOfInput(const Runes& in) {
  if (!in.empty()) return Fail<std::any>(NewError(in, {"End of input"}), in);
  return Success(std::any(), in);
}

}  // namespace morva::tarquish::parser
