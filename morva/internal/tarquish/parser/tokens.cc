/*
 * Implements the token parsers in two styles: scanners that walk the input's characters by hand,
 * and parsers assembled from combinators such as Sequence, OneOf and Expect. A scanner that
 * succeeds returns its payload with the input past what it consumed; one that fails hands back the
 * input it was given, while the error's own position may lie further on. The assembled parsers are
 * function-local statics, built on first use and only read afterwards.
 */
#include "morva/internal/tarquish/parser/tokens.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {

using text::Runes;

namespace {

// The one character set behind variable, context, field and unquoted path names, so widening it
// changes them all. It is ASCII only: a letter such as é ends a name.
bool IsNameChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const std::vector<std::string>& NameRunExpected() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const auto* names =
      new std::vector<std::string>{"range(a - z)", "range(A - Z)", "range(0 - 9)", "_"};
  return *names;
}

// A run of characters passing keep, failing at the start with the given names.
template <class Keep>
Result<std::string> RunOf(const Runes& in, const std::vector<std::string>& expected, Keep keep) {
  const std::u32string_view v = in.view();
  size_t n = 0;
  while (n < v.size() && keep(v[n])) ++n;
  if (n == 0) return Fail<std::string>(NewError(in, expected), in);
  return Success(text::ToUTF8(v.substr(0, n)), in.Tail(n));
}

Result<std::string> NameRun(const Runes& in) { return RunOf(in, NameRunExpected(), IsNameChar); }

Result<std::string> Named(const Runes& in, const char* expected) {
  Result<std::string> r = NameRun(in);
  // Swaps the four character ranges for one readable name; the failure keeps its position.
  if (!r.ok()) r.Err->Expected = {expected};
  return r;
}

// Decimal text to a double, independent of the process locale; false when it is out of range.
bool ParseFloat(const std::string& digits, double* out) {
  // Plain strtod follows the process locale, and under one with a decimal comma it would stop at
  // the point and read "1.5" as 1.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  *out = strtod_l(digits.c_str(), nullptr, c_locale);
  // Overflow comes back as infinity and is refused; a value too small to represent becomes zero or
  // a subnormal and is accepted.
  return !std::isinf(*out);
}

}  // namespace

Result<std::string> SpacesAndTabs(const Runes& in) {
  static const std::vector<std::string> expected{"whitespace"};
  return RunOf(in, expected, [](char32_t c) { return c == ' ' || c == '\t'; });
}

// For "-12.5x" the sign sets i to 1, two whole digits move end to 3, and the point with one digit
// moves it to 5, so the payload is -12.5 and "x" remains.
Result<std::any> Number(const Runes& in) {
  const std::u32string_view v = in.view();
  size_t i = 0;
  const bool negative = !v.empty() && v[0] == '-';
  if (negative) i = 1;
  auto digits = [&](size_t from) {
    size_t n = from;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    return n - from;
  };
  const size_t whole = digits(i);
  // The error points after a leading "-", but the remaining input still includes it.
  if (whole == 0) return Fail<std::any>(NewError(in.Tail(i), {"number"}), in);
  size_t end = i + whole;
  bool fraction = false;
  if (end < v.size() && v[end] == '.') {
    const size_t frac = digits(end + 1);
    // A point without a digit after it is not consumed: "12.foo" gives the integer 12 and leaves
    // ".foo" for whatever parses next.
    if (frac > 0) {
      fraction = true;
      end += 1 + frac;
    }
  }
  // The sign is left out, so failure messages show the digits alone and the integer limit applies
  // to the magnitude.
  const std::string text = text::ToUTF8(v.substr(i, end - i));
  if (!fraction) {
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      return Fail<std::any>(
          NewFatalError(in, vt::core::Errorf("failed to parse '%v' as integer: %v", text,
                                             std::string_view("value out of range"))),
          in);
    }
    // Negating after the conversion cannot overflow: n is at most INT64_MAX.
    return Success(std::any(negative ? -n : n), in.Tail(end));
  }
  double f = 0;
  if (!ParseFloat(text, &f)) {
    return Fail<std::any>(
        NewFatalError(in, vt::core::Errorf("failed to parse '%v' as float: %v", text,
                                           std::string_view("value out of range"))),
        in);
  }
  return Success(std::any(negative ? -f : f), in.Tail(end));
}

Result<bool> Boolean(const Runes& in) {
  // substr clamps to the text that is there, so input shorter than the word simply compares
  // unequal.
  if (in.view().substr(0, 4) == U"true") return Success(true, in.Tail(4));
  if (in.view().substr(0, 5) == U"false") return Success(false, in.Tail(5));
  return Fail<bool>(NewError(in, {"boolean"}), in);
}

Result<std::any> Null(const Runes& in) {
  // Null is an empty std::any, so success has to be read from ok() and not from whether the
  // payload holds a value.
  if (in.view().substr(0, 4) == U"null") return Success(std::any(), in.Tail(4));
  return Fail<std::any>(NewError(in, {"null"}), in);
}

Result<std::string> SnakeCase(const Runes& in) {
  static const std::vector<std::string> expected{"snake-case"};
  return RunOf(in, expected, [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<std::string> Newline(const Runes& in) {
  const std::u32string_view v = in.view();
  if (!v.empty() && v[0] == '\n') return Success(std::string("\n"), in.Tail(1));
  if (v.size() >= 2 && v[0] == '\r' && v[1] == '\n')
    return Success(std::string("\r\n"), in.Tail(2));
  const size_t at = !v.empty() && v[0] == '\r' ? 1 : 0;
  return Fail<std::string>(NewError(in.Tail(at), {"line break"}), in);
}

Result<std::string> Comment(const Runes& in) {
  const std::u32string_view v = in.view();
  if (v.empty() || v[0] != '#') return Fail<std::string>(NewError(in, {"#"}), in);
  const size_t feed = v.find(U'\n');
  // A comment on a last line without a line break fails, with the error at the end of the input.
  if (feed == std::u32string_view::npos) {
    return Fail<std::string>(NewError(in.Tail(in.size()), {"line break"}), in);
  }
  return Success(text::ToUTF8(v.substr(0, feed + 1)), in.Tail(feed + 1));
}

Result<std::string> NewlineAllowComment(const Runes& in) {
  static const auto p = Expect(OneOf(Comment, Newline), {"line break"});
  return p(in);
}

// Only the remaining input matters here, so the payload stays empty. For " # a\n\tb" the space
// moves i to 1, the comment to 5 and the tab to 6, leaving "b". A carriage return without a line
// feed ends the run.
Result<std::string> DiscardedWhitespaceNewlineComments(const Runes& in) {
  const std::u32string_view v = in.view();
  size_t i = 0;
  while (i < v.size()) {
    const char32_t c = v[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
    } else if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') {
      i += 2;
    } else if (c == '#') {
      const size_t feed = v.find(U'\n', i);
      // i still stands on the "#", so the unfinished comment stays in the remaining input.
      if (feed == std::u32string_view::npos) break;  // a comment must end with its line break
      i = feed + 1;
    } else {
      break;
    }
  }
  return Success(std::string(), in.Tail(i));
}

Result<std::string> interpStart(const Runes& in) {
  static const Term t("${!");
  return t(in);
}

Result<std::string> interpEscapedStart(const Runes& in) {
  // Differs from "${!" at the third character, so no text matches both markers and the order of
  // trying them does not matter.
  static const Term t("${{!");
  return t(in);
}

Result<std::string> interpEscapedEnd(const Runes& in) {
  static const Term t("}}");
  return t(in);
}

Result<std::string> untilInterpEscapedEnd(const Runes& in) {
  static const UntilTerm t("}}");
  return t(in);
}

Result<std::string> varNameParser(const Runes& in) { return NameRun(in); }

Result<std::string> importParserComb(const Runes& in) {
  // Only the path is under MustBe. "important" fails at the blank space with an ordinary failure,
  // so another rule may still try the text, whereas "import" and a blank commit to the clause.
  static const auto p =
      TakeOnly(2, Sequence(Func<std::string>(Term("import")), Func<std::string>(SpacesAndTabs),
                           Func<std::string>(MustBe(Expect(QuotedString, {"filepath"})))));
  return p(in);
}

Result<std::string> nameLiteralParser(const Runes& in) { return NameRun(in); }

Result<std::string> pathLiteralSegmentParser(const Runes& in) { return NameRun(in); }

Result<std::vector<std::any>> pathParserPattern(const Runes& in) {
  // The two parts have different payload types, hence std::any. For "a.b.c" the first holds "a"
  // and the second the segments "b" and "c". Inside the optional part ZeroedFuncAs gives the dot a
  // PathSegments type too, so that it can share a Sequence with the segments, and TakeOnly(1) then
  // drops it. A quoted segment is accepted only after the first dot.
  static const auto p = Sequence(
      Func<std::any>(FuncAsAny(Expect(pathLiteralSegmentParser, {"assignment"}))),
      Func<std::any>(FuncAsAny(Optional(TakeOnly(
          1, Sequence(Func<PathSegments>(ZeroedFuncAs<PathSegments>(charDot)),
                      Func<PathSegments>(Delimited(
                          Expect(OneOf(quotedPathLiteralSegmentParser, pathLiteralSegmentParser),
                                 {"target path"}),
                          charDot))))))));
  return p(in);
}

Result<std::string> arithmeticOpPattern(const Runes& in) {
  // An operator must come before any other that is its prefix: with ">" ahead of ">=", the input
  // ">=" would be read as ">" and leave "=". The same holds for "||" and "|".
  static const char32_t* const kOps[] = {U"+",  U"-",  U"/",  U"*",  U"%", U"&&", U"||",
                                         U"==", U"!=", U">=", U"<=", U">", U"<",  U"|"};
  // Built in the order of kOps, because a match at index i returns names[i] as its payload; the
  // whole list also serves as the expected names.
  static const auto* names = [] {
    auto* n = new std::vector<std::string>();
    for (const char32_t* op : kOps) n->push_back(text::ToUTF8(op));
    return n;
  }();
  const std::u32string_view v = in.view();
  for (size_t i = 0; i < std::size(kOps); ++i) {
    const std::u32string_view op(kOps[i]);
    if (v.substr(0, op.size()) == op) return Success((*names)[i], in.Tail(op.size()));
  }
  return Fail<std::string>(NewError(in, *names), in);
}

Result<std::string> contextNameParser(const Runes& in) { return Named(in, "context name"); }

Result<std::string> fieldReferencePattern(const Runes& in) {
  // A plain name comes back as written, while a quoted one is escaped: "a.b" in quotes yields
  // a~1b.
  static const auto p = Expect(OneOf(NameRun, quotedPathSegmentParser), {"field path"});
  return p(in);
}

Result<std::vector<std::string>> variableReferencePattern(const Runes& in) {
  static const auto p = Expect(Sequence(Func<std::string>(charDollar), Func<std::string>(NameRun)),
                               {"variable path"});
  return p(in);
}

Result<std::vector<std::string>> metadataReferencePattern(const Runes& in) {
  // Uses QuotedString rather than the path segment parser, so a quoted key keeps its "~" and "."
  // unescaped.
  static const auto p = Expect(Sequence(Func<std::string>(Char(U'@')),
                                        Func<std::string>(Optional(OneOf(NameRun, QuotedString)))),
                               {"metadata path"});
  return p(in);
}

Result<std::string> fieldReferenceRootPattern(const Runes& in) { return Named(in, "field path"); }

namespace {

// One pass over the source, so the "~" written for a dot is not escaped again: a.b~c becomes
// a~1b~0c. Going byte by byte is enough, as neither character occurs inside a multi-byte UTF-8
// sequence.
std::string EscapeSegment(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '.') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> quotedPathLiteralSegmentParser(const Runes& in) {
  Result<std::string> r = QuotedString(in);
  // Escaping runs on the decoded text, so a dot inside the quotes cannot be taken for a separator
  // once segments are joined with dots.
  if (r.ok()) r.Payload = EscapeSegment(r.Payload);
  return r;
}

// Field references and target paths share one escaping, so a quoted name is spelled alike in both;
// change them together.
Result<std::string> quotedPathSegmentParser(const Runes& in) {
  return quotedPathLiteralSegmentParser(in);
}

}  // namespace morva::tarquish::parser
