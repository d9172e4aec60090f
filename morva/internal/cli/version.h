#pragma once

// The engine version of the stream processor and the time it was built, detected once at start
// from the build information recorded in the executable, and the coloured-text formatters of the
// command line.
//
// The build information has the shape the detection reads: dependency modules in recorded order
// (path, version, optional replacement) and build settings in recorded order (key, value). This
// executable records the stream processor as one dependency module whose version is the
// configured MORVA_VERSION ("(devel)" when none was configured), and the settings "vcs.revision"
// and "vcs.time" when the source tree was a git checkout at build time.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/sprintf.h"

namespace morva::cli {

// The module path the stream processor is recorded under.
inline constexpr std::string_view kModulePath = "github.com/vellumtide/vellumtide/morva";

struct ModuleInfo {
  std::string Path;
  std::string Version;
  // The replacement's version, when the module is replaced.
  std::optional<std::string> ReplaceVersion;
};

struct BuildInformation {
  std::vector<ModuleInfo> Deps;
  std::vector<std::pair<std::string, std::string>> Settings;
};

// "unknown" until detected.
extern std::string Version;
extern std::string DateBuilt;

// Fills version and date_built from info, touching only values that are still "unknown"; a
// version that is not "unknown" at the start stops it. No info (none available) changes nothing.
void DetectVersion(const BuildInformation* info, std::string& version, std::string& date_built);

// This executable's build information.
BuildInformation ReadBuildInformation();

// Runs the detection on Version and DateBuilt once; later calls do nothing. Call it at start,
// before any stream is built.
void InitVersion();

// Turns colour output off (or on again) for the whole process; formatters made afterwards follow.
void SetColourOutput(bool on);

// Formats its arguments with the default formatting (each as %v, joined without separators) and
// wraps the text in the colour's escape sequence and the reset sequence; plain when colour was off
// when the formatter was made (NO_COLOR set to a non-empty value, or SetColourOutput(false)).
class ColourFormatter {
 public:
  explicit ColourFormatter(int sgr_code);
  template <class... A>
  std::string operator()(const A&... args) const {
    std::string text;
    ((text += vt::core::Sprintf("%v", args)), ...);
    return Wrap(std::move(text));
  }
  bool Enabled() const { return enabled_; }

 private:
  std::string Wrap(std::string text) const;
  int code_;
  bool enabled_;
};

ColourFormatter Red();     // SGR 31
ColourFormatter Green();   // SGR 32
ColourFormatter Yellow();  // SGR 33

}  // namespace morva::cli
