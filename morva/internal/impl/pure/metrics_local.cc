/*
 * Collects metrics in a local in-memory store and prints them as log records, on an optional
 * interval and once more at Close. The constructors of localExporter hand out thin counters,
 * gauges and timers that write into the store. PublishLocalMetrics reads it back and logs a record
 * per counter and timing. A state object held by shared pointer joins the exporter to its print
 * loop, and cancelling its context ends the loop.
 */
#include "morva/internal/impl/pure/metrics_local.h"

#include <map>
#include <utility>

#include "morva/internal/value/numbers.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

namespace metrics = component::metrics;
namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Forwards whole and fractional increments to one cell of the store, already bound to its label
// values.
class localCounter final : public svc::MetricsExporterFloatCounter {
 public:
  explicit localCounter(metrics::StatCounterPtr c) : c_(std::move(c)) {}
  void Incr(int64_t n) override { c_->Incr(n); }
  void IncrFloat64(double f) override { c_->IncrFloat64(f); }

 private:
  metrics::StatCounterPtr c_;
};

class localGauge final : public svc::MetricsExporterFloatGauge {
 public:
  explicit localGauge(metrics::StatGaugePtr g) : g_(std::move(g)) {}
  void Set(int64_t n) override { g_->Set(n); }
  void SetFloat64(double f) override { g_->SetFloat64(f); }

 private:
  metrics::StatGaugePtr g_;
};

class localTimer final : public svc::MetricsExporterTimer {
 public:
  explicit localTimer(metrics::StatTimerPtr t) : t_(std::move(t)) {}
  void Timing(int64_t ns) override { t_->Timing(ns); }

 private:
  metrics::StatTimerPtr t_;
};

// The record of one cell: its labels, then the fixed fields, which win a clash.
svc::Logger RecordLogger(const svc::Logger& log, const std::string& path,
                         std::vector<std::string> fixed) {
  metrics::LabelledPath lp = metrics::ReverseLabelledPath(path);
  std::vector<std::string> kv;
  // Room for two strings per label, the fixed strings and the name pair: two labels and one value
  // field need 4 + 2 + 2 = 8.
  kv.reserve(lp.label_names.size() * 2 + fixed.size() + 2);
  for (size_t i = 0; i < lp.label_names.size(); ++i) {
    kv.push_back(lp.label_names[i]);
    kv.push_back(lp.label_values[i]);
  }
  // Keys and values alternate in this flat list, and the fixed fields must stay behind the labels
  // to win a clash.
  kv.push_back("name");
  kv.push_back(lp.name);
  for (std::string& f : fixed) kv.push_back(std::move(f));
  return log.With(kv);
}

// The print loop's state: shared with the loop task, which may outlive the exporter briefly.
struct loggerState {
  std::shared_ptr<metrics::Local> local;
  svc::Logger log;
  // When set, each publication resets the counters and timings it reads, so a record covers only
  // the time since the last one.
  bool flush = false;
  Context stopCtx;
  vt::core::CancelFunc stop;
};

// The state is taken by value so that the coroutine keeps its own reference to it while suspended.
Task<void> PrintLoop(std::shared_ptr<loggerState> s, vt::core::Duration interval) {
  for (;;) {
    // Sleeping first puts the first print one full interval after the start. Cancelling stopCtx
    // makes the sleep return an error, which is the way out of the loop.
    Error slept = co_await vt::core::Sleep(s->stopCtx, interval);
    if (slept) co_return;
    PublishLocalMetrics(*s->local, s->log, s->flush);
  }
}

class loggerMetrics final : public localExporter {
 public:
  explicit loggerMetrics(std::shared_ptr<loggerState> s) : localExporter(s->local), s_(s) {}
  // Ends the loop when Close was not called, without a last print. After Close this is a second
  // call of stop.
  ~loggerMetrics() override { s_->stop(); }

  Error Close(Context) override {
    s_->stop();
    // Publishes what has gathered since the last interval, or everything when no interval is set;
    // stop comes first so that the loop is already told to end.
    PublishLocalMetrics(*s_->local, s_->log, s_->flush);
    return Error();
  }

 private:
  std::shared_ptr<loggerState> s_;
};

}  // namespace

svc::MetricsExporterCounterCtor localExporter::NewCounterCtor(
    const std::string& name, const std::vector<std::string>& labels) {
  metrics::StatCounterVecPtr vec = local_->GetCounterVec(name, labels);
  // The returned function holds the store too, so it stays usable after the exporter is gone.
  std::shared_ptr<metrics::Local> keep = local_;
  return [vec, keep](const std::vector<std::string>& values) {
    return std::make_shared<localCounter>(vec->With(values));
  };
}

svc::MetricsExporterGaugeCtor localExporter::NewGaugeCtor(const std::string& name,
                                                          const std::vector<std::string>& labels) {
  metrics::StatGaugeVecPtr vec = local_->GetGaugeVec(name, labels);
  std::shared_ptr<metrics::Local> keep = local_;
  return [vec, keep](const std::vector<std::string>& values) {
    return std::make_shared<localGauge>(vec->With(values));
  };
}

svc::MetricsExporterTimerCtor localExporter::NewTimerCtor(const std::string& name,
                                                          const std::vector<std::string>& labels) {
  metrics::StatTimerVecPtr vec = local_->GetTimerVec(name, labels);
  std::shared_ptr<metrics::Local> keep = local_;
  return [vec, keep](const std::vector<std::string>& values) {
    return std::make_shared<localTimer>(vec->With(values));
  };
}

// Counters and timings are fetched one after the other, so an update in between may show in only
// one of them. The maps are sorted, which gives records in path order.
void PublishLocalMetrics(metrics::Local& local, const svc::Logger& log, bool flush) {
  std::map<std::string, int64_t> counters = flush ? local.FlushCounters() : local.GetCounters();
  std::map<std::string, metrics::TimerSnapshot> timings =
      flush ? local.FlushTimings() : local.GetTimings();
  for (const auto& [path, v] : counters) {
    RecordLogger(log, path, {"value", std::to_string(v)}).Info("Counter metric");
  }
  for (const auto& [path, snap] : timings) {
    // The positions in p follow this list, so a new percentile must be added here and to the
    // fields below alike.
    std::vector<double> p = snap.Percentiles({0.5, 0.9, 0.99});
    RecordLogger(log, path,
                 {"p50", value::FormatFloat(p[0]), "p90", value::FormatFloat(p[1]), "p99",
                  value::FormatFloat(p[2])})
        .Info("Timing metric");
  }
}

docs::ComponentSpec LoggerMetricsSpec() {
  docs::ComponentSpec s;
  s.Name = "logger";
  s.Type = std::string(docs::TypeMetrics);
  s.Status = std::string(docs::StatusBeta);
  s.Plugin = true;
  s.Summary = "Prints aggregated metrics through the logger.";
  s.Description =
      "Prints each metric produced by morva as a log event (level `info` by default) during "
      "shutdown, and optionally on an interval.\n\nThis metrics type is useful for debugging "
      "pipelines when you only have access to the logger output and not the service-wide "
      "server. Otherwise it's recommended that you use either the `prometheus` or `json_api` "
      "types.";
  // newLoggerFromParsed reads these fields by name. push_interval has no default, so it may be
  // absent, whereas flush_metrics falls back to false.
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("push_interval",
                        "An optional period of time to continuously print all metrics.")
          .Optional(),
      docs::FieldBool("flush_metrics",
                      "Whether counters and timing metrics should be reset to 0 each time "
                      "metrics are printed.")
          .HasDefault(value::Value::Bool(false)),
  });
  return s;
}

Result<std::shared_ptr<svc::MetricsExporter>> newLoggerFromParsed(const docs::ParsedConfig& conf,
                                                                  svc::Logger log) {
  auto s = std::make_shared<loggerState>();
  s->local = metrics::NewLocal();
  s->log = std::move(log);
  VT_ASSIGN_OR_RETURN(s->flush, conf.FieldBool({"flush_metrics"}));
  std::string interval_text;
  if (conf.Contains({"push_interval"})) {
    VT_ASSIGN_OR_RETURN(interval_text, conf.FieldString({"push_interval"}));
  }
  // Stays unset when the field is absent or empty, which turns interval printing off.
  std::optional<vt::core::Duration> interval;
  if (!interval_text.empty()) {
    VT_ASSIGN_OR_RETURN(interval, conf.FieldDuration({"push_interval"}));
    // A zero interval would leave the loop printing without a pause, so 0s is refused here.
    if (*interval <= vt::core::Duration::zero()) {
      return Error(vt::core::Sprintf("push_interval must be positive, got %v", interval_text));
    }
  }
  // The context hangs on no caller, so the loop lives until stop is called. Both halves must be
  // stored before the exporter exists, as its destructor calls stop.
  std::pair<Context, vt::core::CancelFunc> stop = vt::core::WithCancel(Context::Background());
  s->stopCtx = stop.first;
  s->stop = stop.second;
  auto e = std::make_shared<loggerMetrics>(s);
  // The loop gets the state and not the exporter; a reference to the latter would keep its
  // destructor from ever running.
  if (interval) vt::core::Spawn(PrintLoop(s, *interval));
  return std::shared_ptr<svc::MetricsExporter>(std::move(e));
}

}  // namespace morva::impl::pure
