/*
 * Hands out stats that drop every update, and builds families from plain functions. DudType
 * answers every fetch, whatever the path or labels, with the one DudStat that Dud keeps for the
 * whole process. Its families are FakeVec objects whose function returns that same stat, so their
 * With builds no path and looks nothing up.
 */
#include "morva/internal/component/metrics/interface.h"

namespace morva::component::metrics {
namespace {

template <class Vec, class Ptr>
class FakeVec final : public Vec {
 public:
  explicit FakeVec(std::function<Ptr(const Labels&)> f) : f_(std::move(f)) {}
  // f_ runs anew on each With and nothing is cached, so the function decides whether equal labels
  // share a stat.
  Ptr With(const Labels& values) const override { return f_(values); }

 private:
  std::function<Ptr(const Labels&)> f_;
};

const std::shared_ptr<DudStat>& Dud() {
  // One instance can serve all callers because DudStat has no fields to update.
  static const auto d = std::make_shared<DudStat>();
  return d;
}

}  // namespace

StatCounterPtr DudType::GetCounter(const std::string&) { return Dud(); }
StatCounterVecPtr DudType::GetCounterVec(const std::string&, const Labels&) {
  return FakeCounterVec([](const Labels&) -> StatCounterPtr { return Dud(); });
}
StatGaugePtr DudType::GetGauge(const std::string&) { return Dud(); }
StatGaugeVecPtr DudType::GetGaugeVec(const std::string&, const Labels&) {
  return FakeGaugeVec([](const Labels&) -> StatGaugePtr { return Dud(); });
}
StatTimerPtr DudType::GetTimer(const std::string&) { return Dud(); }
StatTimerVecPtr DudType::GetTimerVec(const std::string&, const Labels&) {
  return FakeTimerVec([](const Labels&) -> StatTimerPtr { return Dud(); });
}

std::shared_ptr<DudType> Noop() { return std::make_shared<DudType>(); }

StatCounterVecPtr FakeCounterVec(std::function<StatCounterPtr(const Labels&)> f) {
  return std::make_shared<FakeVec<StatCounterVec, StatCounterPtr>>(std::move(f));
}
StatGaugeVecPtr FakeGaugeVec(std::function<StatGaugePtr(const Labels&)> f) {
  return std::make_shared<FakeVec<StatGaugeVec, StatGaugePtr>>(std::move(f));
}
StatTimerVecPtr FakeTimerVec(std::function<StatTimerPtr(const Labels&)> f) {
  return std::make_shared<FakeVec<StatTimerVec, StatTimerPtr>>(std::move(f));
}

}  // namespace morva::component::metrics
