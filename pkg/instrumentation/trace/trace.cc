#include "pkg/instrumentation/trace/trace.h"

#include <atomic>
#include <cstdio>
#include <random>

namespace vt::instrumentation::trace {
namespace {

struct SpanHolder {
  SpanPtr span;
};
struct RemoteParent {
  SpanContext sc;
  bool sampled = false;
};
const core::ContextKey<SpanHolder> kSpanKey;
const core::ContextKey<RemoteParent> kRemoteKey;

class NoopSpan final : public Span {
 public:
  void End() override {}
  void AddEvent(std::string_view) override {}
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

class NoopTracer final : public Tracer {
 public:
  std::pair<core::Context, SpanPtr> Start(const core::Context& ctx, std::string_view,
                                          std::vector<logging::Attr>) override {
    return {ctx, std::make_shared<NoopSpan>()};
  }
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override {
    static const auto t = std::make_shared<NoopTracer>();
    return t;
  }
};

uint64_t RandomID() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&rng)) << 1)};
  uint64_t id = 0;
  while (id == 0) id = rng();
  return id;
}

double RandomUnit() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

class RecordingSpan final : public RecordedSpan {
 public:
  RecordingSpan(std::weak_ptr<RecordingTracerProvider> provider, SpanData d)
      : provider_(std::move(provider)), data_(std::move(d)) {}
  void End() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (data_.ended) return;
    data_.ended = true;
    auto p = provider_.lock();
    data_.end = p ? p->config().clock->WallNow() : core::SystemClock().WallNow();
  }
  void AddEvent(std::string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!data_.ended) data_.events.emplace_back(name);
  }
  bool IsRecording() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !data_.ended;
  }
  void RecordError(const core::Error& err) override {
    if (!err) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!data_.ended) data_.errors.push_back(err.message());
  }
  SpanContext GetSpanContext() const override { return data_.context; }  // fixed at start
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
  SpanData Data() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }
  bool sampled() const { return data_.sampled; }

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
                                          std::vector<logging::Attr> attrs) override {
    auto provider = provider_.lock();
    if (!provider || provider->IsShutdown())
      return NoopProvider().GetTracer("")->Start(ctx, name, attrs);
    SpanData d;
    d.name = std::string(name);
    d.attrs = std::move(attrs);
    d.start = provider->config().clock->WallNow();
    d.context.span_id = RandomID();
    SpanPtr parent = SpanFromContext(ctx);
    SpanContext parent_sc = parent ? parent->GetSpanContext() : SpanContext{};
    bool parent_sampled = false;
    if (parent_sc.trace_id != 0) {
      auto* rs = dynamic_cast<RecordingSpan*>(parent.get());
      parent_sampled = rs == nullptr || rs->sampled();
    } else if (const RemoteParent* remote = ctx.Value(kRemoteKey)) {
      parent_sc = remote->sc;
      parent_sampled = remote->sampled;
    }
    if (parent_sc.trace_id != 0) {
      d.context.trace_id = parent_sc.trace_id;
      d.parent_span_id = parent_sc.span_id;
      d.sampled = parent_sampled;
    } else {
      d.context.trace_id = RandomID();
      d.sampled = RandomUnit() < provider->config().sample_rate;
    }
    auto span = std::make_shared<RecordingSpan>(provider_, std::move(d));
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::weak_ptr<RecordingTracerProvider> provider_;
};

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

bool ParseHex(std::string_view s, uint64_t* hi, uint64_t* lo) {
  // Up to 32 hex digits into a 128-bit value.
  *hi = *lo = 0;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return false;  // upper case is invalid in traceparent
    }
    *hi = (*hi << 4) | (*lo >> 60);
    *lo = (*lo << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const core::Context& ctx,
              std::map<std::string, std::string>* carrier) const override {
    SpanContext sc;
    bool sampled = false;
    if (SpanPtr span = SpanFromContext(ctx)) {
      sc = span->GetSpanContext();
      auto* rs = dynamic_cast<RecordingSpan*>(span.get());
      sampled = rs != nullptr && rs->sampled();
    }
    if (sc.trace_id == 0 || sc.span_id == 0) return;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "00-%016llx%016llx-%016llx-%02x", 0ULL,
                  static_cast<unsigned long long>(sc.trace_id),
                  static_cast<unsigned long long>(sc.span_id), sampled ? 1 : 0);
    (*carrier)["traceparent"] = buf;
  }

  core::Context Extract(const core::Context& ctx,
                        const std::map<std::string, std::string>& carrier) const override {
    auto it = carrier.find("traceparent");
    if (it == carrier.end()) return ctx;
    std::string_view tp = it->second;
    // version-traceid-spanid-flags
    if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return ctx;
    if (tp.substr(0, 2) == "ff") return ctx;
    uint64_t hi, lo, shi, slo, fhi, flo;
    if (!ParseHex(tp.substr(0, 2), &fhi, &flo) || !ParseHex(tp.substr(3, 32), &hi, &lo) ||
        !ParseHex(tp.substr(36, 16), &shi, &slo) || !ParseHex(tp.substr(53, 2), &fhi, &flo)) {
      return ctx;
    }
    if ((hi == 0 && lo == 0) || slo == 0) return ctx;
    // A 128-bit trace ID keeps its low half; a low half of zero is not usable here.
    if (lo == 0) return ctx;
    return ContextWithRemoteSpanContext(ctx, SpanContext{lo, slo}, (flo & 1) != 0);
  }
};

}  // namespace

SpanPtr SpanFromContext(const core::Context& ctx) {
  const SpanHolder* h = ctx.Value(kSpanKey);
  return h == nullptr ? nullptr : h->span;
}

core::Context ContextWithSpan(const core::Context& parent, SpanPtr span) {
  SpanContext sc = span ? span->GetSpanContext() : SpanContext{};
  core::Context ctx = core::WithValue(parent, kSpanKey, SpanHolder{std::move(span)});
  if (sc.trace_id != 0) ctx = types::WithActiveSpan(ctx, sc);
  return ctx;
}

core::Context ContextWithRemoteSpanContext(const core::Context& parent, SpanContext sc,
                                           bool sampled) {
  return core::WithValue(parent, kRemoteKey, RemoteParent{sc, sampled});
}

std::shared_ptr<TracerProvider> NoopTracerProvider() {
  static const auto p = std::make_shared<NoopProvider>();
  return p;
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard<std::mutex> lock(g_mu);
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

void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_propagator = std::move(p);
}

RecordingTracerProvider::RecordingTracerProvider(RecordingTracerConfig cfg)
    : cfg_(std::move(cfg)) {}

std::shared_ptr<Tracer> RecordingTracerProvider::GetTracer(std::string_view) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutdown_) return NoopProvider().GetTracer("");
  if (!tracer_) tracer_ = std::make_shared<RecordingTracer>(weak_from_this());
  return tracer_;
}

void RecordingTracerProvider::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
}

bool RecordingTracerProvider::IsShutdown() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutdown_;
}

}  // namespace vt::instrumentation::trace
