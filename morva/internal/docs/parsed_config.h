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

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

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
  // "expected field '%v' to be a string map, got %T" and, for a value that is not text,
  // "expected field '%v' to be a string map, found an element of type %T"
  vt::core::Result<std::map<std::string, std::string>> FieldStringMap(const Path& path) const;

 private:
  ParsedConfig(std::shared_ptr<const value::Value> generic, Path hidden,
               std::shared_ptr<const std::optional<int>> line)
      : generic_(std::move(generic)), hidden_(std::move(hidden)), line_(std::move(line)) {}
  vt::core::Result<value::Value> Find(const Path& path) const;

  std::shared_ptr<const value::Value> generic_;
  Path hidden_;
  std::shared_ptr<const std::optional<int>> line_;
};

}  // namespace morva::docs
