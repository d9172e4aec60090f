/*
 * Builds the metrics clients a process reports through and carries them, with a logger, in scopes.
 * Three switches decide which clients exist; the result goes into a root scope, which can serve
 * the Prometheus registry and start the cheap metrics, and from which scopes with more logger
 * attributes or other metric tags are derived. Creating the clients also changes process-wide
 * state: Prometheus adds an error-counting wrapper to the default logger, and invariant violations
 * are counted through the chosen client. Further helpers turn an error into an outcome tag for
 * latency metrics.
 */
#include "pkg/instrumentation/scope.h"

#include <set>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/datadog_client.h"
#include "pkg/xerrors/invariant.h"

namespace vt::instrumentation {
namespace {

TagSet OneTag(const logging::Attr& a) { return types::NewTagSet({a}); }

// Counts invariant violations through the process metrics client.
class InvariantCounter final : public xerrors::InvariantMetricsClient {
 public:
  explicit InvariantCounter(MetricsClientPtr c) : c_(std::move(c)) {}
  void IncCounterRaw(std::string_view name, const types::TagSet& tags,
                     int64_t value) const override {
    c_->IncCounterRaw(name, tags, value);
  }

 private:
  MetricsClientPtr c_;
};

// Asks for the default logger at each call instead of keeping one, because the default may be
// replaced while the clients are built.
logging::Logger DefaultLogger() { return logging::Logger(logging::DefaultLogger()); }

}  // namespace

Scope Scope::WithLoggerTags(std::vector<logging::Attr> attrs) const {
  return Scope(logger_.WithAttrs(std::move(attrs)), metrics_, cheap_);
}

Scope Scope::WithLoggerTagsFromRequestAttributes(const RequestAttributes& ra) const {
  std::vector<logging::Attr> attrs;
  for (const auto& [k, v] : ra.Attributes) attrs.push_back(logging::StringAttr(k, v));
  return Scope(logger_.WithAttrs(std::move(attrs)), metrics_, cheap_);
}

// A scope may lack either metrics client (tests, tools); the absent one stays absent.
Scope Scope::WithMetricTags(std::vector<logging::Attr> attrs) const {
  // attrs is copied into both calls because each client needs the full list; moving it into the
  // first would leave the second without tags.
  return Scope(logger_, metrics_ ? metrics_->With(attrs) : nullptr,
               cheap_ ? cheap_->With(attrs) : nullptr);
}

Scope Scope::WithoutMetricsTags() const {
  return Scope(logger_, metrics_ ? metrics_->WithoutTags() : nullptr,
               cheap_ ? cheap_->WithoutTags() : nullptr);
}

void RootScope::RegisterHandlers(HandlerMux& mux) const {
  auto [client, present] = prom_.Get();
  if (!present) return;
  auto handler = std::make_shared<prom::ExpositionHandler>(client->Registry());
  // The lambda holds a share of the handler, so the handler outlives this function for as long as
  // the mux keeps the callback.
  mux.Handle("/metrics", [handler] { return handler->Serve(); });
  client->IncCounter("prometheus_enabled", TagSet(), 1);
}

// Call this only on a root scope that has a cheap scope, which NewScopeFromConfig provides for
// each combination of its switches.
core::Error RootScope::Start(const core::Context& shutdown, const logging::Logger& logger) const {
  return cheap_->Start(shutdown, logger);
}

core::Error HandlerMetricEmitter::Handle(const core::Context& ctx,
                                         const logging::Record& record) const {
  // Counted before the record is passed on, so a failing inner handler does not lose the count.
  // The test is for equality, so levels above or below error add nothing.
  if (record.level == logging::LevelError) metrics_->IncCounterRaw("error_count", TagSet(), 1);
  return handler_->Handle(ctx, record);
}

logging::HandlerPtr HandlerMetricEmitter::WithAttrs(std::vector<logging::Attr> attrs) const {
  // The derived handler must be wrapped again; returning the inner one would stop the counting for
  // loggers with added attributes.
  return std::make_shared<HandlerMetricEmitter>(handler_->WithAttrs(std::move(attrs)), metrics_);
}

logging::HandlerPtr HandlerMetricEmitter::WithGroup(std::string name) const {
  return std::make_shared<HandlerMetricEmitter>(handler_->WithGroup(std::move(name)), metrics_);
}

// Two enabled backends are combined in multi clients, a single one is used directly, and none
// gives the no-op client. The forwarding switch matters only with Prometheus on and Datadog off:
// true, false, false yields a cheap multi client with one member, and true, true, false adds a
// scope of the logs registry as the second.
core::Result<MetricsClients> NewMetricsClientFromConfig(logging::StructuredLoggerPtr logger,
                                                        bool enablePrometheusMetrics,
                                                        bool enablePrometheusCheapMetricsForwarding,
                                                        bool enableDatadogMetrics) {
  std::vector<MetricsClientPtr> clients;
  std::vector<CheapMetricsScopePtr> cheap;
  java::optional::Optional<PrometheusClientPtr> prom;
  PrometheusClientPtr prom_client;
  MetricsClientPtr datadog;

  if (enablePrometheusMetrics) {
    prom_client = NewPrometheusMetricsClient(logger);
    cheap.push_back(std::make_shared<PrometheusMetricsCheapClient>(prom_client));
    // The wrapper captures prom_client by value, which keeps the client alive for as long as the
    // wrapper itself is kept.
    logging::ConfigureDefaultLoggerWithWrapper([prom_client](logging::HandlerPtr h) {
      return std::make_shared<HandlerMetricEmitter>(std::move(h), prom_client);
    });
    clients.push_back(prom_client);
    prom = java::optional::Optional<PrometheusClientPtr>::Of(prom_client);
  }
  if (enableDatadogMetrics) {
    DefaultLogger().Info(core::Context::Background(), "enabling datadog metrics client");
    auto dd = NewDatadogMetricsClient();
    if (!dd.ok()) return core::Errorf("error creating datadog metrics client: %w", dd.error());
    datadog = *dd;
    clients.push_back(datadog);
    cheap.push_back(NewDefaultLogsMetricsRegistry()->NewScope(TagSet()));
  }

  MetricsClients out;
  if (clients.size() == 2) {
    out.client = std::make_shared<MultiMetricsClient>(clients);
    // cheap already holds a logs registry scope from the Datadog step, so the forwarding switch is
    // not consulted here.
    out.cheap = std::make_shared<MultiCheapMetricsClient>(cheap);
  } else if (clients.size() == 1 && prom_client) {
    out.client = prom_client;
    std::vector<CheapMetricsScopePtr> members{
        std::make_shared<PrometheusMetricsCheapClient>(prom_client)};
    if (enablePrometheusCheapMetricsForwarding) {
      members.push_back(NewDefaultLogsMetricsRegistry()->NewScope(TagSet()));
    }
    out.cheap = std::make_shared<MultiCheapMetricsClient>(std::move(members));
  } else if (clients.size() == 1) {
    out.client = datadog;
    out.cheap = NewDefaultLogsMetricsRegistry()->NewScope(TagSet());
  } else {
    DefaultLogger().Info(core::Context::Background(), "Using no-op metrics client");
    out.client = std::make_shared<NoopMetrics>();
    out.cheap = NewDefaultLogsMetricsRegistry()->NewScope(TagSet());
  }
  // Runs after the branches because it needs the client finally chosen. The adapter shares
  // ownership of that client, so it stays valid for the process-wide hook even after out is gone.
  xerrors::SetMetricsClientForInvariants(std::make_shared<InvariantCounter>(out.client));
  out.prometheus = prom;
  return out;
}

RootScope NewRootScope(logging::StructuredLoggerPtr logger, MetricsClientPtr metrics,
                       java::optional::Optional<PrometheusClientPtr> prom,
                       CheapMetricsScopePtr cheap) {
  return RootScope(logging::NewContextLogger(std::move(logger)), std::move(metrics),
                   std::move(prom), std::move(cheap));
}

core::Result<RootScope> NewScopeFromConfig(logging::StructuredLoggerPtr logger,
                                           bool enablePrometheusMetrics,
                                           bool enablePrometheusCheapMetricsForwarding,
                                           bool enableDatadogMetrics) {
  // logger is copied here because it is moved into the root scope below.
  auto clients =
      NewMetricsClientFromConfig(logger, enablePrometheusMetrics,
                                 enablePrometheusCheapMetricsForwarding, enableDatadogMetrics);
  if (!clients.ok()) return core::Errorf("error creating metrics client: %w", clients.error());
  return NewRootScope(std::move(logger), clients->client, clients->prometheus, clients->cheap);
}

// The set is built on the first call, with thread-safe initialization, and then shared by
// reference, so later calls do not build it again. The other outcome functions below work the same
// way.
const TagSet& TagSetOutcomeSuccess() {
  static const TagSet t = OneTag(logging::OutcomeSuccess());
  return t;
}
const TagSet& TagSetOutcomeError() {
  static const TagSet t = OneTag(logging::OutcomeError());
  return t;
}
const TagSet& TagSetOutcomeCanceled() {
  static const TagSet t = OneTag(logging::OutcomeCanceled());
  return t;
}
const TagSet& TagSetOutcomeCacheHit() {
  static const TagSet t = OneTag(logging::OutcomeCacheHit());
  return t;
}
const TagSet& TagSetOutcomeCacheMiss() {
  static const TagSet t = OneTag(logging::OutcomeCacheMiss());
  return t;
}
const TagSet& TagSetOutcomeMismatch() {
  static const TagSet t = OneTag(logging::OutcomeMismatch());
  return t;
}
const TagSet& TagSetOutcomeDuplicate() {
  static const TagSet t = OneTag(logging::OutcomeDuplicate());
  return t;
}
const TagSet& TagSetOutcomeNotExist() {
  static const TagSet t = OneTag(logging::OutcomeNotExist());
  return t;
}
const TagSet& TagSetOutcomeOutcomeTooOld() {
  static const TagSet t = OneTag(logging::OutcomeTooOld());
  return t;
}
const TagSet& TagSetOutcomeRatelimited() {
  static const TagSet t = OneTag(logging::OutcomeRatelimited());
  return t;
}

const logging::Attr& CheapMetricToForwardLogsToControlPlaneAttr() {
  static const logging::Attr a = logging::BoolAttr(std::string(kForwardTagKey), true);
  return a;
}

bool IsThrottlingError(const core::Error& err) {
  static const std::set<std::string, std::less<>> codes = {"Throttling",
                                                           "ThrottlingException",
                                                           "ThrottledException",
                                                           "RequestThrottledException",
                                                           "TooManyRequestsException",
                                                           "ProvisionedThroughputExceededException",
                                                           "TransactionInProgressException",
                                                           "RequestLimitExceeded",
                                                           "BandwidthLimitExceeded",
                                                           "LimitExceededException",
                                                           "RequestThrottled",
                                                           "SlowDown",
                                                           "PriorRequestNotComplete",
                                                           "EC2ThrottledException"};
  // Searches the error chain for the payload; an error without one gives null and counts as not
  // throttled. Matching is exact and case-sensitive, so "slowdown" would not match "SlowDown".
  const auto* p = core::As<APIErrorCodePayload>(err);
  return p != nullptr && codes.count(p->ErrorCode()) > 0;
}

// The first match wins, so order matters: a canceled error that also carries a throttling code is
// tagged canceled, and throttling must be tested before the general case. A payload with
// "SlowDown" gives ratelimited, an unlisted code gives error, and an empty err gives success.
TagSet MergeTagsWithErr(const TagSet& tags, const core::Error& err) {
  if (err && (core::Is(err, core::ErrCanceled()) || core::Is(err, core::Kind::kCanceled)))
    return TagSetOutcomeCanceled().Merge(tags);
  if (err && IsThrottlingError(err)) return TagSetOutcomeRatelimited().Merge(tags);
  if (err) return TagSetOutcomeError().Merge(tags);
  return TagSetOutcomeSuccess().Merge(tags);
}

void EmitMethodLatencyAndOutcomeWithTags(std::string_view name, const MetricsScope& metrics,
                                         core::Duration d, const core::Error& err,
                                         const TagSet& tags, const BucketSet& buckets) {
  // The duration is recorded for failed calls too, under their own outcome, so successes and
  // failures form separate series of one metric.
  metrics.LatencyRaw(name, MergeTagsWithErr(tags, err), d, buckets);
}

}  // namespace vt::instrumentation
