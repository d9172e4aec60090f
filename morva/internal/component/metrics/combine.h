#pragma once

#include "morva/internal/component/metrics/interface.h"

namespace morva::component::metrics {

// A back end that forwards every stat update to t1, then t2.
class combinedWrapper final : public Type, public Unwrapper {
 public:
  combinedWrapper(TypePtr t1, TypePtr t2) : t1_(std::move(t1)), t2_(std::move(t2)) {}

  // Closes t1, then t2; both results are ignored.
  vt::core::Error Close() override;
  StatCounterPtr GetCounter(const std::string& path) override;
  StatCounterVecPtr GetCounterVec(const std::string& path, const Labels& label_names) override;
  StatGaugePtr GetGauge(const std::string& path) override;
  StatGaugeVecPtr GetGaugeVec(const std::string& path, const Labels& label_names) override;
  StatTimerPtr GetTimer(const std::string& path) override;
  StatTimerVecPtr GetTimerVec(const std::string& path, const Labels& label_names) override;
  // That of t1 when it has one, else that of t2.
  HTTPHandlerPtr HandlerFunc() override;

  // t1 and t2, each unwrapped when it wraps another back end; one of them when they are then the
  // same back end, else a new combination of the two.
  TypePtr Unwrap() override;

 private:
  TypePtr t1_, t2_;
};

std::shared_ptr<combinedWrapper> Combine(TypePtr t1, TypePtr t2);

}  // namespace morva::component::metrics
