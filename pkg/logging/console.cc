#include "pkg/logging/console.h"

#include "pkg/logging/handler.h"
#include "pkg/logging/stop.h"

namespace vt::logging {

void PrintColor(std::string_view message, Color color, bool to_stderr) {
  std::string out;
  out.reserve(color.size() + message.size() + kColorReset.size() + 1);
  out.append(color);
  out.append(message);
  out.append(kColorReset);
  out.push_back('\n');
  (to_stderr ? StderrWriter() : StdoutWriter())->WriteLine(out);
}

void FatalText(std::string_view text) { StopProcess(text); }

}  // namespace vt::logging
