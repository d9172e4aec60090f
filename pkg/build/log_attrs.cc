/*
 * Publishes the process-wide build information to logging, either as single attributes or as one
 * BuildStamps value. Both routes read the same accessors, so they report equal values.
 */
#include "pkg/build/log_attrs.h"

#include "pkg/build/build_info.h"
#include "pkg/logging/logger.h"

namespace vt::build {

logging::Attr GitCommitLogAttr() { return logging::StringAttr("git_commit", VcsRevision()); }
logging::Attr GitTimeLogAttr() {
  // The attribute needs a plain time, so an absent commit time is replaced by the logging module's
  // zero time.
  return logging::TimeAttr("git_time", VcsTime().value_or(logging::kZeroTime));
}
logging::Attr GitModifiedLogAttr() { return logging::BoolAttr("git_modified", VcsModified()); }
logging::Attr GOOSLogAttr() { return logging::StringAttr("go_os", GOOS()); }
logging::Attr GOARCHLogAttr() { return logging::StringAttr("go_arch", GOARCH()); }

void InstallBuildStampsInLogging() {
  logging::BuildStamps s;
  s.vcs_revision = VcsRevision();
  s.vcs_time = VcsTime().value_or(logging::kZeroTime);
  s.modified = VcsModified();
  s.goos = GOOS();
  s.goarch = GOARCH();
  // Handed over only once every field is filled.
  logging::SetBuildStamps(std::move(s));
}

}  // namespace vt::build
