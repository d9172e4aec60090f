#pragma once

// The character-level parsers every other parser is composed from. Payloads are the text read,
// as UTF-8. Failures are non-fatal, at the input given, with one expected name, except those of
// quoted strings that began and could not be finished (see QuotedString and TripleQuoteString).
//
// The constructors (Char ... UntilTerm) are small parser objects; the fixed parsers are plain
// functions. Either is a parser in the sense of combinators.h.

#include <any>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "morva/internal/tarquish/parser/combinators.h"

namespace morva::tarquish::parser {

// Exactly c; expected name c.
class Char {
 public:
  explicit Char(char32_t c);
  Result<std::string> operator()(const text::Runes& in) const;

 private:
  char32_t c_;
  std::string name_;
};

// One or more characters up to, not including, the first c (or the end); expected "not <c>".
class NotChar {
 public:
  explicit NotChar(char32_t c);
  Result<std::string> operator()(const text::Runes& in) const;

 private:
  char32_t c_;
  std::string name_;
};

// The longest run, at least one long, of characters in the set; expected "chars(<set>)".
class InSet {
 public:
  explicit InSet(std::u32string_view set);
  Result<std::string> operator()(const text::Runes& in) const;

 private:
  absl::flat_hash_set<char32_t> set_;
  std::string name_;
};

// The longest run, at least one long, of characters not in the set; expected "not chars(<set>)".
class NotInSet {
 public:
  explicit NotInSet(std::u32string_view set);
  Result<std::string> operator()(const text::Runes& in) const;

 private:
  absl::flat_hash_set<char32_t> set_;
  std::string name_;
};

// The longest run, at least one long, of characters from lower to upper (both included);
// expected "range(<lower> - <upper>)".
class InRange {
 public:
  InRange(char32_t lower, char32_t upper);
  Result<std::string> operator()(const text::Runes& in) const;

 private:
  char32_t lower_, upper_;
  std::string name_;
};

// Exactly the term; expected the term.
class Term {
 public:
  explicit Term(std::string_view term);
  Result<std::string> operator()(const text::Runes& in) const;

 private:
  std::u32string term_;
  std::string text_;
};

// Everything before the first occurrence of the term (possibly nothing), leaving the term;
// expected the term when it does not occur.
class UntilTerm {
 public:
  explicit UntilTerm(std::string_view term);
  Result<std::string> operator()(const text::Runes& in) const;

 private:
  std::u32string term_;
  std::string text_;
};

// A double-quoted literal, decoded: \a \b \f \n \r \t \v \\ \" and octal (\101), \x41, \u00e9
// and \U0001F600 escapes; octal and \x escapes give single bytes, so the text need not be valid
// UTF-8. Not starting with a quote: non-fatal, expected "quoted string". No closing quote
// before the end of the line or the input: fatal "required", expected "end quote", at that line
// feed or the end. A literal whose content breaks the rules: fatal at the opening quote,
// "failed to unescape quoted string contents: invalid syntax".
Result<std::string> QuotedString(const text::Runes& in);

// Three double quotes, the raw text up to the first following three, and those three. Fewer
// than six characters, or no opening quotes: non-fatal, expected "quoted string". No closing
// quotes: fatal "required", expected "end triple-quote", at the end of the input.
Result<std::string> TripleQuoteString(const text::Runes& in);

// A line feed follows (it is not read); expected "Empty line".
Result<std::any> EmptyLine(const text::Runes& in);

// The input is empty; expected "End of input".
Result<std::any> EndOfInput(const text::Runes& in);

}  // namespace morva::tarquish::parser
