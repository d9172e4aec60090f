/*
 * Converts between YAML nodes and generic values. DecodeValue first measures the expanded document
 * against the remaining budget and only then runs a Decoder, whose Decode recurses through
 * sequences and, by way of Pairs and Merge, through mappings, all adding to the same two counters.
 * Scalars are sorted by ShortTag and parsed by ReadInt or the typed functions. EncodeValue goes
 * the other way and consults Resolve, so that text and floats are written in a form that reads
 * back as the same type.
 */
#include "morva/internal/yaml/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "morva/internal/value/numbers.h"
#include "pkg/core/sprintf.h"

namespace morva::yaml {
namespace {

using value::Value;
using vt::core::Errorf;
using vt::core::Result;

// Expansion through aliases may nest deeper than the tree itself; this bounds the recursion.
constexpr int kMaxDecodeDepth = 1024;

vt::core::Error CannotUnmarshal(const Node& n, std::string_view into) {
  return Errorf("yaml: line %d: cannot unmarshal %v into %v", n.line, ShortTag(n), into);
}

// The integer of an "!!int" text: decimal with an optional sign, "0o" octal or "0x" hex.
struct ParsedInt {
  bool ok = false;
  bool negative = false;
  uint64_t magnitude = 0;
};

// Strips a prefix or a sign, never both, and parses the rest as an unsigned magnitude. from_chars
// doesn't accept "0x", so the prefix has to go first. The result is ok only if the whole text was
// consumed and fits 64 bits: 18446744073709551615 passes, 18446744073709551616 and "12x" don't.
ParsedInt ReadInt(std::string_view s) {
  ParsedInt out;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return out;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out.magnitude, base);
  out.ok = r.ec == std::errc() && r.ptr == s.data() + s.size();
  return out;
}

bool FitsInt64(const ParsedInt& p, int64_t* v) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!p.negative) {
    if (p.magnitude > kMax) return false;
    *v = static_cast<int64_t>(p.magnitude);
    return true;
  }
  // The negative side reaches one further: magnitude 9223372036854775808 is the int64 minimum. It
  // has its own case because no positive int64 exists to negate.
  if (p.magnitude > kMax + 1) return false;
  *v = p.magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(p.magnitude);
  return true;
}

bool ReadFloat(std::string_view s, double* out) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // strtod needs a terminating null, which a string_view doesn't promise. It stops at the first
  // character it can't use, so the end check turns down "1.5x".
  const std::string text(s);
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

vt::core::Error NodesExceeded(const DecodeBudget& b) {
  return Errorf("yaml: expanding the document's aliases visits more than %d nodes", b.max_nodes);
}

vt::core::Error BytesExceeded(const DecodeBudget& b) {
  return Errorf("yaml: the decoded document exceeds %d bytes", b.max_bytes);
}

// One decoding run. The counters start from what earlier runs used and are shared by the whole
// recursion; the caller's budget changes only when TakeUsed copies them back.
class Decoder {
 public:
  explicit Decoder(DecodeBudget b) : budget_(b), visited_(b.used_nodes), bytes_(b.used_bytes) {}

  void TakeUsed(DecodeBudget* b) const {
    b->used_nodes = visited_;
    b->used_bytes = bytes_;
  }

  Result<Value> Decode(const Node& in, int depth) {
    if (depth > kMaxDecodeDepth) {
      return Errorf("yaml: aliases expand deeper than %d levels", kMaxDecodeDepth);
    }
    // Counted per visit, before unwrapping: an alias and its target cost one node together, but a
    // target reached through three aliases is paid for three times, children included.
    if (++visited_ > budget_.max_nodes) return NodesExceeded(budget_);
    const Node& n = Unwrap(in);
    switch (n.kind) {
      case Kind::kScalar:
        return Scalar(n);
      case Kind::kSequence: {
        value::Array items;
        items.reserve(n.children.size());
        for (const NodePtr& c : n.children) {
          Result<Value> v = Decode(*c, depth + 1);
          if (!v.ok()) return v.error();
          items.push_back(std::move(*v));
        }
        return Value::MakeArray(std::move(items));
      }
      case Kind::kMapping: {
        value::Object obj;
        if (auto e = Pairs(n, depth, obj)) return e;
        return Value::MakeObject(std::move(obj));
      }
      case Kind::kAlias:
        break;
    }
    return vt::core::Error("yaml: an alias without its node");
  }

 private:
  vt::core::Error Charge(size_t bytes) {
    bytes_ += bytes;
    if (bytes_ > budget_.max_bytes) return BytesExceeded(budget_);
    return {};
  }

  Result<Value> Scalar(const Node& n) {
    const std::string tag = ShortTag(n);
    // Charged before the value is built. DecodeValue gives MeasureExpansion the same sizeof(Value)
    // per scalar, so the two must change together.
    if (auto e = Charge(n.value.size() + sizeof(Value))) return e;
    if (tag == "!!null") return Value();
    if (tag == "!!bool") {
      Result<bool> b = DecodeBool(n);
      if (!b.ok()) return b.error();
      return Value::Bool(*b);
    }
    if (tag == "!!int") {
      ParsedInt p = ReadInt(n.value);
      int64_t i = 0;
      if (p.ok && FitsInt64(p, &i)) return Value::Int(i);
      // Above the int64 maximum the value is kept unsigned. Numbers below the int64 minimum, and
      // texts that ReadInt turned down, end in the error.
      if (p.ok && !p.negative) return Value::Uint(p.magnitude);
      return Errorf("yaml: line %d: integer %s is out of range", n.line, n.value);
    }
    if (tag == "!!float") {
      Result<double> f = DecodeFloat(n);
      if (!f.ok()) return f.error();
      return Value::Float(*f);
    }
    return Value::String(n.value);
  }

  // A mapping's pairs into obj, merge keys applied: the mapping's own keys win over merged ones,
  // and among merged sources the first wins.
  vt::core::Error Pairs(const Node& n, int depth, value::Object& obj) {
    // Merged pairs are gathered apart and added last, so the position of "<<" among the keys makes
    // no difference. With own x: 3 and merged {x: 1, y: 1}, x stays 3 and only y is added.
    value::Object merged;
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& key = Unwrap(*n.children[i]);
      const Node& val = *n.children[i + 1];
      if (IsMergeKey(key)) {
        if (auto e = Merge(val, depth, merged)) return e;
        continue;
      }
      if (key.kind != Kind::kScalar) {
        return Errorf("yaml: line %d: a mapping key that is not a scalar", key.line);
      }
      // A key costs its text but no node visit, and a repeated key is charged again although only
      // its last value is kept.
      if (auto e = Charge(key.value.size())) return e;
      Result<Value> v = Decode(val, depth + 1);
      if (!v.ok()) return v.error();
      obj.insert_or_assign(value::Bytes(key.value), std::move(*v));
    }
    for (auto& [k, v] : merged) obj.try_emplace(k, std::move(v));
    return {};
  }

  // Takes one mapping or a sequence of them, possibly behind aliases. Each source goes through
  // Pairs into a scratch object, which applies its own merge keys, and try_emplace then lets
  // earlier sources win: {x: 1, y: 1} followed by {y: 2, z: 2} gives x 1, y 1, z 2. An empty
  // sequence is an error.
  vt::core::Error Merge(const Node& val, int depth, value::Object& merged) {
    const Node& v = Unwrap(val);
    std::vector<const Node*> sources;
    if (v.kind == Kind::kMapping) {
      sources.push_back(&v);
    } else if (v.kind == Kind::kSequence) {
      for (const NodePtr& c : v.children) sources.push_back(&Unwrap(*c));
    }
    if (sources.empty()) return Errorf("yaml: line %d: a merge key needs a mapping", v.line);
    for (const Node* src : sources) {
      if (src->kind != Kind::kMapping) {
        return Errorf("yaml: line %d: a merge key needs mappings", src->line);
      }
      // Sources go to Pairs without passing through Decode, so their visit is counted here.
      if (++visited_ > budget_.max_nodes) return NodesExceeded(budget_);
      value::Object from;
      if (auto e = Pairs(*src, depth + 1, from)) return e;
      for (auto& [k, x] : from) merged.try_emplace(k, std::move(x));
    }
    return {};
  }

  DecodeBudget budget_;
  size_t visited_;
  size_t bytes_;
};

// Carries a node inside an opaque value. Its distinct type is what AsNode recognizes by
// dynamic_cast, and the NodePtr keeps the node alive.
struct NodeHolder final : value::Opaque {
  explicit NodeHolder(NodePtr n) : node(std::move(n)) {}
  NodePtr node;
};

// A scalar holding the text, quoted when written plain it would read as another type.
NodePtr TextNode(std::string_view s) {
  // Plain "5" would read back as an int and "true" as a bool, so both get quotes; "yes" resolves
  // to "!!str" and stays plain.
  const bool plain = Resolve(s) == "!!str" && !s.empty();
  return Node::Scalar(std::string(s), plain ? Style::kPlain : Style::kDoubleQuoted);
}

std::string FloatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f < 0 ? "-.inf" : ".inf";
  std::string s = value::FormatFloat(f);
  // A text such as "2" would resolve to an int; the suffix makes it "2.0".
  if (Resolve(s) != "!!float") s += ".0";
  return s;
}

}  // namespace

Result<Value> DecodeValue(const Node& node, DecodeBudget budget) {
  return DecodeValue(node, &budget);
}

Result<Value> DecodeValue(const Node& node, DecodeBudget* remaining) {
  try {
    // The decoding's own count, measured first: a document that would exceed the budget is
    // refused before any of it is decoded, with the error the decoding would have reached.
    ExpansionCost cost;
    cost.every_node = false;
    cost.scalar_bytes = sizeof(Value);
    Result<ExpansionSize> size = MeasureExpansion(node, cost);
    if (!size.ok()) return size.error();
    // The first test keeps the subtraction from wrapping, and subtracting instead of adding avoids
    // overflow for a huge size. With a maximum of 1000 and 990 used, a size of 10 passes and 11 is
    // refused.
    if (remaining->used_nodes > remaining->max_nodes ||
        size->nodes > remaining->max_nodes - remaining->used_nodes) {
      return NodesExceeded(*remaining);
    }
    if (remaining->used_bytes > remaining->max_bytes ||
        size->bytes > remaining->max_bytes - remaining->used_bytes) {
      return BytesExceeded(*remaining);
    }
    Decoder d(*remaining);
    Result<Value> v = d.Decode(node, 0);
    // Runs after a failed Decode too, so partial work is counted. An exception from Decode skips
    // it and leaves the caller's counts as they were.
    d.TakeUsed(remaining);
    return v;
  } catch (const std::bad_alloc&) {
    return vt::core::Error("yaml: out of memory decoding the document");
  }
}

Result<std::string> DecodeString(const Node& node) {
  const Node& n = Unwrap(node);
  if (n.kind != Kind::kScalar) return CannotUnmarshal(n, "string");
  if (ShortTag(n) == "!!null") return std::string();
  return n.value;
}

Result<int64_t> DecodeInt(const Node& node) {
  const Node& n = Unwrap(node);
  int64_t i = 0;
  if (n.kind != Kind::kScalar || ShortTag(n) != "!!int") return CannotUnmarshal(n, "int64");
  ParsedInt p = ReadInt(n.value);
  if (!p.ok || !FitsInt64(p, &i)) {
    return Errorf("yaml: line %d: integer %s is out of range for int64", n.line, n.value);
  }
  return i;
}

Result<double> DecodeFloat(const Node& node) {
  const Node& n = Unwrap(node);
  const std::string tag = n.kind == Kind::kScalar ? ShortTag(n) : "";
  double f = 0;
  // Works from the magnitude, so values outside int64 are accepted, rounded where a double can't
  // hold them exactly. An integer over 64 bits gets the error at the end.
  if (tag == "!!int") {
    ParsedInt p = ReadInt(n.value);
    if (p.ok)
      return p.negative ? -static_cast<double>(p.magnitude) : static_cast<double>(p.magnitude);
  } else if (tag == "!!float" && ReadFloat(n.value, &f)) {
    return f;
  }
  return CannotUnmarshal(n, "float64");
}

Result<bool> DecodeBool(const Node& node) {
  const Node& n = Unwrap(node);
  if (n.kind != Kind::kScalar || ShortTag(n) != "!!bool") return CannotUnmarshal(n, "bool");
  const std::string_view s = n.value;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Reached by an explicit tag on other text, such as "!!bool yes", since ShortTag returns a
  // written tag without looking at the value.
  return CannotUnmarshal(n, "bool");
}

NodePtr EncodeValue(const Value& v) {
  switch (v.kind()) {
    case value::Kind::kBool:
      return Node::Scalar(v.bool_value() ? "true" : "false");
    case value::Kind::kInt:
      return Node::Scalar(std::to_string(v.int_value()));
    case value::Kind::kUint:
      return Node::Scalar(std::to_string(v.uint_value()));
    case value::Kind::kFloat:
      return Node::Scalar(FloatText(v.float_value()));
    case value::Kind::kNumber: {
      std::string text(v.number_text());
      if (Resolve(text) == "!!int" || Resolve(text) == "!!float") return Node::Scalar(text);
      return TextNode(text);
    }
    case value::Kind::kString:
    case value::Kind::kBytes:
      return TextNode(v.str().view());
    case value::Kind::kTimestamp:
      return TextNode(v.timestamp().FormatRFC3339Nano());
    case value::Kind::kArray: {
      NodePtr seq = Node::Sequence();
      for (const Value& e : v.array()) seq->children.push_back(EncodeValue(e));
      return seq;
    }
    case value::Kind::kObject: {
      NodePtr map = Node::Mapping();
      for (const auto& [k, e] : v.object()) {
        map->children.push_back(TextNode(k.view()));
        map->children.push_back(EncodeValue(e));
      }
      return map;
    }
    case value::Kind::kOpaque:
      // The wrapped node itself joins the new tree, not a copy, so a later change to it shows in
      // both places.
      if (NodePtr n = AsNode(v)) return n;
      break;
    default:
      break;
  }
  return Node::Scalar("null");
}

Value NodeValue(NodePtr node) {
  return Value::FromOpaque(std::make_shared<NodeHolder>(std::move(node)));
}

NodePtr AsNode(const Value& v) {
  if (!v.is(value::Kind::kOpaque)) return nullptr;
  auto* h = dynamic_cast<const NodeHolder*>(v.opaque().get());
  return h != nullptr ? h->node : nullptr;
}

}  // namespace morva::yaml
