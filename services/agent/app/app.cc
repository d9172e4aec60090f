/*
 * Turns the argument vector of the process into one running sub-command. Main calls RunCommand,
 * which first sets process-wide state (logging values, environment files, flag sets, feature
 * flags), then looks the first argument up in a table and dispatches on the first word of the row
 * it finds. The same table feeds the help and the error texts, so a new row needs a branch in the
 * dispatch too. For the local modes, flags are checked here and copied into an options value
 * before the playground starts. Once the runner returns, Main stops the pipeline streams and then
 * the runtime.
 */
#include "services/agent/app/app.h"

#include <unistd.h>

#include <climits>

#include "kafkaproto/generated/registry.h"
#include "pkg/build/log_attrs.h"
#include "pkg/chaos/chaos.h"
#include "pkg/cloudmetadata/availability_zone.h"
#include "pkg/config/advertise_hostname.h"
#include "pkg/config/env_files.h"
#include "pkg/core/shutdown.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/logging/logger.h"
#include "pkg/pipelines/build.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xflags/print_flag_set.h"
#include "pkg/xnet/private_ips.h"
#include "services/agent/app/agent_command.h"
#include "services/agent/app/agent_settings.h"
#include "services/agent/app/cli.h"
#include "services/agent/app/export/export.h"
#include "services/agent/app/playground.h"

namespace vt::app {
namespace {

// Hands config::LoadConfig the executable's directory, the service name from the environment and
// two callbacks: one logs a line, the other passes a variable on to ApplyRuntimeVariable. Both
// hold `log` by reference, so they must not be kept beyond this call. An error goes to
// envvars::Fatal instead of back to RunCommand.
void LoadEnvironmentFiles() {
  std::string service = envvars::Get("VELLUMTIDE_LOAD_CONFIGURATION_FILES");
  if (service.empty()) return;  // this is a public build: nothing is logged about it
  logging::Logger log = logging::NewDefaultContextLogger();
  core::Error err = config::LoadConfig(
      [&log](std::string_view msg, std::string_view key, std::string_view value) {
        log.Info(core::Context(), msg, std::string(key), std::string(value));
      },
      ExecutableDir(), service,
      [&log](const std::string& key, const std::string& value) {
        return ApplyRuntimeVariable(log, key, value);
      });
  if (err) envvars::Fatal(err.message());
}

// Reached for demo, playground and discover-az; the agent, the Kafka client and export are
// dispatched before any call to it and keep the logging they had.
void LocalModeLogging() {
  logging::SetDefaultLogLevelIfNotOverriden(logging::LevelWarn);
  logging::ConfigureDefaultLoggerWithWrapper(nullptr);
}

void LogChaosLine(const std::string& line) {
  logging::NewDefaultContextLogger().Info(core::Context(), line);
}

// Logging keeps the address of this function, so it must stay a plain function without captured
// state.
std::string KafkaKeyName(int16_t key) { return std::string(kafkaproto::NameForKey(key)); }

}  // namespace

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero and cuts a long target without an error. One byte is
  // therefore held back, and the zero is put in by hand at buf[n].
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) envvars::Fatal("unable to determine the executable's path");
  buf[n] = '\0';
  std::string path(buf);
  // "/opt/vt/vellumtide" gives "/opt/vt", without a slash at the end.
  return path.substr(0, path.rfind('/'));
}

void InstallProcessLogValues() {
  auto found = xnet::SearchSelfPrivateIPs(false);
  if (!found.ok()) {
    // A failed address search does not stop the start: the error itself is given to logging in
    // place of the addresses.
    logging::SetPrivateIPs(found.error());
  } else {
    std::vector<std::string> ips;
    for (const xnet::IP& ip : found->ips) ips.push_back(ip.String());
    logging::SetPrivateIPs(std::move(ips));
  }
  logging::SetKafkaKeyNamer(&KafkaKeyName);
}

// Refuses one combination, a custom name together with a strategy other than exactly "custom". The
// strategy "custom" with an empty name passes here and goes on to the hostname lookup.
core::Error CheckAdvertiseHostname(const std::string& strategy, const std::string& custom) {
  if (!custom.empty() && strategy != "custom") {
    return core::Errorf(
        "advertiseHostnameCustom was not empty: %s, but should be when using non-custom "
        "strategy: %s",
        custom, strategy);
  }
  return {};
}

const std::vector<SubCommand>& SubCommands() {
  // Allocated once and not freed, so the pointers that FindSubCommand returns stay valid to the
  // end of the process. The first word of a row is the one the dispatch compares; the others are
  // aliases.
  static const auto* table = new std::vector<SubCommand>{
      {{"cli", "kcmd"}, true, "a Kafka client for administration and tests"},
      {{"demo"}, true, "a local agent with a demo producer and consumer"},
      {{"playground"}, true, "a local agent on a temporary account, to try things out"},
      {{"agent"}, true, "the agent"},
      {{"export"}, true, "prints the records of a segment file as JSON"},
      {{"discover-az"}, false, "writes the availability zone of this machine to a file"},
  };
  return *table;
}

std::string SubCommandUsage() {
  std::string out = "Usage: vellumtide <sub-command> [flags]\nSub-commands:\n";
  for (const SubCommand& c : SubCommands()) {
    if (!c.listed) continue;
    std::string words = c.words.front();
    for (size_t i = 1; i < c.words.size(); ++i) words += " (or " + c.words[i] + ")";
    // Pads to a column of 18: "cli (or kcmd)" has 13 characters and gets 5 blanks. The max keeps
    // longer words from being cut.
    words.resize(std::max<size_t>(words.size(), 18), ' ');
    out += "    " + words + " " + c.summary + "\n";
  }
  out +=
      "\"vellumtide <sub-command> -h\" describes the flags of each; \"vellumtide cli\" lists the "
      "client's commands.\n";
  return out;
}

namespace {

// Returns a pointer into the static table, or null when no row has the word. Unlisted rows are
// found as well, so discover-az runs although the help leaves it out.
const SubCommand* FindSubCommand(std::string_view word) {
  for (const SubCommand& c : SubCommands()) {
    for (const std::string& w : c.words) {
      if (w == word) return &c;
    }
  }
  return nullptr;
}

// The listed sub-commands, each after `before` and apart by `between`.
std::string ListedSubCommands(std::string_view before, std::string_view between) {
  std::string out;
  for (const SubCommand& c : SubCommands()) {
    if (!c.listed) continue;
    // An empty `out` marks the first entry, so no separator leads the text: with ", " the result
    // is "cli, demo, playground, agent, export".
    if (!out.empty()) out += between;
    out += before;
    out += c.words.front();
  }
  return out;
}

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "-help" || arg == "--help"; }

int RunCommand(int argc, char** argv) {
  // The local modes' agent finds its zone in the environment. It is set here, before anything
  // can start a thread that reads the environment.
  if (argc >= 2 &&
      (std::string_view(argv[1]) == "playground" || std::string_view(argv[1]) == "demo")) {
    ::setenv("VELLUMTIDE_AVAILABILITY_ZONE", ZoneName(std::string_view(argv[1]) == "demo"), 1);
  }
  // Process values every line and every sub-command rely on.
  build::InstallBuildStampsInLogging();
  logging::SetNumVCPUs(runtime::NumVCPU());
  // Must come before the flag sets are built: BuildKafkaCommandFlags reads BOOTSTRAP_HOST,
  // SASL_USERNAME and others as defaults at that moment, and a variable set later would not reach
  // them.
  LoadEnvironmentFiles();
  InstallProcessLogValues();
  FlagSets sets = BuildFlagSets();
  kcmd::BuildKafkaCommandFlags();
  featureflags::InitFeatureFlags();

  if (argc < 2) {
    ExitError("%s", "no sub command provided, try one of:" + ListedSubCommands("\n\t", ""));
  }
  if (IsHelp(argv[1])) {
    std::fputs(SubCommandUsage().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  const SubCommand* found = FindSubCommand(argv[1]);
  if (found == nullptr) {
    ExitError("unknown command: %s, try one of: [%s]", std::string(argv[1]),
              ListedSubCommands("", ", "));
  }
  // Placed after the word is known, so help, a missing word and an unknown word end without
  // loading fault injection.
  chaos::LoadChaosFromEnvironment(&LogChaosLine);

  // The first word of the sub-command, whichever of its words was typed.
  const std::string command = found->words.front();
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "export") return exporter::ExecExport(args);
  if (command == "agent") return RunAgent(*sets.agent, args);
  // The client gets the whole vector, not `args`: it skips the first two entries itself and tells
  // a bare "vellumtide cli" by a size of 2.
  if (command == "cli") return kcmd::ExecKafkaCommand(std::vector<std::string>(argv, argv + argc));
  if (command == "demo" || command == "playground") {
    LocalModeLogging();
    xflags::FlagSet& set = command == "demo" ? *sets.demo : *sets.playground;
    set.ParseFlagsOnly(args);
    xflags::PrintFlagSet(logging::NewDefaultContextLogger(), set, RedactedFlagNames(),
                         runtime::NumVCPU());
    // For the demo this is not the set that was parsed above, so the advertise strategy, the load
    // balancing interval and the Morva values keep their defaults there.
    const xflags::FlagSet& host_flags = *sets.playground;
    // The mode accepts the agent's pipeline flags, which this build cannot act on.
    for (const StartupNotice& n : InertFlagNotices(host_flags)) {
      logging::NewDefaultContextLogger().LogAttrs(core::Context(), logging::LevelWarn, n.text,
                                                  n.attrs);
    }
    std::string strategy = Str(host_flags, "advertiseHostnameStrategy");
    std::string custom = Str(host_flags, "advertiseHostnameCustom");
    if (core::Error e = CheckAdvertiseHostname(strategy, custom)) {
      ExitError("error validating flags: %v", e);
    }
    auto host = config::GetAdvertiseHostname(logging::NewDefaultContextLogger(), strategy, custom);
    if (!host.ok()) ExitError("error getting the hostname to advertise on: %v", host.error());
    // Checks that need no network come before the sign-up.
    if (core::Error e = CheckTimeout(Dur(set, "timeout"))) ExitError("%s", e.message());
    // The agent's set is not parsed here: its value is the environment default.
    const core::Duration log_interval = Dur(*sets.agent, "logInterval");
    if (core::Error e = CheckLogInterval(log_interval)) ExitError("%s", e.message());
    const std::string metadata_url = Str(set, "metadataURL");
    if (core::Error e = CheckMetadataURLTransport(metadata_url)) {
      ExitError("refusing -metadataURL %s: %s", metadata_url, e.message());
    }
    std::optional<kafka::server::TLSState> tls;
    // The demo leaves `tls` empty, and the order of the test means its set is not asked for
    // kafkaTLS. A certificate and its key are needed together, and a client CA is refused unless
    // client certificates are verified.
    if (command == "playground" && Bool(set, "kafkaTLS")) {
      if (Str(set, "tlsServerCertFile").empty() || Str(set, "tlsServerPrivateKeyFile").empty()) {
        ExitError("both tlsServerCertFile and tlsServerPrivateKeyFile need to be specified");
      }
      if (!Str(set, "tlsClientCACertFile").empty() && !Bool(set, "tlsVerifyClientCert")) {
        ExitError("tlsClientCACertFile should not be specified if tlsVerifyClientCert is false");
      }
      auto st = kafka::server::MaybeParseTLSState(
          true, Str(set, "tlsServerCertFile"), Str(set, "tlsServerPrivateKeyFile"),
          Str(set, "tlsClientCACertFile"), Bool(set, "tlsVerifyClientCert"));
      if (!st.ok()) ExitError("%s", st.error().message());
      tls = std::move(*st);
    }
    PlaygroundOptions opts;
    opts.is_demo = command == "demo";
    opts.program = argv[0];
    opts.metadata_url = metadata_url;
    opts.http_port = Int(set, "httpPort");
    opts.kafka_port = Int(set, "kafkaPort");
    // The demo never asks for authentication.
    opts.require_sasl = !opts.is_demo && Bool(set, "requireAuthentication");
    opts.timeout = Dur(set, "timeout");
    opts.bucket_url = Str(set, "bucketURL");
    opts.advertise_hostname = *host;
    opts.tls = std::move(tls);
    opts.load_balancing_interval = Dur(host_flags, "kafkaLoadBalancingInterval");
    opts.morva_bucket_url = Str(host_flags, "morvaBucketURL");
    opts.morva_config_path = Str(host_flags, "morvaConfigPath");
    opts.log_interval = log_interval;
    return RunPlayground(opts);
  }
  if (command == "discover-az") {
    LocalModeLogging();
    sets.discover_az->ParseFlagsOnly(args);
    xflags::PrintFlagSet(logging::NewDefaultContextLogger(), *sets.discover_az, RedactedFlagNames(),
                         runtime::NumVCPU());
    return cloudmetadata::RunDiscoverAZ(logging::NewDefaultContextLogger(),
                                        Str(*sets.discover_az, "outputFile"),
                                        Dur(*sets.discover_az, "timeout"));
  }
  // A word of the table that the dispatch above does not run is a programming error.
  std::fprintf(stderr, "sub-command %s has no runner\n", command.c_str());
  std::abort();
}

}  // namespace

int Main(int argc, char** argv) {
  // The status is held until the teardown is done. A run that ends in ExitError does not come back
  // here and skips both steps.
  const int rc = RunCommand(argc, argv);
  // Pipelines' streams outlive the agent's shutdown phases; they end here, before the runtime.
  pipelines::HardStopStreams(std::chrono::seconds(5));
  // No task may run while static objects are destroyed.
  core::ShutdownProcessRuntime();
  return rc;
}

}  // namespace vt::app
