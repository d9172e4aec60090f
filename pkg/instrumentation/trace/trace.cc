/*
 * Carries the current span inside a context and starts, records and propagates spans from there.
 * Extract turns incoming headers into a non-recording remote span in the context; Start reads
 * whichever span is current, continues its trace or begins a new one, and returns a context
 * holding the new span; Inject writes that span's IDs back out. Recording spans and their tracer
 * refer to the provider weakly, so the provider must be owned by a shared_ptr and kept alive by
 * its user. The process-wide provider and propagator share one mutex and fall back to no-op
 * objects.
 */
#include "pkg/instrumentation/trace/trace.h"

#include <atomic>
#include <cstdio>
#include <random>

namespace vt::instrumentation::trace {
namespace {

struct SpanHolder {
  SpanPtr span;
};
// Local and remote spans are stored under this one key, so whichever is added later hides the
// other in the derived context.
const core::ContextKey<SpanHolder> kSpanKey;

class NoopSpan final : public Span {
 public:
  void End() override {}
  void AddEvent(std::string_view, std::vector<logging::Attr>) override {}
  bool IsRecording() const override { return false; }
  void RecordError(const core::Error&) override {}
  SpanContext GetSpanContext() const override { return {}; }
  void SetStatus(StatusCode, std::string_view) override {}
  void SetName(std::string_view) override {}
  void SetAttributes(std::vector<logging::Attr>) override {}
  std::shared_ptr<TracerProvider> GetTracerProvider() const override {
    return NoopTracerProvider();
  }
};

// A parent that arrived from another process: the current span of the context it was extracted
// into, recording nothing, so that spans started there become its children.
class RemoteSpan final : public Span {
 public:
  explicit RemoteSpan(SpanContext sc) : sc_(std::move(sc)) {}
  void End() override {}
  void AddEvent(std::string_view, std::vector<logging::Attr>) override {}
  bool IsRecording() const override { return false; }
  void RecordError(const core::Error&) override {}
  SpanContext GetSpanContext() const override { return sc_; }
  void SetStatus(StatusCode, std::string_view) override {}
  void SetName(std::string_view) override {}
  void SetAttributes(std::vector<logging::Attr>) override {}
  std::shared_ptr<TracerProvider> GetTracerProvider() const override {
    return NoopTracerProvider();
  }
  const SpanContext& context() const { return sc_; }

 private:
  SpanContext sc_;
};

class NoopTracer final : public Tracer {
 public:
  std::pair<core::Context, SpanPtr> Start(const core::Context& ctx, std::string_view,
                                          std::vector<logging::Attr>, std::vector<Link>) override {
    // The caller's context comes back unchanged and the no-op span is not put into it. A remote
    // parent already there stays current, so Inject still passes it on while tracing is off.
    return {ctx, std::make_shared<NoopSpan>()};
  }
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override {
    // Shared by all names and kept alive by the static, so a tracer obtained from a temporary
    // NoopProvider remains valid.
    static const auto t = std::make_shared<NoopTracer>();
    return t;
  }
};

uint64_t RandomID() {
  // One generator per thread needs no lock. The generator's own address is mixed into the seed so
  // that threads differ even if random_device hands them the same number.
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&rng)) << 1)};
  // Zero stands for "no ID", so a zero draw is thrown away and drawn again.
  uint64_t id = 0;
  while (id == 0) id = rng();
  return id;
}

double RandomUnit() {
  // The distribution covers 0 up to but not including 1. With the "<" in Start, a rate of 1
  // therefore samples every root and a rate of 0 none.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

// mu_ guards data_, except data_.context, which no method changes after construction and which is
// therefore read without the lock. Once ended is set, the changing methods leave the data as it
// is.
class RecordingSpan final : public RecordedSpan {
 public:
  RecordingSpan(std::weak_ptr<RecordingTracerProvider> provider, SpanData d)
      : provider_(std::move(provider)), data_(std::move(d)) {}
  void End() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Testing and setting the flag under one lock lets only the first of several End calls fix the
    // end time.
    if (data_.ended) return;
    data_.ended = true;
    // A span may outlive its provider; the system clock then supplies the time.
    auto p = provider_.lock();
    data_.end = p ? p->config().clock->WallNow() : core::SystemClock().WallNow();
  }
  void AddEvent(std::string_view name, std::vector<logging::Attr> attrs) override {
    // The time is taken before the lock, so waiting does not shift it. Events from several threads
    // are stored in the order they get the lock, which can differ from time order.
    auto p = provider_.lock();
    core::WallTime now = p ? p->config().clock->WallNow() : core::SystemClock().WallNow();
    std::lock_guard<std::mutex> lock(mu_);
    if (!data_.ended) data_.events.push_back(Event{std::string(name), std::move(attrs), now});
  }
  bool IsRecording() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !data_.ended;
  }
  // Keeps only the message and leaves the status alone; a caller that wants the span marked as
  // failed must also call SetStatus.
  void RecordError(const core::Error& err) override {
    if (!err) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!data_.ended) data_.errors.push_back(err.message());
  }
  SpanContext GetSpanContext() const override { return data_.context; }  // fixed at start
  // The last call before End wins. Setting kError with "x" and then kOk leaves an empty
  // description.
  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (data_.ended) return;
    data_.status = code;
    // As in OpenTelemetry, a description only goes with an error status.
    data_.status_description = code == StatusCode::kError ? std::string(description) : "";
  }
  void SetName(std::string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!data_.ended) data_.name = std::string(name);
  }
  // Appends without looking for equal keys, so setting a key twice keeps both entries in call
  // order.
  void SetAttributes(std::vector<logging::Attr> attrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (data_.ended) return;
    for (auto& a : attrs) data_.attrs.push_back(std::move(a));
  }
  std::shared_ptr<TracerProvider> GetTracerProvider() const override {
    auto p = provider_.lock();
    if (!p) return NoopTracerProvider();
    return p;
  }
  // Returns a copy taken under the lock; later changes to the span do not show in it.
  SpanData Data() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }

 private:
  std::weak_ptr<RecordingTracerProvider> provider_;
  mutable std::mutex mu_;
  SpanData data_;
};

class RecordingTracer final : public Tracer {
 public:
  explicit RecordingTracer(std::weak_ptr<RecordingTracerProvider> provider)
      : provider_(std::move(provider)) {}

  std::pair<core::Context, SpanPtr> Start(const core::Context& ctx, std::string_view name,
                                          std::vector<logging::Attr> attrs,
                                          std::vector<Link> links) override {
    // Checked on every start, so a tracer handed out earlier also turns into a no-op once the
    // provider is shut down or gone.
    auto provider = provider_.lock();
    if (!provider || provider->IsShutdown())
      return NoopProvider().GetTracer("")->Start(ctx, name, std::move(attrs), std::move(links));
    SpanData d;
    d.name = std::string(name);
    d.attrs = std::move(attrs);
    d.links = std::move(links);
    d.start = provider->config().clock->WallNow();
    d.context.span_id = RandomID();
    // The parent may be a remote span or a local one, even one that has ended; only its
    // identifiers are used.
    SpanPtr parent = SpanFromContext(ctx);
    SpanContext parent_sc = parent ? parent->GetSpanContext() : SpanContext{};
    if (parent_sc.IsValid()) {
      d.context.trace_id = parent_sc.trace_id;
      d.context.trace_id_high = parent_sc.trace_id_high;
      // The sampling decision is inherited, not drawn again: under a parent with flags 1 the child
      // is sampled even at a rate of 0.
      d.context.trace_flags = parent_sc.trace_flags;
      d.context.trace_state = parent_sc.trace_state;
      d.parent_span_id = parent_sc.span_id;
    } else {
      d.context.trace_id = RandomID();
      d.context.trace_id_high = RandomID();
      // Only roots are drawn. At a rate of 0.25 a draw of 0.1 sets the flag, while 0.25 does not.
      if (RandomUnit() < provider->config().sample_rate) d.context.trace_flags = 1;
    }
    // Has to be read before d is moved into the span on the next line.
    d.sampled = d.context.Sampled();
    auto span = std::make_shared<RecordingSpan>(provider_, std::move(d));
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  // Weak because the provider holds its tracer strongly; a shared pointer here would form a cycle
  // and neither would be freed.
  std::weak_ptr<RecordingTracerProvider> provider_;
};

// Guards both pointers below. The getters return shared_ptr copies, so an object replaced
// meanwhile lives on for those still using it.
std::mutex g_mu;
std::shared_ptr<TracerProvider> g_provider;
std::shared_ptr<TextMapPropagator> g_propagator;

class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const core::Context&, std::map<std::string, std::string>*) const override {}
  core::Context Extract(const core::Context& ctx,
                        const std::map<std::string, std::string>&) const override {
    return ctx;
  }
};

// Lower-case hexadecimal digits only (upper case is invalid in traceparent), at most 16.
bool ParseHex64(std::string_view s, uint64_t* out) {
  // An empty view yields 0 and success, so callers must pass slices of a checked length. The
  // output is written only when all digits are valid.
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    // Each digit shifts the earlier ones up by four bits: "1f" goes from 1 to 16 + 15 = 31. A 17th
    // digit would push the first one out.
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Returns a view into the caller's characters, which must outlive it; a value of blanks only
// becomes empty.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const core::Context& ctx,
              std::map<std::string, std::string>* carrier) const override {
    SpanContext sc;
    if (SpanPtr span = SpanFromContext(ctx)) sc = span->GetSpanContext();
    // Without a valid span the carrier is left untouched, so entries already in it stay.
    if (!sc.IsValid()) return;
    // The header takes 2+1+32+1+16+1+2 = 55 characters plus the terminator. Zero padding keeps
    // that width for small IDs, and the mask holds the flags to two digits.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "00-%016llx%016llx-%016llx-%02x",
                  static_cast<unsigned long long>(sc.trace_id_high),
                  static_cast<unsigned long long>(sc.trace_id),
                  static_cast<unsigned long long>(sc.span_id), sc.trace_flags & 0xff);
    (*carrier)["traceparent"] = buf;
    if (!sc.trace_state.empty()) (*carrier)["tracestate"] = sc.trace_state;
  }

  // Whatever is malformed returns ctx as it came, so a span it already carries stays current.
  core::Context Extract(const core::Context& ctx,
                        const std::map<std::string, std::string>& carrier) const override {
    auto it = carrier.find("traceparent");
    if (it == carrier.end()) return ctx;
    // Offsets in the trimmed value: version 0-1, trace ID 3-34, parent ID 36-51, flags 53-54, with
    // dashes at 2, 35 and 52. That makes 55 characters, the least a valid header can have.
    std::string_view tp = TrimOWS(it->second);
    // version "-" trace-id "-" parent-id "-" flags; later versions may append "-" fields.
    if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return ctx;
    uint64_t version = 0, hi = 0, lo = 0, span = 0, flags = 0;
    if (!ParseHex64(tp.substr(0, 2), &version) || version == 0xff) return ctx;
    // Version 00 must be exactly 55 long. A later version may be longer, but only if a dash at
    // offset 55 opens the next field.
    if (version == 0 && tp.size() != 55) return ctx;
    if (version != 0 && tp.size() > 55 && tp[55] != '-') return ctx;
    if (!ParseHex64(tp.substr(3, 16), &hi) || !ParseHex64(tp.substr(19, 16), &lo) ||
        !ParseHex64(tp.substr(36, 16), &span) || !ParseHex64(tp.substr(53, 2), &flags)) {
      return ctx;
    }
    SpanContext sc;
    sc.trace_id_high = hi;
    sc.trace_id = lo;
    sc.span_id = span;
    // Only the sampled flag is defined; other bits are not passed on.
    sc.trace_flags = static_cast<uint8_t>(flags & 1);
    // Correct digits can still form IDs that are not valid. The trace state is looked at only
    // after traceparent has been accepted, and is kept as text without parsing.
    if (!sc.IsValid()) return ctx;
    if (auto ts = carrier.find("tracestate"); ts != carrier.end()) {
      sc.trace_state = std::string(TrimOWS(ts->second));
    }
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }
};

}  // namespace

// Null means either that no span was stored or that a null one was; callers cannot tell the two
// apart.
SpanPtr SpanFromContext(const core::Context& ctx) {
  const SpanHolder* h = ctx.Value(kSpanKey);
  return h == nullptr ? nullptr : h->span;
}

core::Context ContextWithSpan(const core::Context& parent, SpanPtr span) {
  // Read before span is moved into the holder on the next line, after which the pointer is empty.
  SpanContext sc = span ? span->GetSpanContext() : SpanContext{};
  core::Context ctx = core::WithValue(parent, kSpanKey, SpanHolder{std::move(span)});
  // A null span or one without IDs replaces the current span but leaves the parent context's
  // active identifiers in place.
  if (sc.IsValid()) ctx = types::WithActiveSpan(ctx, std::move(sc));
  return ctx;
}

core::Context ContextWithRemoteSpanContext(const core::Context& parent, SpanContext sc) {
  // Not an active span for log lines: those carry only spans of this process.
  return core::WithValue(parent, kSpanKey, SpanHolder{std::make_shared<RemoteSpan>(std::move(sc))});
}

// The result points into the span held by the context, so it is valid only while a context
// carrying that span lives. Once a recording span is started on top, the derived context gives
// nullptr.
const SpanContext* RemoteSpanContextFromContext(const core::Context& ctx) {
  const SpanHolder* h = ctx.Value(kSpanKey);
  if (h == nullptr) return nullptr;
  auto* remote = dynamic_cast<const RemoteSpan*>(h->span.get());
  return remote == nullptr ? nullptr : &remote->context();
}

std::shared_ptr<TracerProvider> NoopTracerProvider() {
  static const auto p = std::make_shared<NoopProvider>();
  return p;
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard<std::mutex> lock(g_mu);
  // NoopTracerProvider does not take g_mu, so calling it with the lock held cannot deadlock.
  // Installing a null provider brings the no-op one back.
  return g_provider ? g_provider : NoopTracerProvider();
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_provider = std::move(provider);
}

std::shared_ptr<TextMapPropagator> NewTraceContextPropagator() {
  return std::make_shared<TraceContextPropagator>();
}

std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_propagator) return g_propagator;
  static const auto noop = std::make_shared<NoopPropagator>();
  return noop;
}

// Passing null restores the no-op propagator.
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_propagator = std::move(p);
}

RecordingTracerProvider::RecordingTracerProvider(RecordingTracerConfig cfg)
    : cfg_(std::move(cfg)) {}

std::shared_ptr<Tracer> RecordingTracerProvider::GetTracer(std::string_view) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutdown_) return NoopProvider().GetTracer("");
  // Created on first use and then shared by all names. weak_from_this is empty unless a shared_ptr
  // owns the provider, and the tracer would then start only no-op spans.
  if (!tracer_) tracer_ = std::make_shared<RecordingTracer>(weak_from_this());
  return tracer_;
}

// Only stops new spans; those already started go on recording until their End.
void RecordingTracerProvider::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
}

bool RecordingTracerProvider::IsShutdown() const {
  // The mutex is not recursive, so this must not be called with mu_ held; GetTracer reads the flag
  // directly for that reason.
  std::lock_guard<std::mutex> lock(mu_);
  return shutdown_;
}

}  // namespace vt::instrumentation::trace
