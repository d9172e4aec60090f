/*
 * Gathers metric observations per series in a map under a mutex and posts them to CloudWatch from
 * a background task. The metric constructors return Stat handles, which call AddValue for counters
 * and AppendValue for gauges and timers. Loop swaps the map out with Take after each period and
 * gives it to Send, which builds the forms with AddDatum and posts them through SignedPost. Close
 * sends what is left under a context of its own and ends the loop. Each flush starts the series
 * anew, so a counter sends the change of the period, not a running total.
 */
#include "morva/internal/impl/aws/cloudwatch_exporter.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/metrics_exporter.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

constexpr size_t kMaxDimensions = 10;
constexpr size_t kMaxDataPerCall = 20;
constexpr size_t kMaxValuesKept = 750;
constexpr size_t kPrunedTo = 150;
constexpr size_t kMaxValuesSent = 150;
// The final flush of Close runs on its own, bounded so that a dead endpoint cannot hold it.
constexpr Duration kCloseFlushLimit = std::chrono::seconds(5);

using Dimensions = std::vector<std::pair<std::string, std::string>>;

// What one series gathered since the last Take. Counters fill `value` and leave `values` empty;
// gauges and timers fill `values`, and AddDatum tells them apart by that.
struct Datum {
  std::string name, unit;
  Dimensions dims;
  vt::core::WallTime timestamp;
  int64_t value = 0;
  std::unordered_map<int64_t, int64_t> values;  // value -> times seen
};

// `id` is the key in the map of pending data; the other fields are copied into a Datum at the
// first observation of a period.
struct Series {
  std::string id, name, unit;
  Dimensions dims;
};

// The series of the label values: dimensions from the first 10 positions with a value, the
// identity the name followed by every value in brackets.
Series With(const std::string& name, const std::string& unit,
            const std::vector<std::string>& labels, const std::vector<std::string>& values) {
  Series s{name, name, unit, {}};
  if (labels.empty()) return s;
  for (size_t i = 0; i < labels.size() && i < values.size() && i < kMaxDimensions; ++i) {
    if (!values[i].empty()) s.dims.emplace_back(labels[i], values[i]);
  }
  // The id takes all values, also empty ones and those past the tenth: "t_count" with "a" and ""
  // becomes "t_count[a ]", a different key from "t_count[a b]".
  s.id += "[";
  for (size_t i = 0; i < values.size(); ++i) s.id += (i ? " " : "") + values[i];
  s.id += "]";
  return s;
}

std::string Number(double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v))) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return vt::core::Sprintf("%v", v);
}

// Stat handles hold the exporter by shared pointer, the loop between flushes only by weak pointer,
// so it lives as long as its owner or a handle needs it.
class CloudWatchMetrics final : public svc::MetricsExporter,
                                public std::enable_shared_from_this<CloudWatchMetrics> {
 public:
  CloudWatchMetrics(std::string ns, Duration period, Session session, svc::Logger log,
                    vt::core::Clock& clock)
      : ns_(std::move(ns)),
        period_(period),
        session_(std::move(session)),
        log_(std::move(log)),
        clock_(clock) {
    std::tie(ctx_, cancel_) = vt::core::WithCancel(Context::Background());
  }

  ~CloudWatchMetrics() override { cancel_(); }

  // Separate from the constructor because weak_from_this is empty until a shared_ptr owns the
  // object; started earlier, the loop would end at its first wake.
  void Start() { vt::core::Spawn(Loop(weak_from_this(), ctx_, period_, clock_)); }

  svc::MetricsExporterCounterCtor NewCounterCtor(const std::string& name,
                                                 const std::vector<std::string>& labels) override {
    return [self = shared_from_this(), name, labels](const std::vector<std::string>& values) {
      return std::make_shared<Stat>(self, With(name, "Count", labels, values));
    };
  }
  svc::MetricsExporterGaugeCtor NewGaugeCtor(const std::string& name,
                                             const std::vector<std::string>& labels) override {
    return [self = shared_from_this(), name, labels](const std::vector<std::string>& values) {
      return std::make_shared<Stat>(self, With(name, "None", labels, values));
    };
  }
  // The unit matches Stat::Timing, which divides nanoseconds by 1000; the two must change
  // together.
  svc::MetricsExporterTimerCtor NewTimerCtor(const std::string& name,
                                             const std::vector<std::string>& labels) override {
    return [self = shared_from_this(), name, labels](const std::vector<std::string>& values) {
      return std::make_shared<Stat>(self, With(name, "Microseconds", labels, values));
    };
  }

  // Sends what was gathered since the last flush in a task of its own, within 5 s, and ends
  // the flush loop (and any flush of it still sending).
  Error Close(Context) override {
    // Taken before the cancel below and sent under a context which that cancel does not reach.
    // Close neither waits for this send nor reports its failure; `self` keeps the exporter alive
    // until the task ends.
    std::unordered_map<std::string, Datum> taken = Take();
    if (!taken.empty()) {
      vt::core::Spawn([](std::shared_ptr<CloudWatchMetrics> self,
                         std::unordered_map<std::string, Datum> taken) -> Task<void> {
        auto timed = vt::core::WithTimeout(Context::Background(), kCloseFlushLimit);
        auto& ctx = timed.first;
        auto& cancel = timed.second;
        (void)co_await self->Send(ctx, std::move(taken));
        cancel();
      }(shared_from_this(), std::move(taken)));
    }
    cancel_();
    return Error();
  }

  void AddValue(const Series& s, int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    // Take empties the map, so the first observation after a flush creates the datum again and
    // stamps its time.
    auto [it, fresh] = data_.try_emplace(s.id);
    if (fresh) Init(it->second, s);
    it->second.value += n;
  }

  void AppendValue(const Series& s, int64_t v) {
    std::lock_guard<std::mutex> l(mu_);
    auto [it, fresh] = data_.try_emplace(s.id);
    if (fresh) Init(it->second, s);
    std::unordered_map<int64_t, int64_t>& values = it->second.values;
    ++values[v];
    // With 151 values seen twice and 600 once, the 751st distinct value starts the pruning: the
    // first pass drops the 600, the second one more to reach 150. The value just added has a count
    // of 1 and may itself go.
    if (values.size() <= kMaxValuesKept) return;
    // Values seen once go first, then any, until 150 are left.
    for (auto e = values.begin(); e != values.end() && values.size() > kPrunedTo;) {
      e = e->second == 1 ? values.erase(e) : std::next(e);
    }
    for (auto e = values.begin(); e != values.end() && values.size() > kPrunedTo;) {
      e = values.erase(e);
    }
  }

 private:
  class Stat final : public svc::MetricsExporterFloatCounter,
                     public svc::MetricsExporterFloatGauge,
                     public svc::MetricsExporterTimer {
   public:
    Stat(std::shared_ptr<CloudWatchMetrics> root, Series s)
        : root_(std::move(root)), s_(std::move(s)) {}
    void Incr(int64_t n) override { root_->AddValue(s_, n); }
    void IncrFloat64(double x) override { root_->AddValue(s_, static_cast<int64_t>(x)); }
    void Set(int64_t v) override { root_->AppendValue(s_, v); }
    void SetFloat64(double x) override { root_->AppendValue(s_, static_cast<int64_t>(x)); }
    // Integer division truncates: 1999 ns counts as 1, 999 ns as 0.
    void Timing(int64_t ns) override { root_->AppendValue(s_, ns / 1000); }

   private:
    const std::shared_ptr<CloudWatchMetrics> root_;
    const Series s_;
  };

  // Callers hold mu_. The timestamp is that of the series' first observation in the period, not of
  // the send.
  void Init(Datum& d, const Series& s) const {
    d.name = s.name;
    d.unit = s.unit;
    d.dims = s.dims;
    d.timestamp = clock_.WallNow();
  }

  // Swapping keeps the lock short and lets the sending run without it; observations made meanwhile
  // go into the next flush.
  std::unordered_map<std::string, Datum> Take() {
    std::lock_guard<std::mutex> l(mu_);
    std::unordered_map<std::string, Datum> taken;
    taken.swap(data_);
    return taken;
  }

  // Holds the exporter only while it flushes, so one dropped without Close ends the loop.
  static Task<void> Loop(std::weak_ptr<CloudWatchMetrics> weak, Context ctx, Duration period,
                         vt::core::Clock& clock) {
    for (;;) {
      // An ended context makes the sleep return an error, which ends the loop. The period counts
      // from the end of the previous send, so the loop's flushes do not overlap.
      if (co_await vt::core::Sleep(ctx, period, clock)) co_return;
      std::shared_ptr<CloudWatchMetrics> self = weak.lock();
      if (!self) co_return;
      (void)co_await self->Send(ctx, self->Take());
    }
  }

  // The form fields of one datum, as member `n` of MetricData.
  static void AddDatum(std::string& form, size_t n, const Datum& d) {
    const std::string p = "MetricData.member." + std::to_string(n) + ".";
    AddFormPair(form, p + "MetricName", d.name);
    for (size_t i = 0; i < d.dims.size(); ++i) {
      const std::string dp = p + "Dimensions.member." + std::to_string(i + 1) + ".";
      AddFormPair(form, dp + "Name", d.dims[i].first);
      AddFormPair(form, dp + "Value", d.dims[i].second);
    }
    AddFormPair(form, p + "Timestamp", vt::core::FormatRFC3339Nano(d.timestamp));
    AddFormPair(form, p + "Unit", d.unit);
    // A gauge or timer datum has at least one value, since AppendValue adds one and pruning leaves
    // 150; an empty map thus means a counter.
    if (d.values.empty()) {
      AddFormPair(form, p + "Value", Number(static_cast<double>(d.value)));
      return;
    }
    // At most 150 values, those seen more than once first; counts only when one is above 1.
    std::vector<std::pair<int64_t, int64_t>> sent;
    if (d.values.size() < kMaxValuesSent) {
      sent.assign(d.values.begin(), d.values.end());
    } else {
      // Of 100 values seen twice and 200 seen once, this pass takes the 100 and the next one fills
      // up with 50 of the others.
      for (const auto& e : d.values) {
        if (sent.size() == kMaxValuesSent) break;
        if (e.second > 1) sent.push_back(e);
      }
      for (const auto& e : d.values) {
        if (sent.size() == kMaxValuesSent) break;
        if (e.second <= 1) sent.push_back(e);
      }
    }
    bool counts = false;
    for (size_t i = 0; i < sent.size(); ++i) {
      AddFormPair(form, p + "Values.member." + std::to_string(i + 1),
                  std::to_string(sent[i].first));
      counts = counts || sent[i].second > 1;
    }
    // Without Counts, CloudWatch takes each value as seen once. When sent, count i belongs to
    // value i, so both loops must walk `sent` in the same order.
    if (!counts) return;
    for (size_t i = 0; i < sent.size(); ++i) {
      AddFormPair(form, p + "Counts.member." + std::to_string(i + 1),
                  std::to_string(sent[i].second));
    }
  }

  // Sends the data in calls of 20; a failed call is logged and its data dropped after a pause
  // of 1 s. Stops when the context ends.
  Task<Error> Send(Context ctx, std::unordered_map<std::string, Datum> taken) {
    // The pointers stay valid because this coroutine owns `taken` and does not change it while
    // sending.
    std::vector<const Datum*> all;
    all.reserve(taken.size());
    for (const auto& entry : taken) all.push_back(&entry.second);
    for (size_t from = 0; from < all.size(); from += kMaxDataPerCall) {
      std::string form = "Action=PutMetricData&Version=2010-08-01";
      AddFormPair(form, "Namespace", ns_);
      for (size_t i = from; i < all.size() && i < from + kMaxDataPerCall; ++i) {
        // Member numbers start again at 1 in each call: with 45 series the data at 0, 20 and 40
        // are each member 1, and the calls hold 20, 20 and 5.
        AddDatum(form, i - from + 1, *all[i]);
      }
      vt::xhttp::Header h;
      h.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
      // Optional, so that the call's timer is released once the answer is in, before any pause.
      // The time limit applies per call, within what `ctx` has left.
      std::optional<CallContext> call(std::in_place, ctx);
      Result<vt::xhttp::Response> resp =
          co_await SignedPost(session_, call->ctx, "monitoring", std::move(h), std::move(form));
      call.reset();
      Error err;
      if (!resp.ok()) {
        err = resp.error();
      } else if (resp->status != 200) {
        err = Errorf("cloudwatch: PutMetricData: status %d: %s", resp->status,
                     resp->body.substr(0, 512));
      }
      if (!err) continue;
      // Once the context has ended, the failure is returned without a log line and the remaining
      // data are dropped.
      if (Error done = ctx.Err()) co_return err;
      log_.Errorf("Failed to send metric data: %v", err);
      if (Error done = co_await vt::core::Sleep(ctx, std::chrono::seconds(1), clock_)) {
        co_return done;
      }
    }
    co_return Error();
  }

  const std::string ns_;
  const Duration period_;
  const Session session_;
  const svc::Logger log_;
  vt::core::Clock& clock_;
  Context ctx_;
  vt::core::CancelFunc cancel_;
  std::mutex mu_;
  std::unordered_map<std::string, Datum> data_;  // guarded by mu_
};

}  // namespace

svc::ConfigSpec cloudWatchExporterSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Summary("Send metrics to AWS CloudWatch using the PutMetricData endpoint.")
      .Description(
          "Counters are sent as the sum of the flush period, gauges and timers (in "
          "microseconds) as the distinct values of the period with their counts, at most 150 "
          "per series. Label values become dimensions, at most 10 per series; empty values "
          "are left out.")
      .Field(svc::NewStringField("namespace")
                 .Description("The namespace used to distinguish metrics from other services.")
                 .Default("Morva"))
      .Field(svc::NewDurationField("flush_period")
                 .Description("The period of time between PutMetricData requests.")
                 .Default("100ms")
                 .Advanced())
      .Fields(config::SessionFields());
}

Error RegisterCloudWatchExporter(svc::Environment& env, vt::core::Clock& clock) {
  return env.RegisterMetricsExporter(
      "aws_cloudwatch", cloudWatchExporterSpec(),
      [&clock](const svc::ParsedConfig& conf,
               svc::Logger log) -> Result<std::shared_ptr<svc::MetricsExporter>> {
        VT_ASSIGN_OR_RETURN(std::string ns, conf.FieldString({"namespace"}));
        VT_ASSIGN_OR_RETURN(Duration period, conf.FieldDuration({"flush_period"}));
        // Zero or less would leave the loop no pause between flushes.
        if (period <= Duration::zero()) return Error("flush_period must be above zero");
        VT_ASSIGN_OR_RETURN(Session session, GetSession(conf));
        auto m = std::make_shared<CloudWatchMetrics>(std::move(ns), period, std::move(session),
                                                     std::move(log), clock);
        m->Start();
        return std::shared_ptr<svc::MetricsExporter>(m);
      });
}

}  // namespace morva::impl::aws
