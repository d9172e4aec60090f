#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::deployment {

// The cloud a region belongs to ("aws", "bare_metal").
class CloudProvider {
 public:
  CloudProvider() = default;
  explicit CloudProvider(std::string name) : name_(std::move(name)) {}
  // Refuses the empty text with "cannot be empty".
  core::Error Validate() const;
  const std::string& String() const { return name_; }
  bool operator==(const CloudProvider&) const = default;

 private:
  std::string name_;
};

// JSON keys "name" and "cloud_provider".
struct Region {
  std::string Name;
  deployment::CloudProvider CloudProvider;
  bool operator==(const Region&) const = default;
};

// The region of a process that runs locally: "local" on "bare_metal".
Region LocalRegion();

// Which deployment environment and region the process belongs to.
struct Environment {
  std::string Name;
  bool IsLocal = false;
  bool IsDevMode = false;
  deployment::Region Region;
  bool operator==(const Environment&) const = default;
};

// The environment of a process: an empty name is the local environment (development mode as
// requested); a named one is never in development mode, and asking for it there without one of
// the test-only key variables is the error
// "DEV_MODE is not allowed unless you are running things locally".
core::Result<Environment> TryNewEnvironment(std::string_view name, std::string_view region,
                                            std::string_view dev_mode);

// As TryNewEnvironment; the error stops the process.
Environment NewEnvironment(std::string_view name, std::string_view region,
                           std::string_view dev_mode);

}  // namespace vt::deployment
