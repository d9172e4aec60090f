#pragma once

// Writers of canonical JSON text: object keys in a rank order given by the caller (ties by key
// text), lists in order, and every other value in the compact encoding of the usual JSON writer
// (no spaces, "<", ">" and "&" escaped in strings, numbers as double-precision values). Keys are
// written between quotes as they are, without escaping.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vt::schemaregistry::sanitize {

// The rank of an object key: lower ranks are written first.
using RankFn = int8_t (*)(std::string_view key);

// Writes one value of the given key of an object.
using KeyWriter = std::function<core::Error(std::string& b, std::string_view key)>;

// Any decoded JSON value; objects (at any depth) with the given ranks.
core::Error SanitizeRawValue(const boost::json::value& v, std::string& b, RankFn rank);

// An object whose values the per-key writer produces.
core::Error SanitizeMap(const boost::json::object& o, const KeyWriter& write_value, RankFn rank,
                        std::string& b);

// A list of items that each write themselves.
template <class List>
core::Error SanitizeArray(const List& items, std::string& b);

// The compact encoding of a scalar, string or container, without ranks (keys in stored order).
void WriteJSON(const boost::json::value& v, std::string& b);
void WriteJSONString(std::string_view s, std::string& b);

core::Error WrapElementError(const core::Error& e);

template <class List>
core::Error SanitizeArray(const List& items, std::string& b) {
  b.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) b.push_back(',');
    first = false;
    core::Error e;
    if constexpr (requires { item->Sanitize(b); }) {
      e = item->Sanitize(b);
    } else {
      e = item.Sanitize(b);
    }
    if (e) return WrapElementError(e);
  }
  b.push_back(']');
  return core::Error();
}

}  // namespace vt::schemaregistry::sanitize
