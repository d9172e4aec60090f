#pragma once

#include <string>
#include <vector>

#include "pkg/logging/console.h"
#include "pkg/logging/logger.h"
#include "services/agent/app/flags.h"

namespace vt::app {

// The process entry: loads environment files, builds the flag sets, loads fault injection and
// runs the sub-command named by the first argument. Returns the exit status.
int Main(int argc, char** argv);

// Prints the message in red on standard output and ends the process with status 1.
template <class... A>
[[noreturn]] void ExitError(std::string_view format, const A&... args) {
  logging::PrintfRed(format, args...);
  std::fflush(stdout);
  std::exit(1);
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
