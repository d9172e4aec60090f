#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"

namespace vt::build {

// The build information of the executable, read once from the stamps the build wrote.
struct BuildInfo {
  std::string vcs_revision;                // commit hash; empty when none was recorded
  std::optional<core::WallTime> vcs_time;  // commit time; none stands for the zero time
  bool vcs_modified = false;               // uncommitted changes at build time
  std::string goos;                        // target operating system ("linux")
  std::string goarch;                      // target architecture ("amd64", "arm64")
};

// Builds the information from the raw stamp texts: an unparsable commit time leaves the zero
// time, modified is true only for "true".
BuildInfo ParseBuildInfo(std::string_view revision, std::string_view commit_time,
                         std::string_view modified, std::string_view goos, std::string_view goarch);

// The process's build information (computed on first use, then fixed).
const BuildInfo& Info();
inline const std::string& VcsRevision() { return Info().vcs_revision; }
inline const std::optional<core::WallTime>& VcsTime() { return Info().vcs_time; }
inline bool VcsModified() { return Info().vcs_modified; }
inline const std::string& GOOS() { return Info().goos; }
inline const std::string& GOARCH() { return Info().goarch; }

// The commit time as RFC 3339 text; the zero time is "0001-01-01T00:00:00Z".
std::string VcsTimeText();

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Reads a public-build text as a boolean; any other text is
// "error parsing isPublicBinary compilation flag: %w".
core::Result<bool> ParsePublicBinary(std::string_view text);

// The public-build flag of this executable. A stamp that is no boolean stops the process.
bool IsPublicBinary();

// The released version string stamped at build time.
const std::string& StampedVersion();

}  // namespace vt::build
