/*
 * Checks each `none` constructor with an empty config: the buffer's error text, the identity of
 * the metrics object behind its several interfaces, and a span that records nothing.
 */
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

TEST(NoneTest, MetricsDiscardEverythingThroughOneSharedValue) {
  auto m = NewNoneMetrics(kEmpty);
  ASSERT_TRUE(m.ok());
  pub::service::MetricsExporter& e = **m;
  EXPECT_FALSE(e.HandlerFunc().has_value());
  auto c = e.NewCounterCtor("a", {"x", "y"})({"1", "2"});
  c->Incr(5);
  // The constructor returns the integer interface. The float one is a sibling base, reached by a
  // cross-cast that throws std::bad_cast if the object lacks it.
  dynamic_cast<pub::service::MetricsExporterFloatCounter&>(*c).IncrFloat64(0.5);
  auto g = e.NewGaugeCtor("b", {"x"})({"anything"});
  g->Set(3);
  dynamic_cast<pub::service::MetricsExporterFloatGauge&>(*g).SetFloat64(1.5);
  auto t = e.NewTimerCtor("c", {})({});
  t->Timing(100);
  // The exporter is every metric it hands out, whatever its name or labels, and the same value
  // for every stream.
  EXPECT_EQ(dynamic_cast<void*>(c.get()), dynamic_cast<void*>(&e));
  // Casting to void* yields the address of the complete object, so pointers to different bases can
  // be compared.
  EXPECT_EQ(dynamic_cast<void*>(g.get()), dynamic_cast<void*>(&e));
  EXPECT_EQ(dynamic_cast<void*>(t.get()), dynamic_cast<void*>(&e));
  EXPECT_EQ(NewNoneMetrics(kEmpty)->get(), &e);
  EXPECT_FALSE(e.Close(vt::core::Context::Background()));
}

TEST(NoneTest, TheTracerRecordsNoSpans) {
  auto p = NewNoneTracer(kEmpty);
  ASSERT_TRUE(p.ok());
  message::Part part(value::Bytes("x"));
  // The span is made through the same helper for a real message part, so Otel() must be present
  // even though nothing is recorded.
  auto traced = tracing::WithChildSpan(*p, "op", part);
  ASSERT_TRUE(traced.second.Otel());
  EXPECT_FALSE(traced.second.Otel()->IsRecording());
  EXPECT_FALSE(traced.second.Otel()->GetSpanContext().IsValid());
}

}  // namespace
}  // namespace morva::impl::pure
