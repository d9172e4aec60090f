/*
 * Makes two metrics back ends act as one: a stat taken from the combination holds one stat of each
 * side and repeats every update on both. A labelled stat stays a pair of vectors until With
 * resolves the labels on both sides and pairs the results. The stat classes hold nothing but their
 * two pointers and take no lock, so concurrent use depends on the stats behind them. Unwrap goes
 * the other way: it takes wrappers off and reduces the pair to one back end when both sides turn
 * out to be the same.
 */
#include "morva/internal/component/metrics/combine.h"

namespace morva::component::metrics {
namespace {

// Both pointers must be set, as updates are forwarded without a null check. When both lead to the
// same counter, it is updated twice: Incr(3) adds 6.
class combinedCounter final : public StatCounter {
 public:
  combinedCounter(StatCounterPtr c1, StatCounterPtr c2) : c1_(std::move(c1)), c2_(std::move(c2)) {}
  void Incr(int64_t n) override {
    c1_->Incr(n);
    c2_->Incr(n);
  }
  void IncrFloat64(double n) override {
    c1_->IncrFloat64(n);
    c2_->IncrFloat64(n);
  }

 private:
  StatCounterPtr c1_, c2_;
};

// Keeps no value of its own, so relative changes apply to whatever each side holds: Decr(2) on
// sides at 10 and 7 leaves 8 and 5.
class combinedGauge final : public StatGauge {
 public:
  combinedGauge(StatGaugePtr c1, StatGaugePtr c2) : c1_(std::move(c1)), c2_(std::move(c2)) {}
  void Decr(int64_t v) override {
    c1_->Decr(v);
    c2_->Decr(v);
  }
  void DecrFloat64(double v) override {
    c1_->DecrFloat64(v);
    c2_->DecrFloat64(v);
  }
  void Incr(int64_t v) override {
    c1_->Incr(v);
    c2_->Incr(v);
  }
  void IncrFloat64(double v) override {
    c1_->IncrFloat64(v);
    c2_->IncrFloat64(v);
  }
  void Set(int64_t v) override {
    c1_->Set(v);
    c2_->Set(v);
  }
  void SetFloat64(double v) override {
    c1_->SetFloat64(v);
    c2_->SetFloat64(v);
  }

 private:
  StatGaugePtr c1_, c2_;
};

class combinedTimer final : public StatTimer {
 public:
  combinedTimer(StatTimerPtr c1, StatTimerPtr c2) : c1_(std::move(c1)), c2_(std::move(c2)) {}
  void Timing(int64_t d) override {
    c1_->Timing(d);
    c2_->Timing(d);
  }

 private:
  StatTimerPtr c1_, c2_;
};

class combinedCounterVec final : public StatCounterVec {
 public:
  combinedCounterVec(StatCounterVecPtr c1, StatCounterVecPtr c2)
      : c1_(std::move(c1)), c2_(std::move(c2)) {}
  // Asks both sides again and builds a new pair on each call.
  StatCounterPtr With(const Labels& values) const override {
    return std::make_shared<combinedCounter>(c1_->With(values), c2_->With(values));
  }

 private:
  StatCounterVecPtr c1_, c2_;
};

class combinedGaugeVec final : public StatGaugeVec {
 public:
  combinedGaugeVec(StatGaugeVecPtr c1, StatGaugeVecPtr c2)
      : c1_(std::move(c1)), c2_(std::move(c2)) {}
  // The same label values go to both sides, which fits because GetGaugeVec creates both vectors
  // with the same names.
  StatGaugePtr With(const Labels& values) const override {
    return std::make_shared<combinedGauge>(c1_->With(values), c2_->With(values));
  }

 private:
  StatGaugeVecPtr c1_, c2_;
};

class combinedTimerVec final : public StatTimerVec {
 public:
  combinedTimerVec(StatTimerVecPtr c1, StatTimerVecPtr c2)
      : c1_(std::move(c1)), c2_(std::move(c2)) {}
  StatTimerPtr With(const Labels& values) const override {
    return std::make_shared<combinedTimer>(c1_->With(values), c2_->With(values));
  }

 private:
  StatTimerVecPtr c1_, c2_;
};

// Takes off one layer and does not look at what comes out; nested combinations are reduced by
// their own Unwrap. A back end that wraps nothing is returned as it is.
TypePtr unwrapMetric(TypePtr t) {
  if (auto* u = dynamic_cast<Unwrapper*>(t.get())) return u->Unwrap();
  return t;
}

// The same back end: one object, or two discarding back ends with the same ID.
bool SameBackEnd(const TypePtr& a, const TypePtr& b) {
  if (a == b) return true;
  auto* da = dynamic_cast<const DudType*>(a.get());
  auto* db = dynamic_cast<const DudType*>(b.get());
  // A discarding back end never equals one of another type, because either cast giving null makes
  // this false.
  return da != nullptr && db != nullptr && da->ID == db->ID;
}

}  // namespace

vt::core::Error combinedWrapper::Close() {
  (void)t1_->Close();
  (void)t2_->Close();
  return {};
}

StatCounterPtr combinedWrapper::GetCounter(const std::string& path) {
  // Fetched in a statement of its own because C++ leaves the evaluation order of function
  // arguments open; this way t1 is asked before t2. The other getters do the same.
  auto c1 = t1_->GetCounter(path);
  return std::make_shared<combinedCounter>(std::move(c1), t2_->GetCounter(path));
}

StatCounterVecPtr combinedWrapper::GetCounterVec(const std::string& path, const Labels& names) {
  auto c1 = t1_->GetCounterVec(path, names);
  return std::make_shared<combinedCounterVec>(std::move(c1), t2_->GetCounterVec(path, names));
}

StatGaugePtr combinedWrapper::GetGauge(const std::string& path) {
  auto c1 = t1_->GetGauge(path);
  return std::make_shared<combinedGauge>(std::move(c1), t2_->GetGauge(path));
}

StatGaugeVecPtr combinedWrapper::GetGaugeVec(const std::string& path, const Labels& names) {
  auto c1 = t1_->GetGaugeVec(path, names);
  return std::make_shared<combinedGaugeVec>(std::move(c1), t2_->GetGaugeVec(path, names));
}

StatTimerPtr combinedWrapper::GetTimer(const std::string& path) {
  auto c1 = t1_->GetTimer(path);
  return std::make_shared<combinedTimer>(std::move(c1), t2_->GetTimer(path));
}

StatTimerVecPtr combinedWrapper::GetTimerVec(const std::string& path, const Labels& names) {
  auto c1 = t1_->GetTimerVec(path, names);
  return std::make_shared<combinedTimerVec>(std::move(c1), t2_->GetTimerVec(path, names));
}

HTTPHandlerPtr combinedWrapper::HandlerFunc() {
  // A handler of t2 cannot be reached through the combination while t1 has one; with none on
  // either side the result is null.
  if (HTTPHandlerPtr h = t1_->HandlerFunc()) return h;
  return t2_->HandlerFunc();
}

// For Combine(Combine(a, a), b), u1 is a, as the inner pair reduces itself, and u2 is b, so a new
// pair of a and b comes back. For Combine(Combine(a, a), a) both are a, and a itself is returned.
// This object stays unchanged.
TypePtr combinedWrapper::Unwrap() {
  TypePtr u1 = unwrapMetric(t1_);
  TypePtr u2 = unwrapMetric(t2_);
  if (SameBackEnd(u1, u2)) return u1;
  return Combine(std::move(u1), std::move(u2));
}

std::shared_ptr<combinedWrapper> Combine(TypePtr t1, TypePtr t2) {
  return std::make_shared<combinedWrapper>(std::move(t1), std::move(t2));
}

}  // namespace morva::component::metrics
