/*
 * Gives plug-ins their view of the engine: logging, metrics, named resources and shared values,
 * reached through the manager behind a Resources handle. Access to a named output, input, cache or
 * rate limit passes the manager a callback, which wraps the engine's object in a handle made for
 * that one call and awaits the plug-in's function on it. A write to an output becomes a
 * transaction whose acknowledgement wakes the waiting writer. Empty loggers and metrics do nothing
 * when used, so plug-ins need not test for them.
 */
#include "morva/public/service/resources.h"

#include <map>
#include <string>
#include <utility>

#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/message/transaction.h"
#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/owned.h"
#include "pkg/core/event.h"

namespace morva::pub::service {

// A null engine logger becomes an empty Logger, whose methods return at once.
Logger WrapLogger(log::ModularPtr m) {
  if (!m) return Logger();
  return Logger(std::make_shared<const Logger::Impl>(Logger::Impl{std::move(m)}));
}

namespace {
// Indexed directly by the level number given to Logf and Logv, so the order matters and the number
// must be from 0 to 4; 2, for example, is kInfo.
constexpr log::Level kLevels[] = {log::Level::kTrace, log::Level::kDebug, log::Level::kInfo,
                                  log::Level::kWarn, log::Level::kError};
}  // namespace

// Because the text is an argument and not the format, a percent sign in it, as in "50% done", is
// printed as it stands.
void Logger::Logf(int level, const std::string& text) const {
  if (!impl_) return;
  // The text is already formatted: it goes out as the argument of a plain format.
  impl_->m->Logf(kLevels[level], "%v", {vt::core::FmtArg(text)});
}

void Logger::Logv(int level, std::string_view format,
                  std::initializer_list<vt::core::FmtArg> args) const {
  if (!impl_) return;
  impl_->m->Logf(kLevels[level], format, args);
}

Logger Logger::With(const std::vector<std::string>& key_values) const {
  if (!impl_) return Logger();
  std::map<std::string, std::string> fields;
  // Takes the strings in pairs and ignores a last key without a value: "a", "1", "b" gives only
  // a=1. A repeated key keeps its last value. Writing the bound as i + 1 avoids subtracting from
  // an unsigned size of zero.
  for (size_t i = 0; i + 1 < key_values.size(); i += 2) {
    fields[key_values[i]] = key_values[i + 1];
  }
  return WrapLogger(impl_->m->WithFields(fields));
}

struct MetricCounter::Impl {
  component::metrics::StatCounterVecPtr cv;
};
struct MetricTimer::Impl {
  component::metrics::StatTimerVecPtr tv;
};
struct MetricGauge::Impl {
  component::metrics::StatGaugeVecPtr gv;
};

void MetricCounter::Incr(int64_t count, const std::vector<std::string>& label_values) const {
  // A counter made from empty Metrics has no impl, and the call is then dropped. The timer and the
  // gauge do the same.
  if (impl_) impl_->cv->With(label_values)->Incr(count);
}
void MetricCounter::IncrFloat64(double count, const std::vector<std::string>& label_values) const {
  if (impl_) impl_->cv->With(label_values)->IncrFloat64(count);
}
void MetricTimer::Timing(int64_t delta_ns, const std::vector<std::string>& label_values) const {
  if (impl_) impl_->tv->With(label_values)->Timing(delta_ns);
}
void MetricGauge::Set(int64_t v, const std::vector<std::string>& label_values) const {
  if (impl_) impl_->gv->With(label_values)->Set(v);
}
void MetricGauge::SetFloat64(double v, const std::vector<std::string>& label_values) const {
  if (impl_) impl_->gv->With(label_values)->SetFloat64(v);
}

MetricCounter Metrics::NewCounter(const std::string& name,
                                  const std::vector<std::string>& label_names) const {
  // Empty Metrics hand out empty counters, so a plug-in can create and use its metrics without
  // knowing whether any are collected.
  if (!impl_) return MetricCounter();
  return MetricCounter(std::make_shared<const MetricCounter::Impl>(
      MetricCounter::Impl{impl_->t->GetCounterVec(name, label_names)}));
}
MetricTimer Metrics::NewTimer(const std::string& name,
                              const std::vector<std::string>& label_names) const {
  if (!impl_) return MetricTimer();
  return MetricTimer(std::make_shared<const MetricTimer::Impl>(
      MetricTimer::Impl{impl_->t->GetTimerVec(name, label_names)}));
}
MetricGauge Metrics::NewGauge(const std::string& name,
                              const std::vector<std::string>& label_names) const {
  if (!impl_) return MetricGauge();
  return MetricGauge(std::make_shared<const MetricGauge::Impl>(
      MetricGauge::Impl{impl_->t->GetGaugeVec(name, label_names)}));
}

struct ResourceOutput::Impl {
  // Borrowed from the engine for the length of one access call.
  component::output::Sync* out;
};

struct ResourceInput::Impl {
  explicit Impl(OwnedInput i) : in(std::move(i)) {}
  OwnedInput in;
};

namespace {

// Where the acknowledgement leaves its result for the waiting writer. It is shared by both, since
// either may finish first.
struct Delivery {
  vt::core::Event done;
  vt::core::Error err;
};

vt::core::Task<vt::core::Error> Deliver(std::shared_ptr<Delivery> d, vt::core::Error err) {
  // The error has to be in place before the event is set, because the writer reads it as soon as
  // it wakes.
  d->err = std::move(err);
  d->done.Set();
  // Reports that the acknowledgement itself was handled; the delivery error travels through d to
  // the writer instead.
  co_return vt::core::Error();
}

vt::core::Task<vt::core::Error> WriteParts(component::output::Sync* out, vt::core::Context ctx,
                                           message::Batch parts) {
  // Held by the acknowledgement function as well, so a result that arrives after the writer's
  // context has ended still has somewhere to go.
  auto d = std::make_shared<Delivery>();
  message::Transaction t = message::NewTransactionFunc(
      std::move(parts), [d](vt::core::Context, vt::core::Error e) { return Deliver(d, e); });
  // If the transaction could not be handed over, the write ends here and does not wait for a
  // delivery result.
  if (vt::core::Error err = co_await out->WriteTransaction(ctx, std::move(t))) co_return err;
  // The delivery result, or the caller's context: a result that never comes cannot hold the
  // caller for ever.
  if (vt::core::Error waited = co_await vt::core::WaitEvent(d->done, ctx)) co_return waited;
  // Read only after the event was seen, which is what makes the value complete.
  co_return d->err;
}

// The handle and its impl live in this coroutine's frame, which lasts until fn has finished. A
// plug-in must not keep the handle, or a copy of it, beyond its function.
vt::core::Task<vt::core::Error> CallWithOutput(ResourceOutputFn fn, component::output::Sync* o) {
  ResourceOutput::Impl impl;
  impl.out = o;
  ResourceOutput handle(&impl);
  co_return co_await fn(handle);
}

// A deleter that does nothing, for a shared pointer to an input that belongs to the engine.
void NoDelete(component::input::Streamed*) {}

vt::core::Task<vt::core::Error> CallWithInput(ResourceInputFn fn, component::input::Streamed* in) {
  // The input is lent for the call: the handle reads it through an owned view that does not
  // keep it alive.
  ResourceInput::Impl impl(WrapInput(component::input::StreamedPtr(in, NoDelete)));
  ResourceInput handle(&impl);
  co_return co_await fn(handle);
}

vt::core::Task<vt::core::Error> CallWithCache(CacheAccessFn fn, component::cache::V1* c) {
  // The wrapper is destroyed when the call ends, so fn may use the cache only until its task
  // completes. The rate limit below is lent in the same way.
  std::unique_ptr<Cache> lent = NewReverseAirGapCache(*c);
  co_return co_await fn(*lent);
}

vt::core::Task<vt::core::Error> CallWithRateLimit(RateLimitAccessFn fn,
                                                  component::ratelimit::V1* r) {
  std::unique_ptr<RateLimit> lent = NewReverseAirGapRateLimit(*r);
  co_return co_await fn(*lent);
}

}  // namespace

// Sends the message as a batch of one and returns the delivery error unchanged, as there is no
// position to report.
vt::core::Task<vt::core::Error> ResourceOutput::Write(vt::core::Context ctx, Message m) {
  message::Batch parts;
  parts.Append(PartOf(m));
  co_return co_await WriteParts(impl_->out, ctx, std::move(parts));
}

vt::core::Task<vt::core::Error> ResourceOutput::WriteBatch(vt::core::Context ctx, MessageBatch b) {
  vt::core::Error err = co_await WriteParts(impl_->out, ctx, ToBatch(b));
  // The engine's batch error is converted so that the plug-in can find the failed messages through
  // the public error type.
  co_return toPublicBatchError(err);
}

vt::core::Task<vt::core::Error> Resources::AccessOutput(vt::core::Context ctx, std::string name,
                                                        ResourceOutputFn fn) const {
  // The lambda is not a coroutine: it returns the task of CallWithOutput, which has its own copy
  // of fn and only a pointer to the output. The output must therefore stay valid until that task
  // is done. The other access methods follow the same pattern.
  bundle::OutputAccessFn access = [fn](component::output::Sync& o) {
    return CallWithOutput(fn, &o);
  };
  co_return co_await impl_->mgr->AccessOutput(ctx, std::move(name), std::move(access));
}

vt::core::Task<vt::core::Result<BatchReadResult>> ResourceInput::ReadBatch(vt::core::Context ctx) {
  co_return co_await impl_->in.ReadBatch(ctx);
}

vt::core::Task<vt::core::Error> Resources::AccessInput(vt::core::Context ctx, std::string name,
                                                       ResourceInputFn fn) const {
  bundle::InputAccessFn access = [fn](component::input::Streamed& in) {
    return CallWithInput(fn, &in);
  };
  co_return co_await impl_->mgr->AccessInput(ctx, std::move(name), std::move(access));
}

vt::core::Task<vt::core::Error> Resources::AccessCache(vt::core::Context ctx, std::string name,
                                                       CacheAccessFn fn) const {
  bundle::CacheAccessFn access = [fn](component::cache::V1& c) { return CallWithCache(fn, &c); };
  co_return co_await impl_->mgr->AccessCache(ctx, std::move(name), std::move(access));
}

vt::core::Task<vt::core::Error> Resources::AccessRateLimit(vt::core::Context ctx, std::string name,
                                                           RateLimitAccessFn fn) const {
  bundle::RateLimitAccessFn access = [fn](component::ratelimit::V1& r) {
    return CallWithRateLimit(fn, &r);
  };
  co_return co_await impl_->mgr->AccessRateLimit(ctx, std::move(name), std::move(access));
}

Resources WrapResources(bundle::NewManagementPtr mgr) {
  return Resources(std::make_shared<const Resources::Impl>(Resources::Impl{std::move(mgr)}));
}

vt::xhttp::AddressGuard ClientAddressGuard(const Resources& res) {
  // Resources without a manager give a default guard. The overload for a parsed configuration
  // relies on this, since it passes a null manager when the configuration has no impl.
  if (!res.impl() || !res.impl()->mgr) return {};
  return bundle::ClientAddressGuard(*res.impl()->mgr);
}

vt::xhttp::AddressGuard ClientAddressGuard(const ParsedConfig& conf) {
  return ClientAddressGuard(WrapResources(conf.impl() ? conf.impl()->mgr : nullptr));
}

// Needs a manager behind the handle, as do the other plain forwards below; GetFS and XUnwrapper
// are the ones that check for a missing impl.
std::string Resources::EngineVersion() const { return impl_->mgr->EngineVersion(); }
std::string Resources::Label() const { return impl_->mgr->Label(); }
Logger Resources::GetLogger() const { return WrapLogger(impl_->mgr->Logger()); }
Metrics Resources::GetMetrics() const {
  component::metrics::TypePtr t = impl_->mgr->Metrics();
  // A manager without metrics gives empty Metrics, whose counters, timers and gauges do nothing.
  if (!t) return Metrics();
  return Metrics(std::make_shared<const Metrics::Impl>(Metrics::Impl{std::move(t)}));
}
std::shared_ptr<vt::instrumentation::trace::TracerProvider> Resources::OtelTracer() const {
  return impl_->mgr->Tracer();
}
FS Resources::GetFS() const {
  if (!impl_ || !impl_->mgr) return FS();
  return WrapFS(impl_->mgr->FS());
}
bool Resources::HasCache(const std::string& name) const { return impl_->mgr->ProbeCache(name); }
bool Resources::HasInput(const std::string& name) const { return impl_->mgr->ProbeInput(name); }
bool Resources::HasOutput(const std::string& name) const { return impl_->mgr->ProbeOutput(name); }
bool Resources::HasRateLimit(const std::string& name) const {
  return impl_->mgr->ProbeRateLimit(name);
}
// The value comes back without its type, so the caller has to cast it to the type it was stored
// as. The flag travels with it from the manager unchanged.
std::pair<std::shared_ptr<void>, bool> Resources::GetGeneric(const std::string& key) const {
  return impl_->mgr->GetGeneric(key);
}
std::pair<std::shared_ptr<void>, bool> Resources::GetOrSetGeneric(const std::string& key,
                                                                  std::shared_ptr<void> v) const {
  return impl_->mgr->GetOrSetGeneric(key, std::move(v));
}

void Resources::SetGeneric(const std::string& key, std::shared_ptr<void> v) const {
  impl_->mgr->SetGeneric(key, std::move(v));
}

Unwrapper Resources::XUnwrapper() const {
  if (!impl_) return Unwrapper();
  // Constness is cast away and the type erased, but the pointer still shares ownership of the
  // manager. UnwrapManagement turns it back.
  return Unwrapper(std::const_pointer_cast<bundle::NewManagement>(impl_->mgr));
}

bundle::NewManagementPtr UnwrapManagement(const Unwrapper& u) {
  // The cast is unchecked, so u must hold a manager, as one from XUnwrapper does.
  return std::static_pointer_cast<bundle::NewManagement>(u.Unwrap());
}

vt::core::Result<OwnedOutput> Resources::ManagedBatchOutput(
    const std::string& type_name, int max_in_flight, std::shared_ptr<BatchOutput> out) const {
  // Builds the chain from the inside out: the plug-in's batch output is adapted to the engine's
  // writer, the async writer runs it with the given max_in_flight, and the result is wrapped as an
  // output that the plug-in owns and has to close.
  return WrapOutput(component::output::NewAsyncWriter(
      type_name, max_in_flight, NewBatchWriterAdapter(std::move(out)), impl_->mgr));
}

}  // namespace morva::pub::service
