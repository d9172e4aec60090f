/*
 * Checks that a combined back end passes each kind of update to both sides, which handler it
 * serves, and how it closes and unwraps. Local back ends serve as the sides because their counters
 * and timings can be read back; Serving wraps one to add a handler and a Close that fails. The
 * last test covers the discarding back end and the vector built from a function.
 */
#include "morva/internal/component/metrics/combine.h"

#include <gtest/gtest.h>

#include "morva/internal/component/metrics/http_handler.h"
#include "morva/internal/component/metrics/local.h"

namespace morva::component::metrics {
namespace {

// A back end that serves a handler and counts how often it was closed.
class Serving final : public Type {
 public:
  vt::core::Error Close() override {
    ++closes;
    // Fails on purpose, so the test can show that the combination ignores the error.
    return vt::core::Error("close failed");
  }
  StatCounterPtr GetCounter(const std::string& p) override { return local->GetCounter(p); }
  StatCounterVecPtr GetCounterVec(const std::string& p, const Labels& n) override {
    return local->GetCounterVec(p, n);
  }
  StatGaugePtr GetGauge(const std::string& p) override { return local->GetGauge(p); }
  StatGaugeVecPtr GetGaugeVec(const std::string& p, const Labels& n) override {
    return local->GetGaugeVec(p, n);
  }
  StatTimerPtr GetTimer(const std::string& p) override { return local->GetTimer(p); }
  StatTimerVecPtr GetTimerVec(const std::string& p, const Labels& n) override {
    return local->GetTimerVec(p, n);
  }
  HTTPHandlerPtr HandlerFunc() override { return handler; }

  std::shared_ptr<Local> local = NewLocal();
  // Only its address matters: the tests compare pointers and do not call it.
  HTTPHandlerPtr handler = std::make_shared<HTTPHandler>();
  int closes = 0;
};

TEST(CombineTest, EveryUpdateReachesBoth) {
  auto a = NewLocal();
  auto b = NewLocal();
  auto both = Combine(a, b);
  both->GetCounter("c")->Incr(3);
  // Looks the counter up again by its path; the total read below shows that both lookups reach the
  // same counter.
  both->GetCounter("c")->IncrFloat64(1.5);
  StatGaugePtr g = both->GetGauge("g");
  g->Set(10);
  g->Decr(2);
  g->DecrFloat64(1);
  g->IncrFloat64(4);
  g->Incr(1);
  both->GetCounterVec("v", {"k"})->With({"x"})->Incr(2);
  both->GetGaugeVec("w", {"k"})->With({"y"})->SetFloat64(6);
  both->GetTimer("t")->Timing(5);
  both->GetTimerVec("tv", {"k"})->With({"z"})->Timing(9);
  // The counter receives 3 and 1.5 and reads 4, without the fraction. The gauge goes 10, 8, 7, 11,
  // 12. Both sides must show the same numbers.
  for (const auto& local : {a, b}) {
    EXPECT_EQ(local->GetCounters(),
              (std::map<std::string, int64_t>{
                  {"c", 4}, {"g", 12}, {R"(v{k="x"})", 2}, {R"(w{k="y"})", 6}}));
    auto timings = local->GetTimings();
    EXPECT_EQ(timings["t"].Max(), 5);
    EXPECT_EQ(timings[R"(tv{k="z"})"].Max(), 9);
  }
}

TEST(CombineTest, HandlerAndClose) {
  auto serving = std::make_shared<Serving>();
  EXPECT_EQ(Combine(Noop(), serving)->HandlerFunc(), serving->handler);
  EXPECT_EQ(Combine(serving, Noop())->HandlerFunc(), serving->handler);
  EXPECT_EQ(Combine(Noop(), NewLocal())->HandlerFunc(), nullptr);
  auto twice = Combine(serving, serving);
  EXPECT_TRUE(twice->Close().ok());  // failures of the two are ignored
  // Both sides are the same object here, so a count of 2 means that the second was closed although
  // the first had failed.
  EXPECT_EQ(serving->closes, 2);
}

TEST(CombineTest, Unwrap) {
  auto a = NewLocal();
  auto b = NewLocal();
  EXPECT_EQ(Combine(a, a)->Unwrap(), a);
  // Nested combinations unwrap first.
  EXPECT_EQ(Combine(Combine(a, a), a)->Unwrap(), a);
  // The inner pair reduces to a, which differs from b, so the result is a new combination, and an
  // update through it must appear in both.
  TypePtr ab = Combine(Combine(a, a), b)->Unwrap();
  ASSERT_NE(ab, a);
  ASSERT_NE(ab, b);
  ab->GetCounter("n")->Incr(1);
  EXPECT_EQ(a->GetCounters()["n"], 1);
  EXPECT_EQ(b->GetCounters()["n"], 1);
  // Two discarding back ends with the same ID are one.
  TypePtr dud = Combine(Noop(), Noop())->Unwrap();
  EXPECT_NE(dynamic_cast<DudType*>(dud.get()), nullptr);
  auto other = Noop();
  // Different IDs keep the two apart, so a combination remains although both sides discard
  // everything.
  other->ID = 2;
  EXPECT_NE(dynamic_cast<combinedWrapper*>(Combine(Noop(), other)->Unwrap().get()), nullptr);
}

TEST(DudTest, IgnoresEverything) {
  auto d = Noop();
  d->GetCounter("a")->Incr(1);
  d->GetGaugeVec("b", {"x"})->With({"1"})->Set(2);
  // One label name but no value: the discarding vector accepts the mismatch.
  d->GetTimerVec("c", {"x"})->With({})->Timing(3);
  EXPECT_EQ(d->HandlerFunc(), nullptr);
  EXPECT_TRUE(d->Close().ok());
  int calls = 0;
  auto vec = FakeCounterVec([&](const Labels& v) -> StatCounterPtr {
    // Adds up label values, not calls: a single With carrying two values gives 2.
    calls += static_cast<int>(v.size());
    return std::make_shared<DudStat>();
  });
  vec->With({"a", "b"});
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace morva::component::metrics
