/*
 * Turns awk source text into tokens, one per call to Next, which skips blanks, comments and
 * continued lines and then picks a branch from the next one or two characters. Words, numbers and
 * strings go to their own helpers, and operators are matched directly, trying two-character forms
 * first. The helpers share the cursor pos_ and the line counter line_, so each must leave pos_
 * just past what it consumed. A slash is ambiguous here: Next reports it as an operator, and a
 * caller that wants a regular expression passes that same token to ReadRegex, which scans again
 * from its start.
 */
#include "morva/internal/impl/awk/lexer.h"

#include <cstdlib>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::awk {
namespace {

using vt::core::Error;
using vt::core::Errorf;

// Explicit ASCII ranges keep the result independent of the locale and well defined for bytes that
// are negative as a plain char.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

const absl::flat_hash_map<std::string_view, Tok>& Keywords() {
  // The map is built on first use and never destroyed, so lookups stay valid even during static
  // destruction. Its string_view keys point at literals, which live as long as the program.
  static const auto* m = new absl::flat_hash_map<std::string_view, Tok>{
      {"BEGIN", Tok::kBegin},
      {"END", Tok::kEnd},
      {"function", Tok::kFunction},
      {"getline", Tok::kGetline},
      {"if", Tok::kIf},
      {"else", Tok::kElse},
      {"while", Tok::kWhile},
      {"for", Tok::kFor},
      {"do", Tok::kDo},
      {"break", Tok::kBreak},
      {"continue", Tok::kContinue},
      {"next", Tok::kNext},
      {"nextfile", Tok::kNextFile},
      {"exit", Tok::kExit},
      {"return", Tok::kReturn},
      {"delete", Tok::kDelete},
      {"in", Tok::kIn},
      {"print", Tok::kPrint},
      {"printf", Tok::kPrintf},
      {"length", Tok::kBuiltin},
      {"substr", Tok::kBuiltin},
      {"index", Tok::kBuiltin},
      {"split", Tok::kBuiltin},
      {"sub", Tok::kBuiltin},
      {"gsub", Tok::kBuiltin},
      {"match", Tok::kBuiltin},
      {"sprintf", Tok::kBuiltin},
      {"sin", Tok::kBuiltin},
      {"cos", Tok::kBuiltin},
      {"atan2", Tok::kBuiltin},
      {"exp", Tok::kBuiltin},
      {"log", Tok::kBuiltin},
      {"sqrt", Tok::kBuiltin},
      {"int", Tok::kBuiltin},
      {"rand", Tok::kBuiltin},
      {"srand", Tok::kBuiltin},
      {"tolower", Tok::kBuiltin},
      {"toupper", Tok::kBuiltin},
      {"system", Tok::kBuiltin},
      {"close", Tok::kBuiltin},
      {"fflush", Tok::kBuiltin},
  };
  return *m;
}

// Names that only other dialects give a meaning.
bool IsRefusedName(std::string_view n) {
  // These words would otherwise lex as ordinary names, so a script relying on them would be
  // accepted with a different meaning.
  return n == "BEGINFILE" || n == "ENDFILE" || n == "PROCINFO";
}

}  // namespace

// Decodes one escape and appends the result. The caller must ensure that *i is inside src. On
// return *i rests on the last character consumed, not after it, so the caller still has to step
// forward by one.
void AppendEscape(std::string_view src, size_t* i, std::string* out) {
  // *i is at the character after the backslash.
  const char e = src[*i];
  switch (e) {
    case 'a':
      out->push_back('\a');
      break;
    case 'b':
      out->push_back('\b');
      break;
    case 'f':
      out->push_back('\f');
      break;
    case 'n':
      out->push_back('\n');
      break;
    case 'r':
      out->push_back('\r');
      break;
    case 't':
      out->push_back('\t');
      break;
    case 'v':
      out->push_back('\v');
      break;
    case '\\':
      out->push_back('\\');
      break;
    case '"':
      out->push_back('"');
      break;
    case '/':
      out->push_back('/');
      break;
    default:
      if (e >= '0' && e <= '7') {
        int v = e - '0';
        // Takes at most two more octal digits, three in all, and stops early at any other
        // character. For "\101" v goes 1, 8, 65 and gives "A"; for "\18" it stops at 1 and the "8"
        // stays ordinary text.
        for (int k = 0; k < 2 && *i + 1 < src.size() && src[*i + 1] >= '0' && src[*i + 1] <= '7';
             ++k) {
          v = v * 8 + (src[++*i] - '0');
        }
        out->push_back(static_cast<char>(v));
      } else {
        // An unknown escape keeps its backslash, so that "\." reaches a regular expression.
        out->push_back('\\');
        out->push_back(e);
      }
  }
}

// Reports the line the cursor has reached, which can be later than the line where the current
// token began.
Error Lexer::Fail(std::string_view what) const {
  return Errorf("awk: syntax error at line %d: %s", line_, what);
}

Error Lexer::Next(Token* t) {
  // Loops because blanks, comments and continued lines can follow one another in any order; it
  // ends once none of them matches.
  for (;;) {
    while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\r')) {
      ++pos_;
    }
    if (pos_ + 1 < src_.size() && src_[pos_] == '\\' &&
        (src_[pos_ + 1] == '\n' ||
         (src_[pos_ + 1] == '\r' && pos_ + 2 < src_.size() && src_[pos_ + 2] == '\n'))) {
      // Steps over the backslash and its line ending, 2 characters for "\n" or 3 for "\r\n". No
      // newline token results, so the statement carries on, but the line still counts.
      pos_ += src_[pos_ + 1] == '\n' ? 2 : 3;
      ++line_;
      continue;
    }
    if (pos_ < src_.size() && src_[pos_] == '#') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      // The newline that ends the comment is left in place, so it still comes out as a token and
      // can end the statement.
      continue;
    }
    break;
  }
  // The position is recorded after skipping, so start is the token's first character. ReadRegex
  // depends on that.
  t->text.clear();
  t->line = line_;
  t->start = pos_;
  if (pos_ >= src_.size()) {
    // The cursor does not move here, so further calls keep returning kEOF.
    t->kind = Tok::kEOF;
    return Error();
  }
  const char c = src_[pos_];
  // At the end of input this is '\0', which matches none of the second characters tested below, so
  // a final operator falls back to its one-character form.
  const char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
  // Operators carry their text for error messages.
  auto one = [&](Tok k) {
    t->kind = k;
    t->text.assign(src_.substr(pos_, 1));
    pos_ += 1;
    return Error();
  };
  auto two = [&](Tok k) {
    t->kind = k;
    t->text.assign(src_.substr(pos_, 2));
    pos_ += 2;
    return Error();
  };
  if (IsNameStart(c)) {
    LexWord(t);
    // Checked after the whole word is read, so a longer name such as "PROCINFO2" is still
    // accepted.
    if (IsRefusedName(t->text)) return Errorf("awk: %s is not supported", t->text);
    return Error();
  }
  // A dot starts a number only when a digit follows, as in ".5".
  if (IsDigit(c) || (c == '.' && IsDigit(n))) return LexNumber(t);
  switch (c) {
    case '\n':
      // t->line was set earlier, so the newline token belongs to the line it ends and the next
      // token to the following one.
      ++line_;
      return one(Tok::kNewline);
    case '"':
      return LexString(t);
    case '{':
      return one(Tok::kLBrace);
    case '}':
      return one(Tok::kRBrace);
    case '(':
      return one(Tok::kLParen);
    case ')':
      return one(Tok::kRParen);
    case '[':
      return one(Tok::kLBracket);
    case ']':
      return one(Tok::kRBracket);
    case ';':
      return one(Tok::kSemi);
    case ',':
      return one(Tok::kComma);
    case '?':
      return one(Tok::kQuestion);
    case ':':
      return one(Tok::kColon);
    case '~':
      return one(Tok::kTilde);
    case '$':
      return one(Tok::kDollar);
    case '@':
      return Error("awk: @ directives are not supported");
    case '+':
      if (n == '+') return two(Tok::kIncr);
      if (n == '=') return two(Tok::kAddAssign);
      return one(Tok::kPlus);
    case '-':
      if (n == '-') return two(Tok::kDecr);
      if (n == '=') return two(Tok::kSubAssign);
      return one(Tok::kMinus);
    case '*':
      if (n == '*') return Error("awk: the ** operator is not supported");
      if (n == '=') return two(Tok::kMulAssign);
      return one(Tok::kStar);
    case '/':
      // "/=" may also open a regular expression that begins with "="; ReadRegex copes with both
      // tokens.
      if (n == '=') return two(Tok::kDivAssign);
      return one(Tok::kSlash);
    case '%':
      if (n == '=') return two(Tok::kModAssign);
      return one(Tok::kPercent);
    case '^':
      if (n == '=') return two(Tok::kPowAssign);
      return one(Tok::kCaret);
    case '!':
      if (n == '=') return two(Tok::kNE);
      if (n == '~') return two(Tok::kNoMatch);
      return one(Tok::kNot);
    case '>':
      if (n == '=') return two(Tok::kGE);
      if (n == '>') return two(Tok::kAppend);
      return one(Tok::kGT);
    case '<':
      if (n == '=') return two(Tok::kLE);
      return one(Tok::kLT);
    case '=':
      if (n == '=') return two(Tok::kEQ);
      return one(Tok::kAssign);
    case '&':
      if (n == '&') return two(Tok::kAnd);
      return Fail("unexpected &");
    case '|':
      if (n == '|') return two(Tok::kOr);
      if (n == '&') return Error("awk: the |& coprocess is not supported");
      return one(Tok::kPipe);
    default:
      break;
  }
  return Fail(vt::core::Sprintf("unexpected character %q", std::string(1, c)));
}

void Lexer::LexWord(Token* t) {
  const size_t start = pos_;
  while (pos_ < src_.size() && IsNameChar(src_[pos_])) ++pos_;
  t->text.assign(src_.substr(start, pos_ - start));
  // Keywords are looked up first, so "length(" is kBuiltin and not kFuncName. All builtins share
  // that kind and are told apart by t->text.
  auto kw = Keywords().find(t->text);
  if (kw != Keywords().end()) {
    t->kind = kw->second;
    return;
  }
  // The parenthesis must touch the name: "f(x)" gives kFuncName, while "f (x)" gives kName.
  t->kind = pos_ < src_.size() && src_[pos_] == '(' ? Tok::kFuncName : Tok::kName;
}

Error Lexer::LexNumber(Token* t) {
  const size_t start = pos_;
  while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
  if (pos_ < src_.size() && src_[pos_] == '.') {
    ++pos_;
    while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
  }
  if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
    // Looks ahead with a separate cursor, so the exponent is taken only if a digit follows. "1e5"
    // is 100000, while "1e+x" yields the number 1 and leaves "e" to start a name.
    size_t p = pos_ + 1;
    if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
    if (p < src_.size() && IsDigit(src_[p])) {
      pos_ = p;
      while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
    }
  }
  // strtod needs a terminated string, which a slice of src_ is not. The copy also limits it to the
  // characters accepted above, so "0x10" gives 0 followed by the name "x10".
  const std::string text(src_.substr(start, pos_ - start));
  t->kind = Tok::kNumber;
  t->num = std::strtod(text.c_str(), nullptr);
  return Error();
}

// Relies on Next having cleared t->text, and stores the decoded contents without the quotes.
Error Lexer::LexString(Token* t) {
  ++pos_;  // the opening quote
  t->kind = Tok::kString;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '"') {
      ++pos_;
      return Error();
    }
    if (c == '\n') return Fail("newline in string");
    if (c == '\\' && pos_ + 1 < src_.size()) {
      ++pos_;
      // Both the backslash and the newline are dropped from the text, so the two lines join.
      if (src_[pos_] == '\n') {  // a continued line
        ++line_;
        ++pos_;
        continue;
      }
      AppendEscape(src_, &pos_, &t->text);
      ++pos_;
      continue;
    }
    t->text.push_back(c);
    ++pos_;
  }
  return Fail("unterminated string");
}

// Needs the slash token just returned by Next, before another call overwrites its start.
Error Lexer::ReadRegex(Token* t) {
  // Goes back to just after the slash, which undoes the extra character taken for "/=". For "/=x/"
  // the text becomes "=x".
  pos_ = t->start + 1;
  t->kind = Tok::kERE;
  t->text.clear();
  bool in_bracket = false;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '\n') return Fail("newline in regular expression");
    if (c == '\\' && pos_ + 1 < src_.size()) {
      // An escaped slash loses its backslash, since it only kept the slash from ending the
      // literal. Other escapes are passed on whole for the regular expression to interpret.
      if (src_[pos_ + 1] == '/') {
        t->text.push_back('/');
      } else {
        t->text.push_back('\\');
        t->text.push_back(src_[pos_ + 1]);
      }
      pos_ += 2;
      continue;
    }
    // Inside brackets a slash is an ordinary member, so "/[/]/" has the text "[/]".
    if (c == '[' && !in_bracket) {
      in_bracket = true;
      t->text.push_back(c);
      ++pos_;
      // A "]" first in the bracket (after an optional "^") is a member.
      if (pos_ < src_.size() && src_[pos_] == '^') t->text.push_back(src_[pos_++]);
      if (pos_ < src_.size() && src_[pos_] == ']') t->text.push_back(src_[pos_++]);
      continue;
    }
    // Copies a class such as "[:alpha:]" in one piece, so that its "]" does not close the outer
    // bracket. In "[[:alpha:]/]" the slash therefore still counts as a member. The ":]" must be on
    // the same line; otherwise the "[" is taken as a plain character.
    if (in_bracket && c == '[' && pos_ + 1 < src_.size() && src_[pos_ + 1] == ':') {
      const size_t close = src_.find(":]", pos_ + 2);
      if (close != std::string_view::npos &&
          src_.substr(pos_, close - pos_).find('\n') == std::string_view::npos) {
        t->text.append(src_.substr(pos_, close + 2 - pos_));
        pos_ = close + 2;
        continue;
      }
    }
    if (c == ']' && in_bracket) in_bracket = false;
    if (c == '/' && !in_bracket) {
      ++pos_;
      return Error();
    }
    t->text.push_back(c);
    ++pos_;
  }
  return Fail("unterminated regular expression");
}

}  // namespace morva::impl::awk
