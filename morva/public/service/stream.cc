#include "morva/public/service/stream.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/api/api.h"
#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/config/env.h"
#include "morva/internal/config/stream.h"
#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/docs/yaml_lint.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/output.h"
#include "morva/internal/manager/type.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/stream/stream.h"
#include "morva/internal/yaml/value.h"
#include "morva/public/service/impl.h"
#include "pkg/core/event.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "pkg/xsync/once_result.h"

namespace morva::pub::service {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

EnvVarLookupFunc ProcessEnvironmentLookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

struct StreamBuilder::Impl {
  EnvironmentPtr env;
  EnvVarLookupFunc lookup = ProcessEnvironmentLookup();
  std::optional<Logger> customLogger;
  morva::pub::tarquish::EnvironmentPtr tarquishEnv;
  std::shared_ptr<vt::xhttp::AddressGuard> addressGuard;  // shared, never changed once built
  std::string engineVersion;
  docs::FieldSpecs spec;
  // The last configuration SetYAML accepted.
  bool configured = false;
  config::Type conf;
  // The tree conf's component sections refer into; kept as long as they are.
  yaml::NodePtr root;
  // The written text (references as written), sanitised; none when it cannot be shown safely.
  yaml::NodePtr shown;
  // The unset variables the last accepted text referenced without a default.
  std::vector<std::string> missing;
};

struct Stream::Impl {
  std::mutex strmMut;
  std::shared_ptr<stream::Type> strm;
  config::StreamConfig conf;
  yaml::NodePtr root;  // what conf refers into
  std::shared_ptr<api::Type> http;
  manager::TypePtr mgr;
  component::metrics::NamespacedPtr stats;
  tracing::ProviderPtr tracer;
  log::ModularPtr logger;
  // The file logger this stream made itself (none for a host's logger): closed with the stream.
  std::shared_ptr<log::Logger> ownLogger;
  vt::core::Event stopped;
  vt::xsync::OnceResult<bool> stopOnce;
  // `shutdown_delay`: the wait between the resources' close and the metrics' and HTTP API's,
  // so that a last scrape still sees the final counts.
  vt::core::Duration shutdownDelay{};
  // `shutdown_timeout`: bounds the stops the stream makes itself (once it has ended by itself,
  // or was dropped unrun), which no host's context bounds.
  vt::core::Duration shutdownTimeout = std::chrono::seconds(20);
  bool serving = false;
  // What the build made was closed without a stream ever running: the run failed to build the
  // stream, or the stream was dropped unrun.
  bool closed = false;
};

namespace {

Error ConvertLintErr(const Error& err) {
  if (const auto* l = vt::core::As<docs::Lint>(err)) {
    Lint out;
    out.Line = l->Line;
    out.Column = l->Column;
    int t = static_cast<int>(l->Type);
    out.Type = (t >= 1 && t <= 16) ? t : 0;
    out.What = l->What;
    std::vector<Lint> lints = {out};
    return NewLintError(std::move(lints));
  }
  return err;
}

// The written text as the debug endpoints show it: `type` keys removed and secrets scrubbed; none
// when scrubbing fails, since a half-rewritten tree may still hold secrets.
yaml::NodePtr ShownConfig(const docs::FieldSpecs& spec, std::string_view written,
                          const bundle::Environment& env) {
  Result<yaml::NodePtr> root = docs::UnmarshalYAML(written);
  if (!root.ok()) return nullptr;
  docs::SanitiseConfig conf;
  conf.RemoveTypeField = true;
  conf.DocsProvider = &env;
  if (docs::SanitiseYAML(spec, *root, conf)) return nullptr;
  return *root;
}

}  // namespace

StreamBuilder::StreamBuilder(EnvironmentPtr env) : impl_(std::make_unique<Impl>()) {
  impl_->env = std::move(env);
  impl_->spec = config::Spec(*impl_->env->impl()->env);
  docs::SetDefault(impl_->spec, value::Value::Bool(false), {"http", "enabled"});
}

StreamBuilder::~StreamBuilder() = default;

void StreamBuilder::SetEnvVarLookupFunc(EnvVarLookupFunc fn) { impl_->lookup = std::move(fn); }
void StreamBuilder::SetTarquishEnvironment(morva::pub::tarquish::EnvironmentPtr env) {
  impl_->tarquishEnv = std::move(env);
}
void StreamBuilder::SetAddressGuard(std::vector<uint16_t> refused_ports) {
  impl_->addressGuard = std::make_shared<vt::xhttp::AddressGuard>(
      vt::xhttp::AddressGuard{true, std::move(refused_ports)});
}
void StreamBuilder::SetLogger(Logger logger) { impl_->customLogger = std::move(logger); }
void StreamBuilder::SetEngineVersion(std::string version) {
  impl_->engineVersion = std::move(version);
}

Error StreamBuilder::SetYAML(std::string_view text) {
  const bundle::Environment& reg = *impl_->env->impl()->env;
  config::EnvLookup lookup = [fn = impl_->lookup](std::string_view name) { return fn(name); };
  Result<std::string> replaced = config::ReplaceEnvVariables(text, lookup);
  std::string doc;
  std::vector<std::string> missing;
  if (replaced.ok()) {
    doc = std::move(*replaced);
  } else if (const auto* m = config::MissingEnvVars(replaced.error())) {
    doc = m->BestAttempt;
    missing = m->Variables;
  } else {
    return replaced.error();
  }
  VT_ASSIGN_OR_RETURN(yaml::NodePtr root, docs::UnmarshalYAML(doc));

  // Mappings are checked in the environment they will run in, so that a restricted one's limits
  // (no imports read from the files, say) hold from here on.
  docs::LintConfig lint_conf = docs::NewLintConfig(
      &reg, impl_->tarquishEnv
                ? std::make_shared<const docs::TarquishLanguage>(impl_->tarquishEnv->Deactivated())
                : docs::TarquishLanguage::Deactivated());
  docs::LintContext ctx = docs::NewLintContext(lint_conf);
  std::vector<Lint> lints;
  for (const docs::Lint& l : docs::LintYAML(impl_->spec, ctx, root)) {
    Lint out;
    out.Line = l.Line;
    out.Column = l.Column;
    int t = static_cast<int>(l.Type);
    out.Type = (t >= 1 && t <= 16) ? t : 0;
    out.What = l.What;
    lints.push_back(std::move(out));
  }
  if (!lints.empty()) return NewLintError(std::move(lints));

  std::pair<docs::ParsedConfig, Error> parsed =
      docs::ParsedConfigFromAny(impl_->spec, yaml::NodeValue(root));
  if (parsed.second) return ConvertLintErr(parsed.second);
  Result<config::Type> conf = config::FromParsed(reg, parsed.first, value::Value());
  if (!conf.ok()) return ConvertLintErr(conf.error());

  impl_->conf = std::move(*conf);
  impl_->root = root;
  impl_->shown = ShownConfig(impl_->spec, text, reg);
  impl_->missing = std::move(missing);
  impl_->configured = true;
  return Error();
}

namespace {

// What a build made, closed again when a later step, or the run's build of the stream, fails.
struct Made {
  std::shared_ptr<log::Logger> ownLogger;
  component::metrics::NamespacedPtr stats;
  std::shared_ptr<api::Type> http;
  manager::TypePtr temp;
  manager::TypePtr mgr;
};

// The managers' waits are bounded by ctx; their failures are not reported.
Task<void> CloseMade(Made made, Context ctx) {
  if (made.mgr) {
    made.mgr->TriggerStopConsuming();
    Error ignored = co_await made.mgr->WaitForClose(ctx);
    (void)ignored;
  }
  if (made.temp) {
    made.temp->TriggerStopConsuming();
    Error ignored = co_await made.temp->WaitForClose(ctx);
    (void)ignored;
  }
  if (made.http) {
    const Context bg;
    Error ignored = co_await made.http->Shutdown(bg);
    (void)ignored;
  }
  if (made.stats) made.stats->Close();
  if (made.ownLogger) made.ownLogger->Close();
}

Task<Result<std::shared_ptr<Stream>>> BuildStream(StreamBuilder::Impl& b, Made& made) {
  const bundle::EnvironmentPtr& reg = b.env->impl()->env;
  if (!b.configured) co_return Error("stream builder has no configuration: call SetYAML first");
  const config::Type& conf = b.conf;

  log::ModularPtr logger;
  if (b.customLogger && !b.customLogger->Absent()) {
    // The host's logger: its handle is the runtime's own.
    logger = b.customLogger->impl()->m;
  } else {
    Result<std::shared_ptr<log::Logger>> l = log::New(log::StdoutOutput(), nullptr, conf.Logger);
    if (!l.ok()) co_return l.error();
    made.ownLogger = *l;
    logger = *l;
  }
  if (!b.missing.empty()) {
    std::string names;
    for (const std::string& n : b.missing) names += (names.empty() ? "" : ", ") + n;
    logger->Warn("environment variables referenced without a default are not set: %v", names);
  }

  std::vector<manager::Option> temp_opts = {manager::OptSetEngineVersion(b.engineVersion),
                                            manager::OptSetLogger(logger),
                                            manager::OptSetEnvironment(reg)};
  if (b.addressGuard) {
    temp_opts.push_back(manager::OptSetGeneric(bundle::kAddressGuardKey, b.addressGuard));
  }
  manager::ResourceConfig no_resources;
  Result<manager::TypePtr> temp =
      co_await manager::New(std::move(no_resources), std::move(temp_opts));
  if (!temp.ok()) co_return temp.error();
  made.temp = *temp;
  Result<tracing::ProviderPtr> tracer = reg->tracers->Init(conf.Tracer, *temp);
  if (!tracer.ok()) co_return tracer.error();
  Result<component::metrics::TypePtr> exporter = reg->metrics->Init(conf.Metrics, *temp);
  if (!exporter.ok()) co_return exporter.error();
  made.stats = component::metrics::NewNamespaced(*exporter);
  if (!conf.Metrics.Mapping.empty()) {
    auto mapping = component::metrics::NewMapping(conf.Metrics.Mapping, logger);
    if (!mapping.ok()) co_return mapping.error();
    made.stats = made.stats->WithMapping(*mapping);
  }

  auto http = api::Type::New("", "", conf.HTTP, b.shown, logger, made.stats);
  if (!http.ok()) {
    co_return vt::core::Errorf(
        "unable to create stream HTTP server due to: %w. Tip: you can disable the server with "
        "`http.enabled` set to `false`",
        http.error());
  }
  made.http = std::move(*http);

  std::vector<manager::Option> opts = {
      manager::OptSetAPIReg(made.http), manager::OptSetEngineVersion(b.engineVersion),
      manager::OptSetLogger(logger),    manager::OptSetMetrics(made.stats),
      manager::OptSetTracer(*tracer),   manager::OptSetEnvironment(reg)};
  if (b.tarquishEnv)
    opts.push_back(manager::OptSetTarquishEnvironment(b.tarquishEnv->internal_env()));
  if (b.addressGuard)
    opts.push_back(manager::OptSetGeneric(bundle::kAddressGuardKey, b.addressGuard));
  manager::ResourceConfig resources = conf.Resources;
  Result<manager::TypePtr> mgr = co_await manager::New(std::move(resources), std::move(opts));
  if (!mgr.ok()) co_return mgr.error();
  made.mgr = *mgr;

  auto impl = std::make_shared<Stream::Impl>();
  impl->conf = conf.Config;
  impl->root = b.root;
  impl->http = made.http;
  impl->mgr = made.mgr;
  impl->stats = made.stats;
  impl->tracer = *tracer;
  impl->logger = logger;
  impl->ownLogger = made.ownLogger;
  if (!conf.SystemCloseDelay.empty()) {
    Result<vt::core::Duration> delay = vt::core::ParseDuration(conf.SystemCloseDelay);
    if (!delay.ok()) co_return vt::core::Errorf("shutdown_delay: %w", delay.error());
    impl->shutdownDelay = *delay;
  }
  if (!conf.SystemCloseTimeout.empty()) {
    Result<vt::core::Duration> timeout = vt::core::ParseDuration(conf.SystemCloseTimeout);
    if (!timeout.ok()) co_return vt::core::Errorf("shutdown_timeout: %w", timeout.error());
    impl->shutdownTimeout = *timeout;
  }
  // The temporary manager built nothing that lives on.
  made.temp->TriggerStopConsuming();
  co_return std::make_shared<Stream>(std::move(impl));
}

}  // namespace

Task<Result<std::shared_ptr<Stream>>> StreamBuilder::Build() {
  Made made;
  Result<std::shared_ptr<Stream>> s = co_await BuildStream(*impl_, made);
  if (!s.ok()) co_await CloseMade(std::move(made), Context::Background());
  co_return s;
}

namespace {

// What the build of s made, closed within ctx and the stream's shutdown_timeout.
Task<void> CloseMadeOf(std::shared_ptr<Stream::Impl> s, Context ctx) {
  Made made;
  made.ownLogger = s->ownLogger;
  made.stats = s->stats;
  made.http = s->http;
  made.mgr = s->mgr;
  std::pair<Context, vt::core::CancelFunc> bounded = vt::core::WithTimeout(ctx, s->shutdownTimeout);
  co_await CloseMade(std::move(made), bounded.first);
  bounded.second();
}

}  // namespace

// Nobody stops a stream that was never run: its resources' tasks, metrics, HTTP API and logger
// would outlive it. They are closed here, on a task of their own.
Stream::~Stream() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->strmMut);
    if (impl_->strm || impl_->closed) return;
    impl_->closed = true;
  }
  vt::core::Spawn(CloseMadeOf(impl_, Context::Background()));
}

namespace {

Task<Error> StopOnce(std::shared_ptr<Stream::Impl> s, std::shared_ptr<stream::Type> strm,
                     Context ctx) {
  bool statsClosed = false;
  bool httpShut = false;
  Error err = co_await strm->Stop(ctx);
  if (!err) {
    s->mgr->TriggerStopConsuming();
    err = co_await s->mgr->WaitForClose(ctx);
  }
  if (!err && s->shutdownDelay > vt::core::Duration::zero()) {
    Error slept = co_await vt::core::Sleep(ctx, s->shutdownDelay);
    (void)slept;
  }
  if (!err) {
    statsClosed = true;
    err = s->stats->Close();
  }
  if (!err && s->http) {
    httpShut = true;
    err = co_await s->http->Shutdown(ctx);
  }
  if (err) {
    // Clean-up after a failed step; its own failures are not reported.
    s->mgr->TriggerStopConsuming();
    if (!statsClosed) s->stats->Close();
    if (s->http && !httpShut) {
      const Context bg;
      Error ignored = co_await s->http->Shutdown(bg);
      (void)ignored;
    }
  }
  if (s->ownLogger) s->ownLogger->Close();
  co_return err;
}

}  // namespace

Task<Error> Stream::Stop(Context ctx) {
  std::shared_ptr<stream::Type> strm;
  {
    std::lock_guard lock(impl_->strmMut);
    strm = impl_->strm;
  }
  if (!strm) co_return Error("stream has not been run yet");
  std::shared_ptr<Impl> self = impl_;
  vt::xsync::OnceResult<bool>::Fn fn = [self, strm, ctx]() -> Task<Result<bool>> {
    return [](std::shared_ptr<Impl> s, std::shared_ptr<stream::Type> st,
              Context c) -> Task<Result<bool>> {
      Error err = co_await StopOnce(s, st, c);
      if (err) co_return err;
      co_return true;
    }(self, strm, ctx);
  };
  Result<bool> r = co_await impl_->stopOnce.Do(std::move(fn));
  co_return r.ok() ? Error() : r.error();
}

Task<Error> Stream::Run(Context ctx) {
  Error failed;
  {
    std::lock_guard lock(impl_->strmMut);
    if (impl_->strm || impl_->closed) co_return Error("stream has already been run");
    vt::core::Event stopped = impl_->stopped;
    Result<std::shared_ptr<stream::Type>> strm = stream::Type::New(
        impl_->conf, impl_->mgr, {stream::OptOnClose([stopped] { stopped.Set(); })});
    if (strm.ok()) {
      impl_->strm = *strm;
    } else {
      // Nobody stops a stream that was never built: what the build made is closed here.
      impl_->closed = true;
      failed = strm.error();
    }
  }
  if (failed) {
    co_await CloseMadeOf(impl_, ctx);
    co_return failed;
  }
  if (impl_->http && !impl_->serving) {
    impl_->serving = true;
    // The serving task holds the server: it may still be returning after this run has ended.
    vt::core::Spawn([](std::shared_ptr<api::Type> h) -> Task<void> {
      co_await h->ListenAndServe();
    }(impl_->http));
  }
  Error waited = co_await vt::core::WaitEvent(impl_->stopped, ctx);
  if (waited) co_return waited;
  // The stream ended by itself. ctx bounds how long it may run, so a host may pass one that
  // never ends: the stop is bounded by shutdown_timeout too, or an output that cannot close
  // would hold this run for good.
  std::pair<Context, vt::core::CancelFunc> stop =
      vt::core::WithTimeout(ctx, impl_->shutdownTimeout);
  Error err = co_await Stop(stop.first);
  stop.second();
  co_return err;
}

}  // namespace morva::pub::service
