#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/logging/console.h"
#include "pkg/logging/logger.h"
#include "services/agent/app/flags.h"

namespace vt::app {

// The process entry: loads environment files, builds the flag sets, loads fault injection and
// runs the sub-command named by the first argument. Returns the exit status.
int Main(int argc, char** argv);

// One sub-command of the executable: the words that pick it (exactly, case-sensitively), whether
// the help and the messages about a missing or unknown sub-command list it, and what it does.
struct SubCommand {
  std::vector<std::string> words;
  bool listed = true;
  std::string summary;
};
// Every sub-command, in the order in which they are listed; the dispatch, `vellumtide -h` and
// both messages about a missing or unknown sub-command are made from it.
const std::vector<SubCommand>& SubCommands();
// The usage `vellumtide -h` prints.
std::string SubCommandUsage();

// Prints the message on standard error (in red on a terminal) and ends the process with status
// 1. Tasks may still run (a client's, an agent's that did not finish starting): the process ends
// without running static destructors under them.
template <class... A>
[[noreturn]] void ExitError(std::string_view format, const A&... args) {
  std::fflush(stdout);
  logging::PrintColor(core::Sprintf(std::string(format) + "\n", args...), logging::kColorRed, true);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// The directory of the running executable.
std::string ExecutableDir();

// The process values of every log line that need more than the logging module knows: the
// machine's private addresses (`private_ips`) and the Kafka API names (`kafka_key`).
void InstallProcessLogValues();

// The `agent` sub-command; returns when the agent has shut down.
int RunAgent(xflags::FlagSet& flags, const std::vector<std::string>& args);

// Applies a runtime variable that an environment file exported (worker threads, collection
// target, memory limit, log level).
core::Error ApplyRuntimeVariable(const logging::Logger& log, const std::string& key,
                                 const std::string& value);

// Advertise-hostname check shared by the agent and the local modes.
core::Error CheckAdvertiseHostname(const std::string& strategy, const std::string& custom);

}  // namespace vt::app
