// parse_csv, parse_json, parse_yaml, format_json, format_yaml and parse_url.
//
// Message content reaches every parser here, so each is bounded: JSON and YAML in nesting depth,
// YAML also in the values its aliases expand to (an alias shares its node in the parser, but
// becomes a copy in the result).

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
#include "morva/internal/value/json_scan.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Array;
using value::Bytes;
using value::Kind;
using value::Object;
using value::Value;
using vt::core::Sprintf;

namespace {

// Bounds the nesting parse_json accepts and also, through the indentation, how deep format_yaml
// writes.
constexpr size_t kMaxParseDepth = 1000;
// What a YAML document may expand to through its aliases.
constexpr size_t kMaxYAMLNodes = 1'000'000;
// 64 MiB (67,108,864 bytes), applied both to the parse and to the expanded result.
constexpr size_t kMaxYAMLBytes = 64 << 20;
// How deep YAML collections may nest.
constexpr int kMaxYAMLDepth = 256;

Result<Bytes> TargetBytes(const Value& v) {
  // Bytes are accepted as well as strings, though the type error names string alone.
  if (!v.is(Kind::kString) && !v.is(Kind::kBytes)) return value::NewTypeError(v, {value::TString});
  return v.str();
}

// --- parse_csv ---

struct CSVOptions {
  // The code point serves only to validate the delimiter. Matching uses delimiter_text, because a
  // delimiter such as "é" takes more than one byte.
  char32_t delimiter = ',';
  std::string delimiter_text = ",";
  bool lazy_quotes = false;
};

// The number of code points of a UTF-8 text, and the first of them.
size_t CodePoints(std::string_view s, char32_t* first) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Continuation bytes (10xxxxxx) belong to a code point already counted: "é" is C3 A9 and
    // counts once. For an empty text the result is 0 and *first is left untouched.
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

// Callers pass a column that is a byte offset from the start of the line plus one, so a multi-byte
// character advances it by more than one.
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
  // At the end of the input substr gives an empty view, which never equals a delimiter, but a
  // position past the end would throw. Callers must keep p at or below in.size(), and the
  // delimiter must not be empty.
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
    // Kept apart from line, which moves on inside quoted fields, so that a wrong field count is
    // reported at the line where the record began.
    const size_t record_line = line;
    size_t line_start = pos;
    std::vector<std::string> record;
    bool end_of_record = false;
    // Each pass reads one field. After a delimiter at the very end of the input one more pass runs
    // and adds an empty field, so "a," gives two fields.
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
            // A doubled quote stands for one quote and must be tested before the closing case:
            // "a""b" in quotes reads as a"b.
            if (pos + 1 < in.size() && in[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            // A closing quote must end the field.
            const size_t after = pos + 1;
            // The end-of-input test comes first, so the later ones never index past the text. A
            // carriage return counts as an end only before a line feed or as the last byte.
            if (after >= in.size() || in[after] == '\n' || at_delim(after) ||
                (in[after] == '\r' && after + 1 < in.size() && in[after + 1] == '\n') ||
                (in[after] == '\r' && after + 1 == in.size())) {
              pos = after;
              closed = true;
              break;
            }
            // For the text "a"b the stray quote is at offset 2, so the error names column 4, the
            // byte after it. With lazy quotes the quote is kept as text and the field stays open.
            if (!o.lazy_quotes) {
              return CSVParseError(line, after - line_start + 1,
                                   "extraneous or missing \" in quoted field");
            }
            field += '"';
            ++pos;
            continue;
          }
          // A line break inside quotes is stored as a single line feed, whichever form the input
          // used. Both forms advance line and line_start, so later error positions stay right.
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
        // The input ended inside the quotes. With lazy quotes, what was read so far becomes the
        // field.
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
          // A carriage return ends the field only where it belongs to the line ending; elsewhere
          // it is ordinary text.
          if (in[pos] == '\r' && (pos + 1 == in.size() || in[pos + 1] == '\n')) break;
          if (in[pos] == '"' && !o.lazy_quotes) {
            return CSVParseError(line, pos - line_start + 1, "bare \" in non-quoted field");
          }
          field += in[pos++];
        }
      }
      record.push_back(std::move(field));
      // Only a delimiter continues the record, and it is consumed here so that the next pass
      // starts on the next field.
      if (pos < in.size() && at_delim(pos)) {
        pos += delim.size();
        continue;
      }
      end_of_record = true;
      // The line ending is consumed as part of the record; left in place, its line feed would be
      // taken for an empty line and skipped by the outer loop.
      if (pos < in.size() && in[pos] == '\r') ++pos;
      if (pos < in.size() && in[pos] == '\n') {
        ++pos;
        ++line;
      }
    }
    // The first record sets the width for the rest, header or not. Equal widths are what let
    // ParseCSVCtor index every row by the header's columns.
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
    // Rejects an empty delimiter as well as a longer one, which ReadCSV depends on: an empty one
    // would match everywhere and never advance.
    if (CodePoints(delim, &o.delimiter) != 1) {
      return Error("delimiter value must be exactly one character");
    }
    o.delimiter_text = delim;
    VT_ASSIGN_OR_RETURN(o.lazy_quotes, args->FieldBool("lazy_quotes"));
    VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
    // Quotes and line breaks already have a meaning in ReadCSV and cannot also separate fields.
    // The test follows TargetBytes, so a target of the wrong type is reported first.
    if (o.delimiter == '"' || o.delimiter == '\r' || o.delimiter == '\n' || o.delimiter == 0 ||
        o.delimiter == 0xFFFD) {
      return Error("csv: invalid field or comment delimiter");
    }
    VT_ASSIGN_OR_RETURN(auto records, ReadCSV(in.view(), o));
    // Reached for an empty text and for one that holds only empty lines.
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
    // Rows start after the header, so a text with a header alone gives an empty array.
    for (size_t r = 1; r < records.size(); ++r) {
      Object obj;
      for (size_t i = 0; i < keys.size(); ++i) {
        // When a column name occurs twice the later column wins: a header "a,a" over "1,2" gives
        // an object whose a is "2". All values stay strings.
        obj.insert_or_assign(Bytes(keys[i]), Value::String(std::move(records[r][i])));
      }
      out.push_back(Value::MakeObject(std::move(obj)));
    }
    return Value::MakeArray(std::move(out));
  });
}

// --- parse_json, format_json ---

Result<simpleMethod> ParseJSONCtor(const ParsedParamsPtr& args) {
  // The options are read once, when the method is built, and captured by value, unlike those of
  // parse_csv.
  VT_ASSIGN_OR_RETURN(std::optional<bool> use_number, args->FieldOptionalBool("use_number"));
  value::DecodeOptions opts;
  opts.use_number = use_number.value_or(false);
  opts.max_depth = kMaxParseDepth;
  return simpleMethod([opts](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
    std::string_view text = in.view();
    // Only the leading part measured by FirstJSONValue is decoded; text after it does not reach
    // the decoder.
    Result<Value> doc = value::DecodeJSON(text.substr(0, value::FirstJSONValue(text)), opts);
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
  // no_indent wins over indent: the given text is then ignored and the encoder's default stays in
  // place.
  if (!no_indent) opts.indent = indent;
  return simpleMethod([opts](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    // The budget is asked before anything is encoded, so output the run cannot afford is refused
    // without being built. The indent's width is passed because it adds to the size written.
    VT_RETURN_IF_ERROR(AffordWritten(ctx.Budget, v, opts.indent.size()));
    VT_ASSIGN_OR_RETURN(std::string out, value::EncodeJSON(v, opts));
    return Value::ByteString(Bytes::Adopt(std::move(out)));
  });
}

// --- parse_yaml ---

Result<simpleMethod> ParseYAMLCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
    yaml::Limits limits;
    limits.max_bytes = kMaxYAMLBytes;
    limits.max_depth = kMaxYAMLDepth;
    limits.max_nodes = kMaxYAMLNodes;
    auto root = yaml::ParseFirst(in.view(), limits);
    if (!root.ok()) return WrapWith("failed to parse value as YAML: ", root.error());
    // Refused by measure first, so an alias bomb costs nothing to turn down.
    yaml::ExpandBudget expand;
    // The parse limits above do not measure the expansion. Seven levels of lists, each holding ten
    // aliases to the level before, need under a hundred nodes to write but stand for 10^7 leaves,
    // well over the 1,000,000 allowed.
    expand.max_nodes = kMaxYAMLNodes;
    expand.max_bytes = kMaxYAMLBytes;
    if (auto e = yaml::CheckExpansion(**root, expand)) {
      return WrapWith("failed to parse value as YAML: ", e);
    }
    yaml::DecodeBudget budget;
    budget.max_nodes = kMaxYAMLNodes;
    budget.max_bytes = kMaxYAMLBytes;
    // Aliases become copies here, so this step must stay behind CheckExpansion; it carries the
    // same limits in a budget of its own.
    Result<Value> out = yaml::DecodeValue(**root, budget);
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
  // Moves the text out, so it is called once, after Write has succeeded.
  std::string Take() { return std::move(out_); }

 private:
  void Text(std::string_view s) {
    if (yaml::IsPlainText(s)) {
      out_.append(s);
      return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    // The loop variable is unsigned so that bytes from 0x80 up fall through to the plain copy,
    // which keeps UTF-8 text intact, and so that the shifted index into kHex stays within 0 to 15.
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
          // Other control bytes are written as two hex digits: 0x01 becomes \x01 and 0x7f becomes
          // \x7f.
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
        // NaN and the infinities have their own spellings in YAML, so they are handled before
        // FormatFloat.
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
        // Number text is copied without conversion, so its digits are kept exactly.
        out_.append(v.number_text());
        return {};
      case Kind::kString:
      case Kind::kBytes:
        Text(v.str().view());
        return {};
      case Kind::kTimestamp:
        // Goes through Text like a string, so it is quoted if its plain form would not read back
        // as text.
        Text(value::IToString(v));
        return {};
      default:
        return Error(Sprintf("yaml: cannot marshal a value of type %v", value::ITypeOf(v)));
    }
  }

  // Tells whether a value needs lines of its own below its key. Empty collections do not: they are
  // written as {} or [] on the key's line.
  static bool IsBlock(const Value& v) {
    return (v.is(Kind::kObject) && !v.object().empty()) ||
           (v.is(Kind::kArray) && !v.array().empty());
  }

  void Indent(size_t n) { out_.append(n, ' '); }

  // Writes v at indent; in_line means the first line's indentation is already written.
  Error Node(const Value& v, size_t indent, bool in_line) {
    // Depth is measured by indentation. Objects under objects add four spaces and arrays under
    // arrays two, so plain arrays may nest about twice as deep. The check also bounds the
    // recursion.
    if (indent / 4 > kMaxParseDepth) return Error("yaml: the value is nested too deeply");
    if (v.is(Kind::kObject) && !v.object().empty()) {
      bool first = true;
      for (const auto& [k, x] : v.object()) {
        // Every successful call ends its output with a line feed, so each later entry starts on a
        // fresh line and needs its indentation. Only the first may follow text already written,
        // such as "- ".
        if (!(first && in_line)) Indent(indent);
        first = false;
        Text(k.view());
        out_ += ':';
        if (IsBlock(x)) {
          out_ += '\n';
          // A block value starts on the next line, four spaces deeper: an object whose k is [1] is
          // written as "k:" and then "    - 1".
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
        // The item starts right after "- ", which is two columns wide, so its further lines are
        // indented by two more. An item with keys a and b puts "a: 1" after the dash and "b: 2"
        // below it, aligned with a.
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
  return simpleMethod([](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    // The 4 matches the widest indentation step of YAMLWriter. As in FormatJSONCtor, the budget is
    // asked before any text is built.
    VT_RETURN_IF_ERROR(AffordWritten(ctx.Budget, v, 4));
    YAMLWriter w;
    // A failure returns before Take, so half-written text is dropped with the writer.
    VT_RETURN_IF_ERROR(w.Write(v));
    return Value::ByteString(Bytes::Adopt(w.Take()));
  });
}

}  // namespace

// Each constructor given here turns the parsed arguments into a method that can be called many
// times; the bodies keep no state between calls, and format_yaml makes a new writer for each.
void AddParsingBodies(Bodies& b) {
  AddSimpleMethod(b, "parse_csv", ParseCSVCtor);
  AddSimpleMethod(b, "parse_json", ParseJSONCtor);
  AddSimpleMethod(b, "parse_yaml", ParseYAMLCtor);
  AddSimpleMethod(b, "format_json", FormatJSONCtor);
  AddSimpleMethod(b, "format_yaml", FormatYAMLCtor);
  AddURLBody(b);
}

}  // namespace morva::tarquish::query
