/*
 * Implements an in-memory manager and simple mock components for use in tests. Named caches,
 * inputs, outputs, processors and rate limits sit in maps; an Access call looks up the entry and
 * runs the caller's function on it while holding lock_ exclusively, and the Remove calls take the
 * same lock. mapMu_ covers only the short map steps, and where both are needed lock_ comes first.
 * Most New calls build components through the global environment, while the Store calls return an
 * error and leave the maps as they are. Generic values have a mutex of their own.
 */
#include "morva/internal/manager/mock/manager.h"

#include <utility>

#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/tarquish/environment.h"
#include "pkg/instrumentation/trace/trace.h"

namespace morva::manager::mock {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

Input::Input() : TChan(std::make_shared<component::TransactionQueue>(0)) {}

// Reports exactly one status, chosen by closed_ under the same mutex that TriggerStopConsuming
// uses to set it.
component::ConnectionStatuses Input::ConnectionStatus() const {
  std::lock_guard lock(mu_);
  const component::Observability& obs = *component::NoopObservability();
  component::ConnectionStatuses out;
  out.push_back(closed_ ? component::ConnectionClosed(obs) : component::ConnectionActive(obs));
  return out;
}

void Input::TriggerCloseNow() { TriggerStopConsuming(); }

void Input::TriggerStopConsuming() {
  std::lock_guard lock(mu_);
  // Makes repeated triggers harmless: closed_ is set before the queue is closed, so TChan is
  // closed here only once, even when both trigger methods are called.
  if (closed_) return;
  closed_ = true;
  TChan->Close();
}

// Completes at once, whether or not a trigger has been called.
Task<Error> Input::WaitForClose(Context) { co_return Error(); }

component::ConnectionStatuses OutputWriter::ConnectionStatus() const {
  component::ConnectionStatuses out;
  out.push_back(component::ConnectionActive(*component::NoopObservability()));
  return out;
}

Task<Error> OutputWriter::WaitForClose(Context) { co_return Error(); }

// The writer's result is whatever fn_ returns; the transaction is handed over by move and is not
// acknowledged here.
Task<Error> OutputWriter::WriteTransaction(Context ctx, message::Transaction t) {
  co_return co_await fn_(std::move(ctx), std::move(t));
}

Task<Error> Processor::Close(Context) { co_return Error(); }

// fn_ is an ordinary function, not a coroutine, so the whole batch is processed before this task
// can suspend. Its result, batches or error, is passed on unchanged.
Task<Result<std::vector<message::Batch>>> Processor::ProcessBatch(Context, message::Batch batch) {
  co_return fn_(std::move(batch));
}

Task<Result<vt::core::Duration>> RateLimit::Access(Context ctx) { co_return fn_(ctx); }

Task<Error> RateLimit::Close(Context) { co_return Error(); }

Task<Error> Cache::Add(Context, std::string key, std::string value,
                       std::optional<vt::core::Duration> ttl) {
  // An existing key keeps its value and its time to live; only Set and SetMulti overwrite.
  if (Values.count(key) > 0) co_return component::ErrKeyAlreadyExists();
  Values[key] = CacheItem{std::move(value), ttl};
  co_return Error();
}

Task<Error> Cache::Close(Context) { co_return Error(); }

// Deleting an absent key also succeeds.
Task<Error> Cache::Delete(Context, std::string key) {
  Values.erase(key);
  co_return Error();
}

// Looks at the key alone: the stored time to live is not consulted, so an item stays readable
// until it is deleted or overwritten.
Task<Result<std::string>> Cache::Get(Context, std::string key) {
  auto it = Values.find(key);
  if (it == Values.end()) co_return component::ErrKeyNotFound();
  co_return it->second.Value;
}

Task<Error> Cache::Set(Context, std::string key, std::string value,
                       std::optional<vt::core::Duration> ttl) {
  // Replaces the whole item, so a call without a ttl also drops the one stored earlier.
  Values[key] = CacheItem{std::move(value), ttl};
  co_return Error();
}

Task<Error> Cache::SetMulti(Context, std::map<std::string, component::cache::TTLItem> items) {
  for (auto& item : items) Values[item.first] = CacheItem{item.second.Value, item.second.TTL};
  co_return Error();
}

std::shared_ptr<const bundle::Environment> Manager::Environment() const {
  return bundle::GlobalEnvironment();
}

std::shared_ptr<const tarquish::Environment> Manager::TarquEnvironment() const {
  return tarquish::Environment::GlobalEnvironment();
}

// This method and the two below ignore their argument and return self(), so the stream name, path
// or added metrics have no effect on the manager the caller gets.
bundle::NewManagementPtr Manager::ForStream(std::string) const { return self(); }
bundle::NewManagementPtr Manager::IntoPath(std::vector<std::string>) const { return self(); }
bundle::NewManagementPtr Manager::WithAddedMetrics(component::metrics::TypePtr) const {
  return self();
}

void Manager::RegisterEndpoint(const std::string& path, const std::string&,
                               vt::xhttp::Handler handler) const {
  // Without a hook the registration is silently dropped. The description is not passed on in
  // either case.
  if (OnRegisterEndpoint) OnRegisterEndpoint(path, std::move(handler));
}

void Manager::RegisterEndpoint(const std::string& path, const std::string& description,
                               vt::xhttp::Handler handler) {
  // The cast picks the const overload above. A plain call from this non-const method would choose
  // this method again and recurse without end.
  std::as_const(*this).RegisterEndpoint(path, description, std::move(handler));
}

// Fails for every config, naming its type in the error; no buffer is looked up in the environment.
Result<component::buffer::StreamedPtr> Manager::NewBuffer(
    const component::buffer::Config& conf) const {
  return component::ErrInvalidType("buffer", conf.Type);
}

// Passes self() to Init, so a component that builds or looks up others through its manager comes
// back to this mock. The other New methods that call Init do the same.
Result<component::cache::V1Ptr> Manager::NewCache(const component::cache::Config& conf) const {
  return bundle::GlobalEnvironment()->caches->Init(conf, self());
}

Result<component::input::StreamedPtr> Manager::NewInput(
    const component::input::Config& conf) const {
  return bundle::GlobalEnvironment()->inputs->Init(conf, self());
}

Result<component::output::StreamedPtr> Manager::NewOutput(
    const component::output::Config& conf, bundle::PipelineConstructors pipelines) const {
  return bundle::GlobalEnvironment()->outputs->Init(conf, self(), std::move(pipelines));
}

Result<component::processor::V1Ptr> Manager::NewProcessor(
    const component::processor::Config& conf) const {
  return bundle::GlobalEnvironment()->processors->Init(conf, self());
}

Result<component::ratelimit::V1Ptr> Manager::NewRateLimit(
    const component::ratelimit::Config& conf) const {
  return bundle::GlobalEnvironment()->rateLimits->Init(conf, self());
}

Result<component::scanner::CreatorPtr> Manager::NewScanner(
    const component::scanner::Config& conf) const {
  return bundle::GlobalEnvironment()->scanners->Init(conf, self());
}

namespace {

// Takes just the map mutex, not the manager's lock_. A probe therefore does not wait for a running
// Access call, and can be made from inside one, because WithEntry releases the map mutex before it
// calls use.
template <class Map>
bool Has(std::mutex& mu, const Map& m, const std::string& name) {
  std::lock_guard lock(mu);
  return m.count(name) > 0;
}

}  // namespace

bool Manager::ProbeCache(const std::string& name) const { return Has(mapMu_, Caches, name); }
bool Manager::ProbeInput(const std::string& name) const { return Has(mapMu_, Inputs, name); }
bool Manager::ProbeOutput(const std::string& name) const { return Has(mapMu_, Outputs, name); }
bool Manager::ProbeProcessor(const std::string& name) const {
  return Has(mapMu_, Processors, name);
}
bool Manager::ProbeRateLimit(const std::string& name) const {
  return Has(mapMu_, RateLimits, name);
}

namespace {

// Holds the lock exclusively while use runs on the named entry, as one mutex would; not_found
// when the name is absent (use is not called then).
template <class Map, class Use>
Task<Error> WithEntry(Context ctx, vt::xsync::RWMutex& lock, std::mutex& mu, Map& m,
                      std::string name, Error not_found, Use use) {
  // If the wait for the lock fails, the map is not touched and nothing needs unlocking.
  if (Error err = co_await lock.Lock(ctx)) co_return err;
  // Points into the map and is used after the map mutex is released. The Remove methods cannot
  // erase the entry in that time, as they need the lock held here.
  typename Map::mapped_type* entry = nullptr;
  {
    std::lock_guard guard(mu);
    auto it = m.find(name);
    if (it != m.end()) entry = &it->second;
  }
  Error err = not_found;
  // Awaited with the lock still held. All five resource kinds share that lock, so use must not
  // wait for another Access or Remove call on the same manager: that call could not start until
  // this one ends.
  if (entry != nullptr) err = co_await use(*entry);
  lock.Unlock();
  co_return err;
}

Task<Error> UseCache(CacheItems& items, bundle::CacheAccessFn fn) {
  // Lives in this coroutine's frame, so it stays valid across every suspension of fn but is gone
  // once the task ends; fn must not keep a reference to it.
  Cache c(items);
  co_return co_await fn(c);
}

}  // namespace

// Not a coroutine itself: it returns WithEntry's task, which holds references to lock_, mapMu_ and
// Caches. The manager must therefore outlive the returned task. The same goes for the other Access
// methods and the Remove methods.
Task<Error> Manager::AccessCache(Context ctx, std::string name, bundle::CacheAccessFn fn) const {
  auto use = [fn](CacheItems& items) { return UseCache(items, fn); };
  return WithEntry(std::move(ctx), lock_, mapMu_, Caches, std::move(name),
                   component::ErrCacheNotFound(), std::move(use));
}

Task<Error> Manager::AccessInput(Context ctx, std::string name, bundle::InputAccessFn fn) const {
  // Hands fn the object and not the pointer, so the pointers put into Inputs must not be null.
  // Outputs, processors and rate limits follow the same rule.
  auto use = [fn](std::shared_ptr<Input>& in) { return fn(*in); };
  return WithEntry(std::move(ctx), lock_, mapMu_, Inputs, std::move(name),
                   component::ErrInputNotFound(), std::move(use));
}

Task<Error> Manager::AccessOutput(Context ctx, std::string name, bundle::OutputAccessFn fn) const {
  auto use = [fn](std::shared_ptr<OutputWriter>& out) { return fn(*out); };
  return WithEntry(std::move(ctx), lock_, mapMu_, Outputs, std::move(name),
                   component::ErrOutputNotFound(), std::move(use));
}

Task<Error> Manager::AccessProcessor(Context ctx, std::string name,
                                     bundle::ProcessorAccessFn fn) const {
  auto use = [fn](std::shared_ptr<Processor>& p) { return fn(*p); };
  return WithEntry(std::move(ctx), lock_, mapMu_, Processors, std::move(name),
                   component::ErrProcessorNotFound(), std::move(use));
}

Task<Error> Manager::AccessRateLimit(Context ctx, std::string name,
                                     bundle::RateLimitAccessFn fn) const {
  auto use = [fn](std::shared_ptr<RateLimit>& r) { return fn(*r); };
  return WithEntry(std::move(ctx), lock_, mapMu_, RateLimits, std::move(name),
                   component::ErrRateLimitNotFound(), std::move(use));
}

// The Store methods for all five kinds install nothing: each ignores the name and returns an
// invalid type error that carries the kind and the config's type.
Task<Error> Manager::StoreCache(Context, std::string, component::cache::Config conf) const {
  co_return component::ErrInvalidType("cache", conf.Type);
}
Task<Error> Manager::StoreInput(Context, std::string, component::input::Config conf) const {
  co_return component::ErrInvalidType("input", conf.Type);
}
Task<Error> Manager::StoreOutput(Context, std::string, component::output::Config conf) const {
  co_return component::ErrInvalidType("output", conf.Type);
}
Task<Error> Manager::StoreProcessor(Context, std::string, component::processor::Config conf) const {
  co_return component::ErrInvalidType("processor", conf.Type);
}
Task<Error> Manager::StoreRateLimit(Context, std::string, component::ratelimit::Config conf) const {
  co_return component::ErrInvalidType("rate_limit", conf.Type);
}

namespace {

// Under the manager's lock: erases the name, or the kind's not-found error.
template <class Map>
Task<Error> EraseOr(Context ctx, vt::xsync::RWMutex& lock, std::mutex& mu, Map& m, std::string name,
                    Error not_found) {
  // Waiting for the exclusive lock keeps an entry from being erased while an Access function is
  // still using it.
  if (Error err = co_await lock.Lock(ctx)) co_return err;
  bool erased = false;
  {
    // Needed as well as the outer lock, since the Probe methods read the maps under this mutex
    // alone.
    std::lock_guard guard(mu);
    erased = m.erase(name) > 0;
  }
  lock.Unlock();
  co_return erased ? Error() : not_found;
}

}  // namespace

Task<Error> Manager::RemoveCache(Context ctx, std::string name) const {
  return EraseOr(std::move(ctx), lock_, mapMu_, Caches, std::move(name),
                 component::ErrCacheNotFound());
}
Task<Error> Manager::RemoveInput(Context ctx, std::string name) const {
  return EraseOr(std::move(ctx), lock_, mapMu_, Inputs, std::move(name),
                 component::ErrInputNotFound());
}
Task<Error> Manager::RemoveOutput(Context ctx, std::string name) const {
  return EraseOr(std::move(ctx), lock_, mapMu_, Outputs, std::move(name),
                 component::ErrOutputNotFound());
}
Task<Error> Manager::RemoveProcessor(Context ctx, std::string name) const {
  return EraseOr(std::move(ctx), lock_, mapMu_, Processors, std::move(name),
                 component::ErrProcessorNotFound());
}
Task<Error> Manager::RemoveRateLimit(Context ctx, std::string name) const {
  return EraseOr(std::move(ctx), lock_, mapMu_, RateLimits, std::move(name),
                 component::ErrRateLimitNotFound());
}

// Uses only the map mutex, so pipes can be looked up, set and unset while an Access function is
// running.
Result<component::TransactionQueuePtr> Manager::GetPipe(const std::string& name) const {
  std::lock_guard lock(mapMu_);
  auto it = Pipes.find(name);
  if (it == Pipes.end()) return component::ErrPipeNotFound();
  return it->second;
}

// Replaces a queue already set under the name.
void Manager::SetPipe(const std::string& name, component::TransactionQueuePtr queue) const {
  std::lock_guard lock(mapMu_);
  Pipes[name] = std::move(queue);
}

// The name alone decides what is erased; the queue argument is not compared, and an absent name is
// ignored.
void Manager::UnsetPipe(const std::string& name, const component::TransactionQueuePtr&) const {
  std::lock_guard lock(mapMu_);
  Pipes.erase(name);
}

// The flag tells an absent key, which gives null and false, from a key whose stored value is
// itself null.
std::pair<bundle::GenericValue, bool> Manager::GetGeneric(const std::string& key) const {
  std::lock_guard lock(genericMu_);
  auto it = genericValues_.find(key);
  if (it == genericValues_.end()) return {nullptr, false};
  return {it->second, true};
}

std::pair<bundle::GenericValue, bool> Manager::GetOrSetGeneric(const std::string& key,
                                                               bundle::GenericValue v) const {
  std::lock_guard lock(genericMu_);
  // Lookup and insertion happen under one lock, so of several tasks racing on a key just one
  // stores its value and all get that one. The flag says whether the key was already there: a
  // first call with v1 returns v1 and false, a second with v2 returns v1 and true, and v2 is not
  // stored.
  auto [it, inserted] = genericValues_.try_emplace(key, std::move(v));
  return {it->second, !inserted};
}

void Manager::SetGeneric(const std::string& key, bundle::GenericValue v) const {
  std::lock_guard lock(genericMu_);
  genericValues_[key] = std::move(v);
}

ManagerPtr NewManager() {
  auto m = std::make_shared<Manager>();
  // ifs::OS() yields an object this pointer does not own, so the deleter does nothing; the default
  // one would try to delete it when the last copy goes away.
  m->CustomFS = std::shared_ptr<ifs::FS>(&ifs::OS(), [](ifs::FS*) {});
  // Metrics, logger and tracer are all set to implementations that do nothing, so components can
  // use them without any setup by the test.
  m->M = component::metrics::NewNamespaced(component::metrics::Noop());
  m->L = log::Noop();
  m->T = vt::instrumentation::trace::NoopTracerProvider();
  return m;
}

}  // namespace morva::manager::mock
