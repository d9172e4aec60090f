/*
 * Judges whether a text matches one of the named string formats and hands out the matching
 * predicate by name. compileFormat runs at schema compilation and yields a plain function pointer;
 * the predicate then runs on the text alone and keeps no state between calls. Dates are read left
 * to right by small helpers that share a cursor. Emails go through a UTF-8 check and then a
 * recursive-descent parser over one position. URIs are cut into fragment, scheme, query, authority
 * and path, with separate character rules for user info, host and path.
 */
#include "pkg/schemaregistry/jsonschemavalidator/formats.h"

#include <string>

#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/utils/uuid.h"
#include "pkg/xnet/ip.h"

namespace vt::schemaregistry::jsonschemavalidator {

namespace {

// Compares ASCII ranges directly, unlike the C library's isdigit, which depends on the locale in
// general and is undefined for most negative char values. The bytes of UTF-8 text therefore need
// no cast here.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly n digits at i. On success i moves past them; on failure the result is -1 and i
// stays put. Callers must test for a negative value or use a lower bound that excludes it, as
// month < 1 does.
int Digits(std::string_view s, size_t& i, size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[i + k])) return -1;
    v = v * 10 + (s[i + k] - '0');
  }
  i += n;
  return v;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Century years count only when divisible by 400: 1900 is not a leap year, 2000 is, and so is year
// 0, which four zero digits can produce.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1..12, since it indexes the table without a check.
// isValidDateTime tests the month before it calls this.
int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && LeapYear(year)) return 29;
  return kDays[month - 1];
}

// Every byte sequence of the text is valid UTF-8.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte gives the sequence length n and the top bits of the code point. For E2 82
      // AC, n is 3 and cp goes from 0x2 to 0x82 to 0x20AC as the two continuation bytes each add
      // six bits.
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The bit pattern alone is not enough. Overlong forms (C0 80 would decode to 0), values above
    // 0x10FFFF and UTF-16 surrogates are refused as well.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// One address of RFC 5322 (with RFC 6532's UTF-8). Whitespace is spaces and tabs; comments
// nest. Only validity is reported.
class AddressParser {
 public:
  // Holds a view, not a copy, so the text must outlive the parser.
  explicit AddressParser(std::string_view s) : s_(s) {}

  // The count matters because a group can hold zero or several addresses and still parse; a group
  // with two members gives n = 2 and is refused. Trailing blanks and comments are allowed, but the
  // cursor must then stand at the end.
  bool ParseSingle() {
    int n = 0;
    if (!ParseAddress(true, n) || n != 1) return false;
    if (!SkipCFWS()) return false;
    return p_ == s_.size();
  }

 private:
  bool Empty() const { return p_ >= s_.size(); }
  // Needs a non-empty remainder; callers test Empty() first.
  char Peek() const { return s_[p_]; }
  bool Consume(char c) {
    if (Empty() || Peek() != c) return false;
    ++p_;
    return true;
  }
  void SkipSpace() {
    while (!Empty() && (Peek() == ' ' || Peek() == '\t')) ++p_;
  }

  // Blanks and comments; false for a malformed comment.
  bool SkipCFWS() {
    for (;;) {
      SkipSpace();
      if (Empty() || Peek() != '(') return true;
      if (!SkipComment()) return false;
    }
  }

  // Must start at '(', which raises depth to 1; the matching ')' brings it back to 0 and ends the
  // comment. In "(a(b)c)" depth runs 1, 2, 1, 0. Running out of text first is a failure.
  bool SkipComment() {
    int depth = 0;
    while (!Empty()) {
      char c = s_[p_++];
      // The escaped character is skipped unseen, so "\)" does not close a comment and "\(" does
      // not open one.
      if (c == '\\') {
        if (Empty()) return false;
        ++p_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  static bool IsAtomChar(unsigned char c, bool dot) {
    // Non-ASCII bytes are taken without decoding, which relies on isValidEmail having checked the
    // UTF-8 beforehand.
    if (c >= 0x80) return true;
    if (c == '.') return dot;
    if (c < '!' || c > '~') return false;
    switch (c) {
      case '(':
      case ')':
      case '<':
      case '>':
      case '[':
      case ']':
      case ':':
      case ';':
      case '@':
      case '\\':
      case ',':
      case '"':
        return false;
      default:
        return true;
    }
  }

  // A run of atom characters; with `strict_dots` a dot-atom (no dot first, last or doubled).
  bool ConsumeAtom(bool dot, bool strict_dots, std::string_view& atom) {
    size_t start = p_;
    while (!Empty() && IsAtomChar(static_cast<unsigned char>(Peek()), dot)) ++p_;
    atom = s_.substr(start, p_ - start);
    if (atom.empty()) return false;
    // The cursor has already moved when this fails. ConsumeAddrSpec, the caller that asks for
    // strict dots, puts it back.
    if (strict_dots &&
        (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos)) {
      return false;
    }
    return true;
  }

  // Returns the number of characters inside the quotes.
  bool ConsumeQuoted(size_t& chars) {
    if (!Consume('"')) return false;
    chars = 0;
    while (!Empty()) {
      unsigned char c = static_cast<unsigned char>(s_[p_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (Empty()) return false;
        unsigned char e = static_cast<unsigned char>(s_[p_++]);
        if (!(e == ' ' || e == '\t' || (e >= '!' && e <= '~') || e >= 0x80)) return false;
        // An escape pair counts as one. The count is in bytes for non-ASCII text, which suffices
        // because the one use of it is to tell an empty string from a non-empty one.
        ++chars;
        continue;
      }
      if (!(c == ' ' || c == '\t' || (c >= '!' && c <= '~') || c >= 0x80)) return false;
      ++chars;
    }
    return false;  // unclosed
  }

  // All or nothing: on failure the cursor returns to where it began, so ParseAddress can read the
  // same text again as a display name.
  bool ConsumeAddrSpec() {
    size_t orig = p_;
    SkipSpace();
    bool ok;
    if (!Empty() && Peek() == '"') {
      size_t chars = 0;
      // An empty quoted string is refused as a local part, though ConsumePhrase accepts one as a
      // word of a display name.
      ok = ConsumeQuoted(chars) && chars > 0;
    } else {
      std::string_view atom;
      ok = ConsumeAtom(true, true, atom);
    }
    if (ok) ok = Consume('@');
    if (ok) {
      SkipSpace();
      if (!Empty() && Peek() == '[') {
        ok = ConsumeDomainLiteral();
      } else {
        std::string_view atom;
        ok = ConsumeAtom(true, true, atom);
      }
    }
    if (!ok) p_ = orig;
    return ok;
  }

  bool ConsumeDomainLiteral() {
    if (!Consume('[')) return false;
    size_t start = p_;
    while (!Empty() && Peek() != ']') {
      char c = Peek();
      // A byte of 0x80 or above is refused whether char is signed (it is then below '!') or
      // unsigned (it is then above '~').
      if (c < '!' || c > '~' || c == '[' || c == '\\') return false;
      ++p_;
    }
    std::string_view content = s_.substr(start, p_ - start);
    if (!Consume(']')) return false;
    return xnet::IP::Parse(content).has_value();
  }

  // An RFC 2047 encoded-word: false only when it names a charset other than UTF-8, ISO-8859-1
  // and US-ASCII (charset not supported); a word that does not decode is an ordinary word.
  static bool EncodedWordAcceptable(std::string_view w) {
    // Eight is the shortest possible form: "=?", a one-letter charset, "?", the encoding letter,
    // "?", empty text and "?=".
    if (w.size() < 8 || w.substr(0, 2) != "=?" || w.substr(w.size() - 2) != "?=") return true;
    std::string_view inner = w.substr(2, w.size() - 4);
    size_t q1 = inner.find('?');
    if (q1 == std::string_view::npos) return true;
    size_t q2 = inner.find('?', q1 + 1);
    // Exactly two inner question marks are required, separating charset, encoding and text. In
    // "=?utf-8?q?a?=" the inner part is "utf-8?q?a", with q1 = 5 and q2 = 7.
    if (q2 == std::string_view::npos || inner.find('?', q2 + 1) != std::string_view::npos) {
      return true;
    }
    std::string_view charset = inner.substr(0, q1);
    std::string_view enc = inner.substr(q1 + 1, q2 - q1 - 1);
    std::string_view text = inner.substr(q2 + 1);
    if (enc.size() != 1) return true;
    // Setting bit 0x20 folds ASCII upper case to lower, so Q and B work like q and b.
    char e = static_cast<char>(enc[0] | 0x20);
    if (e == 'q') {
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
          if (i + 2 >= text.size()) return true;
          if (!IsHex(text[i + 1]) || !IsHex(text[i + 2])) return true;
          i += 2;
        }
      }
    } else if (e == 'b') {
      if (text.size() % 4 != 0) return true;
      for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Padding may stand in the last two positions only; an '=' earlier makes the word
        // undecodable and thus ordinary.
        bool pad = c == '=' && i + 2 >= text.size();
        if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '/' || pad)) return true;
      }
    } else {
      return true;
    }
    // The charset is judged last, because it counts only for a word that would decode. With an
    // unlisted charset, encoding "q" leads to refusal, while encoding "x" has already returned
    // true above.
    std::string cs;
    for (char c : charset)
      cs.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return cs == "utf-8" || cs == "iso-8859-1" || cs == "us-ascii";
  }

  bool ConsumePhrase() {
    int words = 0;
    for (;;) {
      if (!SkipCFWS()) return false;
      if (Empty()) break;
      if (Peek() == '"') {
        size_t chars;
        if (!ConsumeQuoted(chars)) return false;
      } else {
        std::string_view atom;
        // Dots are allowed loosely here, so initials such as "J." pass. A character that is no
        // atom character, such as '<' or ':', ends the phrase without being consumed, and
        // ParseAddress reads it next.
        if (!ConsumeAtom(true, false, atom)) break;
        if (!EncodedWordAcceptable(atom)) return false;
      }
      ++words;
    }
    return words > 0;
  }

  // Tries a bare address first, then a display name followed by ':' for a group or '<' for an
  // address in angle brackets. A name such as "Ann" reads as an atom in the first attempt, fails
  // for lack of '@' and is read again as a phrase. The group flag is false for members of a group,
  // so groups cannot nest.
  bool ParseAddress(bool group, int& count) {
    size_t orig = p_;
    if (ConsumeAddrSpec()) {
      SkipSpace();
      // A comment right after a bare address is its display name.
      if (!Empty() && Peek() == '(' && !SkipComment()) return false;
      ++count;
      return true;
    }
    p_ = orig;
    SkipSpace();
    if (!Empty() && Peek() != '<' && !ConsumePhrase()) return false;
    SkipSpace();
    if (group && Consume(':')) return ConsumeGroupList(count);
    if (!Consume('<')) return false;
    if (!ConsumeAddrSpec()) return false;
    if (!Consume('>')) return false;
    ++count;
    return true;
  }

  bool ConsumeGroupList(int& count) {
    SkipSpace();
    // An empty group parses but adds nothing to count, so ParseSingle refuses it.
    if (Consume(';')) return SkipCFWS();
    for (;;) {
      SkipSpace();
      if (!ParseAddress(false, count)) return false;
      if (!SkipCFWS()) return false;
      if (Consume(';')) return SkipCFWS();
      // After a comma another member must follow; a ';' directly after it fails in ParseAddress.
      if (!Consume(',')) return false;
    }
  }

  std::string_view s_;
  // Never exceeds s_.size(), since each advance follows a check that a character is left; the
  // substr calls depend on that.
  size_t p_ = 0;
};

bool PercentEscapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the '%': in "%41" the test is 2 >= 3 and passes on, in "%4" it is
    // 2 >= 2 and fails.
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters of userinfo besides letters and digits: the unreserved and sub-delimiter ones, ':'
// and '%' (escapes are checked apart) and '@'.
constexpr std::string_view kUserinfoPunctuation = "-._:~!$&'()*+,;=%@";
// Characters of a host besides letters, digits and bytes 0x80 and above.
constexpr std::string_view kHostPunctuation = "-._~!$&'()*+,;=:[]<>\"";

bool ValidUserinfo(std::string_view u) {
  for (char c : u) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (kUserinfoPunctuation.find(c) == std::string_view::npos) return false;
  }
  return PercentEscapesValid(u);
}

bool IsHostChar(unsigned char c) {
  if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  return kHostPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Host characters, with percent escapes only of bytes 0x80 and above (and %25).
bool ValidHostText(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c == '%') {
      if (i + 2 >= h.size() || !IsHex(h[i + 1]) || !IsHex(h[i + 2])) return false;
      std::string_view esc = h.substr(i + 1, 2);
      // The first hex digit decides: 8 or more means a byte of 0x80 or above. "%C3" passes, "%41"
      // does not.
      bool high = h[i + 1] >= '8' || (h[i + 1] >= 'a' && h[i + 1] <= 'f') ||
                  (h[i + 1] >= 'A' && h[i + 1] <= 'F');
      if (!high && esc != "25") return false;
      i += 2;
      continue;
    }
    if (!IsHostChar(c)) return false;
  }
  return true;
}

bool DigitsOnly(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // A bracketed host may contain colons, so the port is looked for only after the last ']'. An
    // empty port, a colon with no digits, is accepted.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !DigitsOnly(after.substr(1)))) return false;
    std::string_view literal = host.substr(0, close + 1);
    size_t zone = literal.find("%25");
    if (zone == std::string_view::npos) return ValidHostText(literal);
    // Skips the three characters of "%25" and leaves out the closing bracket. For "[v%25en0]" the
    // size is 9 and zone is 2, so the text starts at 5 with length 9 - 2 - 4 = 3, giving "en0".
    // The zone may hold escapes that ValidHostText would refuse.
    std::string_view zone_text = literal.substr(zone + 3, literal.size() - zone - 4);
    return ValidHostText(literal.substr(0, zone)) && PercentEscapesValid(zone_text);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!DigitsOnly(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return ValidHostText(host);
}

bool validateURL(std::string_view text) {
  std::string_view before = text, fragment;
  // The fragment is split off first, so that a '?', ':' or '/' inside it cannot be mistaken for a
  // delimiter of the parts before it.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    before = text.substr(0, hash);
    fragment = text.substr(hash + 1);
  }
  for (char c : before) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  if (!PercentEscapesValid(fragment)) return false;
  std::string_view rest = before;
  bool has_scheme = false;
  if (!before.empty() && before[0] == ':') return false;
  if (!before.empty() && IsAlpha(before[0])) {
    size_t i = 1;
    while (i < before.size() && (IsAlpha(before[i]) || IsDigit(before[i]) || before[i] == '+' ||
                                 before[i] == '-' || before[i] == '.')) {
      ++i;
    }
    if (i < before.size() && before[i] == ':') {
      has_scheme = true;
      rest = before.substr(i + 1);
    }
  }
  // Without a scheme, a colon in the first path segment would be ambiguous. "1a:b" is refused
  // here, because a scheme must start with a letter.
  if (!has_scheme && (rest.empty() || rest[0] != '/')) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return false;
    }
  }
  // Cut before the authority is sought, so a '/' or '@' in the query cannot shift the host's
  // bounds.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (has_scheme && (rest.empty() || rest[0] != '/')) return true;  // opaque
  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last '@' separates user info from host, so earlier ones belong to the user info, whose
    // character set includes '@'.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return false;
      host = authority.substr(at + 1);
    }
    // An empty authority passes, as in a URI with three slashes after the scheme.
    if (!ValidHost(host)) return false;
  }
  return PercentEscapesValid(path);
}

}  // namespace

bool isValidDateTime(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  size_t i = 0;
  int year = Digits(s, i, 4);
  if (year < 0 || !Expect(s, i, '-')) return false;
  int month = Digits(s, i, 2);
  if (month < 1 || month > 12 || !Expect(s, i, '-')) return false;
  int day = Digits(s, i, 2);
  // The day is checked against year and month, so "2023-02-29" fails and "2024-02-29" passes.
  if (day < 1 || day > DaysIn(year, month) || !Expect(s, i, 'T')) return false;
  int hour = 0;
  size_t hour_digits = 0;
  while (hour_digits < 2 && i < s.size() && IsDigit(s[i])) {
    hour = hour * 10 + (s[i++] - '0');
    ++hour_digits;
  }
  if (hour_digits == 0 || hour > 23 || !Expect(s, i, ':')) return false;
  int minute = Digits(s, i, 2);
  if (minute < 0 || minute > 59 || !Expect(s, i, ':')) return false;
  int second = Digits(s, i, 2);
  // A leap second, written as 60, is refused.
  if (second < 0 || second > 59) return false;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // A separator needs at least one digit after it; the number of digits has no upper bound.
    if (i == start) return false;
  }
  // The zone is mandatory: a time that ends after its seconds is invalid.
  if (i >= s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int oh = Digits(s, i, 2);
  if (oh < 0 || oh > 24 || !Expect(s, i, ':')) return false;
  int om = Digits(s, i, 2);
  if (om < 0 || om > 60) return false;
  return i == s.size();
}

bool isValidDate(std::string_view text) {
  // Appends a fixed valid time so that the date rules live in one place. The grammar accepts a
  // single 'T', right after the day, so a text that already carries a time or trailing characters
  // fails on the appended part.
  return isValidDateTime(std::string(text) + "T08:30:06.283185Z");
}

bool isValidUUID(std::string_view text) { return utils::IsCanonicalUuid(text); }

bool isValidEmail(std::string_view text) {
  // Has to come before parsing, because the parser accepts bytes of 0x80 and above unexamined.
  if (!ValidUtf8(text)) return false;
  return AddressParser(text).ParseSingle();
}

bool isValidURI(std::string_view text) {
  // ^[^:]+: — a scheme-like prefix before the first colon.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return validateURL(text);
}

// Names are case-sensitive. An unknown name is an error rather than a predicate that accepts
// everything, so the caller learns of it while compiling the schema.
core::Result<FormatPredicate> compileFormat(std::string_view name) {
  if (name == "date-time") return &isValidDateTime;
  if (name == "date") return &isValidDate;
  if (name == "uuid") return &isValidUUID;
  if (name == "email") return &isValidEmail;
  if (name == "uri") return &isValidURI;
  std::string what;
  if (name == "ipv4") {
    what = "ipv4 format not supported";
  } else if (name == "ipv6") {
    what = "ipv6 format not supported";
  } else if (name == "hostname") {
    what = "hostname format not supported";
  } else {
    what = core::Sprintf("format %v", name);
  }
  return core::Error(core::Sprintf("Unsupported: %s", what));
}

}  // namespace vt::schemaregistry::jsonschemavalidator
