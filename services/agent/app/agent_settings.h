#pragma once

// What the `agent` flags decide before anything is started: the checks across flags in their
// order, and the translation of every flag into the agent's configuration record or the few
// start-up settings that live outside it. Nothing here starts a task, opens a socket or writes
// a line; the lines the checks produce are handed back in order.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/ids/ids.h"
#include "pkg/logging/attr.h"
#include "pkg/logging/logger.h"
#include "pkg/xflags/flag_set.h"
#include "services/agent/agent/config.h"

namespace vt::app {

// The two older flag names: requireAuthentication turns requireSASLAuthentication on and
// tlsVerifyClientCert turns requireMTLSAuthentication on. Every later step sees the result.
void ApplyFlagAliases(xflags::FlagSet& flags);

// The metrics clients and the log forwarding the flags ask for, read before the logger exists.
struct ObservabilitySwitches {
  bool PrometheusMetrics = false;
  bool DatadogMetrics = false;
  // Forward error records and metric lines to the control plane.
  bool LogsCollection = false;
};
ObservabilitySwitches ObservabilitySwitchesFromFlags(const xflags::FlagSet& flags);

// The period of the service-status metrics (`logInterval`, in the local modes its environment
// default): a period that is not above zero would tick without pause.
core::Error CheckLogInterval(core::Duration interval);

// The default virtual cluster: the flag, else VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID; the error
// is the whole message with which the process exits.
core::Result<ids::VirtualClusterID> ResolveVirtualCluster(const xflags::FlagSet& flags);

// One line of the start-up log, or a red line on standard output.
struct StartupNotice {
  enum class Kind { kInfo, kWarn, kRed };
  Kind kind = Kind::kInfo;
  std::string text;
  std::vector<logging::Attr> attrs;
};

struct AgentSettings {
  // Everything but RootScope and ClientProvider, which start-up adds once they exist.
  agent::AgentAppConfig Config;
  core::Duration GracefulPeriod{0};
  core::Duration LogInterval{0};
  bool EnableDatadogProfiling = false;
  bool EnableDatadogTracing = false;
  // The runtime profiling switches.
  bool EnableSetMutexProfileFraction = false;
  int64_t MutexProfileFraction = 0;
  bool EnableSetBlockProfileRate = false;
  int64_t BlockProfileRate = 0;
};

// Resolves the advertised host name from a strategy and a custom name.
using HostnameResolver = std::function<core::Result<std::string>(const std::string& strategy,
                                                                 const std::string& custom)>;

// Takes each line as the checks make it, so that it is written in its place among the lines of
// the host-name resolution.
using NoticeSink = std::function<void(StartupNotice)>;

struct ResolvedSettings {
  AgentSettings Settings;
  // The first failed check, its text the whole message with which the process exits.
  core::Error Err;
};

// The checks from the Kafka TLS material on, over parsed flags whose aliases have been applied,
// and the configuration they give; the lines they make go to `notices`, up to the failed check
// when there is one. `vci` is the virtual cluster already resolved; `vcpu` scales the per-CPU
// flags.
ResolvedSettings ResolveAgentSettings(const xflags::FlagSet& flags,
                                      const ids::VirtualClusterID& vci, int64_t vcpu,
                                      const HostnameResolver& resolve_hostname,
                                      const NoticeSink& notices);

// The flags that change nothing in this build, each with the reason. A flag given on the
// command line or through its variable says so once in the start-up log.
struct InertFlag {
  const char* name;
  const char* reason;
};
const std::vector<InertFlag>& InertAgentFlags();
std::vector<StartupNotice> InertFlagNotices(const xflags::FlagSet& flags);

}  // namespace vt::app
