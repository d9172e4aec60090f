/*
 * Works out which engine version and build time the process reports, and colours command-line
 * text. InitVersion runs the detection once: ReadBuildInformation gathers the values recorded at
 * build time, and DetectVersion copies the usable ones into the globals Version and DateBuilt. The
 * colour part is separate, a process-wide switch that each formatter reads when it is constructed.
 */
#include "morva/internal/cli/version.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "pkg/build/build_info.h"

namespace morva::cli {

std::string Version = "unknown";
std::string DateBuilt = "unknown";

namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kDevel = "(devel)";

// A function-local static is built on first use, so the switch works even when called during
// another file's static initialisation.
std::atomic<bool>& ColourSwitch() {
  static std::atomic<bool> on{true};
  return on;
}

}  // namespace

void DetectVersion(const BuildInformation* info, std::string& version, std::string& date_built) {
  // Returning here leaves date_built alone too, even if it is still "unknown".
  if (version != kUnknown || info == nullptr) return;
  for (const ModuleInfo& dep : info->Deps) {
    if (dep.Path != kModulePath) continue;
    // "(devel)" is skipped so that version stays "unknown" and the vcs.revision setting below can
    // fill it.
    if (dep.Version != kDevel) version = dep.Version;
    // Tested after the module's own version, so a usable replacement overwrites it: v1.0.0
    // replaced by v1.0.1 gives v1.0.1.
    if (dep.ReplaceVersion && !dep.ReplaceVersion->empty() && *dep.ReplaceVersion != kDevel) {
      version = *dep.ReplaceVersion;
    }
  }
  for (const auto& setting : info->Settings) {
    if (setting.first == "vcs.revision" && version == kUnknown) version = setting.second;
    if (setting.first == "vcs.time" && date_built == kUnknown) date_built = setting.second;
  }
}

BuildInformation ReadBuildInformation() {
  BuildInformation info;
  ModuleInfo self;
  self.Path = std::string(kModulePath);
  self.Version = MORVA_VERSION[0] != '\0' ? std::string(MORVA_VERSION) : std::string(kDevel);
  info.Deps.push_back(std::move(self));
  if (!vt::build::VcsRevision().empty()) {
    info.Settings.emplace_back("vcs.revision", vt::build::VcsRevision());
  }
  if (vt::build::VcsTime()) info.Settings.emplace_back("vcs.time", vt::build::VcsTimeText());
  return info;
}

void InitVersion() {
  static std::once_flag once;
  std::call_once(once, [] {
    BuildInformation info = ReadBuildInformation();
    DetectVersion(&info, Version, DateBuilt);
  });
}

void SetColourOutput(bool on) { ColourSwitch().store(on); }

ColourFormatter::ColourFormatter(int sgr_code) : code_(sgr_code) {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  enabled_ = ColourSwitch().load() && (no_color == nullptr || *no_color == '\0');
}

std::string ColourFormatter::Wrap(std::string text) const {
  if (!enabled_) return text;
  return "\x1b[" + std::to_string(code_) + "m" + text + "\x1b[0m";
}

ColourFormatter Red() { return ColourFormatter(31); }
ColourFormatter Green() { return ColourFormatter(32); }
ColourFormatter Yellow() { return ColourFormatter(33); }

}  // namespace morva::cli
