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
#include "morva/tools/morva/cli.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::tools {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

int Usage(Host& host) {
  *host.err << "usage: morva run -c FILE\n";
  return 2;
}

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

struct Built {
  std::shared_ptr<log::Logger> logger;
  component::metrics::NamespacedPtr metrics;
  std::shared_ptr<api::Type> http;
  manager::TypePtr mgr;
  std::shared_ptr<stream::Type> strm;
  vt::core::Event closed;
  vt::core::Duration shutdown_timeout{};
  vt::core::Duration shutdown_delay{};
  bool serving = false;
};

vt::core::Result<vt::core::Duration> DurationField(const std::string& text, const char* name,
                                                   const char* fallback) {
  auto d = vt::core::ParseDuration(text.empty() ? fallback : text);
  if (!d.ok()) return vt::core::Errorf("%v: %w", name, d.error());
  return *d;
}

// The configuration shown by the debug endpoints: the file as written, with `type` keys removed
// and secrets scrubbed, rewritten in place; nothing when scrubbing fails, since a half-rewritten
// tree may still hold secrets.
yaml::NodePtr ShownConfig(const docs::FieldSpecs& spec, yaml::NodePtr root,
                          const bundle::Environment& env) {
  docs::SanitiseConfig conf;
  conf.RemoveTypeField = true;
  conf.DocsProvider = &env;
  if (docs::SanitiseYAML(spec, root, conf)) return nullptr;
  return root;
}

Task<Error> Build(Built& b, const config::Type& conf, const yaml::NodePtr& shown,
                  bundle::EnvironmentPtr env) {
  auto logger = log::New(log::StdoutOutput(), nullptr, conf.Logger);
  if (!logger.ok()) co_return logger.error();
  b.logger = *logger;

  std::vector<manager::Option> temp_opts = {manager::OptSetLogger(b.logger),
                                            manager::OptSetEnvironment(env)};
  manager::ResourceConfig no_resources;
  auto temp = co_await manager::New(std::move(no_resources), std::move(temp_opts));
  if (!temp.ok()) co_return temp.error();
  auto tracer = env->tracers->Init(conf.Tracer, *temp);
  if (!tracer.ok()) co_return tracer.error();
  auto exporter = env->metrics->Init(conf.Metrics, *temp);
  if (!exporter.ok()) co_return exporter.error();
  b.metrics = component::metrics::NewNamespaced(*exporter);
  if (!conf.Metrics.Mapping.empty()) {
    auto mapping = component::metrics::NewMapping(conf.Metrics.Mapping, b.logger);
    if (!mapping.ok()) co_return mapping.error();
    b.metrics = b.metrics->WithMapping(*mapping);
  }

  auto http = api::Type::New("", "", conf.HTTP, shown, b.logger, b.metrics);
  if (!http.ok()) {
    co_return vt::core::Errorf(
        "unable to create stream HTTP server due to: %w. Tip: you can disable the server with "
        "`http.enabled` set to `false`",
        http.error());
  }
  b.http = std::move(*http);

  std::vector<manager::Option> opts = {
      manager::OptSetAPIReg(b.http), manager::OptSetLogger(b.logger),
      manager::OptSetMetrics(b.metrics), manager::OptSetTracer(*tracer),
      manager::OptSetEnvironment(env)};
  manager::ResourceConfig resources = conf.Resources;
  auto mgr = co_await manager::New(std::move(resources), std::move(opts));
  if (!mgr.ok()) co_return mgr.error();
  b.mgr = *mgr;

  vt::core::Event closed = b.closed;
  auto strm =
      stream::Type::New(conf.Config, b.mgr, {stream::OptOnClose([closed] { closed.Set(); })});
  if (!strm.ok()) co_return strm.error();
  b.strm = *strm;
  co_return Error();
}

// Stops the stream, then the resources, then (after `shutdown_delay`) metrics and the HTTP
// server. Every wait ends with ctx.
Task<Error> StopAll(Built& b, Context ctx) {
  Error err = co_await b.strm->Stop(ctx);
  b.mgr->TriggerStopConsuming();
  if (Error e = co_await b.mgr->WaitForClose(ctx); e && !err) err = e;
  if (b.shutdown_delay > vt::core::Duration::zero()) {
    Error slept = co_await vt::core::Sleep(ctx, b.shutdown_delay);
    (void)slept;
  }
  if (Error e = b.metrics->Close(); e && !err) err = e;
  if (Error e = co_await b.http->Shutdown(ctx); e && !err) err = e;
  co_return err;
}

Task<int> RunStream(const config::Type& conf, yaml::NodePtr shown, bundle::EnvironmentPtr env,
                    Host& host) {
  Built b;
  auto timeout = DurationField(conf.SystemCloseTimeout, "shutdown_timeout", "20s");
  if (!timeout.ok()) {
    *host.err << timeout.error().message() << "\n";
    co_return 1;
  }
  auto delay = DurationField(conf.SystemCloseDelay, "shutdown_delay", "0s");
  if (!delay.ok()) {
    *host.err << delay.error().message() << "\n";
    co_return 1;
  }
  b.shutdown_timeout = *timeout;
  b.shutdown_delay = *delay;

  Signals sigs;
  sigs.set = std::make_unique<boost::asio::signal_set>(vt::core::Executor::Default().io(), SIGINT,
                                                       SIGTERM);
  sigs.Arm();

  if (Error err = co_await Build(b, conf, shown, env)) {
    *host.err << "failed to create stream: " << err.message() << "\n";
    if (b.http) {
      const Context bg;
      Error ignored = co_await b.http->Shutdown(bg);
      (void)ignored;
    }
    if (b.metrics) b.metrics->Close();
    sigs.set->cancel();
    co_return 1;
  }
  if (conf.HTTP.Enabled) {
    // The serving task holds the server: it may still be returning after this run has ended.
    vt::core::Spawn(
        [](std::shared_ptr<api::Type> h) -> Task<void> { co_await h->ListenAndServe(); }(b.http));
  }
  b.logger->Info("Launching a morva instance, use CTRL+C to close");

  // Until the input runs out (the stream closes by itself) or the first signal.
  std::pair<Context, vt::core::CancelFunc> until_signal =
      shutdown::ContextUntil(Context::Background(), sigs.first);
  co_await vt::core::WaitEvent(b.closed, until_signal.first);
  until_signal.second();
  std::pair<Context, vt::core::CancelFunc> stop =
      vt::core::WithTimeout(Context::Background(), b.shutdown_timeout);
  vt::core::CancelFunc cancel = stop.second;
  vt::core::Registration forced = sigs.second.OnSet([cancel] { cancel(); });
  Error err = co_await StopAll(b, stop.first);
  cancel();
  sigs.set->cancel();
  if (err) {
    b.logger->Error("Failed to stop cleanly: %v", err);
    b.logger->Close();
    co_return 1;
  }
  b.logger->Close();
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
  yaml::NodePtr shown = ShownConfig(spec, root, *env);
  int code = vt::core::RunSync(RunStream(*conf, std::move(shown), env, host));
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
  RegisterCommand("run", [env](const std::vector<std::string>& args, Host& host) {
    return Run(args, host, env);
  });
}

}  // namespace morva::tools
