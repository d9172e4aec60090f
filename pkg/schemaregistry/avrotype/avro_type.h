#pragma once

// Avro schema documents (the JSON text a schema registry stores) as trees of schema nodes. Every
// named type (record, enum, fixed) is recorded under its full name in a SchemaCollection, so that
// later uses of the name, in the same document or in documents parsed afterwards into the same
// collection, resolve to it. This model accepts schemas for validation; it is not a general Avro
// library: defaults are not checked, and logical types other than uuid are kept and ignored.
//
// Each node keeps the JSON object it was parsed from (with the namespace filled in where the
// parser derived one), so that Sanitize can write the schema's canonical form back out.

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::schemaregistry::avrotype {

inline constexpr std::string_view EmptyNamespace = "";

// A name and its namespace. C++ forbids a member named like its class, so the name alone is
// `Local`.
struct Name {
  std::string Local;
  std::string Namespace;

  // The name alone in the empty namespace, else namespace "." name.
  std::string FullyQualifiedName() const;
  // The full name as a JSON string.
  core::Error Sanitize(std::string& b) const;

  bool operator==(const Name&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const Name& n) {
    return H::combine(std::move(h), n.Local, n.Namespace);
  }
};

// "avro names cannot be empty"; every dot-separated segment must match ^($|[A-Za-z_][A-Za-z0-9_]*)$
// (so empty segments pass); the namespace is everything before the last dot.
core::Result<Name> ParseName(std::string_view text);
// The name's own namespace wins, then `ns`, then `enclosing`.
core::Result<Name> DeriveName(std::string_view name, std::string_view ns,
                              std::string_view enclosing);

class AvroSchema {
 public:
  virtual ~AvroSchema() = default;
  // Appends the node's canonical form; on failure what was appended must be discarded.
  virtual core::Error Sanitize(std::string& b) const = 0;
  // "null" ... "string", "record", "enum", "fixed", "array", "map", "union" or "<ref>".
  virtual std::string_view Type() const = 0;
};
using SchemaPtr = std::shared_ptr<AvroSchema>;

// Named types by full name. Entries are replaced by later ones of the same name, but every node
// ever added stays alive as long as the collection, so references to it stay valid.
class SchemaCollection {
 public:
  void Add(const std::string& full_name, SchemaPtr node);
  // "failed to find schema %v".
  core::Result<AvroSchema*> Get(std::string_view full_name) const;

 private:
  absl::flat_hash_map<std::string, AvroSchema*> schemas_;
  std::vector<SchemaPtr> owned_;
};

using JsonObjectPtr = std::shared_ptr<boost::json::object>;

class PrimitiveSchema final : public AvroSchema {
 public:
  std::string AvroType;
  std::string LogicalType;
  JsonObjectPtr RawMapValue;  // when written as an object
  std::string RawString;      // when written as a bare string

  core::Error Sanitize(std::string& b) const override;
  std::string_view Type() const override { return AvroType; }
};

struct Field {
  avrotype::Name DerivedName;
  std::string Name;
  std::vector<std::string> Aliases;
  SchemaPtr Schema;
  JsonObjectPtr RawValue;

  std::string FullName() const { return DerivedName.FullyQualifiedName(); }
  core::Error Sanitize(std::string& b) const;
};

class RecordSchema final : public AvroSchema {
 public:
  avrotype::Name DerivedName;
  std::string Name;
  std::string Namespace;
  std::vector<std::string> Aliases;
  std::vector<Field> Fields;
  JsonObjectPtr RawSchema;
  std::vector<avrotype::Name> DerivedAliases;

  std::string FullName() const { return DerivedName.FullyQualifiedName(); }
  const std::vector<std::string>& GetAliases() const { return Aliases; }
  core::Error Sanitize(std::string& b) const override;
  std::string_view Type() const override { return "record"; }
};

class ArraySchema final : public AvroSchema {
 public:
  SchemaPtr Items;
  JsonObjectPtr RawValue;

  core::Error Sanitize(std::string& b) const override;
  std::string_view Type() const override { return "array"; }
};

class MapSchema final : public AvroSchema {
 public:
  SchemaPtr Schema;
  JsonObjectPtr RawValue;

  core::Error Sanitize(std::string& b) const override;
  std::string_view Type() const override { return "map"; }
};

class EnumSchema final : public AvroSchema {
 public:
  avrotype::Name DerivedName;
  std::string Name;
  std::string Namespace;
  std::vector<std::string> Aliases;
  std::string Doc;
  std::vector<std::string> Symbols;
  std::string Default;
  boost::json::object Props;
  JsonObjectPtr RawValue;
  std::vector<avrotype::Name> DerivedAliases;

  std::string FullName() const { return DerivedName.FullyQualifiedName(); }
  const std::vector<std::string>& GetAliases() const { return Aliases; }
  core::Error Sanitize(std::string& b) const override;
  std::string_view Type() const override { return "enum"; }
};

class FixedSchema final : public AvroSchema {
 public:
  avrotype::Name DerivedName;
  std::string Name;
  std::string Namespace;
  std::vector<std::string> Aliases;
  int64_t Size = 0;
  std::string LogicalType;
  int64_t Precision = 0;
  int64_t Scale = 0;
  boost::json::object Props;
  std::vector<avrotype::Name> DerivedAliases;
  JsonObjectPtr RawValue;

  std::string FullName() const { return DerivedName.FullyQualifiedName(); }
  const std::vector<std::string>& GetAliases() const { return Aliases; }
  core::Error Sanitize(std::string& b) const override;
  std::string_view Type() const override { return "fixed"; }
};

class UnionSchema final : public AvroSchema {
 public:
  std::vector<SchemaPtr> Schemas;
  std::vector<boost::json::value> RawSchemas;  // never filled

  core::Error Sanitize(std::string& b) const override;
  std::string_view Type() const override { return "union"; }
};

// A use of a named type by its name.
class RefSchema final : public AvroSchema {
 public:
  avrotype::Name Name;
  // The node the name resolved to; owned by the collection.
  const AvroSchema* Schema = nullptr;
  std::string rawName;
  bool isRawValueAString = false;

  core::Error Sanitize(std::string& b) const override;
  std::string_view Type() const override { return "<ref>"; }
};

// Parses a document; its named types are added to the collection as they are met, and stay
// there when a later part of the document fails.
core::Result<SchemaPtr> ParseSchemaBytes(std::string_view document, SchemaCollection& collection);

// Nesting of a schema document beyond which it is refused as not parsing.
inline constexpr int kMaxDocumentDepth = 1000;

}  // namespace vt::schemaregistry::avrotype
