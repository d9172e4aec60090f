#pragma once

// Metrics aggregated in memory and written as log lines ("cheap_metric" at the analytics level)
// once per interval, and the clients that let the Prometheus client act as such a scope.

#include <absl/container/btree_map.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/registration.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/prometheus_client.h"
#include "pkg/logging/logger.h"

namespace vt::instrumentation {

class CheapMetricsScope;
using CheapMetricsScopePtr = std::shared_ptr<const CheapMetricsScope>;

// Recording never blocks, locks or formats. The Cheap forms carry no call tags.
class CheapMetricsScope {
 public:
  virtual ~CheapMetricsScope() = default;
  virtual void Distribution(std::string_view name, const TagSet& tags, double value,
                            const BucketSet& buckets) const = 0;
  virtual void DistributionCheap(std::string_view name, double value,
                                 const BucketSet& buckets) const = 0;
  virtual void IncCounter(std::string_view name, const TagSet& tags, int64_t count) const = 0;
  virtual void IncCounterCheap(std::string_view name, int64_t count) const = 0;
  virtual void Latency(std::string_view name, const TagSet& tags, core::Duration d,
                       const BucketSet& buckets) const = 0;
  virtual void LatencyCheap(std::string_view name, core::Duration d,
                            const BucketSet& buckets) const = 0;
  virtual void SetGauge(std::string_view name, const TagSet& tags, double value) const = 0;
  virtual void SetGaugeCheap(std::string_view name, double value) const = 0;
  virtual core::Error Start(const core::Context& shutdown, const logging::Logger& logger) const = 0;
  virtual TagSet Tags() const = 0;
  virtual CheapMetricsScopePtr With(std::vector<logging::Attr> attrs) const = 0;
  virtual CheapMetricsScopePtr WithoutTags() const = 0;
};

enum class MetricType : uint8_t {
  kGauge = 3,
  kCounter = 4,
  kMin = 5,
  kMax = 6,
  kDuration = 7,
  kDistribution = 8,
};
// "value", "count", "min", "max", "duration", "distr"; "unknown" for any other number.
std::string_view MetricTypeName(MetricType t);

enum class ValueType : uint8_t { kFloat = 9, kInt = 10 };

struct CheapMetricsRegistryOptions {
  core::Duration TickInterval = std::chrono::seconds(60);
  int MaxLogsPerGroupPerTick = 1000;
  // The clock of the ticker.
  core::Clock* clock = &core::SystemClock();
};
inline constexpr int DefaultMaxLogsPerGroupPerTick = 1000;
// While the map being filled holds more entries than this, updates are refused.
inline constexpr size_t MaxEntries = 100'000;
inline constexpr size_t kCheapMetricsQueueCapacity = 1 << 19;

// The log-based registry: a bounded queue of updates, one loop that aggregates them per metric
// in an ordered map, and a write-out of the map every TickInterval.
class CheapMetricsLogRegistry : public std::enable_shared_from_this<CheapMetricsLogRegistry> {
 public:
  struct Record {
    TagSet scope_tags;
    std::string name;
    TagSet metric_tags;
    ValueType value_type = ValueType::kInt;
    int64_t int_value = 0;
    double float_value = 0;
    int64_t count = 0;
    MetricType parent_type = MetricType::kCounter;
    MetricType type = MetricType::kCounter;
  };

  explicit CheapMetricsLogRegistry(CheapMetricsRegistryOptions opts);
  ~CheapMetricsLogRegistry();
  CheapMetricsLogRegistry(const CheapMetricsLogRegistry&) = delete;
  CheapMetricsLogRegistry& operator=(const CheapMetricsLogRegistry&) = delete;

  // Starts the loop; the first write-out comes one interval later. When the shutdown context
  // ends, the loop writes out once more and stops. A second call: "cannot start registry twice".
  core::Error Start(const core::Context& shutdown, const logging::Logger& logger);
  CheapMetricsScopePtr NewScope(TagSet tags);

  // Offers an update without waiting; a full queue drops it. Names up to kInlineName bytes are
  // copied into the slot itself, so recording allocates nothing.
  void Push(const TagSet& scope_tags, std::string_view name, const TagSet& metric_tags,
            ValueType value_type, int64_t int_value, double float_value, MetricType kind);
  static constexpr size_t kInlineName = 45;

  // Write-outs completed so far (tests wait on it).
  uint64_t TicksDone() const { return ticks_done_.load(); }
  // Blocks until TicksDone() reaches n or the timeout passes; true when reached.
  bool WaitTicksDone(uint64_t n, core::Duration timeout) const;

 private:
  struct Key {
    uint64_t scope_hash;
    uint64_t metric_hash;
    std::string name;
    MetricType type;
    bool operator<(const Key& o) const;
  };
  using Tree = absl::btree_map<Key, Record>;
  // One slot of the queue. `seq` holds the slot's sequence number minus its index, so that
  // zero-filled memory is a valid empty queue and untouched slots cost no resident memory.
  // A queued update, kept small: the queue holds 2^19 of them.
  struct Queued {
    TagSet scope_tags;
    TagSet metric_tags;
    std::unique_ptr<std::string> long_name;  // only for names longer than kInlineName
    union {
      int64_t int_value;
      double float_value;
    };
    uint8_t name_len;  // 255: the name is in long_name
    ValueType value_type;
    MetricType kind;
    char name[kInlineName];
  };
  struct Cell {
    uint64_t seq;
    alignas(Queued) unsigned char storage[sizeof(Queued)];
  };

  bool Pop(Record* out);
  void Loop();
  void Aggregate(Record r);
  void UpdateValue(Tree& tree, const Record& r);
  void TickAndClear();
  void Tick(Tree& tree);
  void ScheduleTick();

  CheapMetricsRegistryOptions opts_;
  logging::Logger logger_;

  // Bounded multi-producer, single-consumer ring of kCheapMetricsQueueCapacity slots.
  Cell* cells_;
  alignas(64) std::atomic<uint64_t> enqueue_pos_{0};
  alignas(64) uint64_t dequeue_pos_ = 0;

  std::atomic<bool> channel_full_{false};
  std::atomic<bool> btree_full_{false};
  std::atomic<bool> started_{false};

  std::unique_ptr<Tree> curr_;
  std::unique_ptr<Tree> prev_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool tick_pending_ = false;
  bool stop_ = false;
  std::shared_ptr<core::Timer> timer_;
  core::Registration shutdown_reg_;
  std::thread loop_;
  std::thread writer_;  // the write-out in flight; joined before the next swap
  std::atomic<uint64_t> ticks_done_{0};
  mutable std::mutex ticks_mu_;
  mutable std::condition_variable ticks_cv_;
};

std::shared_ptr<CheapMetricsLogRegistry> NewCheapMetricsRegistry(CheapMetricsRegistryOptions opts);
// TickInterval 60 s, MaxLogsPerGroupPerTick 1000.
std::shared_ptr<CheapMetricsLogRegistry> NewDefaultLogsMetricsRegistry();

// The Prometheus client as a cheap-metrics scope: the Cheap forms are its plain calls with no
// tags; Start does nothing.
class PrometheusMetricsCheapClient final : public CheapMetricsScope {
 public:
  explicit PrometheusMetricsCheapClient(MetricsClientPtr client) : client_(std::move(client)) {}
  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet& b) const override;
  void DistributionCheap(std::string_view n, double v, const BucketSet& b) const override;
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override;
  void IncCounterCheap(std::string_view n, int64_t c) const override;
  void Latency(std::string_view n, const TagSet& t, core::Duration d,
               const BucketSet& b) const override;
  void LatencyCheap(std::string_view n, core::Duration d, const BucketSet& b) const override;
  void SetGauge(std::string_view n, const TagSet& t, double v) const override;
  void SetGaugeCheap(std::string_view n, double v) const override;
  core::Error Start(const core::Context&, const logging::Logger&) const override { return {}; }
  TagSet Tags() const override { return client_->Tags(); }
  CheapMetricsScopePtr With(std::vector<logging::Attr> attrs) const override;
  CheapMetricsScopePtr WithoutTags() const override;

 private:
  MetricsClientPtr client_;
};

// Calls every member in order; Start joins the members' errors in member order.
class MultiCheapMetricsClient final : public CheapMetricsScope {
 public:
  explicit MultiCheapMetricsClient(std::vector<CheapMetricsScopePtr> members)
      : members_(std::move(members)) {}
  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet& b) const override;
  void DistributionCheap(std::string_view n, double v, const BucketSet& b) const override;
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override;
  void IncCounterCheap(std::string_view n, int64_t c) const override;
  void Latency(std::string_view n, const TagSet& t, core::Duration d,
               const BucketSet& b) const override;
  void LatencyCheap(std::string_view n, core::Duration d, const BucketSet& b) const override;
  void SetGauge(std::string_view n, const TagSet& t, double v) const override;
  void SetGaugeCheap(std::string_view n, double v) const override;
  core::Error Start(const core::Context& shutdown, const logging::Logger& logger) const override;
  // The merge of the members' tags in member order.
  TagSet Tags() const override;
  CheapMetricsScopePtr With(std::vector<logging::Attr> attrs) const override;
  CheapMetricsScopePtr WithoutTags() const override;
  const std::vector<CheapMetricsScopePtr>& members() const { return members_; }

 private:
  std::vector<CheapMetricsScopePtr> members_;
};

}  // namespace vt::instrumentation
