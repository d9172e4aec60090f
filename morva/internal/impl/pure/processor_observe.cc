/*
 * Builds two processors that hand their batch on and work by side effect: one writes a log event
 * for a message, the other updates a metric. Expressions, level and metric type are parsed once in
 * newLogProcessor and newMetricProcessor, so a bad one fails the build and not a message. At run
 * time ProcessBatch gives a Walk over the batch to ProcessorThreads, awaits it and then returns
 * the batch as the only one in its result. What goes wrong with one message is logged and the walk
 * moves on; ProcessBatch does not return it as an error. Labelled metrics go through seriesCache,
 * which limits how many series message contents can create.
 */
#include "morva/internal/impl/pure/processor_observe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/processor/threads.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

namespace metrics = component::metrics;
using component::processor::BatchProcContext;
using tarquish::field::ExpressionPtr;
using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// Uses the environment of the manager, the same one that parses fields_mapping, so interpolations
// and mappings resolve names alike.
Result<ExpressionPtr> ParseExpr(const bundle::NewManagement& mgr, const std::string& text) {
  return mgr.TarquEnvironment()->NewField(text);
}

// ---- log

Result<log::Level> levelToLogFn(const std::string& level) {
  // Folding the case first lets "warn" match as WARN. The error shows the folded text, so "loud"
  // is reported as LOUD.
  std::string up = level;
  std::transform(up.begin(), up.end(), up.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (up == "TRACE") return log::Level::kTrace;
  if (up == "DEBUG") return log::Level::kDebug;
  if (up == "INFO") return log::Level::kInfo;
  if (up == "WARN") return log::Level::kWarn;
  if (up == "ERROR") return log::Level::kError;
  return Error(vt::core::Sprintf("log level not recognised: %v", up));
}

// Its members are set in the constructor and not changed afterwards, so it keeps no state from one
// batch to the next. LogOne is const for the same reason.
class logProcessor final : public component::processor::AutoObservedBatched {
 public:
  logProcessor(log::ModularPtr logger, log::Level level, ExpressionPtr message,
               std::vector<std::pair<std::string, ExpressionPtr>> fields,
               tarquish::mapping::ExecutorPtr fields_mapping)
      : logger_(std::move(logger)),
        level_(level),
        message_(std::move(message)),
        fields_(std::move(fields)),
        fieldsMapping_(std::move(fields_mapping)) {}

  Task<Error> Close(Context) override { co_return Error(); }

  Task<Result<Batches>> ProcessBatch(BatchProcContext&, message::Batch batch) override {
    // Walk gets a pointer to the local batch. The batch lives in this coroutine's frame, and the
    // co_await below keeps it there until the walk is done; without the await the pointer would
    // dangle.
    Task<void> walk = Walk(this, &batch);
    co_await component::processor::ProcessorThreads::Default().Run(std::move(walk));
    Batches out;
    // Must come after the await, since moving the batch earlier would empty it under the walk.
    out.push_back(std::move(batch));
    co_return out;
  }

 private:
  // The callback returns an empty Error for each message, so a message that could not be logged
  // does not end the iteration. For that reason the result of Iter carries nothing and is dropped.
  static Task<void> Walk(const logProcessor* self, message::Batch* batch) {
    (void)batch->Iter([self, batch](size_t i, message::Part&) {
      self->LogOne(static_cast<int64_t>(i), *batch);
      return Error();
    });
    co_return;
  }

  // The mapping's object as alternating keys and values, in key order; false when the event is
  // to be skipped.
  bool MappingFields(int64_t i, message::Batch& batch, std::vector<Value>* kv) const {
    // Three outcomes: an error skips the event, a deleted message gives no fields, and a part is
    // read as a structured value.
    Result<std::optional<message::Part>> mapped = fieldsMapping_->MapPart(i, batch);
    if (!mapped.ok()) {
      logger_->Error("Failed to execute fields mapping: %v", mapped.error());
      return false;
    }
    // A mapping that deletes the message leaves no fields to add; the event still goes out.
    if (!mapped->has_value()) return true;
    // The pointer is borrowed, so the loop below gives kv its own Value for each key and field.
    Result<const Value*> v = (*mapped)->AsStructured();
    if (!v.ok()) {
      logger_->Error("Failed to extract fields object: %v", v.error());
      return false;
    }
    // Log fields need names, so an array, a string or a number as root is refused and the event is
    // skipped.
    if (!(*v)->is(value::Kind::kObject)) {
      logger_->Error("Fields mapping yielded a non-object result: %v",
                     std::string(value::ValueTypeName(**v)));
      return false;
    }
    // For example {"age":3,"id":"a"} yields "age", 3, "id", "a", the flat form handed to WithArgs.
    for (const auto& [k, fv] : (*v)->object()) {
      kv->push_back(Value::String(k.view()));
      kv->push_back(fv);
    }
    return true;
  }

  // Builds up `l` from the shared logger, first with the mapping's fields, then with the
  // configured ones, and writes one event at the end. Errors go to logger_ itself, without the
  // fields gathered so far, and end the work on this message, so there is no event with only some
  // of its fields.
  void LogOne(int64_t i, message::Batch& batch) const {
    log::ModularPtr l = logger_;
    if (fieldsMapping_) {
      std::vector<Value> kv;
      if (!MappingFields(i, batch, &kv)) return;
      // An empty object or a deleted message leaves kv empty, and the event goes out through the
      // plain logger.
      if (!kv.empty()) l = l->WithArgs(std::move(kv));
    }
    if (!fields_.empty()) {
      // All values are gathered before the logger is touched, so an error in the second field also
      // discards the first.
      std::map<std::string, std::string> values;
      for (const auto& [name, expr] : fields_) {
        Result<std::string> s = expr->String(i, &batch);
        if (!s.ok()) {
          logger_->Error("Field %v interpolation error: %v", name, s.error());
          return;
        }
        values[name] = std::move(*s);
      }
      // Comes after WithArgs because `fields` is documented to override matching keys of the
      // mapping. Swapping the two steps would turn that precedence around.
      l = l->WithFields(values);
    }
    Result<std::string> text = message_->String(i, &batch);
    if (!text.ok()) {
      logger_->Error("Message interpolation error: %v", text.error());
      return;
    }
    // The text is passed as an argument and not as the format, so a message such as "50%d" is
    // printed as it stands.
    l->Logf(level_, "%s", {vt::core::FmtArg(*text)});
  }

  log::ModularPtr logger_;
  log::Level level_;
  ExpressionPtr message_;
  std::vector<std::pair<std::string, ExpressionPtr>> fields_;
  // Null when no mapping is configured; LogOne tests for this before calling MappingFields.
  tarquish::mapping::ExecutorPtr fieldsMapping_;
};

// ---- metric

// An integer, else a float; a negative value is refused, and so are NaN and the infinities,
// which would poison a counter for good.
struct parsedNumber {
  // Tells which of the two numbers below is set; the other stays 0.
  bool isInt = false;
  int64_t i = 0;
  double f = 0;
};

Result<parsedNumber> ParseNonNegative(const std::string& text) {
  parsedNumber n;
  // The integer form is tried first to keep large values exact: 9007199254740993 fits an int64_t,
  // but as a double it would become 9007199254740992. "12" ends here with isInt set, "-3" ends
  // here as an error, and "1.5" goes on to the float parser.
  if (Result<int64_t> i = value::ParseIntDecimal(text); i.ok()) {
    if (*i < 0) return Error(vt::core::Sprintf("value %d is negative", *i));
    n.isInt = true;
    n.i = *i;
    return n;
  }
  VT_ASSIGN_OR_RETURN(n.f, value::ParseFloat64(text));
  // Has to be tested apart from the sign: NaN < 0 is false, so the check below would let NaN
  // through, and positive infinity as well.
  if (std::isnan(n.f) || std::isinf(n.f)) {
    return Error(vt::core::Sprintf("value %v is not a finite number", text));
  }
  // Reached by fractions such as "-0.5", which the integer branch does not take.
  if (n.f < 0) return Error(vt::core::Sprintf("value %f is negative", n.f));
  return n;
}

// kCounter adds 1 whatever the value says; the other three use the number in the value text.
enum class metricKind { kCounter, kCounterBy, kGauge, kTiming };

// The series of one family by label values, at most `max` of them; the rest are no-ops.
template <class Vec, class Ptr>
class seriesCache {
 public:
  // `max` bounds the number of distinct label value lists over the life of the cache, as entries
  // are never removed.
  seriesCache(std::shared_ptr<Vec> vec, size_t max) : vec_(std::move(vec)), max_(max) {}

  // Null beyond the cap; *first_drop is set on the first refusal.
  Ptr Get(const std::vector<std::string>& values, bool* first_drop) {
    // Held over lookup, cap check and insertion, so two threads asking for the same new labels
    // cannot both create the series or push the map past the cap.
    std::lock_guard lock(mu_);
    // The lookup comes before the cap check, so series that already exist keep being updated once
    // the cache is full.
    auto it = series_.find(values);
    if (it != series_.end()) return it->second;
    // With max_ at 2, lists A and B get a series. C is then refused with *first_drop true, D with
    // false, and A is still found above.
    if (series_.size() >= max_) {
      *first_drop = !warned_;
      warned_ = true;
      return nullptr;
    }
    // The values must be in the order of the label names the family was created with. The
    // constructor and LabelValues of metricProcessor both walk labels_, which keeps them aligned.
    Ptr p = vec_->With(values);
    series_.emplace(values, p);
    return p;
  }

 private:
  std::shared_ptr<Vec> vec_;
  size_t max_;
  std::mutex mu_;
  absl::flat_hash_map<std::vector<std::string>, Ptr> series_;
  // Guarded by mu_ and never reset, so exactly one refused caller is told to warn.
  bool warned_ = false;
};

// Applies each message to a single metric. The constructor fills one handle out of six, chosen by
// kind and by whether there are labels, and Series and Handle rely on that choice. Unlike the log
// processor it implements V1 directly and is returned without the auto-observing wrapper.
class metricProcessor final : public component::processor::V1 {
 public:
  metricProcessor(log::ModularPtr logger, metricKind kind, std::string name, ExpressionPtr value,
                  std::vector<std::pair<std::string, ExpressionPtr>> labels,
                  metrics::NamespacedPtr stats, size_t max_series)
      : logger_(std::move(logger)),
        kind_(kind),
        name_(std::move(name)),
        value_(std::move(value)),
        labels_(std::move(labels)) {
    // Names only, in the order of labels_; LabelValues later supplies the values in the same
    // order.
    std::vector<std::string> names;
    for (const auto& l : labels_) names.push_back(l.first);
    if (kind_ == metricKind::kGauge) {
      if (labels_.empty()) {
        gauge_ = stats->GetGauge(name_);
      } else {
        gauges_ = std::make_unique<seriesCache<metrics::StatGaugeVec, metrics::StatGaugePtr>>(
            stats->GetGaugeVec(name_, names), max_series);
      }
    } else if (kind_ == metricKind::kTiming) {
      if (labels_.empty()) {
        timer_ = stats->GetTimer(name_);
      } else {
        timers_ = std::make_unique<seriesCache<metrics::StatTimerVec, metrics::StatTimerPtr>>(
            stats->GetTimerVec(name_, names), max_series);
      }
    } else if (labels_.empty()) {
      // kCounter and kCounterBy share the counter handles; they differ only in the amount that
      // Handle adds.
      counter_ = stats->GetCounter(name_);
    } else {
      counters_ = std::make_unique<seriesCache<metrics::StatCounterVec, metrics::StatCounterPtr>>(
          stats->GetCounterVec(name_, names), max_series);
    }
    // Created under the same condition as the caches, so Series can use it without a null check
    // whenever it has a cache.
    if (!labels_.empty()) dropped_ = stats->GetCounter("metric_series_dropped");
  }

  Task<Error> Close(Context) override { co_return Error(); }

  Task<Result<Batches>> ProcessBatch(Context, message::Batch batch) override {
    // The same hand-off as in the log processor: the walk borrows the local batch, so the batch
    // may be moved only after the await.
    Task<void> walk = Walk(this, &batch);
    co_await component::processor::ProcessorThreads::Default().Run(std::move(walk));
    Batches out;
    out.push_back(std::move(batch));
    co_return out;
  }

 private:
  // Takes a non-const self because an update may add a series to a cache.
  static Task<void> Walk(metricProcessor* self, message::Batch* batch) {
    (void)batch->Iter([self, batch](size_t i, message::Part&) {
      const auto idx = static_cast<int64_t>(i);
      // Evaluated for every kind, even for kCounter, which ignores the text. A value that fails to
      // interpolate therefore skips the increment too.
      Result<std::string> v = self->value_->String(idx, batch);
      if (!v.ok()) {
        self->logger_->Error("Value interpolation error: %v", v.error());
      } else if (Error err = self->Handle(*v, idx, *batch)) {
        self->logger_->Error("Handler error: %v", err);
      }
      return Error();
    });
    co_return;
  }

  // Stops at the first label that fails, so no series is looked up or created from a partial list.
  Result<std::vector<std::string>> LabelValues(int64_t i, message::Batch& batch) const {
    std::vector<std::string> values;
    values.reserve(labels_.size());
    for (const auto& l : labels_) {
      Result<std::string> s = l.second->String(i, &batch);
      if (!s.ok()) return vt::core::Errorf("label interpolation error: %w", s.error());
      values.push_back(std::move(*s));
    }
    return values;
  }

  // The stat of this message's series: the plain one, or the series of its label values; null
  // when the cap refuses the series.
  template <class Ptr, class Cache>
  Result<Ptr> Series(const Ptr& plain, Cache* cache, int64_t i, message::Batch& batch) {
    // No cache means no labels, and then every message updates the one plain stat.
    if (!cache) return plain;
    VT_ASSIGN_OR_RETURN(std::vector<std::string> values, LabelValues(i, batch));
    // Starts as false because Get writes to it only when it refuses a series.
    bool first_drop = false;
    Ptr p = cache->Get(values, &first_drop);
    if (!p) {
      // Counts every refused update, while the warning below appears once per processor. After the
      // first warning this counter is the one sign that updates are still being dropped.
      dropped_->Incr(1);
      if (first_drop) {
        logger_->Warn(
            "Metric '%v' reached its limit of %v label combinations; updates of further "
            "combinations are dropped",
            name_, kMaxMetricSeries);
      }
    }
    // A null here is not an error. Callers skip the update and return success, so a full cache
    // does not log a handler error for each message.
    return p;
  }

  // Picks the update by kind. An error from the labels or the number comes back to Walk, which
  // logs it, and the metric is left as it was.
  Error Handle(const std::string& text, int64_t i, message::Batch& batch) {
    switch (kind_) {
      case metricKind::kCounter: {
        VT_ASSIGN_OR_RETURN(metrics::StatCounterPtr c, Series(counter_, counters_.get(), i, batch));
        if (c) c->Incr(1);
        return Error();
      }
      case metricKind::kCounterBy: {
        // Labels are evaluated before the number, so a message with both wrong reports the label
        // error.
        VT_ASSIGN_OR_RETURN(metrics::StatCounterPtr c, Series(counter_, counters_.get(), i, batch));
        VT_ASSIGN_OR_RETURN(parsedNumber n, ParseNonNegative(text));
        // Checked after the parse, so an invalid number is reported even when the cap has refused
        // the series.
        if (!c) return Error();
        // Whole numbers take the integer call and only the rest goes through a double: "3" adds 3
        // with Incr, "2.5" adds 2.5 with IncrFloat64.
        if (n.isInt) {
          c->Incr(n.i);
        } else {
          c->IncrFloat64(n.f);
        }
        return Error();
      }
      case metricKind::kGauge: {
        VT_ASSIGN_OR_RETURN(metrics::StatGaugePtr g, Series(gauge_, gauges_.get(), i, batch));
        VT_ASSIGN_OR_RETURN(parsedNumber n, ParseNonNegative(text));
        if (!g) return Error();
        // Same split as for counter_by, but the value replaces the old one instead of adding to
        // it.
        if (n.isInt) {
          g->Set(n.i);
        } else {
          g->SetFloat64(n.f);
        }
        return Error();
      }
      case metricKind::kTiming: {
        // Timings take whole numbers only, so "1.5" is an error here though a gauge accepts it.
        // The parse comes before Series, so an invalid value does not use up a series.
        VT_ASSIGN_OR_RETURN(int64_t d, value::ParseIntDecimal(text));
        if (d < 0) return Error("value is negative");
        VT_ASSIGN_OR_RETURN(metrics::StatTimerPtr t, Series(timer_, timers_.get(), i, batch));
        if (t) t->Timing(d);
        return Error();
      }
    }
    // Each case above returns, so this only gives the function an end for values outside the enum.
    return Error();
  }

  log::ModularPtr logger_;
  metricKind kind_;
  std::string name_;
  ExpressionPtr value_;
  std::vector<std::pair<std::string, ExpressionPtr>> labels_;
  // Plain stats, used when labels_ is empty. The caches below take their place otherwise, and at
  // most one of the six is set.
  metrics::StatCounterPtr counter_;
  metrics::StatGaugePtr gauge_;
  metrics::StatTimerPtr timer_;
  std::unique_ptr<seriesCache<metrics::StatCounterVec, metrics::StatCounterPtr>> counters_;
  std::unique_ptr<seriesCache<metrics::StatGaugeVec, metrics::StatGaugePtr>> gauges_;
  std::unique_ptr<seriesCache<metrics::StatTimerVec, metrics::StatTimerPtr>> timers_;
  // Null without labels, when no series can be refused.
  metrics::StatCounterPtr dropped_;
};

}  // namespace

// The field names used here are the ones NewLogProcessor reads, so a rename has to be made in both
// places.
docs::ComponentSpec LogProcessorSpec() {
  docs::ComponentSpec s = StablePluginSpec("log", docs::TypeProcessor, {"Utility"});
  s.Summary =
      "Prints a log event for each message. Messages always remain unchanged. The log message "
      "can be set using function interpolations described in interpolation which allows you to "
      "log the contents and metadata of messages.";
  s.Description =
      "The `level` field determines the log level of the printed events and can be any of the "
      "following values: TRACE, DEBUG, INFO, WARN, ERROR.\n\n### Structured Fields\n\nIt's also "
      "possible add custom fields to logs when the format is set to a structured form such as "
      "`json` or `logfmt` with the config field `fields_mapping`.";
  // `level` and `message` have defaults, so a config can leave them out. `fields_mapping` and
  // `fields` are optional without a default, and NewLogProcessor turns their absence into empty
  // values.
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("level", "The log level to use.")
          .HasOptions({"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "ALL"})
          .LinterFunc(nullptr)
          .HasDefault(Value::String("INFO")),
      docs::FieldTarquish("fields_mapping",
                          "An optional tarquish mapping that can be used to specify extra "
                          "fields to add to the log. If log fields are also added with the "
                          "`fields` field then those values will override matching keys from "
                          "this mapping.",
                          {Value::String("root.reason = \"cat stuck in tree\"\nroot.id = "
                                         "this.id\nroot.age = this.user.age.number()\n"
                                         "root.kafka_topic = meta(\"kafka_topic\")")})
          .Optional(),
      docs::FieldString("message", "The message to print.")
          .IsInterpolated()
          .HasDefault(Value::String("")),
      docs::FieldString("fields", "A map of fields to print along with the message.")
          .IsInterpolated()
          .Map()
          .Deprecated()
          .Optional(),
  });
  return s;
}

// NewMetricProcessor reads these fields by name, and newMetricProcessor matches the options of
// `type` as text, so a new metric type needs a change here, there and in metricKind.
docs::ComponentSpec MetricProcessorSpec() {
  docs::ComponentSpec s = StablePluginSpec("metric", docs::TypeProcessor, {"Utility"});
  s.Summary = "Emit custom metrics by extracting values from messages.";
  // The limit is written out as plain text here, apart from the max_series value the caches
  // enforce, so a change to the limit has to be made in both.
  s.Description =
      "This processor works by evaluating an interpolated field `value` for each message and "
      "updating a emitted metric according to the type.\n\nCustom metrics such as these are "
      "emitted along with morva internal metrics, where you can customize the metric name and "
      "labels using the stream's metrics `mapping`.\n\nLabel values come from messages, so a "
      "metric keeps at most 1000 label combinations: updates of further combinations are "
      "dropped, logged once as a warning and counted by `metric_series_dropped`.";
  s.Footnotes =
      "## Types\n\n### `counter`\n\nIncrements a counter by exactly 1, the contents of `value` "
      "are ignored by this type.\n\n### `counter_by`\n\nIf the contents of `value` can be parsed "
      "as a positive integer value then the counter is incremented by this value.\n\nFor "
      "example, the following configuration will increment the value of the `count.custom.field` "
      "metric by the contents of `field.some.value`:\n\n```yaml\npipeline:\n  processors:\n    - "
      "metric:\n        type: counter_by\n        name: CountCustomField\n        value: ${!json(\""
      "field.some.value\")}\n```\n\n### `gauge`\n\nIf the contents of `value` can be parsed as a "
      "positive integer value then the gauge is set to this value.\n\nFor example, the following "
      "configuration will set the value of the `gauge.custom.field` metric to the contents of "
      "`field.some.value`:\n\n```yaml\npipeline:\n  processors:\n    - metric:\n        type: "
      "gauge\n        name: GaugeCustomField\n        value: ${!json(\"field.some.value\")}\n```"
      "\n\n### `timing`\n\nEquivalent to `gauge` where instead the metric is a timing. It is "
      "recommended that timing values are recorded in nanoseconds in order to be consistent with "
      "standard morva timing metrics, as in some cases these values are automatically converted "
      "into other units such as when exporting timings as histograms with Prometheus metrics.";
  s.Examples = {
      {"Counter",
       "In this example we emit a counter metric called `Foos`, which increments for every "
       "message processed, and we label the metric with some metadata about where the message "
       "came from and a field from the document that states what type it is. We also configure "
       "our metrics to emit to Prometheus and explicitly only allow the metric `Foos` and the "
       "internal metrics `input_received` and `output_sent` through.",
       "pipeline:\n  processors:\n    - metric:\n        name: Foos\n        type: counter\n      "
       "  labels:\n          topic: ${! meta(\"kafka_topic\") }\n          partition: ${! "
       "meta(\"kafka_partition\") }\n          type: ${! json(\"document.type\").or(\"unknown\") "
       "}\n\nmetrics:\n  mapping: |\n    root = if ![\n      \"Foos\",\n      \"input_received\",\n"
       "      \"output_sent\"\n    ].contains(this) { deleted() }\n  prometheus: {}\n"},
      {"Gauge",
       "In this example we emit a gauge metric called `FooSize`, which is given a value "
       "extracted from JSON messages at the path `foo.size`. We then also configure our "
       "Prometheus metric exporter to only emit this custom metric and nothing else. We also "
       "label the metric with some metadata.",
       "pipeline:\n  processors:\n    - metric:\n        name: FooSize\n        type: gauge\n     "
       "   labels:\n          topic: ${! meta(\"kafka_topic\") }\n        value: ${! "
       "json(\"foo.size\") }\n\nmetrics:\n  mapping: 'if this != \"FooSize\" { deleted() }'\n  "
       "prometheus: {}\n"},
  };
  // `type` and `name` have no default and must be given. `value` defaults to an empty string,
  // which suits `counter`; the other types cannot parse a number from it and log an error for each
  // message.
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("type", "The metric type to create.")
          .HasOptions({"counter", "counter_by", "gauge", "timing"}),
      docs::FieldString("name",
                        "The name of the metric to create, this must be unique across all "
                        "components otherwise it will overwrite those other metrics."),
      docs::FieldString(
          "labels",
          "A map of label names and values that can be used to enrich metrics. "
          "Labels are not supported by some metric destinations, in which case the "
          "metrics series are combined.",
          {Value::MakeObject(
              {{value::Bytes("type"), Value::String("${! json(\"doc.type\") }")},
               {value::Bytes("topic"), Value::String("${! meta(\"kafka_topic\") }")}})})
          .IsInterpolated()
          .Map()
          .Optional(),
      docs::FieldString("value",
                        "For some metric types specifies a value to set, increment. Certain "
                        "metrics exporters such as Prometheus support floating point values, but "
                        "those that do not will cast a floating point value into an integer.")
          .IsInterpolated()
          .HasDefault(Value::String("")),
  });
  return s;
}

// Compiles every expression up front and returns the first error met, in the order message,
// fields, mapping, level. The processor is created only when all of them are valid.
Result<component::processor::V1Ptr> newLogProcessor(
    const std::string& message, const std::string& level, const std::string& fields_mapping,
    const std::map<std::string, std::string>& fields, bundle::NewManagementPtr mgr) {
  Result<ExpressionPtr> msg = ParseExpr(*mgr, message);
  if (!msg.ok()) {
    return Error(vt::core::Sprintf("failed to parse message expression: %v", msg.error()));
  }
  log::ModularPtr logger = mgr->Logger();
  std::vector<std::pair<std::string, ExpressionPtr>> parsed;
  for (const auto& [name, text] : fields) {
    Result<ExpressionPtr> e = ParseExpr(*mgr, text);
    if (!e.ok()) {
      return Error(vt::core::Sprintf("failed to parse field '%v' expression: %v", name, e.error()));
    }
    parsed.emplace_back(name, *e);
  }
  // Stays null for an empty mapping text, which is how logProcessor knows there is none.
  tarquish::mapping::ExecutorPtr mapping;
  if (!fields_mapping.empty()) {
    Result<tarquish::mapping::ExecutorPtr> m = mgr->TarquEnvironment()->NewMapping(fields_mapping);
    if (!m.ok()) return vt::core::Errorf("failed to parse fields mapping: %w", m.error());
    mapping = *m;
  }
  VT_ASSIGN_OR_RETURN(log::Level lvl, levelToLogFn(level));
  auto p = std::make_shared<logProcessor>(std::move(logger), lvl, *msg, std::move(parsed),
                                          std::move(mapping));
  // The wrapper turns the batched processor into a V1 and registers it under the name "log".
  return component::processor::NewAutoObservedBatchedProcessor("log", std::move(p), mgr);
}

Result<component::processor::V1Ptr> NewLogProcessor(const docs::ParsedConfig& conf,
                                                    bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string level, conf.FieldString({"level"}));
  VT_ASSIGN_OR_RETURN(std::string message, conf.FieldString({"message"}));
  // A missing `fields` becomes an empty map and a missing `fields_mapping` an empty string, and
  // newLogProcessor takes both as nothing to add.
  std::map<std::string, std::string> fields =
      conf.FieldStringMap({"fields"}).value_or(std::map<std::string, std::string>{});
  std::string mapping = conf.FieldString({"fields_mapping"}).value_or("");
  return newLogProcessor(message, level, mapping, fields, std::move(mgr));
}

// Checks the value expression, the name, the labels and the type in that order. The metric is
// requested from the manager only in the metricProcessor constructor, so a rejected config leaves
// no metric behind.
Result<component::processor::V1Ptr> newMetricProcessor(
    const std::string& type, const std::string& name, const std::string& value,
    const std::map<std::string, std::string>& labels, bundle::NewManagementPtr mgr,
    size_t max_series) {
  Result<ExpressionPtr> v = ParseExpr(*mgr, value);
  if (!v.ok()) return Error(vt::core::Sprintf("failed to parse value expression: %v", v.error()));
  log::ModularPtr logger = mgr->Logger();
  if (name.empty()) return Error("metric name must not be empty");
  // std::map iterates its names in ascending byte order.
  std::vector<std::pair<std::string, ExpressionPtr>> parsed;
  // The map has unique keys in a fixed order, so parsed cannot hold the same label twice, and that
  // order becomes the label order of the family.
  for (const auto& [label, text] : labels) {
    Result<ExpressionPtr> e = ParseExpr(*mgr, text);
    if (!e.ok()) {
      return Error(
          vt::core::Sprintf("failed to parse label '%v' expression: %v", label, e.error()));
    }
    parsed.emplace_back(label, *e);
  }
  // Matched without regard to case, so "Gauge" works as "gauge". The error further down quotes the
  // type as it was written.
  std::string lower = type;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Left without a value because each branch either sets it or returns.
  metricKind kind;
  if (lower == "counter") {
    kind = metricKind::kCounter;
  } else if (lower == "counter_by") {
    kind = metricKind::kCounterBy;
  } else if (lower == "gauge") {
    kind = metricKind::kGauge;
  } else if (lower == "timing") {
    kind = metricKind::kTiming;
  } else {
    return Error(vt::core::Sprintf("metric type unrecognised: %v", type));
  }
  return component::processor::V1Ptr(std::make_shared<metricProcessor>(
      std::move(logger), kind, name, *v, std::move(parsed), mgr->Metrics(), max_series));
}

Result<component::processor::V1Ptr> NewMetricProcessor(const docs::ParsedConfig& conf,
                                                       bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string type, conf.FieldString({"type"}));
  VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"name"}));
  std::map<std::string, std::string> labels;
  // Labels are read only when present, so leaving them out is fine, while labels that cannot be
  // read as a string map fail the build.
  if (conf.Contains({"labels"})) {
    VT_ASSIGN_OR_RETURN(labels, conf.FieldStringMap({"labels"}));
  }
  VT_ASSIGN_OR_RETURN(std::string value, conf.FieldString({"value"}));
  return newMetricProcessor(type, name, value, labels, std::move(mgr));
}

}  // namespace morva::impl::pure
