/*
 * Turns XML text into structured values and writes such values back as XML. ParseXML skips to the
 * first start token and hands it to Element, which calls itself for each child element and so
 * builds the value from the inside out; attribute values and text runs pass through Cast on the
 * way. FormatXML decides whether the value needs a wrapping element and then drives a Writer,
 * whose Write and WriteObject call each other down the tree and append to one buffer. The first
 * error ends the conversion, and no partial result is handed out.
 */
#include "morva/internal/impl/xml/convert.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "morva/internal/impl/xml/tokenizer.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::xml {

namespace {

using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// Narrows the view from both ends without copying, so the result is valid only as long as the text
// behind s.
std::string_view Trim(std::string_view s) {
  auto trim = [](char c) { return c == '\t' || c == '\r' || c == '\b' || c == '\n' || c == ' '; };
  while (!s.empty() && trim(s.front())) s.remove_prefix(1);
  while (!s.empty() && trim(s.back())) s.remove_suffix(1);
  return s;
}

Value Cast(std::string text, bool cast) {
  if (!cast) return Value::String(std::move(text));
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested ahead of the float read, so that these three words stay strings in any letter case,
  // whatever ReadFloat64 makes of them.
  if (lower == "nan" || lower == "inf" || lower == "-inf") return Value::String(std::move(text));
  double f = 0;
  // Numbers are tried before booleans, so "1" becomes the float 1 and not true. The boolean
  // spellings below are exact: "tRUE" stays a string.
  if (value::ReadFloat64(text, &f) == value::FloatStatus::kOk) return Value::Float(f);
  if (text == "t" || text == "T" || text == "true" || text == "True" || text == "TRUE") {
    return Value::Bool(true);
  }
  if (text == "f" || text == "F" || text == "false" || text == "False" || text == "FALSE") {
    return Value::Bool(false);
  }
  return Value::String(std::move(text));
}

Error TokenError(const Tokenizer& tz) { return Error("reading XML token: " + tz.error()); }

// The element whose start token was just read, up to and including its end token.
Result<Value> Element(Tokenizer& tz, const Token& start, bool cast) {
  value::Object content;
  for (const Attr& a : start.attrs) {
    // Attribute values are cast as they stand, whereas element text is trimmed first. Of two
    // attributes with the same local name the later one is kept.
    content.insert_or_assign(value::Bytes(kAttrPrefix + a.local), Cast(a.value, cast));
  }
  // Text met while content is still empty waits here, since children may yet follow: <a>x</a> ends
  // as the plain string x, but <a>x<b>y</b></a> ends as an object with x under kTextKey.
  std::optional<Value> holder;
  Token t;
  while (true) {
    Tokenizer::Step s = tz.Next(&t);
    if (s == Tokenizer::Step::kError) return TokenError(tz);
    if (s == Tokenizer::Step::kEnd) return Error("reading XML token: unexpected EOF");
    switch (t.kind) {
      case TokenKind::kStart: {
        // The nested call reads up to the child's end token into a Token of its own, so t still
        // names the child when it returns.
        Result<Value> child = Element(tz, t, cast);
        if (!child.ok()) return child.error();
        value::Bytes name(t.local);
        auto it = content.find(name);
        // The first element of a name is stored bare, the second turns the entry into an array of
        // two, and later ones are appended. Element never returns an array itself, so an array
        // found here always comes from repetition.
        if (it == content.end()) {
          content.emplace(std::move(name), std::move(*child));
        } else if (it->second.is(Kind::kArray)) {
          it->second.mutable_array().push_back(std::move(*child));
        } else {
          value::Array pair;
          pair.push_back(std::move(it->second));
          pair.push_back(std::move(*child));
          it->second = Value::MakeArray(std::move(pair));
        }
        break;
      }
      case TokenKind::kText: {
        std::string_view text = Trim(t.text);
        // Whitespace between child elements, as in an indented document, trims to nothing and must
        // not count as text.
        if (text.empty()) break;
        if (!content.empty()) {
          content.insert_or_assign(value::Bytes(kTextKey), Cast(std::string(text), cast));
        } else {
          holder = Cast(std::string(text), cast);
        }
        break;
      }
      case TokenKind::kEnd:
        if (!holder) {
          if (content.empty()) return Value::String("");
          return Value::MakeObject(std::move(content));
        }
        if (content.empty()) return std::move(*holder);
        content.insert_or_assign(value::Bytes(kTextKey), std::move(*holder));
        return Value::MakeObject(std::move(content));
      default:
        break;
    }
  }
}

// --- writing ---

std::string_view GoTypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kArray:
      return "[]interface {}";
    case Kind::kObject:
      return "map[string]interface {}";
    case Kind::kTimestamp:
      return "time.Time";
    default:
      return "interface {}";
  }
}

// The text form of a scalar; nullopt for kinds without one.
std::optional<std::string> ScalarText(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
    case Kind::kBytes:
      return std::string(v.str().view());
    case Kind::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case Kind::kInt:
      return std::to_string(v.int_value());
    case Kind::kUint:
      return std::to_string(v.uint_value());
    case Kind::kFloat:
      return value::FormatFloat(v.float_value());
    case Kind::kNumber:
      return std::string(v.number_text());
    default:
      return std::nullopt;
  }
}

// Kinds without a scalar form fall back to IToString. Attributes go through ScalarText directly,
// so a null is an error there but an empty element here.
std::string TextOf(const Value& v) {
  if (v.is_null()) return "";
  if (std::optional<std::string> s = ScalarText(v)) return std::move(*s);
  return value::IToString(v);
}

// Escapes the characters that could end a text or an attribute value or start markup ('>' as
// well, since "]]>" may not stand in text), and the line ends (and, in attribute values, tabs)
// that a reader would otherwise normalise away.
void AppendEscaped(std::string* out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '>':
        out->append("&gt;");
        break;
      case '\r':
        out->append("&#xD;");
        break;
      case '\n':
        out->append(attr ? "&#xA;" : "\n");
        break;
      case '\t':
        out->append(attr ? "&#x9;" : "\t");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '&':
        out->append("&amp;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&apos;");
        break;
      default:
        out->push_back(c);
    }
  }
}

// An element or attribute name as XML's Name production has it, for ASCII (bytes from 0x80 on,
// the parts of other characters, pass): a letter, '_' or ':' first, then also digits, '-' and
// '.'. Any other key would write markup of its own into the document.
bool IsXMLName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The character functions need a value in unsigned char's range; a plain char may be negative
    // for bytes from 0x80 on.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool start = std::isalpha(c) != 0 || c == '_' || c == ':' || c >= 0x80;
    // "a-1" passes, while "-a" and "1a" fail at i == 0.
    if (start || (i > 0 && (std::isdigit(c) != 0 || c == '-' || c == '.'))) continue;
    return false;
  }
  return true;
}

// Builds the document in out_. After an error the buffer holds a half-written document, so Take is
// for use after a successful Write only.
class Writer {
 public:
  Writer(bool indented, std::string_view unit) : indented_(indented), unit_(unit) {}

  // Writes v as one element, or an array as a row of elements that share the key. Nested arrays
  // flatten the same way: key a with [[1,2],3] gives <a>1</a><a>2</a><a>3</a>. An empty array
  // still leaves one empty element, so the key is not lost.
  Error Write(std::string_view key, const Value& v, size_t depth, bool root) {
    if (!IsXMLName(key)) return Errorf("invalid element name: %q", key);
    if (v.is(Kind::kArray)) {
      const value::Array& items = v.array();
      if (items.empty()) {
        Prefix(depth);
        out_ += "<";
        out_ += key;
        out_ += "/>";
        LineEnd(root);
        return Error();
      }
      for (const Value& item : items) VT_RETURN_IF_ERROR(Write(key, item, depth, root));
      return Error();
    }
    Prefix(depth);
    if (v.is(Kind::kObject)) {
      VT_RETURN_IF_ERROR(WriteObject(key, v.object(), depth));
    } else {
      const std::string text = TextOf(v);
      out_ += "<";
      out_ += key;
      if (text.empty()) {
        out_ += "/>";
      } else {
        out_ += ">";
        AppendEscaped(&out_, text, false);
        out_ += "</";
        out_ += key;
        out_ += ">";
      }
    }
    LineEnd(root);
    return Error();
  }

  std::string Take() { return std::move(out_); }

 private:
  // A lone "-" has no name after the prefix and is not an attribute; it is treated as a child and
  // then refused by Write as an element name.
  static bool IsAttr(std::string_view k) { return k.size() > 1 && k[0] == kAttrPrefix[0]; }

  Error WriteObject(std::string_view key, const value::Object& o, size_t depth) {
    out_ += "<";
    out_ += key;
    const Value* text = nullptr;
    // Children wait until the start tag is complete, because attributes must be written inside it.
    // The text has to wait too: "#text" sorts before "-id". The views and pointers refer into o,
    // which must stay unchanged meanwhile.
    std::vector<std::pair<std::string_view, const Value*>> children;
    // The object's keys are in byte order already.
    for (const auto& [k, val] : o) {
      std::string_view name = k.view();
      if (IsAttr(name)) {
        std::optional<std::string> s = ScalarText(val);
        if (!s) return Errorf("invalid attribute value for: %s:<%s>", name, GoTypeName(val));
        if (!IsXMLName(name.substr(1))) return Errorf("invalid attribute name: %q", name.substr(1));
        out_ += " ";
        out_ += name.substr(1);
        out_ += "=\"";
        AppendEscaped(&out_, *s, true);
        out_ += "\"";
      } else if (name == kTextKey) {
        text = &val;
      } else {
        children.emplace_back(name, &val);
      }
    }
    // The test is for the presence of the text key, not for its content, so an object with an
    // empty text gets a start and an end tag.
    if (!text && children.empty()) {
      out_ += "/>";
      return Error();
    }
    out_ += ">";
    if (text) AppendEscaped(&out_, TextOf(*text), false);
    if (!children.empty()) {
      // Only children bring line breaks into an element; one with text alone stays on a single
      // line. Each child ends its own line, so the prefix below lines the end tag up with the
      // start tag.
      if (indented_) out_ += "\n";
      for (const auto& [name, val] : children) {
        VT_RETURN_IF_ERROR(Write(name, *val, depth + 1, false));
      }
      Prefix(depth);
    }
    out_ += "</";
    out_ += key;
    out_ += ">";
    return Error();
  }

  void Prefix(size_t depth) {
    if (!indented_) return;
    for (size_t i = 0; i < depth; ++i) out_ += unit_;
  }
  void LineEnd(bool root) {
    // The root gets no line end, so the document does not finish with a newline.
    if (indented_ && !root) out_ += "\n";
  }

  bool indented_;
  std::string unit_;
  std::string out_;
};

}  // namespace

Result<Value> ParseXML(std::string_view doc, bool cast) {
  Tokenizer tz(doc);
  Token t;
  while (true) {
    Tokenizer::Step s = tz.Next(&t);
    if (s == Tokenizer::Step::kError) return TokenError(tz);
    if (s == Tokenizer::Step::kEnd) return Error("EOF");
    // Tokens ahead of the root, such as comments, are passed over.
    if (t.kind == TokenKind::kStart) break;
  }
  Result<Value> root = Element(tz, t, cast);
  if (!root.ok()) return root.error();
  value::Object out;
  // Element read the rest into its own Token, so t still holds the root's name.
  out.emplace(value::Bytes(t.local), std::move(*root));
  return Value::MakeObject(std::move(out));
}

Result<std::string> FormatXML(const Value& v, bool indented, std::string_view indent) {
  if (!v.is(Kind::kObject)) return value::NewTypeError(v, {value::TObject});
  const value::Object& o = v.object();
  Writer w(indented, indent);
  // A single key can serve as the root element. Any other count, zero included, is wrapped in
  // "doc": {"a":1,"b":2} becomes <doc><a>1</a><b>2</b></doc> in compact form.
  bool whole = o.size() != 1;
  if (!whole) {
    const auto& [key, val] = *o.begin();
    if (val.is(Kind::kArray)) {
      const value::Array& items = val.array();
      const bool all_objects = std::all_of(items.begin(), items.end(),
                                           [](const Value& i) { return i.is(Kind::kObject); });
      // An array under the single key goes without the wrapper only in compact form and only if no
      // item is something other than an object; all_of is true for an empty array as well.
      whole = indented || !all_objects;
    }
    if (!whole) {
      VT_RETURN_IF_ERROR(w.Write(key.view(), val, 0, true));
      return w.Take();
    }
  }
  VT_RETURN_IF_ERROR(w.Write("doc", v, 0, true));
  return w.Take();
}

}  // namespace morva::impl::xml
