#include "morva/internal/impl/pure/none.h"

#include "gtest/gtest.h"

namespace morva::impl::pure {
namespace {

const docs::ParsedConfig kEmpty{value::Value::MakeObject()};

TEST(NoneTest, TheBufferIsNeverBuilt) {
  auto b = NewNoneBuffer(kEmpty);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "not implemented");
}

TEST(NoneTest, MetricsDiscardEverythingThroughOneSharedStat) {
  auto m = NewNoneMetrics(kEmpty);
  ASSERT_TRUE(m.ok());
  component::metrics::Type& t = **m;
  EXPECT_EQ(t.HandlerFunc(), nullptr);
  auto c = t.GetCounterVec("a", {"x", "y"})->With({"1", "2"});
  c->Incr(5);
  c->IncrFloat64(0.5);
  auto g = t.GetGaugeVec("b", {"x"})->With({"anything"});
  g->Set(3);
  g->SetFloat64(1.5);
  t.GetTimerVec("c", {})->With({})->Timing(100);
  // Every stat handed out is the same value, whatever its name or labels.
  EXPECT_EQ(static_cast<void*>(c.get()), static_cast<void*>(t.GetCounter("other").get()));
  EXPECT_EQ(static_cast<const void*>(dynamic_cast<component::metrics::DudStat*>(g.get())),
            static_cast<const void*>(dynamic_cast<component::metrics::DudStat*>(c.get())));
  EXPECT_FALSE(t.Close());
}

TEST(NoneTest, TheTracerRecordsNoSpans) {
  auto p = NewNoneTracer(kEmpty);
  ASSERT_TRUE(p.ok());
  message::Part part(value::Bytes("x"));
  auto traced = tracing::WithChildSpan(*p, "op", part);
  ASSERT_TRUE(traced.second.Otel());
  EXPECT_FALSE(traced.second.Otel()->IsRecording());
  EXPECT_FALSE(traced.second.Otel()->GetSpanContext().IsValid());
}

}  // namespace
}  // namespace morva::impl::pure
