#pragma once

// The `playground` mode: a temporary account on a control plane (by default a `tavix-local`
// started for the run), one agent in this process serving its virtual cluster, and a sign-in
// page for the console; everything ends on a time limit or a signal.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/kafka/server/server_config.h"

namespace vt::app {

struct PlaygroundOptions {
  bool is_demo = false;
  // Empty: start a `tavix-local` for this run.
  std::string metadata_url;
  int64_t http_port = 8080;
  int64_t kafka_port = 9092;
  bool require_sasl = false;
  // Zero: no time limit.
  core::Duration timeout{0};
  // Empty: a new local directory, removed at the end.
  std::string bucket_url;
  std::string advertise_hostname;
  std::optional<kafka::server::TLSState> tls;
  core::Duration load_balancing_interval{0};
  std::string morva_bucket_url;
  std::string morva_config_path;
  // Period of the service-status metrics; above zero.
  core::Duration log_interval{0};
  // The program's own path, for the demo's second-agent command.
  std::string program;
};

// Runs the mode until its time limit or the first SIGINT or SIGTERM; returns the exit status.
int RunPlayground(const PlaygroundOptions& opts);

// The mode word and the zone name of the agent.
inline const char* ModeWord(bool is_demo) { return is_demo ? "demo" : "playground"; }
inline const char* ZoneName(bool is_demo) { return is_demo ? "DEMO" : "PLAYGROUND"; }

// A negative time limit is refused; zero means none.
core::Error CheckTimeout(core::Duration timeout);

// Waits `timeout` on `clock`, then calls `elapsed`; returns early, without calling it, when ctx
// ends first. A zero timeout waits for ctx alone.
core::Task<void> TimeLimit(core::Context ctx, core::Duration timeout, core::Clock& clock,
                           std::function<void()> elapsed);

// The warning line of the playground, which says when there is no time limit.
std::string PlaygroundWarning(core::Duration timeout);

// Where `tavix-local` is looked for, in order: beside the executable, the path the build
// recorded, then every directory of PATH. The first executable file wins; the error names each
// place tried.
core::Result<std::string> FindTavixLocal(const std::string& exe_dir, const std::string& recorded,
                                         const std::string& path_env);

// A page that posts the session key to the console's /login with a redirect to the cluster's
// overview. The key stays in the page (written 0600) and in the request body, never in a URL.
std::string SignInPage(const std::string& console_url, const std::string& session_key,
                       const std::string& redirect_to);

// Opens a URL or a file with the desktop's opener `xdg-open`, found on PATH and run without a
// shell and with no descriptor of this process but the standard three, and waits for it until
// `until` ends (an opener may run the browser in the foreground until it is closed; it is then
// left running). Only http(s) URLs and the paths in `own_paths` (what the mode created) are
// handed over; anything else is refused with an error, as is an opener that could not start or
// ended with a status other than 0, and the end of `until` before the opener did.
core::Error OpenBrowser(const std::string& target, const std::vector<std::string>& own_paths,
                        const core::Context& until = core::Context::Background());

// The demo's traffic. Every `period` (a ticker on `clock`, its timer removed when ctx ends) the
// producer hands `produce` one record for the demo topic: a random non-negative 63-bit key in
// decimal and a JSON page event; a cancellation ends it, any other error is printed and it goes
// on. The consumer polls with `poll` on each tick and prints each record, and what the poll's
// first partition error says unless it is the cancellation that ends it.
inline constexpr core::Duration kDemoTick = std::chrono::seconds(1);
using DemoProduce =
    std::function<core::Task<core::Error>(core::Context, std::string key, std::string value)>;
struct DemoPolled {
  core::Error err;                                       // the first partition error, if any
  std::vector<std::pair<int32_t, std::string>> records;  // partition and value
};
using DemoPoll = std::function<core::Task<DemoPolled>(core::Context)>;
core::Task<void> RunDemoProducer(core::Context ctx, DemoProduce produce, core::Clock& clock);
core::Task<void> RunDemoConsumers(core::Context ctx, DemoPoll poll, core::Clock& clock);

// The JSON page event the demo producer writes: Unix seconds, a user of 0-99, a page of 0-9 and
// one of "click", "scroll", "view", "hover".
std::string DemoValue(int64_t unix_seconds, int user, int page, const std::string& action);

// The command that starts a second agent joining the demo's first: the agent key is read from
// key_file (0600) rather than shown.
std::string SecondAgentCommand(const std::string& program, const std::string& cluster_id,
                               const std::string& key_file, const std::string& bucket_url,
                               const std::string& metadata_url, int64_t http_port,
                               int64_t kafka_port);

// Writes content to path with mode 0600 (the file is created with it, never widened).
core::Error WritePrivateFile(const std::string& path, const std::string& content);

}  // namespace vt::app
