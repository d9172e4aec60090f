#pragma once

// Values of the message model to and from the CQL encodings of the column types.

#include <string>
#include <string_view>

#include "morva/internal/impl/cassandra/protocol.h"
#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::impl::cassandra {

// The value bound to a marker: converted by the marker's type (double, float, timestamp and
// varchar by their readers; a number still held as its JSON text to a 64-bit integer for any
// other type), then encoded by the type's standard encoder. Null encodes as a null value.
struct genericValue {
  value::Value v;
  vt::core::Result<BoundValue> MarshalCQL(const TypeInfo& info) const;
};

// The standard encoder of a type for a value as it stands.
vt::core::Result<BoundValue> Marshal(const TypeInfo& info, const value::Value& v);

// The widest varint (and decimal magnitude) a cell may hold, in bytes: about 9,860 digits.
inline constexpr size_t kMaxVarintBytes = 4096;

// A cell of the given type as a value of the message model: text as strings, integers as
// integers, timestamps and dates as timestamps, UUIDs and addresses as their text, varints and
// decimals too wide for 64 bits as number text, collections as arrays and objects.
vt::core::Result<value::Value> Unmarshal(const TypeInfo& info, std::string_view cell);
// The same, taking the cell and each element of its collections, tuples and user types from
// `budget`; fails once the budget would run out. Fields a user type value lacks are elements
// too, so a budget in proportion to the bytes of a page bounds the values it decodes to.
vt::core::Result<value::Value> Unmarshal(const TypeInfo& info, std::string_view cell,
                                         size_t& budget);

}  // namespace morva::impl::cassandra
