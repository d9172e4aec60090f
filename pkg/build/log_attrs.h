#pragma once

// The build stamps as log attributes, and their hand-over to the logging module.

#include "pkg/logging/attr.h"

namespace vt::build {

logging::Attr GitCommitLogAttr();    // git_commit (text)
logging::Attr GitTimeLogAttr();      // git_time (time; the zero time when none was recorded)
logging::Attr GitModifiedLogAttr();  // git_modified (boolean)
logging::Attr GOOSLogAttr();         // go_os (text)
logging::Attr GOARCHLogAttr();       // go_arch (text)

// Gives the logging module the stamps it binds to every line. Run once at process start.
void InstallBuildStampsInLogging();

}  // namespace vt::build
