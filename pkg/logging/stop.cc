#include "pkg/logging/stop.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vt::logging {

void StopProcess(std::string_view text) {
  std::string msg = "panic: ";
  msg.append(text);
  msg.push_back('\n');
  // One write, so the message is not torn by other threads' output.
  ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
  (void)ignored;
  std::abort();
}

}  // namespace vt::logging
