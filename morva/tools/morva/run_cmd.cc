#include "morva/tools/morva/run_cmd.h"

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/api/api.h"
#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/config/stream.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/output.h"
#include "morva/internal/manager/type.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/stream/stream.h"
#include "morva/internal/yaml/value.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/stream.h"
#include "morva/tools/morva/cli.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::tools {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

constexpr std::string_view kRunUsage = "run -c FILE";

int Usage(Host& host) { return CommandUsage(host, kRunUsage); }

// The stop requests of the process: the first signal asks for a graceful stop, a later one
// cuts the stop's wait short.
struct Signals {
  vt::core::Event first;
  vt::core::Event second;
  std::unique_ptr<boost::asio::signal_set> set;

  void Arm() {
    set->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (first.IsSet()) {
        second.Set();
      } else {
        first.Set();
      }
      Arm();
    });
  }
};

vt::core::Result<vt::core::Duration> DurationField(const std::string& text, const char* name,
                                                   const char* fallback) {
  auto d = vt::core::ParseDuration(text.empty() ? fallback : text);
  if (!d.ok()) return vt::core::Errorf("%v: %w", name, d.error());
  return *d;
}

// The stream is built through the plug-in API's builder from the text as written; the builder
// substitutes the host's variables again (the lint has already reported the unset ones).
Task<int> RunStream(const config::Type& conf, std::string text, bundle::EnvironmentPtr env,
                    Host& host) {
  auto timeout = DurationField(conf.SystemCloseTimeout, "shutdown_timeout", "20s");
  if (!timeout.ok()) {
    *host.err << timeout.error().message() << "\n";
    co_return 1;
  }

  Signals sigs;
  sigs.set = std::make_unique<boost::asio::signal_set>(vt::core::Executor::Default().io(), SIGINT,
                                                       SIGTERM);
  sigs.Arm();

  auto logger = log::New(log::StdoutOutput(), nullptr, conf.Logger);
  if (!logger.ok()) {
    *host.err << "failed to create stream: " << logger.error().message() << "\n";
    sigs.set->cancel();
    co_return 1;
  }
  auto plugins = std::make_shared<pub::service::Environment::Impl>();
  plugins->env = env;
  pub::service::StreamBuilder builder(std::make_shared<pub::service::Environment>(plugins));
  config::EnvLookup lookup = host.env;
  builder.SetEnvVarLookupFunc([lookup](std::string_view name) { return lookup(name); });
  builder.SetLogger(pub::service::WrapLogger(*logger));
  Result<std::shared_ptr<pub::service::Stream>> strm = Error();
  if (Error err = builder.SetYAML(text)) {
    strm = err;
  } else {
    strm = co_await builder.Build();
  }
  if (!strm.ok()) {
    *host.err << "failed to create stream: " << strm.error().message() << "\n";
    (*logger)->Close();
    sigs.set->cancel();
    co_return 1;
  }
  (*logger)->Info("Launching a morva instance, use CTRL+C to close");

  // Until the input runs out (the stream closes and stops by itself) or the first signal.
  std::pair<Context, vt::core::CancelFunc> until_signal =
      shutdown::ContextUntil(Context::Background(), sigs.first);
  Error err = co_await (*strm)->Run(until_signal.first);
  bool signalled = sigs.first.IsSet();
  // A component that could not start fails the run; the stop that follows only says the stream
  // never ran.
  if (err && !signalled) (*logger)->Error("Failed to run stream: %v", err);
  until_signal.second();
  std::pair<Context, vt::core::CancelFunc> stop =
      vt::core::WithTimeout(Context::Background(), *timeout);
  vt::core::CancelFunc cancel = stop.second;
  vt::core::Registration forced = sigs.second.OnSet([cancel] { cancel(); });
  // After a signal the stop has shutdown_timeout; after a drain this returns the drain's stop.
  if (signalled || err) err = co_await (*strm)->Stop(stop.first);
  cancel();
  sigs.set->cancel();
  if (err) {
    (*logger)->Error("Failed to stop cleanly: %v", err);
    (*logger)->Close();
    co_return 1;
  }
  (*logger)->Close();
  co_return 0;
}

int Run(const std::vector<std::string>& args, Host& host, const bundle::EnvironmentPtr& env) {
  std::string path;
  for (size_t i = 0; i < args.size(); i++) {
    if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size()) {
      path = args[++i];
    } else {
      *host.err << "unknown argument " << args[i] << "\n";
      return Usage(host);
    }
  }
  if (path.empty()) return Usage(host);

  docs::FieldSpecs spec = config::Spec(*env);
  docs::SetDefault(spec, value::Value::Bool(false), {"http", "enabled"});
  docs::LintConfig lint_conf =
      docs::NewLintConfig(env.get(), docs::TarquishLanguage::Deactivated());
  std::vector<std::string> lines;
  yaml::NodePtr root = LoadAndLint(path, spec, lint_conf, host, lines);
  if (!root || !lines.empty()) {
    for (const std::string& l : lines) *host.out << l << "\n";
    return 1;
  }
  auto [parsed, perr] = docs::ParsedConfigFromAny(spec, yaml::NodeValue(root));
  if (perr) {
    *host.out << path << ": " << perr.message() << "\n";
    return 1;
  }
  auto conf = config::FromParsed(*env, parsed, value::Value());
  if (!conf.ok()) {
    *host.out << path << ": " << conf.error().message() << "\n";
    return 1;
  }
  auto text = ReadConfigFile(path);
  if (!text.ok()) {
    *host.out << path << ": " << text.error().message() << "\n";
    return 1;
  }
  int code = vt::core::RunSync(RunStream(*conf, std::move(*text), env, host));
  if (code != 0) {
    // A stop that did not finish may leave work blocked on the runtime's threads (a write that
    // never returns), which joining them at exit would wait for: end the process here, its log
    // already flushed.
    host.out->flush();
    host.err->flush();
    std::_Exit(code);
  }
  return code;
}

}  // namespace

void RegisterRunCommand(bundle::EnvironmentPtr env) {
  RegisterCommand(
      "run", std::string(kRunUsage),
      [env](const std::vector<std::string>& args, Host& host) { return Run(args, host, env); });
}

}  // namespace morva::tools
