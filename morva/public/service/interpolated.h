#pragma once

// Settings resolved per message: interpolated strings (text with queries between "${!" and "}")
// and whole mapping programs, compiled with the component's mapping environment.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/public/service/config.h"
#include "morva/public/service/message.h"
#include "pkg/core/result.h"

namespace morva::pub::tarquish {
class Executor;
}

namespace morva::pub::service {

// A compiled interpolated string; immutable, shared freely between tasks.
class InterpolatedString {
 public:
  // The text and true when it has no query; otherwise empty and false.
  std::pair<std::string, bool> Static() const;
  // The text for the message alone (batch functions see a batch of one), or the first failing
  // query's error.
  vt::core::Result<std::string> TryString(const Message& m) const;
  vt::core::Result<std::string> TryBytes(const Message& m) const;
  // The same with a failure giving the empty text.
  std::string String(const Message& m) const;
  std::string Bytes(const Message& m) const;

  struct Impl;
  explicit InterpolatedString(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// An interpolated string bound to the messages a batch held when the executor was made
// (MessageBatch::InterpolationExecutor): it sees changes to their content, not messages later
// put in their place.
class MessageBatchInterpolationExecutor {
 public:
  // The string for the message at index against the bound batch, or the first failing query's
  // error.
  vt::core::Result<std::string> TryString(int64_t index) const;
  vt::core::Result<std::string> TryBytes(int64_t index) const;

  struct Impl;
  explicit MessageBatchInterpolationExecutor(std::shared_ptr<const Impl> impl)
      : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// The text parsed with the global mapping environment; a parse failure is the parser's error.
vt::core::Result<InterpolatedString> NewInterpolatedString(std::string_view text);

// "failed to parse interpolated field": wrapped by a list item's parse failure.
const vt::core::Error& ErrInvalidInterpolation();

// A string field holding an interpolated string, a map of them, one of the options (compared
// without case by the lint), and a field holding a mapping program.
ConfigField NewInterpolatedStringField(std::string name);
ConfigField NewInterpolatedStringMapField(std::string name);
ConfigField NewInterpolatedStringEnumField(std::string name, std::vector<std::string> options);
ConfigField NewTarquishField(std::string name);

// The string at the path compiled with the component's mapping environment.
vt::core::Result<InterpolatedString> FieldInterpolatedString(const ParsedConfig& conf,
                                                             const ParsedConfig::Path& path);
// Each value of the string map, or each item of the string list, at the path compiled the same
// way; the first failure ends the compilation.
vt::core::Result<std::map<std::string, InterpolatedString>> FieldInterpolatedStringMap(
    const ParsedConfig& conf, const ParsedConfig::Path& path);
vt::core::Result<std::vector<InterpolatedString>> FieldInterpolatedStringList(
    const ParsedConfig& conf, const ParsedConfig::Path& path);
// The string at the path parsed as a mapping by the component's mapping environment, so the
// stream's plug-in functions and methods are available.
vt::core::Result<std::shared_ptr<pub::tarquish::Executor>> FieldTarquish(
    const ParsedConfig& conf, const ParsedConfig::Path& path);

}  // namespace morva::pub::service
