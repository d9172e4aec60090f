#pragma once

// A lenient XML tokenizer: attribute values may be unquoted or missing (the attribute then takes
// its own name as value), and an entity reference other than the five predefined ones and
// numeric character references stays in the text as written. Document type declarations and
// other directives are skipped unread: no entity is ever declared, expanded or fetched, so a
// document cannot grow beyond its own bytes nor reach a file or the network.
//
// An encoding named in the XML declaration is converted to UTF-8 by its standard label before
// the rest of the document is read. Elements must close in order; nesting depth and the
// attributes of one element are bounded, and every error names the line it was found on.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morva::impl::xml {

inline constexpr size_t kMaxDepth = 1000;
inline constexpr size_t kMaxAttributes = 10000;

enum class TokenKind { kStart, kEnd, kText, kComment, kProcInst, kDirective };

struct Attr {
  std::string local;  // the name without its namespace prefix
  std::string value;
};

struct Token {
  TokenKind kind = TokenKind::kText;
  std::string local;        // kStart, kEnd: the element's name without its prefix
  std::vector<Attr> attrs;  // kStart, in document order
  std::string text;         // kText: entities decoded, line ends normalised to line feeds
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view doc);

  enum class Step { kToken, kEnd, kError };
  // The next token into *t. kEnd at the end of a document with no element open; kError (with
  // error()) for anything malformed, the end inside an open element included. After kError,
  // every later call gives kError again.
  Step Next(Token* t);
  const std::string& error() const { return error_; }

 private:
  Step Fail(const std::string& msg);
  Step Fail(const std::string& msg, size_t at);
  bool ReadName(std::string* full);
  void SkipSpace();
  bool Decode(std::string_view raw, std::string* out);
  bool ConvertCharset(std::string_view decl);
  Step StartElement(Token* t);
  Step EndElement(Token* t);
  Step Special(Token* t);

  std::string_view in_;
  size_t pos_ = 0;
  std::string converted_;          // the document after its declaration, in UTF-8, when converted
  size_t line_base_ = 0;           // lines before in_ starts (when converted)
  std::vector<std::string> open_;  // full names of the open elements
  bool pending_end_ = false;       // a self-closed element still owes its end token
  bool first_ = true;
  std::string error_;
};

// The local part of a (possibly prefixed) name: "a:b" gives "b"; "a:", ":b" and "a" stay whole.
std::string_view LocalName(std::string_view full);

}  // namespace morva::impl::xml
