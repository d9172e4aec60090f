/*
 * Runs a shell command through a pipe and collects what it writes to standard output.
 */
#include "pkg/core/test_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace vt::core::testing {

std::string CommandOutput(const std::string& cmd, int* status) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // A shell ended by a signal has no exit status and gives -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace vt::core::testing
