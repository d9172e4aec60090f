/*
 * Splits an XML document into start, end, text, comment, instruction and directive tokens, one for
 * each successful call of Next. Next looks at the character under the cursor pos_ and hands markup
 * to StartElement, EndElement or Special, while text and attribute values pass through Decode. The
 * stack open_ links the calls: StartElement pushes a full name, and EndElement or a pending
 * self-close pops it. A charset named in a leading declaration makes ConvertCharset swap in_ for a
 * converted buffer and restart the cursor, with line_base_ keeping error lines right. Failures go
 * through Fail, whose stored message stops later calls.
 */
#include "morva/internal/impl/xml/tokenizer.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>

#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::impl::xml {

namespace {

bool NameStart(unsigned char c) {
  // Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 letter such as é is never
  // split and needs no decoding here.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool NameByte(unsigned char c) {
  return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first character outside XML's character range in s (control characters other than tab,
// line feed and carriage return; U+FFFE and U+FFFF), or -1.
int64_t IllegalChar(std::string_view s) {
  // Zero is a possible result, for a NUL byte, so callers must test for >= 0 and not for a nonzero
  // value.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return c;
    // In UTF-8 the two noncharacters are EF BF BE (U+FFFE) and EF BF BF (U+FFFF), so the third
    // byte tells them apart.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) == 0xBE ||
         static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
      return static_cast<unsigned char>(s[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF;
    }
  }
  return -1;
}

// The value of pseudo-attribute `name` in the body of an XML declaration, or "".
std::string DeclValue(std::string_view body, std::string_view name) {
  size_t at = 0;
  while ((at = body.find(name, at)) != std::string_view::npos) {
    // A match counts only at the start of the body or after white space, so the tail of a longer
    // name, as in xencoding="...", is not taken for encoding.
    const bool starts = at == 0 || Space(body[at - 1]);
    size_t i = at + name.size();
    // The search position moves past this match before any continue, which is what guarantees that
    // the loop ends.
    at = i;
    if (!starts) continue;
    while (i < body.size() && Space(body[i])) ++i;
    if (i >= body.size() || body[i] != '=') continue;
    ++i;
    while (i < body.size() && Space(body[i])) ++i;
    if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) continue;
    const char q = body[i];
    size_t end = body.find(q, i + 1);
    if (end == std::string_view::npos) return "";
    return std::string(body.substr(i + 1, end - i - 1));
  }
  return "";
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 folds ASCII case: 'U' (0x55) and 'u' (0x75) both give 0x75.
           return (x | 0x20) == (y | 0x20);
         });
}

}  // namespace

std::string_view LocalName(std::string_view full) {
  size_t i = full.find(':');
  // A colon at index 1 or later means at least two characters, so size() - 2 cannot wrap below
  // zero by the time it is evaluated. For "a:b" the index 1 is not above 3 - 2, and "b" is
  // returned; for "a:" it is above 2 - 2, and the name stays whole. Only the first colon splits,
  // so "a:b:c" gives "b:c".
  if (i == std::string_view::npos || i < 1 || i > full.size() - 2) return full;
  return full.substr(i + 1);
}

// Keeps a view of doc and not a copy, so the caller's bytes must outlive the tokenizer. A UTF-8
// byte order mark is stepped over, which is why a declaration may start at offset 3.
Tokenizer::Tokenizer(std::string_view doc) : in_(doc) {
  if (in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

Tokenizer::Step Tokenizer::Fail(const std::string& msg) { return Fail(msg, pos_); }

Tokenizer::Step Tokenizer::Fail(const std::string& msg, size_t at) {
  if (error_.empty()) {
    at = std::min(at, in_.size());
    const size_t line = line_base_ + 1 + std::count(in_.begin(), in_.begin() + at, '\n');
    error_ = vt::core::Sprintf("XML syntax error on line %d: %s", static_cast<int64_t>(line), msg);
  }
  return Step::kError;
}

void Tokenizer::SkipSpace() {
  while (pos_ < in_.size() && Space(in_[pos_])) ++pos_;
}

// Reads a name, prefix included, at the cursor. When no name starts there, it returns false and
// leaves both the cursor and *full as they were, so the caller can report the error at that place.
bool Tokenizer::ReadName(std::string* full) {
  if (pos_ >= in_.size() || !NameStart(static_cast<unsigned char>(in_[pos_]))) return false;
  size_t start = pos_;
  while (pos_ < in_.size() && NameByte(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  full->assign(in_.substr(start, pos_ - start));
  return true;
}

// Character data or an attribute value as it stands in the document into *out: the predefined
// entities and character references replaced, any other reference kept as written, carriage
// returns (alone or before a line feed) turned into line feeds.
bool Tokenizer::Decode(std::string_view raw, std::string* out) {
  // One pass from raw to *out: replaced text is never scanned again, so "&amp;lt;" comes out as
  // "&lt;" and not as "<".
  out->clear();
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Line ends are normalised on the raw bytes only, so a carriage return written as &#xD; is
    // kept as one.
    if (c == '\r') {
      out->push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    if (c != '&') {
      out->push_back(c);
      continue;
    }
    size_t j = i + 1;
    bool replaced = false;
    if (j < raw.size() && raw[j] == '#') {
      ++j;
      int base = 10;
      if (j < raw.size() && raw[j] == 'x') {
        base = 16;
        ++j;
      }
      const size_t digits = j;
      // For "&#x41;" n goes 4, then 4 * 16 + 1 = 65, which is 'A'. The overflow flag stays set
      // once n has passed 0x10FFFF, so a long digit string that wraps n around still cannot be
      // taken for a valid code.
      uint64_t n = 0;
      bool overflow = false;
      while (j < raw.size()) {
        const char d = raw[j];
        int v;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (base == 16 && d >= 'a' && d <= 'f') {
          v = d - 'a' + 10;
        } else if (base == 16 && d >= 'A' && d <= 'F') {
          v = d - 'A' + 10;
        } else {
          break;
        }
        n = n * base + v;
        if (n > 0x10FFFF) overflow = true;
        ++j;
      }
      // Without a semicolon, without digits or with too large a number, nothing is replaced and
      // the reference remains as plain text.
      if (j < raw.size() && raw[j] == ';' && j > digits && !overflow) {
        // Surrogates stand for no character: the replacement character takes their place.
        vt::core::AppendRune(out, n >= 0xD800 && n <= 0xDFFF ? 0xFFFD : static_cast<char32_t>(n));
        replaced = true;
      }
    } else {
      const size_t start = j;
      if (j < raw.size() && NameStart(static_cast<unsigned char>(raw[j]))) {
        while (j < raw.size() && NameByte(static_cast<unsigned char>(raw[j]))) ++j;
      }
      if (j < raw.size() && raw[j] == ';') {
        std::string_view name = raw.substr(start, j - start);
        const char* rep = name == "lt"     ? "<"
                          : name == "gt"   ? ">"
                          : name == "amp"  ? "&"
                          : name == "apos" ? "'"
                          : name == "quot" ? "\""
                                           : nullptr;
        if (rep) {
          out->append(rep);
          replaced = true;
        }
      }
    }
    if (replaced) {
      // j stands on the semicolon and the loop's ++i steps over it. In the other case only the
      // ampersand is written, and the characters after it are copied by the following rounds.
      i = j;
    } else {
      out->push_back('&');
    }
  }
  // The check runs on the decoded text so that it also catches characters written as references,
  // such as "&#0;".
  if (int64_t bad = IllegalChar(*out); bad >= 0) {
    Fail(vt::core::Sprintf("illegal character code U+%04X", bad));
    return false;
  }
  return true;
}

// Converts the rest of the document from the charset the declaration names into UTF-8.
bool Tokenizer::ConvertCharset(std::string_view decl) {
  // Expects pos_ just behind the declaration's "?>", since everything from there on is converted.
  // Returns true with nothing changed when no encoding or UTF-8 is named, and false once the error
  // is stored.
  const std::string enc = DeclValue(decl, "encoding");
  if (enc.empty() || EqualFold(enc, "utf-8") || EqualFold(enc, "utf8")) return true;
  // Standard labels only: letters, digits and . _ : - (no converter options after slashes).
  const bool plain = enc.size() <= 40 && std::all_of(enc.begin(), enc.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' ||
                              c == '-';
                     });
  iconv_t cd = plain ? iconv_open("UTF-8", enc.c_str()) : reinterpret_cast<iconv_t>(-1);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    Fail(vt::core::Sprintf("unsupported encoding %q in the XML declaration", enc));
    return false;
  }
  std::string_view rest = in_.substr(pos_);
  std::string out;
  // Most charsets take at most four bytes of UTF-8 per byte; a few turn one byte into several
  // characters, so the output grows whenever the converter runs out of room. What it can write
  // is bounded by the charset's widest sequence times the document's bytes.
  out.resize(rest.size() * 4 + 16);
  char* src = const_cast<char*>(rest.data());
  size_t src_left = rest.size();
  size_t written = 0;
  size_t r = 0;
  int saved = 0;
  for (bool flushing = false;;) {
    // Both are worked out anew each round, because a resize may move the buffer. iconv itself
    // advances src and src_left, so after E2BIG the conversion goes on where it stopped.
    char* dst = out.data() + written;
    size_t dst_left = out.size() - written;
    r = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                 : iconv(cd, &src, &src_left, &dst, &dst_left);
    // errno is saved at once, as the resize or iconv_close further down may change it.
    saved = errno;
    written = out.size() - dst_left;
    if (r == static_cast<size_t>(-1) && saved == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (r == static_cast<size_t>(-1) || flushing) break;
    // Once the input is used up, one more call without input makes the converter write out what it
    // still holds back. That call can run out of room too and is then repeated with flushing still
    // set.
    flushing = true;
  }
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) {
    // The offset is in the unconverted document, because in_ has not been replaced yet: src_left
    // says how many bytes were not consumed.
    const size_t at = pos_ + (rest.size() - src_left);
    Fail(saved == EINVAL ? vt::core::Sprintf("document ends inside a character of encoding %q", enc)
                         : vt::core::Sprintf("invalid byte sequence for encoding %q", enc),
         at);
    return false;
  }
  out.resize(written);
  // The lines of the declaration must be counted before in_ changes, since the new buffer starts
  // after it.
  line_base_ += std::count(in_.begin(), in_.begin() + pos_, '\n');
  converted_ = std::move(out);
  // The view is taken from the member after the move. A view of `out` could be left pointing at a
  // short string's old inline storage.
  in_ = converted_;
  pos_ = 0;
  return true;
}

Tokenizer::Step Tokenizer::Next(Token* t) {
  if (!error_.empty()) return Step::kError;
  // The token is reused between calls, so its contents are cleared first. StartElement relies on
  // this, as it appends to attrs and checks their number against the limit.
  t->attrs.clear();
  t->text.clear();
  t->local.clear();
  // This comes before the test for the end of input, so that "<a/>" at the very end still gives
  // its end token and leaves open_ empty.
  if (pending_end_) {
    pending_end_ = false;
    t->kind = TokenKind::kEnd;
    t->local = std::string(LocalName(open_.back()));
    open_.pop_back();
    return Step::kToken;
  }
  const bool first = first_;
  first_ = false;
  if (pos_ >= in_.size()) {
    if (!open_.empty()) {
      return Fail(vt::core::Sprintf("unexpected EOF: element <%s> is not closed", open_.back()));
    }
    return Step::kEnd;
  }
  if (in_[pos_] != '<') {
    size_t end = in_.find('<', pos_);
    if (end == std::string_view::npos) end = in_.size();
    const size_t start = pos_;
    std::string_view raw = in_.substr(start, end - start);
    // The cursor moves only after decoding, so an illegal character is reported at the line where
    // its run of text begins.
    if (!Decode(raw, &t->text)) return Step::kError;
    pos_ = end;
    t->kind = TokenKind::kText;
    return Step::kToken;
  }
  if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '/') return EndElement(t);
  if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '?') {
    const size_t start = pos_;
    pos_ += 2;
    std::string target;
    if (!ReadName(&target)) return Fail("expected target name after <?");
    size_t end = in_.find("?>", pos_);
    if (end == std::string_view::npos) return Fail("unexpected EOF in processing instruction");
    std::string_view body = in_.substr(pos_, end - pos_);
    pos_ = end + 2;
    t->kind = TokenKind::kProcInst;
    t->local = target;
    // Only a declaration that is the very first token, at offset 0 or after the byte order mark,
    // can switch the charset. The cursor is already past "?>" at this point, as ConvertCharset
    // needs.
    if (target == "xml" && first && start <= 3) {
      if (!ConvertCharset(body)) return Step::kError;
    }
    return Step::kToken;
  }
  if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '!') return Special(t);
  return StartElement(t);
}

Tokenizer::Step Tokenizer::Special(Token* t) {
  std::string_view rest = in_.substr(pos_);
  if (rest.substr(0, 4) == "<!--") {
    // The search starts behind the opening "<!--", so its own dashes cannot serve as the end:
    // "<!-->" is still open.
    size_t end = in_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return Fail("unexpected EOF in comment");
    pos_ = end + 3;
    t->kind = TokenKind::kComment;
    return Step::kToken;
  }
  // CDATA becomes an ordinary text token. Its line ends are normalised, but references stay as
  // written because Decode is not used.
  if (rest.substr(0, 9) == "<![CDATA[") {
    size_t end = in_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return Fail("unexpected EOF in CDATA section");
    std::string_view raw = in_.substr(pos_ + 9, end - pos_ - 9);
    pos_ = end + 3;
    t->text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r') {
        t->text.push_back('\n');
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else {
        t->text.push_back(raw[i]);
      }
    }
    if (int64_t bad = IllegalChar(t->text); bad >= 0) {
      return Fail(vt::core::Sprintf("illegal character code U+%04X", bad));
    }
    t->kind = TokenKind::kText;
    return Step::kToken;
  }
  // A directive (a document type declaration among them) is skipped as a whole: its brackets
  // nest, quoted text and comments inside it are passed over, and nothing in it is interpreted.
  size_t i = pos_ + 2;
  // In <!DOCTYPE r [<!ENTITY a "x>">]> the inner "<" raises depth to 1, the quoted ">" is skipped,
  // the next ">" lowers it to 0 and the last one ends the directive. Quotes and comments must be
  // passed over before brackets are counted, or a ">" inside them would end it early.
  size_t depth = 0;
  while (i < in_.size()) {
    const char c = in_[i];
    if (c == '"' || c == '\'') {
      size_t end = in_.find(c, i + 1);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (c == '<' && in_.substr(i, 4) == "<!--") {
      size_t end = in_.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth == 0) {
        pos_ = i + 1;
        t->kind = TokenKind::kDirective;
        return Step::kToken;
      }
      --depth;
    }
    ++i;
  }
  return Fail("unexpected EOF in directive");
}

Tokenizer::Step Tokenizer::EndElement(Token* t) {
  pos_ += 2;
  std::string full;
  if (!ReadName(&full)) return Fail("expected element name after </");
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '>') {
    return Fail(vt::core::Sprintf("invalid characters between </%s and >", full));
  }
  ++pos_;
  if (open_.empty()) return Fail(vt::core::Sprintf("unexpected end element </%s>", full));
  // Full names are compared, so </b:x> does not close <a:x> although both have the local name x.
  if (open_.back() != full) {
    return Fail(vt::core::Sprintf("element <%s> closed by </%s>", open_.back(), full));
  }
  t->kind = TokenKind::kEnd;
  t->local = std::string(LocalName(full));
  open_.pop_back();
  return Step::kToken;
}

Tokenizer::Step Tokenizer::StartElement(Token* t) {
  ++pos_;
  std::string full;
  if (!ReadName(&full)) return Fail("expected element name after <");
  // The limit is tested before the rest of the tag is read, so a self-closed element at depth 1001
  // is refused as well.
  if (open_.size() >= kMaxDepth) {
    return Fail(
        vt::core::Sprintf("elements nested deeper than %d", static_cast<int64_t>(kMaxDepth)));
  }
  while (true) {
    SkipSpace();
    if (pos_ >= in_.size()) return Fail(vt::core::Sprintf("unexpected EOF in element <%s>", full));
    const char c = in_[pos_];
    if (c == '/') {
      if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '>') return Fail("expected /> in element");
      pos_ += 2;
      // The name is still pushed onto open_ below; the next call of Next pops it to produce the
      // end token.
      pending_end_ = true;
      break;
    }
    if (c == '>') {
      ++pos_;
      break;
    }
    std::string name;
    if (!ReadName(&name)) return Fail("expected attribute name in element");
    if (t->attrs.size() >= kMaxAttributes) {
      return Fail(vt::core::Sprintf("element <%s> has more than %d attributes", full,
                                    static_cast<int64_t>(kMaxAttributes)));
    }
    Attr a;
    a.local = std::string(LocalName(name));
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '=') {
      // An attribute without a value takes its own name.
      a.value = a.local;
      t->attrs.push_back(std::move(a));
      continue;
    }
    ++pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return Fail(vt::core::Sprintf("unexpected EOF in element <%s>", full));
    std::string_view raw;
    const char q = in_[pos_];
    if (q == '"' || q == '\'') {
      size_t end = in_.find(q, pos_ + 1);
      if (end == std::string_view::npos) {
        return Fail(vt::core::Sprintf("unexpected EOF in a value of element <%s>", full));
      }
      raw = in_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
    } else {
      // Unquoted: up to white space or the end of the tag.
      const size_t start = pos_;
      // A slash ends the value only when ">" follows: href=/p/q> gives "/p/q", while x=1/> gives
      // "1" and leaves "/>" for the loop to read as a self-close.
      while (pos_ < in_.size() && !Space(in_[pos_]) && in_[pos_] != '>' && in_[pos_] != '<' &&
             !(in_[pos_] == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '>')) {
        ++pos_;
      }
      raw = in_.substr(start, pos_ - start);
      if (raw.empty()) return Fail("unquoted or missing attribute value in element");
    }
    if (!Decode(raw, &a.value)) return Step::kError;
    // Repeated names are all kept, in document order; choosing between them is left to the caller.
    t->attrs.push_back(std::move(a));
  }
  open_.push_back(full);
  t->kind = TokenKind::kStart;
  t->local = std::string(LocalName(full));
  return Step::kToken;
}

}  // namespace morva::impl::xml
