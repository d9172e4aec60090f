#pragma once

// The scope every component receives: logger, metrics client and cheap-metrics scope, with
// derivations that add logger attributes or metric tags. The root scope also mounts the
// Prometheus endpoint and starts the cheap metrics.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/cheap_metrics.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/prom/handler.h"
#include "pkg/instrumentation/prometheus_client.h"
#include "pkg/java/optional/optional.h"
#include "pkg/logging/handler.h"
#include "pkg/logging/logger.h"

namespace vt::instrumentation {

using PrometheusClientPtr = std::shared_ptr<const PrometheusMetricsClient>;

// Attributes of a request that travel into log lines.
struct RequestAttributes {
  std::map<std::string, std::string> Attributes;
};

// Where the root scope mounts its endpoint: the HTTP server's request multiplexer adapts to it.
class HandlerMux {
 public:
  virtual ~HandlerMux() = default;
  virtual void Handle(const std::string& path,
                      std::function<prom::ExpositionResponse()> handler) = 0;
};

class Scope {
 public:
  Scope(logging::Logger logger, MetricsClientPtr metrics, CheapMetricsScopePtr cheap)
      : logger_(std::move(logger)), metrics_(std::move(metrics)), cheap_(std::move(cheap)) {}

  const CheapMetricsScopePtr& CheapMetrics() const { return cheap_; }
  CheapMetricsScopePtr CheapMetricsRaw() const { return cheap_->WithoutTags(); }
  const logging::Logger& Logger() const { return logger_; }
  const MetricsClientPtr& Metrics() const { return metrics_; }
  logging::Logger MonitoredLogger() const { return logger_.WithAttrs({types::IndexedLogAttr()}); }
  Scope WithLoggerTags(std::vector<logging::Attr> attrs) const;
  Scope WithLoggerTagsFromRequestAttributes(const RequestAttributes& ra) const;
  Scope WithMetricTags(std::vector<logging::Attr> attrs) const;
  Scope WithoutMetricsTags() const;

 protected:
  logging::Logger logger_;
  MetricsClientPtr metrics_;
  CheapMetricsScopePtr cheap_;
};

class RootScope : public Scope {
 public:
  RootScope(logging::Logger logger, MetricsClientPtr metrics,
            java::optional::Optional<PrometheusClientPtr> prom, CheapMetricsScopePtr cheap)
      : Scope(std::move(logger), std::move(metrics), std::move(cheap)), prom_(std::move(prom)) {}

  // Mounts "/metrics" when the Prometheus client is present and counts prometheus_enabled.
  void RegisterHandlers(HandlerMux& mux) const;
  // Starts the cheap-metrics scope.
  core::Error Start(const core::Context& shutdown, const logging::Logger& logger) const;
  const java::optional::Optional<PrometheusClientPtr>& PrometheusClient() const { return prom_; }

 private:
  java::optional::Optional<PrometheusClientPtr> prom_;
};

// A record handler that counts error_count for every record at exactly the error level.
class HandlerMetricEmitter final : public logging::Handler {
 public:
  HandlerMetricEmitter(logging::HandlerPtr handler, std::shared_ptr<const MetricsScope> metrics)
      : handler_(std::move(handler)), metrics_(std::move(metrics)) {}
  bool Enabled(const core::Context& ctx, logging::Level level) const override {
    return handler_->Enabled(ctx, level);
  }
  core::Error Handle(const core::Context& ctx, const logging::Record& record) const override;
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr> attrs) const override;
  logging::HandlerPtr WithGroup(std::string name) const override;

 private:
  logging::HandlerPtr handler_;
  std::shared_ptr<const MetricsScope> metrics_;
};

struct MetricsClients {
  MetricsClientPtr client;
  java::optional::Optional<PrometheusClientPtr> prometheus;
  CheapMetricsScopePtr cheap;
};

// Builds the metrics clients from the three switches, registers the client that counts
// invariant violations and, with Prometheus on, reinstalls the default logger with the
// error-counting wrapper.
core::Result<MetricsClients> NewMetricsClientFromConfig(logging::StructuredLoggerPtr logger,
                                                        bool enablePrometheusMetrics,
                                                        bool enablePrometheusCheapMetricsForwarding,
                                                        bool enableDatadogMetrics);

RootScope NewRootScope(logging::StructuredLoggerPtr logger, MetricsClientPtr metrics,
                       java::optional::Optional<PrometheusClientPtr> prom,
                       CheapMetricsScopePtr cheap);

// NewMetricsClientFromConfig then NewRootScope: "error creating metrics client: %w".
core::Result<RootScope> NewScopeFromConfig(logging::StructuredLoggerPtr logger,
                                           bool enablePrometheusMetrics,
                                           bool enablePrometheusCheapMetricsForwarding,
                                           bool enableDatadogMetrics);

// Outcome tag sets, one `outcome` tag each.
const TagSet& TagSetOutcomeSuccess();
const TagSet& TagSetOutcomeError();
const TagSet& TagSetOutcomeCanceled();
const TagSet& TagSetOutcomeCacheHit();
const TagSet& TagSetOutcomeCacheMiss();
const TagSet& TagSetOutcomeMismatch();
const TagSet& TagSetOutcomeDuplicate();
const TagSet& TagSetOutcomeNotExist();
const TagSet& TagSetOutcomeOutcomeTooOld();
const TagSet& TagSetOutcomeRatelimited();

// `__vl_forward` = true.
const logging::Attr& CheapMetricToForwardLogsToControlPlaneAttr();

// The error code of a cloud API error, carried as a payload by the object-store clients.
class APIErrorCodePayload : public core::ErrorPayload {
 public:
  explicit APIErrorCodePayload(std::string code) : code_(std::move(code)) {}
  const std::string& ErrorCode() const { return code_; }

 private:
  std::string code_;
};
// True when the chain holds an API error whose code names throttling ("SlowDown", ...).
bool IsThrottlingError(const core::Error& err);

// The outcome of a call merged with the tags: canceled, ratelimited, error or success.
TagSet MergeTagsWithErr(const TagSet& tags, const core::Error& err);

// LatencyRaw of name with the tags and the outcome of err.
void EmitMethodLatencyAndOutcomeWithTags(std::string_view name, const MetricsScope& metrics,
                                         core::Duration d, const core::Error& err,
                                         const TagSet& tags, const BucketSet& buckets);

}  // namespace vt::instrumentation
