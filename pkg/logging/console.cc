#include "pkg/logging/console.h"

#include <unistd.h>

#include "pkg/logging/handler.h"
#include "pkg/logging/stop.h"

namespace vt::logging {

void PrintColor(std::string_view message, Color color, bool to_stderr) {
  // Colour sequences are for a person at a terminal; a file or a pipe gets the text alone.
  const bool colored = ::isatty(to_stderr ? STDERR_FILENO : STDOUT_FILENO) == 1;
  std::string out;
  out.reserve(color.size() + message.size() + kColorReset.size() + 1);
  if (colored) out.append(color);
  out.append(message);
  if (colored) out.append(kColorReset);
  out.push_back('\n');
  (to_stderr ? StderrWriter() : StdoutWriter())->WriteLine(out);
}

void FatalText(std::string_view text) { StopProcess(text); }

}  // namespace vt::logging
