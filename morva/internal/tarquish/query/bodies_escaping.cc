// The escaping methods: HTML character escaping, URL query escaping, quoted literals, and the
// removal of HTML markup.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/codecs.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/hex.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::tarquish::query {

using value::Bytes;
using value::Kind;
using value::Value;

namespace {

// An entry of kNamedRefs. The name has no '&', but a closing ';' is part of it, because DecodeRef
// looks names up with the semicolon included.
struct NamedRef {
  std::string_view name;
  std::string_view text;
};
// A numeric reference that yields text other than its own code point.
struct RemappedRef {
  uint32_t num;
  std::string_view text;
};
#include "morva/internal/tarquish/query/html_entities.inc"

// A binary search, so kNamedRefs must stay sorted by name in byte order; a misplaced entry could
// be missed without any error. "amp;" and "amp" are different keys. Null means no exact match.
const NamedRef* FindNamed(std::string_view name) {
  const NamedRef* end = std::end(kNamedRefs);
  const NamedRef* it =
      std::lower_bound(std::begin(kNamedRefs), end, name,
                       [](const NamedRef& r, std::string_view n) { return r.name < n; });
  if (it == end || it->name != name) return nullptr;
  return it;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The text of a numeric reference to num (saturated above the Unicode range).
void AppendNumericRef(std::string* out, uint64_t num) {
  // Tried before the range checks, so a remapped number wins over them.
  for (const RemappedRef& r : kRemappedRefs) {
    if (r.num == num) {
      out->append(r.text);
      return;
    }
  }
  // Surrogates and numbers past 0x10FFFF are not valid characters and become U+FFFD. Returning
  // here also keeps the casts below lossless.
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
    vt::core::AppendRune(out, 0xFFFD);
    return;
  }
  if (std::binary_search(std::begin(kDroppedCodePoints), std::end(kDroppedCodePoints),
                         static_cast<uint32_t>(num))) {
    // Nothing is appended, yet DecodeRef still counts the reference as consumed, so it vanishes
    // from the text.
    return;
  }
  vt::core::AppendRune(out, static_cast<char32_t>(num));
}

// Decodes the reference that starts at s[i] == '&' into out and returns the bytes it took; 0 when
// nothing there is a reference (the '&' then stands for itself).
size_t DecodeRef(std::string_view s, size_t i, std::string* out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t start = j;
    uint64_t num = 0;
    while (j < s.size() && (hex ? IsHex(s[j]) : IsDigit(s[j]))) {
      // Clamping at each step keeps a long run of digits from wrapping around to a valid code
      // point. The largest intermediate, 0x7FFFFFFF * 16 + 15, fits in 64 bits, and the clamped
      // value still lies above 0x10FFFF.
      num = std::min<uint64_t>(
          num * (hex ? 16 : 10) + static_cast<uint64_t>(vt::core::HexDigitValue(s[j])), 0x7FFFFFFF);
      ++j;
    }
    // "&#;" and "&#x" have no digits and stay as plain text.
    if (j == start) return 0;
    // The semicolon is optional: "&#65;" takes 5 bytes and "&#65" takes 4.
    if (j < s.size() && s[j] == ';') ++j;
    AppendNumericRef(out, num);
    return j - i;
  }
  // A name: up to 32 bytes that are none of tab, line feed, form feed, space, <, &, # and ;.
  size_t start = j;
  while (j < s.size() && j - start < 32) {
    char c = s[j];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
        c == ';') {
      break;
    }
    ++j;
  }
  if (j == start) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  std::string_view name = s.substr(start, j - start);
  if (const NamedRef* r = FindNamed(name)) {
    out->append(r->text);
    return j - i;
  }
  // The longest prefix that is a name the standard accepts without its semicolon.
  for (size_t x = name.size() - 1; x >= 2; --x) {
    // Suppose the table has "not" but no longer match for "&notit;". The name is "notit;", the
    // prefixes "notit", "noti" and "not" are tried in turn, and 1 + 3 = 4 bytes are consumed,
    // leaving "it;" as text.
    if (const NamedRef* r = FindNamed(name.substr(0, x))) {
      out->append(r->text);
      return 1 + x;
    }
  }
  return 0;
}

// Copies the stretches between ampersands whole and hands each '&' to DecodeRef. Decoded text is
// not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string UnescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) amp = s.size();
    out.append(s.substr(i, amp - i));
    i = amp;
    if (i >= s.size()) break;
    size_t n = DecodeRef(s, i, &out);
    if (n == 0) {
      // Moving on by a single byte lets a reference start right after: in "&&lt;" the first '&' is
      // kept and the second is decoded.
      out += '&';
      ++i;
    } else {
      i += n;
    }
  }
  return out;
}

// Existing references are escaped again: "&lt;" gives "&amp;lt;". AppendStrippedText avoids this
// by decoding first.
void AppendEscapedHTML(std::string* out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&#34;");
        break;
      default:
        out->push_back(c);
    }
  }
}

// A method on the target read as text (IGetString), giving text or an error.
template <class Op>
std::shared_ptr<const simpleMethodConstructor> StringMethod(Op op) {
  return SimpleBody(simpleMethod([op](const Value& v, const FunctionContext&) -> Result<Value> {
    // s owns or holds the bytes that op views, so it has to stay alive until op has returned.
    VT_ASSIGN_OR_RETURN(Bytes s, value::IGetString(v));
    return op(s.view());
  }));
}

Result<Value> escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedHTML(&out, s);
  return Value::String(std::move(out));
}

Result<Value> unescapeHTML(std::string_view s) { return Value::String(UnescapeHTML(s)); }

// A space becomes '+', so a literal '+' must be written as "%2B" to stay distinct from it.
Result<Value> escapeURLQuery(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give a valid index into kHex: the UTF-8 bytes C3 A9
  // become "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(static_cast<char>(c)) ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return Value::String(std::move(out));
}

Result<Value> unescapeURLQuery(std::string_view s) {
  VT_ASSIGN_OR_RETURN(std::string out, codecs::QueryUnescape(s));
  return Value::String(std::move(out));
}

Result<Value> quote(std::string_view s) { return Value::String(vt::core::Quote(s)); }

Result<Value> unquote(std::string_view s) {
  VT_ASSIGN_OR_RETURN(std::string out, vt::core::Unquote(s));
  return Value::String(std::move(out));
}

// --- strip_html ---

// The elements that may stand without attributes.
bool StandsWithoutAttributes(std::string_view name) {
  // Holds lower-case names, so callers pass a lowered one. Since StripHTML writes no attributes, a
  // preserved element that is missing here, such as "a", loses its tags while its text stays.
  static const auto* names = new absl::flat_hash_set<std::string_view>{
      "abbr",     "acronym",    "address",  "article", "aside",    "audio",    "b",
      "bdi",      "blockquote", "body",     "br",      "button",   "canvas",   "caption",
      "center",   "cite",       "code",     "col",     "colgroup", "datalist", "dd",
      "del",      "details",    "dfn",      "div",     "dl",       "dt",       "em",
      "fieldset", "figcaption", "figure",   "footer",  "h1",       "h2",       "h3",
      "h4",       "h5",         "h6",       "head",    "header",   "hgroup",   "hr",
      "html",     "i",          "ins",      "kbd",     "li",       "mark",     "marquee",
      "nav",      "ol",         "optgroup", "option",  "p",        "picture",  "pre",
      "q",        "rp",         "rt",       "ruby",    "s",        "samp",     "script",
      "section",  "select",     "small",    "span",    "strike",   "strong",   "style",
      "sub",      "summary",    "sup",      "svg",     "table",    "tbody",    "td",
      "textarea", "tfoot",      "th",       "thead",   "title",    "time",     "tr",
      "tt",       "u",          "ul",       "var",     "video",    "wbr"};
  return names->contains(name);
}

// Elements whose content is dropped with them unless they are preserved; script and style are
// dropped always.
bool DropsContent(std::string_view name) {
  // Preserving one of these keeps its content, but its tags still depend on
  // StandsWithoutAttributes: title keeps both, iframe only the content.
  static const auto* names = new absl::flat_hash_set<std::string_view>{
      "frame",    "frameset", "iframe", "noembed", "noframes",
      "noscript", "nostyle",  "object", "title"};
  return names->contains(name);
}

// Elements whose content the tokenizer reads as text up to their end tag.
bool IsRawText(std::string_view name) {
  // Expects a lower-case name. Inside these elements a '<' opens no markup until the matching end
  // tag.
  return name == "script" || name == "style" || name == "iframe" || name == "noembed" ||
         name == "noframes" || name == "noscript" || name == "textarea" || name == "title" ||
         name == "xmp" || name == "plaintext";
}

// The data is a view into the tokenizer's input, which must outlive the token. Tag names keep the
// case they were written in.
struct HTMLToken {
  enum class Type { kText, kStart, kEnd, kSelfClosing, kComment } type;
  std::string_view data;  // text, or the raw name of a tag
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Changes ASCII letters only, independent of the locale, so UTF-8 sequences pass through intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A small HTML tokenizer: text, start, end and self-closing tags (attributes skipped, quotes
// respected), comments, declarations and processing instructions; the content of raw-text
// elements is one text token.
class HTMLTokenizer {
 public:
  explicit HTMLTokenizer(std::string_view s) : s_(s) {}

  // The next token; false at the end. Markup that yields no token ("</>", an empty raw-text
  // element's content) is passed over here, in a loop: input of nothing else must not nest a
  // call per piece.
  bool Next(HTMLToken* t) {
    for (;;) {
      if (i_ >= s_.size()) return false;
      if (!raw_end_.empty()) {
        // On false, RawText has already cleared raw_end_, so the loop goes on to read the end tag
        // as ordinary markup and cannot spin here.
        if (RawText(t)) return true;
        continue;
      }
      if (s_[i_] != '<' || !TagAt(i_)) {
        size_t start = i_;
        // The first byte is taken without a test, since it may be a '<' that opens nothing. "a <
        // b" is thus one text token.
        ++i_;
        while (i_ < s_.size() && !(s_[i_] == '<' && TagAt(i_))) ++i_;
        *t = {HTMLToken::Type::kText, s_.substr(start, i_ - start)};
        return true;
      }
      // In range, because TagAt has already seen a byte after the '<'.
      char c = s_[i_ + 1];
      if (c == '!' || c == '?') return Comment(t);
      if (c == '/') {
        if (EndTag(t)) return true;
        continue;
      }
      return StartTag(t);
    }
  }

 private:
  // Whether '<' at i opens markup rather than standing for itself.
  bool TagAt(size_t i) const {
    if (i + 1 >= s_.size()) return false;
    char c = s_[i + 1];
    if (IsAlpha(c) || c == '!' || c == '?') return true;
    // "</" before a digit or a space is text, while "</>" counts as markup so that EndTag can drop
    // it.
    return c == '/' && i + 2 < s_.size() && (IsAlpha(s_[i + 2]) || s_[i + 2] == '>');
  }

  bool Comment(HTMLToken* t) {
    size_t end;
    // A comment ends at "-->", a declaration or processing instruction at the first '>'. When the
    // end is missing, the token runs to the end of the input.
    if (s_.substr(i_, 4) == "<!--") {
      end = s_.find("-->", i_ + 4);
      end = end == std::string_view::npos ? s_.size() : end + 3;
    } else {
      end = s_.find('>', i_ + 2);
      end = end == std::string_view::npos ? s_.size() : end + 1;
    }
    *t = {HTMLToken::Type::kComment, s_.substr(i_, end - i_)};
    i_ = end;
    return true;
  }

  // False for "</>", which is dropped.
  bool EndTag(HTMLToken* t) {
    size_t start = i_ + 2;
    size_t j = start;
    while (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    std::string_view name = s_.substr(start, j - start);
    size_t end = s_.find('>', j);
    i_ = end == std::string_view::npos ? s_.size() : end + 1;
    if (name.empty()) return false;
    *t = {HTMLToken::Type::kEnd, name};
    return true;
  }

  // Looks for the closing '>' while tracking quotes, so the one in title="x>y" does not end the
  // tag. A tag that is never closed takes the rest of the input and is still returned.
  bool StartTag(HTMLToken* t) {
    size_t start = i_ + 1;
    size_t j = start;
    while (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    std::string_view name = s_.substr(start, j - start);
    bool self_closing = false;
    char quote = 0;
    for (; j < s_.size(); ++j) {
      char c = s_[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        // Only a '/' directly before the '>' counts: "<br/>" is self-closing, "<br/ >" is not.
        self_closing = j > start && s_[j - 1] == '/';
        break;
      }
    }
    i_ = j < s_.size() ? j + 1 : s_.size();
    *t = {self_closing ? HTMLToken::Type::kSelfClosing : HTMLToken::Type::kStart, name};
    // Makes the next call to Next read raw text. A self-closing tag has no content, so setting
    // this for it would turn the markup that follows into text.
    if (!self_closing && IsRawText(Lower(name))) raw_end_ = "</" + Lower(name);
    return true;
  }

  // The content of a raw-text element up to its end tag (matched without regard to case); false
  // when it is empty.
  bool RawText(HTMLToken* t) {
    size_t j = i_;
    size_t n = raw_end_.size();
    while (j < s_.size()) {
      j = s_.find("</", j);
      if (j == std::string_view::npos) {
        j = s_.size();
        break;
      }
      // The name must be followed by a delimiter or the end of the input, so "</scripts>" does not
      // end a script. Testing for the end first keeps s_[j + n] in range.
      if (j + n <= s_.size() && Lower(s_.substr(j, n)) == raw_end_ &&
          (j + n == s_.size() || IsSpace(s_[j + n]) || s_[j + n] == '>' || s_[j + n] == '/')) {
        break;
      }
      j += 2;
    }
    // Cleared whether or not there was content. The end tag is not consumed: i_ is left at its '<'
    // for the next round.
    raw_end_.clear();
    if (j == i_) return false;
    *t = {HTMLToken::Type::kText, s_.substr(i_, j - i_)};
    i_ = j;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  // Lower-case "</name" while the content of a raw-text element is due, otherwise empty.
  std::string raw_end_;
};

// Text as it is written out: references decoded, line ends normalised, five characters escaped.
void AppendStrippedText(std::string* out, std::string_view raw) {
  // Decoding before escaping keeps references from being escaped twice: "&amp;" becomes "&" and
  // then "&amp;" again. Markup spelled with references, such as "&lt;b&gt;", is escaped back and
  // does not come out as a tag.
  std::string text = UnescapeHTML(raw);
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal += '\n';
      // A CR LF pair gives one line feed, as does a lone CR.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal += text[i];
    }
  }
  AppendEscapedHTML(out, normal);
}

// Makes one pass over the tokens. While skip_depth is 0, text is written and preserved tags are
// rebuilt; above 0, everything is discarded until the element named in skipping closes. The names
// in preserve must be lower case.
std::string StripHTML(std::string_view s, const absl::flat_hash_set<std::string>& preserve) {
  std::string out;
  out.reserve(s.size());
  HTMLTokenizer tok(s);
  HTMLToken t{};
  // The element whose content is being dropped, and how deep it is nested in itself.
  std::string skipping;
  int skip_depth = 0;
  while (tok.Next(&t)) {
    if (t.type == HTMLToken::Type::kComment) continue;
    if (t.type == HTMLToken::Type::kText) {
      if (skip_depth == 0) AppendStrippedText(&out, t.data);
      continue;
    }
    std::string name = Lower(t.data);
    bool preserved = preserve.contains(name);
    bool always_dropped = name == "script" || name == "style";
    bool drops = always_dropped || (DropsContent(name) && !preserved);
    if (skip_depth > 0) {
      // Other elements inside the dropped one do not count. With an object inside an object, the
      // depth goes 1, 2, 1, 0, so the inner end tag does not resume output. Without a closing tag,
      // everything to the end of the input is dropped.
      if (name == skipping) {
        if (t.type == HTMLToken::Type::kStart) ++skip_depth;
        if (t.type == HTMLToken::Type::kEnd) --skip_depth;
      }
      continue;
    }
    if (drops) {
      // A stray end tag or a self-closing tag has no content to skip, so just the tag itself goes.
      if (t.type == HTMLToken::Type::kStart) {
        skipping = name;
        skip_depth = 1;
      }
      continue;
    }
    if (!preserved || !StandsWithoutAttributes(name)) continue;
    switch (t.type) {
      case HTMLToken::Type::kStart:
        // Rebuilt from the lowered name alone, which is how attributes are left out.
        out += "<" + name + ">";
        break;
      case HTMLToken::Type::kEnd:
        out += "</" + name + ">";
        break;
      case HTMLToken::Type::kSelfClosing:
        out += "<" + name + "/>";
        break;
      default:
        break;
    }
  }
  return out;
}

simpleMethodConstructor stripHTMLCtor() {
  return [](const ParsedParamsPtr& args) -> Result<simpleMethod> {
    VT_ASSIGN_OR_RETURN(std::optional<value::Array> preserve, args->FieldOptionalArray("preserve"));
    // Copies of the method share this set. It is not changed after construction, so calls read it
    // without a lock.
    auto names = std::make_shared<absl::flat_hash_set<std::string>>();
    if (preserve) {
      for (size_t i = 0; i < preserve->size(); ++i) {
        const Value& e = (*preserve)[i];
        if (!e.is(Kind::kString)) {
          Error te = value::NewTypeError(e, {value::TString});
          // The index counts from zero: a preserve list of "b" and 5 is refused at index 1.
          return Error::Wrap("invalid arg at index " + std::to_string(i) + ": " + te.message(), te);
        }
        // Lowered to match the names StripHTML looks up, so "B" and "b" are one entry.
        names->insert(Lower(e.str().view()));
      }
    }
    return simpleMethod([names](const Value& v, const FunctionContext&) -> Result<Value> {
      if (!v.is(Kind::kString) && !v.is(Kind::kBytes)) {
        return value::NewTypeError(v, {value::TString});
      }
      std::string out = StripHTML(v.str().view(), *names);
      // The result keeps the target's kind, unlike escape_html, which gives a string for byte
      // strings too.
      if (v.is(Kind::kBytes)) return Value::ByteString(Bytes::Adopt(std::move(out)));
      return Value::String(std::move(out));
    });
  };
}

}  // namespace

// strip_html reads an argument and so is registered through a constructor; the other six take none
// and share the StringMethod wrapper.
void AddEscapingBodies(Bodies& b) {
  b.simpleMethods.emplace("escape_html", StringMethod(escapeHTML));
  b.simpleMethods.emplace("unescape_html", StringMethod(unescapeHTML));
  b.simpleMethods.emplace("escape_url_query", StringMethod(escapeURLQuery));
  b.simpleMethods.emplace("unescape_url_query", StringMethod(unescapeURLQuery));
  b.simpleMethods.emplace("quote", StringMethod(quote));
  b.simpleMethods.emplace("unquote", StringMethod(unquote));
  b.simpleMethods.emplace("strip_html", SimpleBody(stripHTMLCtor()));
}

}  // namespace morva::tarquish::query
