#pragma once

// The metrics interfaces through which every morva component counts, gauges and times its work,
// and the back end that discards everything.
//
// A path is a metric name (input_received). A family is made with label names, and With gives
// the family's stat for one value per name, in the same order. Every stat and family may be used
// from any number of tasks at once, and no operation fails. Components fetch their stats once
// and keep them: only fetching builds paths and looks them up.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace morva::component::metrics {

class StatCounter {
 public:
  virtual ~StatCounter() = default;
  virtual void Incr(int64_t count) = 0;
  virtual void IncrFloat64(double count) = 0;
};

class StatGauge {
 public:
  virtual ~StatGauge() = default;
  virtual void Decr(int64_t value) = 0;
  virtual void DecrFloat64(double value) = 0;
  virtual void Incr(int64_t value) = 0;
  virtual void IncrFloat64(double value) = 0;
  virtual void Set(int64_t value) = 0;
  virtual void SetFloat64(double value) = 0;
};

class StatTimer {
 public:
  virtual ~StatTimer() = default;
  // Records a duration in nanoseconds.
  virtual void Timing(int64_t delta_ns) = 0;
  // Whether every duration given is dropped unrecorded: then a caller need not read the clock to
  // measure one.
  virtual bool Discards() const { return false; }
};

using StatCounterPtr = std::shared_ptr<StatCounter>;
using StatGaugePtr = std::shared_ptr<StatGauge>;
using StatTimerPtr = std::shared_ptr<StatTimer>;

class StatCounterVec {
 public:
  virtual ~StatCounterVec() = default;
  virtual StatCounterPtr With(const std::vector<std::string>& label_values) const = 0;
};

class StatGaugeVec {
 public:
  virtual ~StatGaugeVec() = default;
  virtual StatGaugePtr With(const std::vector<std::string>& label_values) const = 0;
};

class StatTimerVec {
 public:
  virtual ~StatTimerVec() = default;
  virtual StatTimerPtr With(const std::vector<std::string>& label_values) const = 0;
};

using StatCounterVecPtr = std::shared_ptr<StatCounterVec>;
using StatGaugeVecPtr = std::shared_ptr<StatGaugeVec>;
using StatTimerVecPtr = std::shared_ptr<StatTimerVec>;

// An HTTP handler that serves a back end's metrics; defined in http_handler.h, so that this
// header stays free of the HTTP server.
struct HTTPHandler;
using HTTPHandlerPtr = std::shared_ptr<const HTTPHandler>;

using Labels = std::vector<std::string>;

// A metrics back end.
class Type {
 public:
  virtual ~Type() = default;
  virtual vt::core::Error Close() = 0;
  virtual StatCounterPtr GetCounter(const std::string& path) = 0;
  virtual StatCounterVecPtr GetCounterVec(const std::string& path, const Labels& label_names) = 0;
  virtual StatGaugePtr GetGauge(const std::string& path) = 0;
  virtual StatGaugeVecPtr GetGaugeVec(const std::string& path, const Labels& label_names) = 0;
  virtual StatTimerPtr GetTimer(const std::string& path) = 0;
  virtual StatTimerVecPtr GetTimerVec(const std::string& path, const Labels& label_names) = 0;
  // The handler that serves the metrics, or null.
  virtual HTTPHandlerPtr HandlerFunc() = 0;
};
using TypePtr = std::shared_ptr<Type>;

// A back end that wraps another and can hand it out.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual TypePtr Unwrap() = 0;
};

// The stat that ignores every update.
class DudStat final : public StatCounter, public StatGauge, public StatTimer {
 public:
  void Incr(int64_t) override {}
  void IncrFloat64(double) override {}
  void Decr(int64_t) override {}
  void DecrFloat64(double) override {}
  void Set(int64_t) override {}
  void SetFloat64(double) override {}
  void Timing(int64_t) override {}
  bool Discards() const override { return true; }
};

// A back end that discards everything.
class DudType final : public Type {
 public:
  int ID = 0;  // not read by any operation

  vt::core::Error Close() override { return {}; }
  StatCounterPtr GetCounter(const std::string& path) override;
  StatCounterVecPtr GetCounterVec(const std::string& path, const Labels& label_names) override;
  StatGaugePtr GetGauge(const std::string& path) override;
  StatGaugeVecPtr GetGaugeVec(const std::string& path, const Labels& label_names) override;
  StatTimerPtr GetTimer(const std::string& path) override;
  StatTimerVecPtr GetTimerVec(const std::string& path, const Labels& label_names) override;
  HTTPHandlerPtr HandlerFunc() override { return nullptr; }
};

std::shared_ptr<DudType> Noop();

// Families whose With calls a function of the label values.
StatCounterVecPtr FakeCounterVec(std::function<StatCounterPtr(const Labels&)> f);
StatGaugeVecPtr FakeGaugeVec(std::function<StatGaugePtr(const Labels&)> f);
StatTimerVecPtr FakeTimerVec(std::function<StatTimerPtr(const Labels&)> f);

}  // namespace morva::component::metrics
