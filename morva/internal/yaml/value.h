#pragma once

// Generic values to and from the YAML node tree. Scalars read by their tag (`ShortTag`): the
// core schema's resolution for plain scalars, explicit tags as written. Decoding expands aliases
// and applies "<<" merge keys, so it charges every node it visits against a budget; what it
// would charge is measured first (`MeasureExpansion`), so an exponential document is refused
// before any of it is decoded, instead of filling memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "morva/internal/value/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/result.h"

namespace morva::yaml {

struct DecodeBudget {
  size_t max_nodes = size_t{1} << 20;   // nodes visited, alias expansions included
  size_t max_bytes = size_t{64} << 20;  // text held by the result
  // What decodings that share the budget have used so far.
  size_t used_nodes = 0;
  size_t used_bytes = 0;
};

// The node as a generic value: mappings become objects (keys are scalar texts; a later key
// replaces an earlier one; merged pairs never replace the mapping's own), sequences arrays, and
// scalars null, bool, int64 (a positive integer beyond int64 a uint64; beyond that an error),
// float64 or text. A scalar with an unknown explicit tag reads as its text.
vt::core::Result<value::Value> DecodeValue(const Node& node, DecodeBudget budget = {});
// The same, drawing on a budget that several decodings share: what this one used is added.
vt::core::Result<value::Value> DecodeValue(const Node& node, DecodeBudget* remaining);

// Single scalars, the way a typed field reads them. Each fails with
// "yaml: line %d: cannot unmarshal %v into %v" (the line, the node's tag and the wanted type)
// for a node of another kind; a null reads as text "" only.
vt::core::Result<std::string> DecodeString(const Node& node);
vt::core::Result<int64_t> DecodeInt(const Node& node);   // "!!int" within the int64 range
vt::core::Result<double> DecodeFloat(const Node& node);  // "!!int" or "!!float"
vt::core::Result<bool> DecodeBool(const Node& node);

// A new tree holding the value: texts that would read back as another type are double-quoted,
// floats always read back as floats, timestamps as RFC 3339 text, markers and opaque values
// as null; a value made by `NodeValue` gives its node back.
NodePtr EncodeValue(const value::Value& v);

// A generic value that refers to a node of a tree (shared, not copied).
value::Value NodeValue(NodePtr node);
// The node a value made by `NodeValue` refers to, or null.
NodePtr AsNode(const value::Value& v);

}  // namespace morva::yaml
