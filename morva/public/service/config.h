#pragma once

// How plug-ins declare their configuration (ConfigSpec made of ConfigFields) and read it back
// (ParsedConfig). Builders change the object they are called on and return it, so calls chain.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

// A field of a component's configuration.
class ConfigField {
 public:
  // Copies are independent fields.
  ConfigField(const ConfigField& o);
  ConfigField& operator=(const ConfigField& o);
  ConfigField(ConfigField&&) noexcept = default;
  ConfigField& operator=(ConfigField&&) noexcept = default;

  ConfigField& Description(std::string text);
  // Any JSON value, written as JSON text ("5", "\"x\"", "[]").
  ConfigField& DefaultJSON(std::string_view json);
  ConfigField& Default(std::string v);
  ConfigField& Default(const char* v) { return Default(std::string(v)); }
  ConfigField& Default(int64_t v);
  ConfigField& Default(int v) { return Default(static_cast<int64_t>(v)); }
  ConfigField& Default(double v);
  ConfigField& Default(bool v);
  ConfigField& Optional();
  // Also marks every child.
  ConfigField& Advanced();
  ConfigField& Deprecated();
  ConfigField& Secret();
  ConfigField& Version(std::string v);
  // A lint rule in the mapping language (pure functions only).
  ConfigField& LintRule(std::string mapping);

  struct Impl;
  explicit ConfigField(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

ConfigField NewStringField(std::string name);
ConfigField NewDurationField(std::string name);
ConfigField NewIntField(std::string name);
ConfigField NewFloatField(std::string name);
ConfigField NewBoolField(std::string name);
ConfigField NewStringListField(std::string name);
ConfigField NewStringListOfListsField(std::string name);
ConfigField NewStringMapField(std::string name);
ConfigField NewIntListField(std::string name);
ConfigField NewIntMapField(std::string name);
ConfigField NewFloatListField(std::string name);
ConfigField NewAnyListField(std::string name);
ConfigField NewAnyMapField(std::string name);
ConfigField NewStringEnumField(std::string name, std::vector<std::string> options);
ConfigField NewStringAnnotatedEnumField(std::string name,
                                        const std::map<std::string, std::string>& options);
ConfigField NewObjectField(std::string name, std::vector<ConfigField> fields);
ConfigField NewObjectListField(std::string name, std::vector<ConfigField> fields);
ConfigField NewObjectMapField(std::string name, std::vector<ConfigField> fields);

// One component's documentation and fields.
class ConfigSpec {
 public:
  ConfigSpec();  // status "experimental", no fields
  // Copies are independent of each other.
  ConfigSpec(const ConfigSpec& o);
  ConfigSpec& operator=(const ConfigSpec& o);
  ConfigSpec(ConfigSpec&&) noexcept = default;
  ConfigSpec& operator=(ConfigSpec&&) noexcept = default;

  ConfigSpec& Stable();
  ConfigSpec& Beta();
  ConfigSpec& Deprecated();
  ConfigSpec& Categories(std::vector<std::string> names);
  ConfigSpec& Summary(std::string text);
  ConfigSpec& Description(std::string text);
  ConfigSpec& Footnotes(std::string text);
  ConfigSpec& Version(std::string v);
  ConfigSpec& Example(std::string title, std::string summary, std::string config);
  ConfigSpec& LintRule(std::string mapping);
  // A named field replaces a child of the same name in place or is appended; an unnamed field
  // replaces the whole root.
  ConfigSpec& Field(const ConfigField& f);
  ConfigSpec& Fields(const std::vector<ConfigField>& fs);

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

inline ConfigSpec NewConfigSpec() { return ConfigSpec(); }

// A component's configuration as parsed against its declared fields (defaults in place).
// Read-only.
class ParsedConfig {
 public:
  using Path = std::vector<std::string>;

  std::string EngineVersion() const;
  // A view below path: accessors resolve their paths under it, and components, logs and
  // metrics made from it are placed below that path.
  ParsedConfig Namespace(const Path& path) const;
  bool Contains(const Path& path) const;

  vt::core::Result<std::string> FieldString(const Path& path) const;
  vt::core::Result<vt::core::Duration> FieldDuration(const Path& path) const;
  vt::core::Result<int64_t> FieldInt(const Path& path) const;
  vt::core::Result<double> FieldFloat(const Path& path) const;
  vt::core::Result<bool> FieldBool(const Path& path) const;
  vt::core::Result<std::vector<std::string>> FieldStringList(const Path& path) const;
  vt::core::Result<std::vector<std::vector<std::string>>> FieldStringListOfLists(
      const Path& path) const;
  vt::core::Result<std::map<std::string, std::string>> FieldStringMap(const Path& path) const;
  vt::core::Result<std::vector<int64_t>> FieldIntList(const Path& path) const;
  vt::core::Result<std::map<std::string, int64_t>> FieldIntMap(const Path& path) const;
  vt::core::Result<std::vector<double>> FieldFloatList(const Path& path) const;
  vt::core::Result<std::map<std::string, double>> FieldFloatMap(const Path& path) const;
  // The value at path as JSON text.
  vt::core::Result<std::string> FieldAnyJSON(const Path& path) const;
  // One configuration per element, whose paths are relative to the element.
  vt::core::Result<std::vector<ParsedConfig>> FieldAnyList(const Path& path) const;
  vt::core::Result<std::vector<ParsedConfig>> FieldObjectList(const Path& path) const;
  vt::core::Result<std::map<std::string, ParsedConfig>> FieldAnyMap(const Path& path) const;
  vt::core::Result<std::map<std::string, ParsedConfig>> FieldObjectMap(const Path& path) const;

  struct Impl;
  explicit ParsedConfig(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A configuration lint: line, column, kind (1 to 16 the configuration model's kinds, 0 any
// other) and text.
struct Lint {
  int Line = 0;
  int Column = 0;
  int Type = 0;
  std::string What;
  // "(%v,%v) %v"
  std::string Error() const;
};

// "lint errors: " and each lint's text, one per line; the lints are kept in the error.
vt::core::Error NewLintError(std::vector<Lint> lints);
// The lints of an error made by NewLintError (or wrapping one), or none.
std::optional<std::vector<Lint>> AsLintError(const vt::core::Error& err);

}  // namespace morva::pub::service
