// The canonical form of each schema node: its own object with keys in a fixed rank order, named
// types under the names the parser resolved, references normalised.

#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/avrotype/avro_type.h"
#include "pkg/schemaregistry/sanitize/sanitize.h"
#include "pkg/schemaregistry/utils/json_text.h"
#include "pkg/xerrors/invariant.h"

namespace vt::schemaregistry::avrotype {

namespace json = boost::json;
using core::Error;
using sanitize::SanitizeArray;
using sanitize::SanitizeMap;
using sanitize::SanitizeRawValue;

namespace {

// Gives the sort rank of a key in a schema object. Keys outside the table, such as "logicalType",
// share rank 127 and therefore come last, ordered among themselves by their text. Changing a rank
// changes the canonical text of schemas that use the key.
int8_t sanitizeOrder(std::string_view key) {
  static constexpr std::pair<std::string_view, int8_t> kRanks[] = {
      {"type", 0},   {"name", 1},    {"namespace", 2}, {"doc", 3},
      {"fields", 4}, {"order", 5},   {"symbols", 6},   {"items", 7},
      {"values", 8}, {"default", 9}, {"size", 10},     {"aliases", 11},
  };
  for (const auto& [k, r] : kRanks) {
    if (k == key) return r;
  }
  return 127;
}

// A record field has an order of its own, with "name" before "type", where a schema object puts
// "type" first. The other keys of a field, "aliases" and "order" among them, fall to the end.
int8_t sanitizeFieldOrder(std::string_view key) {
  if (key == "name") return 0;
  if (key == "type") return 1;
  if (key == "doc") return 2;
  if (key == "default") return 3;
  return 127;
}

// Writes a value straight from the raw JSON, with objects inside it ordered by the schema ranks.
// The key must exist in o, since at() throws otherwise; callers pass on keys taken from that same
// object.
Error RawValueOf(const json::object& o, std::string& b, std::string_view key) {
  return SanitizeRawValue(o.at(key), b, sanitizeOrder);
}

void WriteString(std::string_view s, std::string& b) { sanitize::WriteJSONString(s, b); }

}  // namespace

// Writes the full name as one JSON string, the form that the resolved aliases of a fixed take.
Error Name::Sanitize(std::string& b) const {
  WriteString(FullyQualifiedName(), b);
  return Error();
}

// A primitive given as a bare string is written back as that string. One given as an object
// shrinks to the bare form when "type" is its only key, so {"type":"long"} and "long" have the
// same canonical text; with a logicalType it stays an object.
Error PrimitiveSchema::Sanitize(std::string& b) const {
  if (!RawMapValue) {
    WriteString(RawString, b);
    return Error();
  }
  const json::value* t = RawMapValue->if_contains("type");
  if (t == nullptr) {
    return xerrors::NewInvariantViolation(
        Error(core::Sprintf("expected primitive schema to have \"type\": %v",
                            utils::GoValueText(json::value(*RawMapValue)))));
  }
  if (RawMapValue->size() == 1) return SanitizeRawValue(*t, b, sanitizeOrder);
  return SanitizeRawValue(json::value(*RawMapValue), b, sanitizeOrder);
}

// The type goes through the parsed node so that nested definitions and references get their own
// canonical form; the remaining keys come from the raw JSON.
Error Field::Sanitize(std::string& b) const {
  const json::object& o = *RawValue;
  return SanitizeMap(
      o,
      [&](std::string& out, std::string_view key) -> Error {
        if (key == "type") return Schema->Sanitize(out);
        return RawValueOf(o, out, key);
      },
      sanitizeFieldOrder, b);
}

// Only the local part of the name is written: "com.acme.Order" becomes "Order", and the namespace
// appears through its own key, which the parser has put into RawSchema.
Error RecordSchema::Sanitize(std::string& b) const {
  const json::object& o = *RawSchema;
  return SanitizeMap(
      o,
      [&](std::string& out, std::string_view key) -> Error {
        if (key == "name") {
          WriteString(DerivedName.Local, out);
          return Error();
        }
        if (key == "fields") {
          out.push_back('[');
          // Fields keep the order of the schema and are not sorted, as the binary encoding carries
          // field values in that order without names.
          for (size_t i = 0; i < Fields.size(); ++i) {
            if (i > 0) out.push_back(',');
            if (Error e = Fields[i].Sanitize(out)) {
              return core::Errorf("failed to sanitize field: %w", e);
            }
          }
          out.push_back(']');
          return Error();
        }
        return RawValueOf(o, out, key);
      },
      sanitizeOrder, b);
}

// The items go through their node, which is why {"type":"int"} comes out as "int" here.
Error ArraySchema::Sanitize(std::string& b) const {
  const json::object& o = *RawValue;
  return SanitizeMap(
      o,
      [&](std::string& out, std::string_view key) -> Error {
        if (key == "items") return Items->Sanitize(out);
        return RawValueOf(o, out, key);
      },
      sanitizeOrder, b);
}

// Written wholly from the raw JSON, so a value type given as {"type":"int"} keeps its object form.
Error MapSchema::Sanitize(std::string& b) const {
  return SanitizeRawValue(json::value(*RawValue), b, sanitizeOrder);
}

Error EnumSchema::Sanitize(std::string& b) const {
  const json::object& o = *RawValue;
  return SanitizeMap(
      o,
      [&](std::string& out, std::string_view key) -> Error {
        if (key == "name") {
          WriteString(DerivedName.Local, out);
          return Error();
        }
        return RawValueOf(o, out, key);
      },
      sanitizeOrder, b);
}

// Name as for an enum, but the aliases are taken from the resolved list: alias "G" of a fixed
// named n.F is written as "n.G".
Error FixedSchema::Sanitize(std::string& b) const {
  const json::object& o = *RawValue;
  return SanitizeMap(
      o,
      [&](std::string& out, std::string_view key) -> Error {
        if (key == "name") {
          WriteString(DerivedName.Local, out);
          return Error();
        }
        if (key == "aliases") return SanitizeArray(DerivedAliases, out);
        return RawValueOf(o, out, key);
      },
      sanitizeOrder, b);
}

Error UnionSchema::Sanitize(std::string& b) const { return SanitizeArray(Schemas, b); }

// A reference given as a string keeps the spelling of the document. One given as an object is
// reduced to its type under the full name, so {"type":"Item","doc":"again"} in com.acme becomes
// {"type":"com.acme.Item"}.
Error RefSchema::Sanitize(std::string& b) const {
  if (isRawValueAString) {
    WriteString(rawName, b);
    return Error();
  }
  b += "{\"type\":";
  WriteString(Name.FullyQualifiedName(), b);
  b.push_back('}');
  return Error();
}

}  // namespace vt::schemaregistry::avrotype
