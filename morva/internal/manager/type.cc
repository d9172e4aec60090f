/*
 * Builds a manager from a resource config, then serves lookups, replacements, removals and
 * shutdown of the resources it holds. New applies the options, reserves the labels and runs the
 * matching Store method for each config. A Store method derives a handle with a longer component
 * path, has it construct the component through the environment, and installs the result inside the
 * registry's Access call. Access methods reach the same entries through RAccess, and shutdown
 * walks them kind by kind. Registries, pipes and generic values live in one Shared object that
 * derived handles point to, while logger, metrics, path and label belong to each handle.
 * WaitForClose only waits for inputs and outputs, so a trigger has to come first when they are
 * still running.
 */
#include "morva/internal/manager/type.h"

#include <map>
#include <set>
#include <shared_mutex>
#include <utility>

#include "morva/internal/component/cache/metrics.h"
#include "morva/internal/component/metrics/combine.h"
#include "morva/internal/component/ratelimit/metrics.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/manager/live_resources.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/manager/wrappers.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/query/function.h"
#include "pkg/core/path.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/trace/trace.h"

namespace morva::manager {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace cache = component::cache;
namespace input = component::input;
namespace output = component::output;
namespace processor = component::processor;
namespace ratelimit = component::ratelimit;

// Held through a pointer to non-const, which is why const methods of a handle can still store
// resources, pipes and values. The members from apiReg to clock have no lock: the options write
// them while New is still setting up, and later code only reads them.
struct Type::Shared {
  std::shared_ptr<APIReg> apiReg;
  std::shared_ptr<ifs::FS> fs;
  bundle::EnvironmentPtr env;
  std::shared_ptr<const tarquish::Environment> tarquEnv;
  tracing::ProviderPtr tracer;
  // Not owned. A clock given through OptSetClock must outlive the manager and the input wrappers
  // that are built with it.
  vt::core::Clock* clock = &vt::core::SystemClock();

  // An entry may hold a null pointer: New reserves each label that way before the resource is
  // built, and the store and remove steps test for null before closing anything.
  liveResources<InputWrapperPtr> inputs;
  liveResources<cache::V1Ptr> caches;
  liveResources<processor::V1Ptr> processors;
  liveResources<outputWrapperPtr> outputs;
  liveResources<ratelimit::V1Ptr> rateLimits;

  // Guards pipes: GetPipe takes it shared, so lookups do not block each other, while SetPipe and
  // UnsetPipe take it exclusively.
  std::shared_mutex pipeLock;
  std::map<std::string, component::TransactionQueuePtr> pipes;

  // Guards genericValues only. It is separate from pipeLock, and no method here holds both, so the
  // two have no lock order to respect.
  std::mutex genericMu;
  std::map<std::string, bundle::GenericValue> genericValues;
};

// The payload type is what IsResourceNotFound looks for, so callers can recognise this error
// without matching the message text. Changing the wording is harmless to that check, but dropping
// the payload breaks it.
Error ErrResourceNotFound(std::string_view name) {
  auto payload = std::make_shared<ResourceNotFound>();
  payload->name = std::string(name);
  return Error::WithPayload(vt::core::Sprintf("unable to locate resource: %v", name),
                            std::move(payload));
}

bool IsResourceNotFound(const Error& err) { return vt::core::As<ResourceNotFound>(err) != nullptr; }

// Fills every dependency with a usable default, so that New can apply any subset of options, or
// none, and still build components.
Type::Type()
    : logger_(log::Noop()),
      stats_(component::metrics::NewNamespaced(component::metrics::Noop())),
      shared_(std::make_shared<Shared>()) {
  // The default registrar discards registrations: its hook is unset.
  shared_->apiReg = mock::NewManager();
  // The file system object is not owned here, so the deleter does nothing; a default deleter would
  // try to free an object that was not allocated for this pointer.
  shared_->fs = std::shared_ptr<ifs::FS>(&ifs::OS(), [](ifs::FS*) {});
  shared_->env = bundle::GlobalEnvironment();
  shared_->tarquEnv = tarquish::Environment::GlobalEnvironment();
  shared_->tracer = vt::instrumentation::trace::NoopTracerProvider();
}

// A null registrar is accepted: both Register methods test the pointer and then skip the
// registration.
Option OptSetAPIReg(std::shared_ptr<APIReg> reg) {
  return [reg](Type& t) { t.shared_->apiReg = reg; };
}
// Writes a field of the handle itself, so the value reaches only copies made afterwards. That is
// enough because New runs the options before it derives any handle. Options that write through
// shared_ are seen by all handles at once.
Option OptSetEngineVersion(std::string version) {
  return [version](Type& t) { t.engineVersion_ = version; };
}
Option OptSetLogger(log::ModularPtr logger) {
  return [logger](Type& t) { t.logger_ = logger; };
}
Option OptSetMetrics(component::metrics::NamespacedPtr stats) {
  return [stats](Type& t) { t.stats_ = stats; };
}
Option OptSetTracer(tracing::ProviderPtr tracer) {
  return [tracer](Type& t) { t.shared_->tracer = tracer; };
}
Option OptSetEnvironment(bundle::EnvironmentPtr env) {
  return [env](Type& t) { t.shared_->env = env; };
}
Option OptSetTarquishEnvironment(std::shared_ptr<const tarquish::Environment> env) {
  return [env](Type& t) { t.shared_->tarquEnv = env; };
}
Option OptSetFS(std::shared_ptr<ifs::FS> fs) {
  return [fs](Type& t) { t.shared_->fs = fs; };
}
// The value is copied into the map rather than moved out of the closure, so the same option can be
// applied to more than one manager. A later option with the same key replaces the earlier value.
Option OptSetGeneric(std::string key, bundle::GenericValue v) {
  return [key = std::move(key), v = std::move(v)](Type& t) {
    std::lock_guard lock(t.shared_->genericMu);
    t.shared_->genericValues[key] = v;
  };
}
Option OptSetClock(vt::core::Clock* clock) {
  return [clock](Type& t) { t.shared_->clock = clock; };
}

tracing::ProviderPtr Type::Tracer() const { return shared_->tracer; }
std::shared_ptr<const bundle::Environment> Type::Environment() const { return shared_->env; }
std::shared_ptr<const tarquish::Environment> Type::TarquEnvironment() const {
  return shared_->tarquEnv;
}
std::shared_ptr<ifs::FS> Type::FS() const { return shared_->fs; }

std::optional<docs::ComponentSpec> Type::GetDocs(std::string_view name, docs::Type kind) const {
  return shared_->env->GetDocs(name, kind);
}

// The new logger and metrics are derived from this handle's own, so the scope already gathered is
// the base for the stream scope. The stream name also changes where endpoints of the copy are
// registered, see EndpointPath.
TypePtr Type::ForStreamType(std::string stream) const {
  std::shared_ptr<Type> t = copy();
  t->logger_ = logger_->WithFields({{"stream", stream}});
  t->stats_ = stats_->WithLabels({"stream", stream});
  // Moved last, because the two lines above still read the name.
  t->stream_ = std::move(stream);
  return t;
}

bundle::NewManagementPtr Type::ForStream(std::string stream) const {
  return ForStreamType(std::move(stream));
}

// Segments are appended to the path this handle already has, so nested calls go deeper; this
// handle itself stays unchanged.
TypePtr Type::IntoPathType(std::vector<std::string> segments) const {
  std::shared_ptr<Type> t = copy();
  t->componentPath_.insert(t->componentPath_.end(), segments.begin(), segments.end());
  // Built from the whole path of the copy, not just the new segments. A handle with an empty path
  // given "cache_resources" reports "root.cache_resources".
  const std::string p = "root." + tarquish::query::SliceToDotPath(t->componentPath_);
  t->logger_ = logger_->WithFields({{"path", p}});
  t->stats_ = stats_->WithLabels({"path", p});
  return t;
}

bundle::NewManagementPtr Type::IntoPath(std::vector<std::string> segments) const {
  return IntoPathType(std::move(segments));
}

// The label is replaced, not appended as path segments are, so a component never keeps the label
// of the handle it was built from. An empty label is valid and clears the old one.
std::shared_ptr<const Type> Type::forLabel(const std::string& label) const {
  std::shared_ptr<Type> t = copy();
  t->label_ = label;
  t->logger_ = logger_->WithFields({{"label", label}});
  t->stats_ = stats_->WithLabels({"label", label});
  return t;
}

// The current child target is combined with the new one instead of being replaced by it, so
// metrics already wired up stay connected in the copy.
bundle::NewManagementPtr Type::WithAddedMetrics(component::metrics::TypePtr target) const {
  std::shared_ptr<Type> t = copy();
  t->stats_ = stats_->WithStats(component::metrics::Combine(stats_->Child(), std::move(target)));
  return t;
}

TypePtr Type::WithMetricsMapping(component::metrics::MappingPtr mapping) const {
  std::shared_ptr<Type> t = copy();
  t->stats_ = stats_->WithMapping(std::move(mapping));
  return t;
}

// With stream "foo" and path "/bar" the raw join is "/foo//bar", which is cleaned to "/foo/bar".
// Without a stream name, or with namespacing off, the path is returned exactly as given and is not
// cleaned.
std::string Type::EndpointPath(const std::string& path) const {
  if (!stream_.empty() && namespaceStreamEndpoints_)
    return vt::core::CleanPath("/" + stream_ + "/" + path);
  return path;
}

void Type::RegisterEndpoint(const std::string& path, const std::string& description,
                            vt::xhttp::Handler handler) const {
  if (shared_->apiReg) {
    shared_->apiReg->RegisterEndpoint(EndpointPath(path), description, std::move(handler));
  }
}

void Type::RegisterPrivilegedEndpoint(const std::string& path, const std::string& description,
                                      vt::xhttp::Handler handler) const {
  if (shared_->apiReg) {
    shared_->apiReg->RegisterPrivilegedEndpoint(EndpointPath(path), description,
                                                std::move(handler));
  }
}

// A buffer takes no label from its config here, so the label is cleared; otherwise it would report
// under whatever label this handle carries.
Result<component::buffer::StreamedPtr> Type::NewBuffer(
    const component::buffer::Config& conf) const {
  return shared_->env->buffers->Init(conf, forLabel(""));
}

// One scoped handle serves both the constructor and the metrics wrapper, so the cache's own
// metrics and those added around it carry the same label.
Result<cache::V1Ptr> Type::NewCache(const cache::Config& conf) const {
  std::shared_ptr<const Type> scoped = forLabel(conf.Label);
  Result<cache::V1Ptr> c = shared_->env->caches->Init(conf, scoped);
  // Must come before the dereference below, since a failed result holds no cache to wrap.
  if (!c.ok()) return c;
  return cache::MetricsForCache(std::move(*c), scoped->stats_);
}

Result<input::StreamedPtr> Type::NewInput(const input::Config& conf) const {
  return shared_->env->inputs->Init(conf, forLabel(conf.Label));
}

Result<output::StreamedPtr> Type::NewOutput(const output::Config& conf,
                                            bundle::PipelineConstructors pipelines) const {
  return shared_->env->outputs->Init(conf, forLabel(conf.Label), std::move(pipelines));
}

Result<processor::V1Ptr> Type::NewProcessor(const processor::Config& conf) const {
  return shared_->env->processors->Init(conf, forLabel(conf.Label));
}

// Follows NewCache: the constructed rate limit is returned inside a metrics wrapper that uses the
// label scope it was built with.
Result<ratelimit::V1Ptr> Type::NewRateLimit(const ratelimit::Config& conf) const {
  std::shared_ptr<const Type> scoped = forLabel(conf.Label);
  Result<ratelimit::V1Ptr> r = shared_->env->rateLimits->Init(conf, scoped);
  if (!r.ok()) return r;
  return ratelimit::MetricsForRateLimit(std::move(*r), scoped->stats_);
}

Result<component::scanner::CreatorPtr> Type::NewScanner(
    const component::scanner::Config& conf) const {
  // Passes this handle on without a label scope. shared_from_this needs the handle to be owned by
  // a shared_ptr, which holds for those made by New and copy; on a Type created on the stack it
  // throws.
  return shared_->env->scanners->Init(conf, shared_from_this());
}

bool Type::ProbeCache(const std::string& name) const { return shared_->caches.Probe(name); }
bool Type::ProbeInput(const std::string& name) const { return shared_->inputs.Probe(name); }
bool Type::ProbeOutput(const std::string& name) const { return shared_->outputs.Probe(name); }
bool Type::ProbeProcessor(const std::string& name) const { return shared_->processors.Probe(name); }
bool Type::ProbeRateLimit(const std::string& name) const { return shared_->rateLimits.Probe(name); }

// The callback receives a reference instead of the pointer, so it gains no ownership: once the
// call is over, a store or remove may close the resource. The dereference relies on RAccess
// passing an entry that holds one. The other Access methods work the same way.
Task<Error> Type::AccessCache(Context ctx, std::string name, bundle::CacheAccessFn fn) const {
  auto use = [fn](const cache::V1Ptr& c) { return fn(*c); };
  return shared_->caches.RAccess(std::move(ctx), std::move(name), std::move(use));
}
Task<Error> Type::AccessInput(Context ctx, std::string name, bundle::InputAccessFn fn) const {
  auto use = [fn](const InputWrapperPtr& w) { return fn(*w); };
  return shared_->inputs.RAccess(std::move(ctx), std::move(name), std::move(use));
}
Task<Error> Type::AccessOutput(Context ctx, std::string name, bundle::OutputAccessFn fn) const {
  auto use = [fn](const outputWrapperPtr& w) { return fn(*w); };
  return shared_->outputs.RAccess(std::move(ctx), std::move(name), std::move(use));
}
Task<Error> Type::AccessProcessor(Context ctx, std::string name,
                                  bundle::ProcessorAccessFn fn) const {
  auto use = [fn](const processor::V1Ptr& p) { return fn(*p); };
  return shared_->processors.RAccess(std::move(ctx), std::move(name), std::move(use));
}
Task<Error> Type::AccessRateLimit(Context ctx, std::string name,
                                  bundle::RateLimitAccessFn fn) const {
  auto use = [fn](const ratelimit::V1Ptr& r) { return fn(*r); };
  return shared_->rateLimits.RAccess(std::move(ctx), std::move(name), std::move(use));
}

namespace {

// Used by the input and output store steps. For a resource named "foo" the labels "" and "foo"
// pass, while "bar" gives this error.
Error ErrLabelMismatch(const std::string& label, const std::string& name) {
  return vt::core::Errorf("label '%v' must be empty or match the resource name '%v'", label, name);
}

// The store step of a cache, processor or rate limit, under the entry's write lock: close the
// current resource (a failure keeps it), build the new one, install it. A closed resource is
// never kept: when the build fails the entry is left empty, and so removed.
template <class Res>
Task<Error> StoreSimple(Context ctx, std::function<Result<Res>()> build, Res& res) {
  if (res) {
    // A failed close returns before the pointer is reset and before anything is built, so the old
    // resource and its replacement are never both installed or half swapped.
    if (Error err = co_await res->Close(ctx)) co_return err;
    res = nullptr;
  }
  Result<Res> built = build();
  if (!built.ok()) co_return built.error();
  res = std::move(*built);
  co_return Error();
}

// An existing input is closed for a swap; the new one goes into the same wrapper, so readers
// keep their queue. A wrapper that has already ended takes no new input: it gets a new wrapper.
Task<Error> StoreInputStep(Context ctx, std::string name, input::Config conf, TypePtr mgr,
                           vt::core::Clock* clock, InputWrapperPtr& res) {
  if (res) {
    // The flag is true here because a replacement follows; RemoveInputStep passes false for a
    // final close.
    if (Error err = co_await res->CloseExistingInput(ctx, true)) co_return err;
  }
  // From here on a failure returns with the wrapper still in the entry, so a later store can offer
  // it another input.
  if (!conf.Label.empty() && conf.Label != name) co_return ErrLabelMismatch(conf.Label, name);
  Result<input::StreamedPtr> in = mgr->NewInput(conf);
  if (!in.ok()) co_return in.error();
  // SwapInput gets a copy of the pointer, so the input is still available to be moved into a new
  // wrapper when the old one refuses it. With no wrapper at all, the first test skips the swap.
  if (!res || !res->SwapInput(*in)) res = InputWrapper::WrapInput(std::move(*in), *clock);
  co_return Error();
}

// An existing output stops consuming and is waited for; the new one gets a new wrapper.
Task<Error> StoreOutputStep(Context ctx, std::string name, output::Config conf, TypePtr mgr,
                            outputWrapperPtr& res) {
  if (res) {
    // The stop has to be requested before the wait, which otherwise has nothing to end it but the
    // context.
    res->TriggerStopConsuming();
    if (Error err = co_await res->WaitForClose(ctx)) co_return err;
  }
  if (!conf.Label.empty() && conf.Label != name) co_return ErrLabelMismatch(conf.Label, name);
  // Resource outputs are built with no pipeline constructors.
  Result<output::StreamedPtr> out = mgr->NewOutput(conf, {});
  if (!out.ok()) co_return out.error();
  // Passes a copy of the pointer, because the failure branch below still needs the output in order
  // to close it.
  Result<outputWrapperPtr> w = outputWrapper::wrapOutput(*out);
  // The output exists at this point but no entry owns it, so it is told to close before the error
  // is returned. That close is not waited for.
  if (!w.ok()) {
    (*out)->TriggerCloseNow();
    co_return w.error();
  }
  res = std::move(*w);
  co_return Error();
}

// Resetting the pointer is what empties the entry. When the close fails the pointer stays set, so
// the resource remains registered and the removal can be tried again.
template <class Res>
Task<Error> RemoveSimple(Context ctx, Res& res) {
  if (res) {
    if (Error err = co_await res->Close(ctx)) co_return err;
  }
  res = nullptr;
  co_return Error();
}

Task<Error> RemoveInputStep(Context ctx, InputWrapperPtr& res) {
  if (res) {
    if (Error err = co_await res->CloseExistingInput(ctx, false)) co_return err;
  }
  res = nullptr;
  co_return Error();
}

// Same order as in the store step: request the stop, wait for the end, and only then empty the
// entry.
Task<Error> RemoveOutputStep(Context ctx, outputWrapperPtr& res) {
  if (res) {
    res->TriggerStopConsuming();
    if (Error err = co_await res->WaitForClose(ctx)) co_return err;
  }
  res = nullptr;
  co_return Error();
}

}  // namespace

namespace {

template <class Res>
Task<Error> StoreWith(liveResources<Res>& reg, Context ctx, std::string name,
                      std::function<Result<Res>()> build) {
  // The lambda is not a coroutine itself; it only starts StoreSimple, whose context and build
  // function are by-value parameters and so live in its own frame. Turning the lambda into a
  // coroutine would tie the running step to the lifetime of the closure. The entry is passed by
  // reference and must stay in place until the task ends.
  auto step = [ctx, build](Res& res) { return StoreSimple(ctx, build, res); };
  // Stores pass true and removals pass false for this argument; ctx is copied, not moved, because
  // the step holds its own copy.
  return reg.Access(ctx, std::move(name), true, std::move(step));
}

}  // namespace

Task<Error> Type::StoreCache(Context ctx, std::string name, cache::Config conf) const {
  // The derived handle is captured by the build function, which keeps it and the shared state
  // alive until the build has run, even if the caller drops its own handle.
  TypePtr mgr = IntoPathType({"cache_resources"});
  // The template argument has to be written out: a lambda cannot be deduced as the std::function
  // parameter.
  return StoreWith<cache::V1Ptr>(shared_->caches, std::move(ctx), std::move(name),
                                 [mgr, conf] { return mgr->NewCache(conf); });
}

Task<Error> Type::StoreProcessor(Context ctx, std::string name, processor::Config conf) const {
  TypePtr mgr = IntoPathType({"processor_resources"});
  return StoreWith<processor::V1Ptr>(shared_->processors, std::move(ctx), std::move(name),
                                     [mgr, conf] { return mgr->NewProcessor(conf); });
}

Task<Error> Type::StoreRateLimit(Context ctx, std::string name, ratelimit::Config conf) const {
  TypePtr mgr = IntoPathType({"rate_limit_resources"});
  return StoreWith<ratelimit::V1Ptr>(shared_->rateLimits, std::move(ctx), std::move(name),
                                     [mgr, conf] { return mgr->NewRateLimit(conf); });
}

Task<Error> Type::StoreInput(Context ctx, std::string name, input::Config conf) const {
  TypePtr mgr = IntoPathType({"input_resources"});
  vt::core::Clock* clock = shared_->clock;
  // The step takes its own copy of the name for the label check, so moving the name into Access
  // below is fine. Building the step after that move would capture an emptied string.
  auto step = [ctx, name, conf, mgr, clock](InputWrapperPtr& res) {
    return StoreInputStep(ctx, name, conf, mgr, clock, res);
  };
  return shared_->inputs.Access(ctx, std::move(name), true, std::move(step));
}

Task<Error> Type::StoreOutput(Context ctx, std::string name, output::Config conf) const {
  TypePtr mgr = IntoPathType({"output_resources"});
  auto step = [ctx, name, conf, mgr](outputWrapperPtr& res) {
    return StoreOutputStep(ctx, name, conf, mgr, res);
  };
  return shared_->outputs.Access(ctx, std::move(name), true, std::move(step));
}

// This and the other Remove methods only bind the context to the matching step; Access supplies
// the entry.
Task<Error> Type::RemoveCache(Context ctx, std::string name) const {
  auto step = [ctx](cache::V1Ptr& res) { return RemoveSimple(ctx, res); };
  return shared_->caches.Access(ctx, std::move(name), false, std::move(step));
}
Task<Error> Type::RemoveProcessor(Context ctx, std::string name) const {
  auto step = [ctx](processor::V1Ptr& res) { return RemoveSimple(ctx, res); };
  return shared_->processors.Access(ctx, std::move(name), false, std::move(step));
}
Task<Error> Type::RemoveRateLimit(Context ctx, std::string name) const {
  auto step = [ctx](ratelimit::V1Ptr& res) { return RemoveSimple(ctx, res); };
  return shared_->rateLimits.Access(ctx, std::move(name), false, std::move(step));
}
Task<Error> Type::RemoveInput(Context ctx, std::string name) const {
  auto step = [ctx](InputWrapperPtr& res) { return RemoveInputStep(ctx, res); };
  return shared_->inputs.Access(ctx, std::move(name), false, std::move(step));
}
Task<Error> Type::RemoveOutput(Context ctx, std::string name) const {
  auto step = [ctx](outputWrapperPtr& res) { return RemoveOutputStep(ctx, res); };
  return shared_->outputs.Access(ctx, std::move(name), false, std::move(step));
}

Result<component::TransactionQueuePtr> Type::GetPipe(const std::string& name) const {
  std::shared_lock lock(shared_->pipeLock);
  auto it = shared_->pipes.find(name);
  if (it == shared_->pipes.end()) return component::ErrPipeNotFound();
  // The pointer is copied while the shared lock is still held, so a concurrent SetPipe or
  // UnsetPipe cannot disturb the copy.
  return it->second;
}

void Type::SetPipe(const std::string& name, component::TransactionQueuePtr queue) const {
  std::unique_lock lock(shared_->pipeLock);
  // An existing pipe of that name is replaced without an error.
  shared_->pipes[name] = std::move(queue);
}

// Erases only if the name still maps to the caller's queue. If one owner sets "p" to q1 and
// another then sets it to q2, a late unset with q1 does nothing and q2 stays reachable. An unknown
// name is ignored.
void Type::UnsetPipe(const std::string& name, const component::TransactionQueuePtr& queue) const {
  std::unique_lock lock(shared_->pipeLock);
  auto it = shared_->pipes.find(name);
  if (it != shared_->pipes.end() && it->second == queue) shared_->pipes.erase(it);
}

// The flag tells a missing key from a stored null value, since both give a null first element.
std::pair<bundle::GenericValue, bool> Type::GetGeneric(const std::string& key) const {
  std::lock_guard lock(shared_->genericMu);
  auto it = shared_->genericValues.find(key);
  if (it == shared_->genericValues.end()) return {nullptr, false};
  return {it->second, true};
}

// Lookup and insert happen under one lock, so concurrent callers agree on a single value. The flag
// is true when the key already existed: a first call with v1 returns v1 and false, a second with
// v2 returns v1 and true, and v2 is dropped.
std::pair<bundle::GenericValue, bool> Type::GetOrSetGeneric(const std::string& key,
                                                            bundle::GenericValue v) const {
  std::lock_guard lock(shared_->genericMu);
  auto [it, inserted] = shared_->genericValues.try_emplace(key, std::move(v));
  return {it->second, !inserted};
}

void Type::SetGeneric(const std::string& key, bundle::GenericValue v) const {
  std::lock_guard lock(shared_->genericMu);
  shared_->genericValues[key] = std::move(v);
}

// Only inputs and outputs are signalled; caches, processors and rate limits are closed directly in
// WaitForClose. The callbacks never fail, so the walk results are discarded.
void Type::TriggerStopConsuming() const {
  (void)shared_->inputs.RWalk([](const std::string&, const InputWrapperPtr& w) {
    w->TriggerStopConsuming();
    return Error();
  });
  (void)shared_->outputs.RWalk([](const std::string&, const outputWrapperPtr& w) {
    w->TriggerStopConsuming();
    return Error();
  });
}

// Walks the same two kinds as TriggerStopConsuming but asks for an immediate close. Abandon uses
// it ahead of WaitForClose so that the wait can finish.
void Type::TriggerCloseNow() const {
  (void)shared_->inputs.RWalk([](const std::string&, const InputWrapperPtr& w) {
    w->TriggerCloseNow();
    return Error();
  });
  (void)shared_->outputs.RWalk([](const std::string&, const outputWrapperPtr& w) {
    w->TriggerCloseNow();
    return Error();
  });
}

namespace {

Error ErrShutdown(const std::string& name, const Error& err) {
  return vt::core::Errorf("resource '%s' failed to cleanly shutdown: %v", name, err);
}

// Inputs and outputs are only waited for; the others are closed.
template <class Res>
Task<Error> WaitResource(Context ctx, std::string name, Res& res) {
  if (res) {
    // Returning here skips the reset below, which is how a resource that failed to close stays
    // available for another attempt. An entry that is already null counts as closed.
    if (Error err = co_await res->WaitForClose(ctx)) co_return ErrShutdown(name, err);
  }
  res = nullptr;
  co_return Error();
}

template <class Res>
Task<Error> CloseResource(Context ctx, std::string name, Res& res) {
  if (res) {
    if (Error err = co_await res->Close(ctx)) co_return ErrShutdown(name, err);
  }
  res = nullptr;
  co_return Error();
}

// Keeps the first failure of a shutdown step and lets the walk go on, so that one resource that
// does not close leaves none of the others open.
Task<Error> KeepFirst(std::shared_ptr<Error> first, Task<Error> step) {
  // If input "a" fails with E1 and cache "c" later fails with E2, E1 is kept and E2 is dropped.
  // Returning an empty error is what keeps the walk from seeing either failure.
  Error err = co_await std::move(step);
  if (err && !*first) *first = err;
  co_return Error();
}

}  // namespace

Task<Error> Type::WaitForClose(Context ctx) const {
  // Holds the shared state in the coroutine frame, so the registries survive the suspensions below
  // even if the handle is released; nothing after this line uses a member of the handle.
  std::shared_ptr<Shared> s = shared_;
  // One slot shared by all five walks, so the first failure is kept across kinds and not just
  // within one.
  auto first = std::make_shared<Error>();
  liveResources<InputWrapperPtr>::WalkFn inputs = [ctx, first](const std::string& n,
                                                               InputWrapperPtr& r) {
    return KeepFirst(first, WaitResource(ctx, n, r));
  };
  Error walked = co_await s->inputs.Walk(ctx, inputs);
  // Failures of single resources were already absorbed by KeepFirst, so an error here comes from
  // the walk itself. It is recorded and the next kind is still handled.
  if (walked && !*first) *first = walked;
  liveResources<cache::V1Ptr>::WalkFn caches = [ctx, first](const std::string& n, cache::V1Ptr& r) {
    return KeepFirst(first, CloseResource(ctx, n, r));
  };
  walked = co_await s->caches.Walk(ctx, caches);
  if (walked && !*first) *first = walked;
  liveResources<processor::V1Ptr>::WalkFn procs = [ctx, first](const std::string& n,
                                                               processor::V1Ptr& r) {
    return KeepFirst(first, CloseResource(ctx, n, r));
  };
  walked = co_await s->processors.Walk(ctx, procs);
  if (walked && !*first) *first = walked;
  liveResources<ratelimit::V1Ptr>::WalkFn limits = [ctx, first](const std::string& n,
                                                                ratelimit::V1Ptr& r) {
    return KeepFirst(first, CloseResource(ctx, n, r));
  };
  walked = co_await s->rateLimits.Walk(ctx, limits);
  if (walked && !*first) *first = walked;
  liveResources<outputWrapperPtr>::WalkFn outputs = [ctx, first](const std::string& n,
                                                                 outputWrapperPtr& r) {
    return KeepFirst(first, WaitResource(ctx, n, r));
  };
  walked = co_await s->outputs.Walk(ctx, outputs);
  if (walked && !*first) *first = walked;
  co_return *first;
}

// WaitForClose does not call this; the two are separate steps for whoever owns the manager.
Task<Error> Type::CloseObservability(Context) const {
  auto* rec =
      dynamic_cast<vt::instrumentation::trace::RecordingTracerProvider*>(shared_->tracer.get());
  // Only a recording provider has something to shut down; for any other provider, or a null one,
  // the cast gives null.
  if (rec != nullptr) rec->Shutdown();
  if (!stats_) co_return Error();
  co_return stats_->Close();
}

namespace {

// Reserves every label in one set shared by the five kinds, before anything is built.
Error ReserveLabels(const ResourceConfig& conf, std::set<std::string>& seen,
                    const std::function<void(int, const std::string&)>& add) {
  // Returns the first problem found, in the order of the loops below. An input "foo" followed by a
  // cache "foo" is reported as a collision of the cache. The kind numbers have to match the ones
  // tested by the add function in New.
  auto reserve = [&](int kind, std::string_view word, const std::string& label) -> Error {
    if (label.empty()) return vt::core::Errorf("%v resource has an empty label", word);
    if (!seen.insert(label).second) {
      return vt::core::Errorf("%v resource label '%v' collides with a previously defined resource",
                              word, label);
    }
    // Reached only after both checks, so a rejected label never gets an entry.
    add(kind, label);
    return {};
  };
  for (const auto& c : conf.ResourceInputs) VT_RETURN_IF_ERROR(reserve(0, "input", c.Label));
  for (const auto& c : conf.ResourceCaches) VT_RETURN_IF_ERROR(reserve(1, "cache", c.Label));
  for (const auto& c : conf.ResourceProcessors) {
    VT_RETURN_IF_ERROR(reserve(2, "processor", c.Label));
  }
  for (const auto& c : conf.ResourceOutputs) VT_RETURN_IF_ERROR(reserve(3, "output", c.Label));
  for (const auto& c : conf.ResourceRateLimits) {
    VT_RETURN_IF_ERROR(reserve(4, "rate limit", c.Label));
  }
  return {};
}

// No manager is returned, so nothing else can ever stop what was built before the failure.
Task<Error> Abandon(std::shared_ptr<Type> t, Error err) {
  // The close request must precede the wait, since inputs and outputs built so far may be running.
  t->TriggerCloseNow();
  const Context bg;
  Error closed = co_await t->WaitForClose(bg);
  (void)closed;
  // The build error is what the caller needs to see, so a failure during this cleanup is
  // discarded.
  co_return err;
}

}  // namespace

Task<Result<TypePtr>> New(ResourceConfig conf, std::vector<Option> opts) {
  std::shared_ptr<Type> t = std::make_shared<Type>();
  // Options run before any label or resource exists, so each component is built with the final
  // environment, logger and metrics.
  for (const Option& o : opts) o(*t);
  Type::Shared* s = t->shared_.get();
  std::set<std::string> seen;
  // Adds an entry with no resource yet. Because this happens for all labels first, every one is in
  // its registry before the first constructor runs, whatever the build order.
  std::function<void(int, const std::string&)> add = [s](int kind, const std::string& label) {
    if (kind == 0) s->inputs.Add(label, nullptr);
    if (kind == 1) s->caches.Add(label, nullptr);
    if (kind == 2) s->processors.Add(label, nullptr);
    if (kind == 3) s->outputs.Add(label, nullptr);
    if (kind == 4) s->rateLimits.Add(label, nullptr);
  };
  // Returns without Abandon because nothing has been built yet; only empty entries exist.
  if (Error err = ReserveLabels(conf, seen, add)) co_return err;

  const Context bg;
  for (const ratelimit::Config& c : conf.ResourceRateLimits) {
    // The label doubles as the resource name, so the label check in the input and output steps
    // cannot fail for resources from the config.
    if (Error err = co_await t->StoreRateLimit(bg, c.Label, c)) co_return co_await Abandon(t, err);
  }
  for (const cache::Config& c : conf.ResourceCaches) {
    if (Error err = co_await t->StoreCache(bg, c.Label, c)) co_return co_await Abandon(t, err);
  }
  for (const processor::Config& c : conf.ResourceProcessors) {
    if (Error err = co_await t->StoreProcessor(bg, c.Label, c)) co_return co_await Abandon(t, err);
  }
  for (const input::Config& c : conf.ResourceInputs) {
    if (Error err = co_await t->StoreInput(bg, c.Label, c)) co_return co_await Abandon(t, err);
  }
  for (const output::Config& c : conf.ResourceOutputs) {
    if (Error err = co_await t->StoreOutput(bg, c.Label, c)) co_return co_await Abandon(t, err);
  }
  // Handing out a pointer to const means the handle's own scope can no longer be changed; callers
  // derive copies instead.
  co_return TypePtr(t);
}

}  // namespace morva::manager
