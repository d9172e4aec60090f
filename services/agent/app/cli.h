#pragma once

// The `cli` sub-command (also `kcmd`): an administration and test client for any Kafka
// endpoint. One run parses the options, builds one client, runs one command and ends; results go
// to standard output, failures to standard error (red on a terminal) with status 1. Every
// request waits at most -timeout for its answer.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/kafka/server/server_config.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/options.h"

namespace vt::app::kcmd {

// The option values the client depends on.
struct ClientSettings {
  std::string bootstrap_host;
  std::string username;
  std::string password;
  bool scram = false;
  bool tls = false;
  std::string tls_client_cert_file;
  std::string tls_client_private_key_file;
  std::string tls_server_ca_cert_file;
  // How long a request waits for its answer past its own time-out; none keeps the client's.
  std::optional<core::Duration> request_timeout;
};

struct registeredCommand {
  std::function<void(const core::Context&, const std::shared_ptr<zolvane::zir::Client>&)> fn;
  std::vector<std::string> requiredFlags;
};

// Every command of the tool by name; filled once, read afterwards.
const std::map<std::string, registeredCommand>& registeredCommands();

// Builds the option set with its environment fallbacks. Called once at program start: an
// unparsable BOOTSTRAP_PORT stops every sub-command.
void BuildKafkaCommandFlags();

// The sub-command's entry over the whole process arguments (program, sub-command, the rest).
// Ends the process on failure; returns 0 when the command finished.
int ExecKafkaCommand(const std::vector<std::string>& argv);

// True when the host names both "serverless" and "vellumtide".
bool isVellumtideServerless(const std::string& bootstrap_host);

// The client options for a client that talks to one broker, or the message the tool ends with.
core::Result<std::vector<zolvane::zir::Opt>> zirClientOpts(const ClientSettings& s,
                                                           const std::string& command,
                                                           const std::string& host, int32_t port,
                                                           const std::string& client_id);

// Reads the TLS material the three paths name; nothing when no path is given.
core::Result<std::optional<kafka::server::TLSState>> maybeParseTLSState(
    const std::string& cert_path, const std::string& key_path, const std::string& ca_path);

// The usage text: the registered command names, one per line, in ascending byte order.
std::string UsageText();

// Splits the records option at every ",,", keeping empty pieces.
std::vector<std::string> SplitRecords(const std::string& records);

// The console hint; credentials, when any are set, appear with the password as a placeholder.
std::string ConsoleHint(const std::string& command_line, const std::string& username,
                        const std::string& password);

// Waits `wait` on `clock` unless ctx ends first.
void WaitOrDone(const core::Context& ctx, core::Duration wait, core::Clock& clock);

}  // namespace vt::app::kcmd
