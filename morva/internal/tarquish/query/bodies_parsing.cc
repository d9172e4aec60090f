// parse_csv, parse_json, parse_yaml, format_json, format_yaml and parse_url.
//
// Message content reaches every parser here, so each is bounded: JSON and YAML in nesting depth,
// YAML also in the values its aliases expand to (an alias shares its node in the parser, but
// becomes a copy in the result).

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Array;
using value::Bytes;
using value::Kind;
using value::Object;
using value::Value;
using vt::core::Sprintf;

namespace {

constexpr size_t kMaxParseDepth = 1000;
// What a YAML document may expand to through its aliases.
constexpr size_t kMaxYAMLNodes = 1'000'000;
constexpr size_t kMaxYAMLBytes = 64 << 20;

Result<Bytes> TargetBytes(const Value& v) {
  if (!v.is(Kind::kString) && !v.is(Kind::kBytes)) return value::NewTypeError(v, {value::TString});
  return v.str();
}

// --- parse_csv ---

struct CSVOptions {
  char32_t delimiter = ',';
  std::string delimiter_text = ",";
  bool lazy_quotes = false;
};

// The number of code points of a UTF-8 text, and the first of them.
size_t CodePoints(std::string_view s, char32_t* first) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) == 0x80) continue;
    if (n == 0) {
      if (c < 0x80) {
        *first = c;
      } else {
        // The value is only compared with the reserved delimiters, all ASCII or U+FFFD.
        *first = s.substr(i, 3) == "\xEF\xBF\xBD" ? 0xFFFD : 0x80;
      }
    }
    ++n;
  }
  return n;
}

Error CSVParseError(size_t line, size_t column, std::string_view what) {
  return Error(Sprintf("parse error on line %v, column %v: %v", line, column, what));
}

// Reads every record of an RFC 4180 text: records end at a line feed (a carriage return before
// it is dropped), empty lines are skipped, a quoted field may hold delimiters, line breaks and
// doubled quotes, and every record must have as many fields as the first.
Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view in, const CSVOptions& o) {
  const std::string_view delim = o.delimiter_text;
  std::vector<std::vector<std::string>> records;
  size_t line = 1, pos = 0, fields_per_record = 0;
  auto at_delim = [&](size_t p) { return in.substr(p, delim.size()) == delim; };
  while (pos < in.size()) {
    // Empty lines (and a lone carriage return before a line feed) are skipped.
    if (in[pos] == '\n') {
      ++pos;
      ++line;
      continue;
    }
    if (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n') {
      pos += 2;
      ++line;
      continue;
    }
    const size_t record_line = line;
    size_t line_start = pos;
    std::vector<std::string> record;
    bool end_of_record = false;
    while (!end_of_record) {
      std::string field;
      if (pos < in.size() && in[pos] == '"') {
        // A quoted field.
        const size_t quote_col = pos - line_start + 1;
        ++pos;
        bool closed = false;
        while (pos < in.size()) {
          const char c = in[pos];
          if (c == '"') {
            if (pos + 1 < in.size() && in[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            // A closing quote must end the field.
            const size_t after = pos + 1;
            if (after >= in.size() || in[after] == '\n' || at_delim(after) ||
                (in[after] == '\r' && after + 1 < in.size() && in[after + 1] == '\n') ||
                (in[after] == '\r' && after + 1 == in.size())) {
              pos = after;
              closed = true;
              break;
            }
            if (!o.lazy_quotes) {
              return CSVParseError(line, after - line_start + 1,
                                   "extraneous or missing \" in quoted field");
            }
            field += '"';
            ++pos;
            continue;
          }
          if (c == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n') {
            field += '\n';
            pos += 2;
            ++line;
            line_start = pos;
            continue;
          }
          if (c == '\n') {
            ++line;
            line_start = pos + 1;
          }
          field += c;
          ++pos;
        }
        if (!closed) {
          if (!o.lazy_quotes) {
            return CSVParseError(line, pos - line_start + 1,
                                 "extraneous or missing \" in quoted field");
          }
        }
        (void)quote_col;
      } else {
        // An unquoted field runs to the delimiter or the end of the line.
        while (pos < in.size() && in[pos] != '\n' && !at_delim(pos)) {
          if (in[pos] == '\r' && (pos + 1 == in.size() || in[pos + 1] == '\n')) break;
          if (in[pos] == '"' && !o.lazy_quotes) {
            return CSVParseError(line, pos - line_start + 1, "bare \" in non-quoted field");
          }
          field += in[pos++];
        }
      }
      record.push_back(std::move(field));
      if (pos < in.size() && at_delim(pos)) {
        pos += delim.size();
        continue;
      }
      end_of_record = true;
      if (pos < in.size() && in[pos] == '\r') ++pos;
      if (pos < in.size() && in[pos] == '\n') {
        ++pos;
        ++line;
      }
    }
    if (records.empty()) {
      fields_per_record = record.size();
    } else if (record.size() != fields_per_record) {
      return Error(Sprintf("record on line %v: wrong number of fields", record_line));
    }
    records.push_back(std::move(record));
  }
  return records;
}

Result<simpleMethod> ParseCSVCtor(const ParsedParamsPtr& args) {
  // The arguments are read at every call, in this order, so a bad delimiter fails each call.
  return simpleMethod([args](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(bool header, args->FieldBool("parse_header_row"));
    VT_ASSIGN_OR_RETURN(std::string delim, args->FieldString("delimiter"));
    CSVOptions o;
    if (CodePoints(delim, &o.delimiter) != 1) {
      return Error("delimiter value must be exactly one character");
    }
    o.delimiter_text = delim;
    VT_ASSIGN_OR_RETURN(o.lazy_quotes, args->FieldBool("lazy_quotes"));
    VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
    if (o.delimiter == '"' || o.delimiter == '\r' || o.delimiter == '\n' || o.delimiter == 0 ||
        o.delimiter == 0xFFFD) {
      return Error("csv: invalid field or comment delimiter");
    }
    VT_ASSIGN_OR_RETURN(auto records, ReadCSV(in.view(), o));
    if (records.empty()) return Error("zero records were parsed");
    Array out;
    if (!header) {
      for (auto& rec : records) {
        Array row;
        for (std::string& f : rec) row.push_back(Value::String(std::move(f)));
        out.push_back(Value::MakeArray(std::move(row)));
      }
      return Value::MakeArray(std::move(out));
    }
    const std::vector<std::string>& keys = records[0];
    for (size_t r = 1; r < records.size(); ++r) {
      Object obj;
      for (size_t i = 0; i < keys.size(); ++i) {
        obj.insert_or_assign(Bytes(keys[i]), Value::String(std::move(records[r][i])));
      }
      out.push_back(Value::MakeObject(std::move(obj)));
    }
    return Value::MakeArray(std::move(out));
  });
}

// --- parse_json, format_json ---

// The length of the first JSON value of s after leading white space, found by its brackets and
// strings alone; what follows is not looked at. The whole text when the value never closes, so
// the decoder reports the truncation.
size_t FirstJSONValue(std::string_view s) {
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && blank(s[i])) ++i;
  if (i == s.size()) return s.size();
  const char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char d = s[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (depth == 0) return i + 1;
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // A scalar runs to the next structural character or blank.
  while (i < s.size() && !blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != '{' &&
         s[i] != '[' && s[i] != '"') {
    ++i;
  }
  return i;
}

Result<simpleMethod> ParseJSONCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::optional<bool> use_number, args->FieldOptionalBool("use_number"));
  value::DecodeOptions opts;
  opts.use_number = use_number.value_or(false);
  opts.max_depth = kMaxParseDepth;
  return simpleMethod([opts](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
    std::string_view text = in.view();
    Result<Value> doc = value::DecodeJSON(text.substr(0, FirstJSONValue(text)), opts);
    if (!doc.ok()) return WrapWith("failed to parse value as JSON: ", doc.error());
    return doc;
  });
}

Result<simpleMethod> FormatJSONCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string indent, args->FieldString("indent"));
  VT_ASSIGN_OR_RETURN(bool no_indent, args->FieldBool("no_indent"));
  VT_ASSIGN_OR_RETURN(bool escape_html, args->FieldBool("escape_html"));
  value::EncodeOptions opts;
  opts.escape_html = escape_html;
  if (!no_indent) opts.indent = indent;
  return simpleMethod([opts](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(std::string out, value::EncodeJSON(v, opts));
    return Value::ByteString(Bytes::Adopt(std::move(out)));
  });
}

// --- parse_yaml ---

bool IsDigits(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

// A plain scalar by the YAML 1.2 core schema.
Value ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto dec = [](char c) { return c >= '0' && c <= '9'; };
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::optional<uint64_t> magnitude;
  int base = 0;
  std::string_view digits;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && IsDigits(std::string_view(s).substr(2), oct)) {
    base = 8;
    digits = std::string_view(s).substr(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' &&
             IsDigits(std::string_view(s).substr(2), hex)) {
    base = 16;
    digits = std::string_view(s).substr(2);
  } else if (IsDigits(body, dec)) {
    base = 10;
    digits = body;
  }
  if (base != 0) {
    uint64_t m = 0;
    bool overflow = false;
    for (char c : digits) {
      const uint64_t d = dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      if (m > (UINT64_MAX - d) / static_cast<uint64_t>(base)) {
        overflow = true;
        break;
      }
      m = m * static_cast<uint64_t>(base) + d;
    }
    if (!overflow) magnitude = m;
    if (magnitude) {
      if (!negative) {
        if (*magnitude <= static_cast<uint64_t>(INT64_MAX)) {
          return Value::Int(static_cast<int64_t>(*magnitude));
        }
        return Value::Uint(*magnitude);
      }
      if (*magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        return Value::Int(static_cast<int64_t>(0 - *magnitude));
      }
    }
    if (base != 10) return Value::String(s);
    // A decimal integer beyond 64 bits reads as a float below.
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value::Float(negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::Float(std::nan(""));
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  const size_t int_start = i;
  while (i < body.size() && dec(body[i])) ++i;
  const bool int_part = i > int_start;
  bool frac_part = false;
  if (i < body.size() && body[i] == '.') {
    ++i;
    const size_t f = i;
    while (i < body.size() && dec(body[i])) ++i;
    frac_part = i > f;
    if (!int_part && !frac_part) return Value::String(s);
  } else if (!int_part) {
    return Value::String(s);
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const size_t e = i;
    while (i < body.size() && dec(body[i])) ++i;
    if (i == e) return Value::String(s);
  }
  if (i != body.size()) return Value::String(s);
  double f = 0;
  if (value::ReadFloat64(s, &f) == value::FloatStatus::kInvalidSyntax) return Value::String(s);
  return Value::Float(f);
}

struct YAMLBudget {
  size_t nodes = 0;
  size_t bytes = 0;
};

Result<Value> FromYAML(const YAML::Node& n, size_t depth, YAMLBudget& budget) {
  if (depth > kMaxParseDepth) return Error("the document is nested too deeply");
  if (++budget.nodes > kMaxYAMLNodes) return Error("the document expands to too many values");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      budget.bytes += s.size();
      if (budget.bytes > kMaxYAMLBytes) return Error("the document expands to too many bytes");
      if (n.Tag() == "?") return ResolvePlainScalar(s);
      return Value::String(s);
    }
    case YAML::NodeType::Sequence: {
      Array out;
      out.reserve(n.size());
      for (const YAML::Node& e : n) {
        VT_ASSIGN_OR_RETURN(Value v, FromYAML(e, depth + 1, budget));
        out.push_back(std::move(v));
      }
      return Value::MakeArray(std::move(out));
    }
    case YAML::NodeType::Map: {
      Object out;
      for (const auto& kv : n) {
        // Keys that are not scalars cannot be text keys.
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          return Error("a mapping key is not a scalar");
        }
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string("null");
        budget.bytes += key.size();
        VT_ASSIGN_OR_RETURN(Value v, FromYAML(kv.second, depth + 1, budget));
        out.insert_or_assign(Bytes(key), std::move(v));
      }
      return Value::MakeObject(std::move(out));
    }
  }
  return Value();
}

// The offset of the opening bracket of the flow collection at nesting level `level` (from 1),
// skipping quoted scalars and comments, or npos.
size_t FlowOpeningAt(std::string_view text, int64_t level) {
  int64_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (c == '"' && text[i] == '\\') ++i;
      }
    } else if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n')) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth == level) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// The parser refuses nesting past its own depth with a text meant for files ("bad file") and a
// mark whose line and column are left unset; its offset is how far its scanner had read, which
// for flow collections is the end of them. So the position is that of the opening bracket that
// went too deep (a document that is not itself a flow collection stands one level above its
// first one), else the scanner's offset; line and column from 1, in bytes.
Error DeepYAMLError(std::string_view text, const YAML::DeepRecursion& e) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  const bool flow_root =
      start != std::string_view::npos && (text[start] == '[' || text[start] == '{');
  size_t pos = FlowOpeningAt(text, e.depth() - (flow_root ? 0 : 1));
  if (pos == std::string_view::npos) {
    pos = std::min<size_t>(e.mark.pos < 0 ? 0 : static_cast<size_t>(e.mark.pos), text.size());
  }
  size_t line = 1, column = 1;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return Error(Sprintf(
      "failed to parse value as YAML: yaml-cpp: error at line %v, column %v: the document is "
      "nested more than %v levels deep",
      line, column, e.depth() - 1));
}

Result<simpleMethod> ParseYAMLCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
    YAML::Node root;
    try {
      root = YAML::Load(in.str());
    } catch (const YAML::DeepRecursion& e) {
      return DeepYAMLError(in.view(), e);
    } catch (const YAML::Exception& e) {
      return Error(std::string("failed to parse value as YAML: ") + e.what());
    }
    YAMLBudget budget;
    Result<Value> out = FromYAML(root, 0, budget);
    if (!out.ok()) return WrapWith("failed to parse value as YAML: ", out.error());
    return out;
  });
}

// --- format_yaml ---

// Writes block-style YAML: keys in order, four spaces per level, text quoted only where a plain
// scalar would read back as something else.
class YAMLWriter {
 public:
  Error Write(const Value& v) { return Node(v, 0, /*in_line=*/false); }
  std::string Take() { return std::move(out_); }

 private:
  static bool PlainSafe(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
      return false;
    }
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
      return false;
    }
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f) return false;
    }
    return ResolvePlainScalar(std::string(s)).is(Kind::kString);
  }

  void Text(std::string_view s) {
    if (PlainSafe(s)) {
      out_.append(s);
      return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out_ += "\\x";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 15];
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  Error Scalar(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        out_ += "null";
        return {};
      case Kind::kBool:
        out_ += v.bool_value() ? "true" : "false";
        return {};
      case Kind::kInt:
        out_ += std::to_string(v.int_value());
        return {};
      case Kind::kUint:
        out_ += std::to_string(v.uint_value());
        return {};
      case Kind::kFloat: {
        const double f = v.float_value();
        if (std::isnan(f)) {
          out_ += ".nan";
        } else if (std::isinf(f)) {
          out_ += f > 0 ? ".inf" : "-.inf";
        } else {
          out_ += value::FormatFloat(f);
        }
        return {};
      }
      case Kind::kNumber:
        out_.append(v.number_text());
        return {};
      case Kind::kString:
      case Kind::kBytes:
        Text(v.str().view());
        return {};
      case Kind::kTimestamp:
        Text(value::IToString(v));
        return {};
      default:
        return Error(Sprintf("yaml: cannot marshal a value of type %v", value::ITypeOf(v)));
    }
  }

  static bool IsBlock(const Value& v) {
    return (v.is(Kind::kObject) && !v.object().empty()) ||
           (v.is(Kind::kArray) && !v.array().empty());
  }

  void Indent(size_t n) { out_.append(n, ' '); }

  // Writes v at indent; in_line means the first line's indentation is already written.
  Error Node(const Value& v, size_t indent, bool in_line) {
    if (indent / 4 > kMaxParseDepth) return Error("yaml: the value is nested too deeply");
    if (v.is(Kind::kObject) && !v.object().empty()) {
      bool first = true;
      for (const auto& [k, x] : v.object()) {
        if (!(first && in_line)) Indent(indent);
        first = false;
        Text(k.view());
        out_ += ':';
        if (IsBlock(x)) {
          out_ += '\n';
          VT_RETURN_IF_ERROR(Node(x, indent + 4, false));
        } else {
          out_ += ' ';
          VT_RETURN_IF_ERROR(Node(x, indent, true));
        }
      }
      return {};
    }
    if (v.is(Kind::kArray) && !v.array().empty()) {
      bool first = true;
      for (const Value& x : v.array()) {
        if (!(first && in_line)) Indent(indent);
        first = false;
        out_ += "- ";
        VT_RETURN_IF_ERROR(Node(x, indent + 2, true));
      }
      return {};
    }
    if (v.is(Kind::kObject)) {
      out_ += "{}\n";
      return {};
    }
    if (v.is(Kind::kArray)) {
      out_ += "[]\n";
      return {};
    }
    VT_RETURN_IF_ERROR(Scalar(v));
    out_ += '\n';
    return {};
  }

  std::string out_;
};

Result<simpleMethod> FormatYAMLCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    YAMLWriter w;
    VT_RETURN_IF_ERROR(w.Write(v));
    return Value::ByteString(Bytes::Adopt(w.Take()));
  });
}

}  // namespace

void AddParsingBodies(Bodies& b) {
  AddSimpleMethod(b, "parse_csv", ParseCSVCtor);
  AddSimpleMethod(b, "parse_json", ParseJSONCtor);
  AddSimpleMethod(b, "parse_yaml", ParseYAMLCtor);
  AddSimpleMethod(b, "format_json", FormatJSONCtor);
  AddSimpleMethod(b, "format_yaml", FormatYAMLCtor);
  AddURLBody(b);
}

}  // namespace morva::tarquish::query
