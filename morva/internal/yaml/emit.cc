#include <cctype>
#include <cstdint>
#include <cstdio>

#include "morva/internal/yaml/yaml.h"

namespace morva::yaml {
namespace {

// Implicit keys may not be longer than this; longer ones are written as explicit "? " keys.
constexpr size_t kMaxImplicitKey = 1000;

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The length of the character at s[i] that only an escape can carry, or 0: the byte-order mark
// (a reader skips it at the start of a stream), the line breaks NEL, LS and PS (a reader folds
// them), the other C1 controls and U+FFFE/U+FFFF (not printable).
size_t EscapedAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) return 2;
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
  if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return 3;
  if (b(0) == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF)) return 3;
  return 0;
}

bool NeedsEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (EscapedAt(s, i) != 0) return true;
  }
  return false;
}

// The code point of the UTF-8 sequence of `n` bytes at s[i].
uint32_t CodePoint(std::string_view s, size_t i, size_t n) {
  const auto b = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]));
  };
  return n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                : ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

bool PlainSafe(const std::string& s, bool flow) {
  if (s.empty() || NeedsEscape(s)) return false;
  const char first = s.front();
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  if (first == '-' && (s.size() == 1 || s[1] == ' ' || s[1] == '\t')) return false;
  if (s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0) return false;
  if (first == ' ' || first == '\t' || s.back() == ' ' || s.back() == '\t') return false;
  if (s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r' || IsControl(c)) return false;
    if (c == ':' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
    if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
    // In flow, libyaml takes any ':' inside a plain scalar for an indicator.
    if (flow && std::string_view(",[]{}:").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string DoubleQuoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    if (size_t n = EscapedAt(s, i)) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", CodePoint(s, i, n));
      out += buf;
      i += n - 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (IsControl(c)) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string SingleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

bool SingleQuotable(const std::string& s) {
  if (NeedsEscape(s)) return false;
  for (unsigned char c : s) {
    if (c == '\n' || c == '\r' || IsControl(c)) return false;
  }
  return true;
}

// Whether the text can be a literal block scalar: the first line does not start with a space
// (that would need an indentation indicator), no line starts with a tab, no carriage returns or
// control characters.
bool Literable(const std::string& s) {
  // A line that starts with a tab reads as a tab in the indentation.
  if (s.empty() || s.front() == ' ' || s.front() == '\n' || s.front() == '\t' ||
      s.find("\n\t") != std::string::npos || NeedsEscape(s)) {
    return false;
  }
  for (unsigned char c : s) {
    if (c == '\r' || (c != '\n' && IsControl(c))) return false;
  }
  return true;
}

class Emitter {
 public:
  std::string Document(const Node& n) {
    if (IsBlockCollection(n)) {
      const std::string props = Props(n);
      if (!props.empty()) out_ += "--- " + props.substr(0, props.size() - 1) + Comment(n) + "\n";
      Block(n, 0, false);
    } else if (IsLiteral(n)) {
      out_ += Props(n);
      Literal(n, 2);
    } else {
      out_ += Inline(n, false) + Comment(n) + "\n";
    }
    return std::move(out_);
  }

 private:
  static bool IsLiteral(const Node& n) {
    return n.kind == Kind::kScalar && (n.style == Style::kLiteral || n.style == Style::kFolded) &&
           Literable(n.value);
  }
  static bool IsBlockCollection(const Node& n) {
    return (n.kind == Kind::kMapping || n.kind == Kind::kSequence) && n.style != Style::kFlow &&
           !n.children.empty();
  }
  static std::string Comment(const Node& n) { return n.comment.empty() ? "" : " " + n.comment; }

  // A tag as it can be written: a "!" or "!!" shorthand, or a whole URI in "!<...>"; bytes a tag
  // may not hold written as %XX (in a shorthand also '!', which would end a named handle).
  static std::string TagText(const std::string& tag) {
    // "!!" with nothing after it (a tag cut at a NUL byte) can only be written whole.
    if (tag == "!!") return "!<tag:yaml.org,2002:>";
    const bool verbatim = tag.empty() || tag[0] != '!';
    size_t start = verbatim ? 0 : (tag.rfind("!!", 0) == 0 ? 2 : 1);
    std::string out = verbatim ? "!<" : tag.substr(0, start);
    for (size_t i = start; i < tag.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(tag[i]);
      const bool ok = std::isalnum(c) ||
                      std::string_view("-;/?:@&=+$_.~*'()").find(static_cast<char>(c)) !=
                          std::string_view::npos ||
                      (verbatim && std::string_view(",[]!").find(static_cast<char>(c)) !=
                                       std::string_view::npos);
      if (ok) {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%%%02X", c);
        out += buf;
      }
    }
    return verbatim ? out + ">" : out;
  }

  // "&anchor !tag " (each when present).
  static std::string Props(const Node& n) {
    std::string p;
    if (!n.anchor.empty()) p += "&" + n.anchor + " ";
    if (!n.tag.empty()) p += TagText(n.tag) + " ";
    return p;
  }

  static std::string ScalarText(const Node& n, bool flow) {
    const std::string& s = n.value;
    switch (n.style) {
      case Style::kPlain:
        // An empty plain scalar is null; in flow it is written "~", and with a tag "" keeps
        // the tag's meaning.
        if (s.empty()) return !n.tag.empty() ? "\"\"" : flow ? "~" : "";
        return PlainSafe(s, flow) ? s : DoubleQuoted(s);
      case Style::kSingleQuoted:
        return SingleQuotable(s) ? SingleQuoted(s) : DoubleQuoted(s);
      default:
        return DoubleQuoted(s);
    }
  }

  // A node on one line: scalars (block scalars double-quoted), aliases, and collections in flow
  // style.
  static std::string Inline(const Node& n, bool flow) {
    if (n.kind == Kind::kAlias) return "*" + n.value;
    std::string props = Props(n);
    if (n.kind == Kind::kScalar) {
      std::string text = ScalarText(n, flow);
      if (text.empty() && !props.empty()) props.pop_back();
      return props + text;
    }
    std::string out = props + (n.kind == Kind::kSequence ? "[" : "{");
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (n.kind == Kind::kSequence) {
        if (i > 0) out += ", ";
        out += Inline(*n.children[i], true);
      } else if (i % 2 == 0) {
        if (i > 0) out += ", ";
        // A key too long to be implicit is written as an explicit one.
        std::string k = Key(*n.children[i]);
        out += k.size() > kMaxImplicitKey ? "? " + k + " :" : k + ":";
      } else {
        std::string v = Inline(*n.children[i], true);
        out += v.empty() ? "" : " " + v;
      }
    }
    return out + (n.kind == Kind::kSequence ? "]" : "}");
  }

  // An alias key is followed by a space: ':' may belong to an anchor's name.
  static std::string Key(const Node& key) {
    std::string k = Inline(key, true);
    return key.kind == Kind::kAlias ? k + " " : k;
  }

  void Indent(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // A block scalar's header (after what precedes it on the line) and its lines at `indent`.
  void Literal(const Node& n, int indent) {
    std::string body = n.value;
    std::string chomp = "-";
    if (!body.empty() && body.back() == '\n') {
      body.pop_back();
      chomp = !body.empty() && body.back() == '\n' ? "+" : "";
    }
    out_ += "|" + chomp + Comment(n) + "\n";
    size_t start = 0;
    for (;;) {
      size_t nl = body.find('\n', start);
      std::string_view line(body.data() + start,
                            (nl == std::string::npos ? body.size() : nl) - start);
      if (!line.empty()) Indent(indent);
      out_.append(line);
      out_ += "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }

  // The value that follows "key:" or "-" on the current line.
  void After(const Node& v, int indent, const std::string& key_comment) {
    if (IsBlockCollection(v)) {
      std::string props = Props(v);
      if (!props.empty()) props.pop_back();
      if (!key_comment.empty() && !props.empty()) {
        // The key's comment ends its line; the properties go on the next, above the collection.
        out_ += " " + key_comment + "\n";
        Indent(indent);
        out_ += props + "\n";
      } else {
        out_ += props.empty() ? "" : " " + props;
        out_ += key_comment.empty() ? "" : " " + key_comment;
        out_ += "\n";
      }
      Block(v, indent, false);
      return;
    }
    std::string text = IsLiteral(v) ? std::string() : Inline(v, false);
    if (!IsLiteral(v) && text.empty()) {
      // Nothing follows on the line but a comment, which reads back as the key's.
      const std::string& c = key_comment.empty() ? v.comment : key_comment;
      out_ += (c.empty() ? "" : " " + c) + "\n";
      return;
    }
    if (!key_comment.empty()) {
      out_ += " " + key_comment + "\n";
      Indent(indent);
    } else {
      out_ += " ";
    }
    if (IsLiteral(v)) {
      out_ += Props(v);
      Literal(v, indent);
      return;
    }
    out_ += text + Comment(v) + "\n";
  }

  // A non-empty block collection at `indent`; the first line is already indented when
  // `inline_first` (an item of a sequence whose "- " precedes it).
  void Block(const Node& n, int indent, bool inline_first) {
    if (n.kind == Kind::kSequence) {
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i > 0 || !inline_first) Indent(indent);
        out_ += "-";
        const Node& item = *n.children[i];
        if (IsBlockCollection(item) && Props(item).empty() && item.comment.empty()) {
          out_ += " ";
          Block(item, indent + 2, true);
        } else {
          After(item, indent + 2, "");
        }
      }
      return;
    }
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      if (i > 0 || !inline_first) Indent(indent);
      const Node& key = *n.children[i];
      const Node& value = *n.children[i + 1];
      std::string k = Key(key);
      if (k.size() > kMaxImplicitKey || (key.kind == Kind::kScalar && k.empty())) {
        if (k.empty()) k = "~";
        out_ += "? " + k + "\n";
        Indent(indent);
      } else {
        out_ += k;
      }
      out_ += ":";
      After(value, indent + 2, key.comment);
    }
  }

  std::string out_;
};

}  // namespace

std::string Emit(const Node& node) { return Emitter().Document(node); }

bool IsPlainText(std::string_view text) {
  return PlainSafe(std::string(text), /*flow=*/false) && Resolve(text) == "!!str";
}

}  // namespace morva::yaml
