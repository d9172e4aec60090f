/*
 * Turns the raw texts stamped into the executable into typed values and keeps them for the life of
 * the process. Info, IsPublicBinary and StampedVersion each fill a function-local static on their
 * first call, so concurrent first callers wait for one initialisation and later calls return the
 * same result. VcsTimeText reads the time held by Info.
 */
#include "pkg/build/build_info.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/core/sprintf.h"

namespace vt::build {
namespace stamps {
extern const char kRevision[];
extern const char kCommitTime[];
extern const char kModified[];
extern const char kGOOS[];
extern const char kGOARCH[];
extern const char kIsPublicBinary[];
extern const char kVersion[];
}  // namespace stamps

BuildInfo ParseBuildInfo(std::string_view revision, std::string_view commit_time,
                         std::string_view modified, std::string_view goos,
                         std::string_view goarch) {
  BuildInfo info;
  info.vcs_revision = std::string(revision);
  if (!commit_time.empty()) {
    if (auto t = core::ParseRFC3339(commit_time); t.ok()) info.vcs_time = *t;
  }
  // An exact comparison: "TRUE" and "1" both count as unmodified, unlike in ParsePublicBinary,
  // which takes "1" as true.
  info.vcs_modified = modified == "true";
  info.goos = std::string(goos);
  info.goarch = std::string(goarch);
  return info;
}

const BuildInfo& Info() {
  static const BuildInfo info = ParseBuildInfo(stamps::kRevision, stamps::kCommitTime,
                                               stamps::kModified, stamps::kGOOS, stamps::kGOARCH);
  return info;
}

std::string VcsTimeText() {
  // The reference stays valid because it points into the static inside Info.
  const auto& t = VcsTime();
  return t ? core::FormatRFC3339Nano(*t) : std::string(kZeroTimeText);
}

core::Result<bool> ParsePublicBinary(std::string_view text) {
  auto b = core::ParseBool(text);
  if (!b.ok()) return core::Errorf("error parsing isPublicBinary compilation flag: %w", b.error());
  return *b;
}

bool IsPublicBinary() {
  static const bool value = [] {
    auto b = ParsePublicBinary(stamps::kIsPublicBinary);
    if (!b.ok()) {
      std::fprintf(stderr, "%s\n", b.error().message().c_str());
      // The exit happens inside the static's initialiser, so no caller gets a value derived from a
      // bad stamp.
      std::exit(2);
    }
    return *b;
  }();
  return value;
}

const std::string& StampedVersion() {
  static const std::string v = stamps::kVersion;
  return v;
}

}  // namespace vt::build
