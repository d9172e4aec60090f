#pragma once

// Reading a field that may be absent from a parsed configuration: an absent key leaves the
// caller's value (its default) in place, a present one must have the right type.

#include <string>

#include "morva/internal/docs/parsed_config.h"

namespace morva::docs {

inline vt::core::Error ReadOptionalBool(const ParsedConfig& c, const std::string& key, bool* out) {
  if (!c.Contains({key})) return vt::core::Error();
  vt::core::Result<bool> v = c.FieldBool({key});
  if (!v.ok()) return v.error();
  *out = *v;
  return vt::core::Error();
}

inline vt::core::Error ReadOptionalString(const ParsedConfig& c, const std::string& key,
                                          std::string* out) {
  if (!c.Contains({key})) return vt::core::Error();
  vt::core::Result<std::string> v = c.FieldString({key});
  if (!v.ok()) return v.error();
  *out = std::move(*v);
  return vt::core::Error();
}

}  // namespace morva::docs
