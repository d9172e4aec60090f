#pragma once

// Tokens of AWK program text. Newlines are tokens (the grammar needs them); a backslash before a
// newline and comments are skipped. Whether "/" starts a regular expression depends on the
// parser's position, so the parser asks for one with ReadRegex when it expects an operand.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace morva::impl::awk {

enum class Tok : uint8_t {
  kEOF,
  kNewline,
  kLBrace,
  kRBrace,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kSemi,
  kComma,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kCaret,
  kNot,
  kGT,
  kLT,
  kPipe,
  kQuestion,
  kColon,
  kTilde,
  kDollar,
  kAssign,
  kAddAssign,
  kSubAssign,
  kMulAssign,
  kDivAssign,
  kModAssign,
  kPowAssign,
  kEQ,
  kLE,
  kGE,
  kNE,
  kIncr,
  kDecr,
  kAnd,
  kOr,
  kAppend,
  kNoMatch,
  kNumber,
  kString,
  kERE,
  kFuncName,  // a name directly followed by "("
  kName,
  kBuiltin,
  kBegin,
  kEnd,
  kFunction,
  kGetline,
  kIf,
  kElse,
  kWhile,
  kFor,
  kDo,
  kBreak,
  kContinue,
  kNext,
  kNextFile,
  kExit,
  kReturn,
  kDelete,
  kIn,
  kPrint,
  kPrintf,
};

struct Token {
  Tok kind = Tok::kEOF;
  std::string text;  // names, string values (escapes applied), regular expressions
  double num = 0;
  int line = 1;
  size_t start = 0;  // offset of the token in the program text
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The next token into *t; an error for text that is no token or a refused construct.
  vt::core::Error Next(Token* t);
  // Re-reads the "/" (or "/=") token t as a regular expression literal.
  vt::core::Error ReadRegex(Token* t);

  struct State {
    size_t pos;
    int line;
  };
  State Save() const { return {pos_, line_}; }
  void Restore(State s) {
    pos_ = s.pos;
    line_ = s.line;
  }
  int line() const { return line_; }

 private:
  vt::core::Error LexString(Token* t);
  vt::core::Error LexNumber(Token* t);
  void LexWord(Token* t);
  vt::core::Error Fail(std::string_view what) const;

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
};

// The escape sequences of AWK strings, applied to *out; used for string literals.
void AppendEscape(std::string_view src, size_t* i, std::string* out);

}  // namespace morva::impl::awk
