#pragma once

// A read-only view over a configuration tree (with defaults already in place) through which a
// component reads its settings one field at a time. Every failure names the field by its full
// dotted path, the view's hidden prefix included.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/value/value.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"

namespace morva::docs {

using Path = std::vector<std::string>;

class ParsedConfig {
 public:
  // A view of the whole tree; `line` is the YAML line the tree was read from, when it was.
  explicit ParsedConfig(value::Value generic, std::optional<int> line = std::nullopt);

  // The whole tree; the hidden path is ignored.
  const value::Value& Raw() const { return *generic_; }
  // The line the configuration was read from.
  std::optional<int> Line() const;

  // A view of the same tree below path (appended to this view's hidden path).
  ParsedConfig Namespace(const Path& path) const;

  // The value at path below the hidden path: object keys, array indexes (decimal, optionally
  // signed) and "*" for every element of an array.
  std::pair<value::Value, bool> Field(const Path& path) const;
  bool Contains(const Path& path) const { return Field(path).second; }
  // The hidden path followed by path, joined with ".".
  std::string FullDotPath(const Path& path) const;

  // "field '%v' was not found in the config", or a wrong kind:
  // "expected field '%v' to be a string, got %T"
  vt::core::Result<std::string> FieldString(const Path& path) const;
  // "expected field '%v' to be a bool, got %T"
  vt::core::Result<bool> FieldBool(const Path& path) const;
  // Any number (floats truncated toward zero, number text read as an integer, else as a float);
  // "expected field '%v' to be an int, got %T"
  vt::core::Result<int64_t> FieldInt(const Path& path) const;
  // Text in the duration syntax ("1h30m", "-1.5h", "300ms"; "0" alone):
  // "failed to parse '%v' as a duration string: %w"
  vt::core::Result<vt::core::Duration> FieldDuration(const Path& path) const;
  // Any number; "expected field '%v' to be a float, got %T"
  vt::core::Result<double> FieldFloat(const Path& path) const;
  vt::core::Result<value::Value> FieldAny(const Path& path) const;

  // Lists and maps fail on the whole value ("expected field '%v' to be a string list, got %T")
  // or on the first element of a wrong type ("..., found an element of type %T"). Integer
  // elements are read exactly: integers, floats without a fraction, and integer literals in text
  // ("5", "0x10", "010" is 8, "1_000").
  vt::core::Result<std::vector<std::string>> FieldStringList(const Path& path) const;
  // Elements that are neither arrays nor lists give empty lists.
  vt::core::Result<std::vector<std::vector<std::string>>> FieldStringListOfLists(
      const Path& path) const;
  vt::core::Result<std::map<std::string, std::string>> FieldStringMap(const Path& path) const;
  vt::core::Result<std::vector<int64_t>> FieldIntList(const Path& path) const;
  vt::core::Result<std::map<std::string, int64_t>> FieldIntMap(const Path& path) const;
  vt::core::Result<std::vector<double>> FieldFloatList(const Path& path) const;
  vt::core::Result<std::map<std::string, double>> FieldFloatMap(const Path& path) const;

  // Child configurations, one per element: no hidden path and no line, so their messages name
  // paths inside the element only.
  vt::core::Result<std::vector<ParsedConfig>> FieldAnyList(const Path& path) const;
  vt::core::Result<std::vector<ParsedConfig>> FieldObjectList(const Path& path) const;
  vt::core::Result<std::vector<std::vector<ParsedConfig>>> FieldObjectListOfLists(
      const Path& path) const;
  // "expected field '%v' to be a string map, got %T"
  vt::core::Result<std::map<std::string, ParsedConfig>> FieldAnyMap(const Path& path) const;
  // "expected field '%v' to be a map, got %T"
  vt::core::Result<std::map<std::string, ParsedConfig>> FieldObjectMap(const Path& path) const;

 private:
  ParsedConfig(std::shared_ptr<const value::Value> generic, Path hidden,
               std::shared_ptr<const std::optional<int>> line)
      : generic_(std::move(generic)), hidden_(std::move(hidden)), line_(std::move(line)) {}
  vt::core::Result<value::Value> Find(const Path& path) const;
  template <class T, class Conv>
  vt::core::Result<std::vector<T>> List(const Path& path, const char* what, Conv conv) const;
  template <class T, class Conv>
  vt::core::Result<std::map<std::string, T>> Map(const Path& path, const char* what,
                                                 Conv conv) const;

  std::shared_ptr<const value::Value> generic_;
  Path hidden_;
  std::shared_ptr<const std::optional<int>> line_;
};

// A configuration converted against the fields, with defaults. A value made by yaml::NodeValue
// converts from its node, whose line the configuration keeps; any other value converts as a
// generic value. A conversion failure comes back beside the configuration (which holds what the
// conversion returned); callers test the error first.
std::pair<ParsedConfig, vt::core::Error> ParsedConfigFromAny(const FieldSpec& spec,
                                                             const value::Value& v);
std::pair<ParsedConfig, vt::core::Error> ParsedConfigFromAny(const FieldSpecs& specs,
                                                             const value::Value& v);
// The same for a component's constructor, which has no use for a configuration that failed.
vt::core::Result<ParsedConfig> ParseComponentConfig(const FieldSpec& spec, const value::Value& v);

}  // namespace morva::docs
