#pragma once

// Where the lines of a morva logger go.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::log {

class Output {
 public:
  virtual ~Output() = default;
  // Writes whole lines; concurrent calls never interleave.
  virtual vt::core::Error Write(std::string_view lines) = 0;
  // Makes what was written durable (or at least handed to the system).
  virtual vt::core::Error Sync() { return {}; }
  // Whether a person reads this output on a terminal.
  virtual bool IsTerminal() const { return false; }
  // Ends the output; afterwards writes fail. Waits for any work the output started.
  virtual vt::core::Error Close() { return {}; }
};
using OutputPtr = std::shared_ptr<Output>;

// Standard output of the process (not closed by Close).
OutputPtr StdoutOutput();
// Whether a logger of this process writes lines of some level to standard output; components
// that print to standard output themselves warn about the mix.
bool LogsGoToStdout();
void NoteLogsToStdout();
// Writes go nowhere.
OutputPtr DiscardOutput();
// A file descriptor the output owns and closes.
OutputPtr FdOutput(int fd, std::string name);

// Opens path for appending, creating it with permissions 0666 (less the umask) when missing.
// The open failure is returned as "open <path>: <reason>".
vt::core::Result<OutputPtr> OpenAppendFile(const std::string& path);

// "open <path>: <reason>" for the errno value, with the reason as the system words it, lower-case.
vt::core::Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace morva::log
