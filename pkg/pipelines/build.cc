/*
 * Builds streams from configuration text and keeps track of them for a joint stop at exit. Given a
 * pipeline record, BuildMorvaPipeline replaces references, rewrites and checks the text and
 * restricts the builder before parsing; FetchAndBuildMorvaPipeline reads its text from a store and
 * passes no record, so those steps are skipped. Either way a finished stream goes through Remember
 * into the list that HardStopStreams takes over and empties.
 */
#include "pkg/pipelines/build.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "morva/internal/config/env.h"
#include "morva/internal/log/log_handler.h"
#include "morva/public/service/impl.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/event.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/attr.h"
#include "pkg/pipelines/config_rewrite.h"

namespace vt::pipelines {
namespace {

namespace svc = morva::pub::service;
using core::Error;
using core::Errorf;
using core::Result;

svc::Logger LoggerOf(const instrumentation::Scope& scope) {
  return svc::Logger(std::make_shared<const svc::Logger::Impl>(
      svc::Logger::Impl{morva::log::NewLogHandler(scope.Logger())}));
}

// Mappings of managed pipelines: pure functions only, no imports, and none of the functions that
// read the host.
const morva::pub::tarquish::EnvironmentPtr& RestrictedMappings() {
  static const morva::pub::tarquish::EnvironmentPtr env =
      morva::pub::tarquish::GlobalEnvironment()
          ->OnlyPure()
          ->WithoutFunctions({"env", "file", "file_rel", "hostname"})
          ->WithDisabledImports();
  return env;
}

// Every stream built, for the hard stop at exit.
struct Built {
  // Guards streams. The pointers are weak so that this list does not keep a stream alive after its
  // users drop it.
  std::mutex mu;
  std::vector<std::weak_ptr<svc::Stream>> streams;
};
Built& AllBuilt() {
  // Never deleted, so the list stays usable while other static objects are being destroyed.
  static Built* b = new Built;
  return *b;
}

void Remember(const StreamPtr& s) {
  Built& b = AllBuilt();
  std::lock_guard lock(b.mu);
  // Pruning on each addition keeps the list from growing with every stream ever built.
  std::erase_if(b.streams, [](const std::weak_ptr<svc::Stream>& w) { return w.expired(); });
  b.streams.push_back(s);
}

core::Task<void> StopOne(StreamPtr s, core::Duration timeout) {
  std::pair<core::Context, core::CancelFunc> ctx =
      core::WithTimeout(core::Context::Background(), timeout, core::SystemClock());
  // A stream that was never run has nothing to stop.
  (void)co_await s->Stop(ctx.first);
  ctx.second();
}

core::Task<void> StopAll(std::vector<StreamPtr> streams, core::Duration timeout) {
  std::vector<core::Event> done;
  for (StreamPtr& s : streams) {
    core::Event ev;
    done.push_back(ev);
    // The stream, timeout and event are parameters, not captures: the coroutine's frame holds its
    // own parameters, while captures would die with the temporary lambda at the end of this
    // statement.
    core::Spawn([](StreamPtr st, core::Duration t, core::Event e) -> core::Task<void> {
      co_await StopOne(std::move(st), t);
      e.Set();
    }(std::move(s), timeout, ev));
  }
  // Waiting starts only after every stop has been spawned, so five streams with a 10 s timeout
  // take about 10 s together, not 50.
  for (const core::Event& ev : done) co_await core::WaitEvent(ev);
}

// A managed pipeline has no environment: every reference becomes its default, or nothing, as
// the stream builder would make it.
std::optional<std::string> NoVariable(std::string_view) { return std::nullopt; }

// `missing`, when given, receives the names referenced without a default.
Result<std::string> WithoutReferences(std::string_view text, std::string* missing = nullptr) {
  Result<std::string> replaced = morva::config::ReplaceEnvVariables(text, NoVariable);
  if (replaced.ok()) return std::move(*replaced);
  // Missing names are not a failure here: the error carries the text with them left out, so "a
  // ${X:b} ${Y}" gives "a b " and reports Y. Any other error is passed on.
  const auto* m = morva::config::MissingEnvVars(replaced.error());
  if (m == nullptr) return replaced.error();
  for (const std::string& n : m->Variables) {
    if (missing != nullptr) *missing += (missing->empty() ? "" : ", ") + n;
  }
  return m->BestAttempt;
}

}  // namespace

void HardStopStreams(core::Duration timeout) {
  std::vector<StreamPtr> live;
  {
    // Strong pointers are collected under the lock, which is released before the wait below, so
    // Remember is not blocked while streams stop. Clearing the list means a later call covers just
    // the streams built since.
    Built& b = AllBuilt();
    std::lock_guard lock(b.mu);
    for (const std::weak_ptr<svc::Stream>& w : b.streams) {
      if (StreamPtr s = w.lock()) live.push_back(std::move(s));
    }
    b.streams.clear();
  }
  if (live.empty()) return;
  core::RunSync(StopAll(std::move(live), timeout));
}

core::Task<Result<StreamPtr>> BuildMorvaPipeline(core::Context ctx, std::string config,
                                                 std::string availability_zone, bool sasl_required,
                                                 int64_t kafka_port, instrumentation::Scope scope,
                                                 const Pipeline* pipeline,
                                                 ManagedRestrictions restrictions) {
  svc::StreamBuilder builder;
  if (pipeline != nullptr) {
    // The builder replaces ${NAME:default} references in the text, keys included, before it
    // parses it: the rewrite and the refusals look at the text with them replaced, and a text
    // that the builder's own pass would change again is refused.
    std::string missing;
    Result<std::string> expanded = WithoutReferences(config, &missing);
    if (!expanded.ok()) co_return Errorf("error setting morva config: %w", expanded.error());
    if (!missing.empty()) {
      scope.Logger().Warn(ctx, "environment variables referenced without a default are not set",
                          logging::StringAttr("variables", missing));
    }
    Result<std::string> rewritten = rewriteMorvaConfigForVellumtide(
        *expanded, availability_zone, *pipeline, sasl_required, false, kafka_port);
    if (!rewritten.ok()) {
      co_return Errorf("error rewriting morva config for vellumtide before running: %w",
                       rewritten.error());
    }
    config = std::move(*rewritten);
    Result<std::string> again = WithoutReferences(config);
    // A quoted YAML key "\x24{X:file}" shows no reference to the first pass, but written out as
    // ${X:file} it would become "file" in the builder, after the checks. A second pass that fails
    // or alters anything therefore ends the build.
    if (!again.ok() || *again != config) {
      co_return Error(
          "managed pipelines cannot use environment references that expand to further "
          "references: they have no environment");
    }
    if (!restrictions.AllowLocalComponents) {
      // Has to look at the rewritten text, since that is what the builder parses.
      if (Error e = RefuseLocalComponents(config)) co_return e;
      builder.SetAddressGuard(restrictions.RefusedPorts);
    }
    // The lookup and the mappings must be in place before SetYAML, which parses and lints with
    // them.
    builder.SetEnvVarLookupFunc([](std::string_view) { return std::optional<std::string>(); });
    builder.SetTarquishEnvironment(RestrictedMappings());
  }
  if (Error e = builder.SetYAML(config)) co_return Errorf("error setting morva config: %w", e);
  builder.SetLogger(LoggerOf(scope));
  Result<StreamPtr> stream = co_await builder.Build();
  if (!stream.ok()) co_return Errorf("error building morva pipeline: %w", stream.error());
  // Recorded before the caller starts it, so a stream that is never run is listed too; a failed
  // build is not.
  Remember(*stream);
  co_return std::move(*stream);
}

core::Task<Result<StreamPtr>> FetchAndBuildMorvaPipeline(
    core::Context shutdown, blob::StorePtr store, instrumentation::Scope scope,
    std::string bucket_url, std::string path, bool sasl_required, std::string availability_zone,
    int64_t kafka_port) {
  std::pair<core::Context, core::CancelFunc> timed =
      core::WithTimeout(shutdown, std::chrono::seconds(15), core::SystemClock());
  core::Context ctx = timed.first;
  // A bare "file://" names the local file system: the path is a file's, read from its folder.
  std::string bucket = bucket_url;
  std::string key = path;
  if (bucket_url == "file://") {
    std::filesystem::path file = std::filesystem::absolute(path);
    bucket = "file://" + file.parent_path().string();
    key = file.filename().string();
  }
  auto read = [store, ctx, bucket, key]() { return store->GetBytes(ctx, bucket, key); };
  Result<std::string> bytes = co_await core::RunBlockingIO(read);
  // The 15 s cover the read alone. ctx is cancelled from here on, which is why the build below is
  // given shutdown.
  timed.second();
  if (!bytes.ok()) {
    co_return Errorf("error fetching configuration bytes from bucketURL: %s and path: %s, err: %w",
                     bucket_url, path, bytes.error());
  }
  // Without a record the zone, SASL flag and port have no effect, as only the rewrite uses them.
  co_return co_await BuildMorvaPipeline(shutdown, std::move(*bytes), std::move(availability_zone),
                                        sasl_required, kafka_port, std::move(scope), nullptr);
}

// Uses the same empty variable lookup and restricted mappings as a managed build, so a mapping is
// linted alike in both; the rewrite and RefuseLocalComponents are not part of this check.
Error LintWithStreamBuilder(std::string_view yaml) {
  svc::StreamBuilder builder;
  builder.SetEnvVarLookupFunc([](std::string_view) { return std::optional<std::string>(); });
  builder.SetTarquishEnvironment(RestrictedMappings());
  return builder.SetYAML(yaml);
}

}  // namespace vt::pipelines
