#pragma once

// Commands of AWK programs (system, "cmd" | getline, print | "cmd"), started without a shell:
// the command text is split into words (blanks separate them, single and double quotes group)
// and the first word is looked up on PATH. Shell syntax in the text is refused, so that a
// command cannot chain, redirect or substitute others.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace morva::impl::awk {

// "awk: shell syntax in commands is not supported" for ;, &, |, <, >, a backquote or $( outside
// single quotes; "awk: empty command" for text without words.
vt::core::Result<std::vector<std::string>> SplitCommand(std::string_view command);

struct CommandResult {
  int status = 0;  // the exit code, 256 plus the signal number for a child ended by one
  std::string out;
  std::string err;
};

// A command's output passed what the run's memory budget had left.
const vt::core::Error& ErrOutputOverBudget();

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command to its end with input on its standard input, keeping at most max_output
  // bytes of each of its outputs: past them the child is killed and the run fails with
  // ErrOutputOverBudget. Blocks the calling thread, which must not be a thread of the process
  // executor.
  virtual vt::core::Result<CommandResult> Run(vt::core::Context ctx, std::string_view command,
                                              std::string input, size_t max_output) = 0;
};

// Children through the process runner of the local connectors: the scrubbed environment, their
// own process group, killed when ctx ends.
std::unique_ptr<CommandRunner> NewProcessCommandRunner();

}  // namespace morva::impl::awk
