#pragma once

// The Avro C library as a reference peer of the tests and benchmarks: it writes datums of a
// schema and reads them back, so that the validator's verdicts can be compared with a decoder's.
// Never linked into the agent.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace vt::schemaregistry::avroc {

// A schema as Avro C holds it, with a generic value class for reading.
class Schema {
 public:
  static core::Result<std::unique_ptr<Schema>> FromJSON(std::string_view json);
  ~Schema();

  // Whether Avro C reads one datum and nothing remains after it.
  bool ReadsWhole(std::string_view datum) const;

  // Avro C reads a boolean from any byte and an enum from any index; what it read can be checked
  // afterwards.
  struct Reading {
    bool whole = false;     // ReadsWhole
    bool in_range = false;  // every boolean is 0 or 1 and every enum index names a symbol
  };
  Reading Read(std::string_view datum) const;

  struct Impl;

 private:
  explicit Schema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A record in namespace com.acme with aliases, an enum, a fixed, a null|string union, an array,
// a map, a uuid string, numbers, bytes and a linked list of `list_length` nodes.
std::string OrderSchemaJSON();
// The same with the uuid field a plain string.
std::string OrderSchemaWithoutUuidJSON();

// A datum of the order schema written by Avro C; `variant` changes the values (and the lengths
// of the strings, arrays, maps and the list).
core::Result<std::string> WriteOrderDatum(int variant);

// The order datum of `variant` with its map written as one block of negative count (count and
// byte size), which Avro C itself never writes.
core::Result<std::string> WriteOrderDatumWithNegativeMapBlock(int variant);

}  // namespace vt::schemaregistry::avroc
