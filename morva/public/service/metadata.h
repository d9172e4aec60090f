#pragma once

// Which metadata keys an output copies into what it sends: an include filter (keys with one of
// the listed prefixes, or in which one of the RE2 patterns finds a match) and an exclude filter
// (every key but those with one of the listed prefixes). Both are read-only once built.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "morva/public/service/config.h"
#include "morva/public/service/message.h"
#include "morva/public/service/value.h"

namespace morva::pub::service {

using MetaWalkFn = std::function<vt::core::Error(std::string_view key, const std::string& value)>;
using MetaWalkMutFn = std::function<vt::core::Error(std::string_view key, const Value& value)>;

// A default-made filter is missing: empty, matching nothing.
class MetadataFilter {
 public:
  MetadataFilter() = default;
  bool IsEmpty() const;
  bool Match(std::string_view key) const;
  // fn per matching key (values as text); the first error fn returns ends the walk.
  vt::core::Error Walk(const Message& m, const MetaWalkFn& fn) const;
  // The same with the values as stored.
  vt::core::Error WalkMut(const Message& m, const MetaWalkMutFn& fn) const;

  struct Impl;
  explicit MetadataFilter(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// A default-made filter is missing: its walk calls nothing.
class MetadataExcludeFilter {
 public:
  MetadataExcludeFilter() = default;
  bool Match(std::string_view key) const;
  // fn per key that starts with none of the prefixes (values as text); the first error fn
  // returns ends the walk.
  vt::core::Error Walk(const Message& m, const MetaWalkFn& fn) const;
  // The same with the values as stored.
  vt::core::Error WalkMut(const Message& m, const MetaWalkMutFn& fn) const;

  struct Impl;
  explicit MetadataExcludeFilter(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// An object field with `include_prefixes` and `include_patterns`.
ConfigField NewMetadataFilterField(std::string name);
// An object field with `exclude_prefixes`.
ConfigField NewMetadataExcludeFilterField(std::string name);

// A pattern that does not compile fails with "failed to compile regexp %q: %s".
vt::core::Result<MetadataFilter> FieldMetadataFilter(const ParsedConfig& conf,
                                                     const ParsedConfig::Path& path);
vt::core::Result<MetadataExcludeFilter> FieldMetadataExcludeFilter(const ParsedConfig& conf,
                                                                   const ParsedConfig::Path& path);

}  // namespace morva::pub::service
