#pragma once

// A metrics back end that keeps every value in memory by labelled path, for exporters that read
// and reset them.
//
// Labelled path: the name, then, only when there are labels, "{", each label as name="value" in
// ascending byte order of the names, separated by ",", and "}". Values are quoted as Go quotes
// text: output_sent{label="a",path="p"}.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/component/metrics/timer.h"
#include "pkg/core/clock.h"

namespace morva::component::metrics {

inline constexpr std::string_view tagEncodingSeparator = ",";

// The labelled path of name with the labels. No names, or a number of values that differs from
// the number of names, gives the name alone. A name given twice is written twice, with the last
// of its values.
std::string createLabelledPath(const std::string& name, const Labels& label_names,
                               const Labels& label_values);

struct LabelledPath {
  std::string name;
  Labels label_names;
  Labels label_values;
};

// Reads a labelled path back. Text between the first "{" and a final "}" is split at every ","
// and each piece at every "="; a piece of exactly two parts is a label whose value is unquoted
// (the empty value when it does not unquote); other pieces are dropped. Without braces the
// whole text is the name.
LabelledPath ReverseLabelledPath(std::string_view path);

// One counter or gauge value; counters and gauges of the same path share it. Updates are single
// atomic operations. Float arguments are truncated toward zero.
class LocalStat final : public StatCounter, public StatGauge {
 public:
  LocalStat() : Value(std::make_shared<std::atomic<int64_t>>(0)) {}

  void Incr(int64_t count) override { Value->fetch_add(count, std::memory_order_relaxed); }
  void IncrFloat64(double count) override;
  void Decr(int64_t count) override { Value->fetch_sub(count, std::memory_order_relaxed); }
  void DecrFloat64(double count) override;
  void Set(int64_t value) override { Value->store(value, std::memory_order_relaxed); }
  void SetFloat64(double value) override;

  std::shared_ptr<std::atomic<int64_t>> Value;
};

class LocalTiming final : public StatTimer {
 public:
  explicit LocalTiming(vt::core::Clock* clock) : clock_(clock), t(clock) {}
  void Timing(int64_t delta_ns) override;

 private:
  friend class Local;
  vt::core::Clock* clock_;
  Timer t;
  std::mutex lock;
};

class Local final : public Type {
 public:
  explicit Local(vt::core::Clock* clock = &vt::core::SystemClock()) : clock_(clock) {}

  vt::core::Error Close() override { return {}; }
  StatCounterPtr GetCounter(const std::string& path) override;
  StatCounterVecPtr GetCounterVec(const std::string& path, const Labels& label_names) override;
  StatGaugePtr GetGauge(const std::string& path) override;
  StatGaugeVecPtr GetGaugeVec(const std::string& path, const Labels& label_names) override;
  StatTimerPtr GetTimer(const std::string& path) override;
  StatTimerVecPtr GetTimerVec(const std::string& path, const Labels& label_names) override;
  HTTPHandlerPtr HandlerFunc() override { return nullptr; }

  // The value of every counter and gauge by labelled path.
  std::map<std::string, int64_t> GetCounters();
  // The same, setting every value back to 0.
  std::map<std::string, int64_t> FlushCounters();
  // A snapshot of every timer by labelled path.
  std::map<std::string, TimerSnapshot> GetTimings();
  // The same; each timer is stopped and replaced by a new one after its snapshot.
  std::map<std::string, TimerSnapshot> FlushTimings();

 private:
  std::shared_ptr<LocalStat> Stat(const std::string& key);
  std::shared_ptr<LocalTiming> Timing(const std::string& key);

  vt::core::Clock* clock_;
  absl::flat_hash_map<std::string, std::shared_ptr<LocalStat>> flatCounters;
  absl::flat_hash_map<std::string, std::shared_ptr<LocalTiming>> flatTimings;
  std::mutex mut;
};

std::shared_ptr<Local> NewLocal(vt::core::Clock* clock = &vt::core::SystemClock());

}  // namespace morva::component::metrics
