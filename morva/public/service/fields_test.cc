// The shared blocks: back-off, batching policy and output max in flight.

#include "morva/public/service/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {
namespace {

using vt::core::Error;
using vt::core::Result;

std::vector<std::string> Defaults(const ConfigField& f) {
  std::vector<std::string> out;
  for (const docs::FieldSpec& c : f.impl()->f.Children) {
    out.push_back(c.Name + "=" + std::string(c.Default->str().view()));
  }
  return out;
}

ParsedConfig Parsed(const ConfigSpec& spec, const std::string& json) {
  Result<value::Value> v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok());
  std::pair<docs::ParsedConfig, Error> pc = docs::ParsedConfigFromAny(spec.impl()->spec.Config, *v);
  EXPECT_FALSE(pc.second) << pc.second.message();
  return WrapParsed(std::move(pc.first), nullptr);
}

TEST(BackOffField, DefaultsAndReading) {
  EXPECT_THAT(
      Defaults(NewBackOffField("backoff", false)),
      testing::ElementsAre("initial_interval=500ms", "max_interval=10s", "max_elapsed_time=1m"));
  BackOffDefaults d{std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::minutes(1)};
  EXPECT_THAT(
      Defaults(NewBackOffField("backoff", true, d)),
      testing::ElementsAre("initial_interval=1s", "max_interval=5s", "max_elapsed_time=1m0s"));
  EXPECT_THAT(NewBackOffField("b", true).impl()->f.Children[2].Description,
              testing::HasSubstr("will result in unbounded retries."));

  ConfigSpec spec;
  spec.Field(NewBackOffField("backoff", true));
  Result<BackOff> unbounded =
      FieldBackOff(Parsed(spec, R"({"backoff": {"initial_interval": "1ms", "max_interval": "2ms",
                                   "max_elapsed_time": "0s"}})"),
                   {"backoff"});
  ASSERT_TRUE(unbounded.ok()) << unbounded.error().message();
  for (int i = 0; i < 100; i++) {
    std::optional<vt::core::Duration> next = unbounded->NextBackOff();
    ASSERT_TRUE(next.has_value());
    EXPECT_LE(*next, std::chrono::milliseconds(3));
  }
  Result<BackOff> bad =
      FieldBackOff(Parsed(spec, R"({"backoff": {"initial_interval": "soon"}})"), {"backoff"});
  EXPECT_FALSE(bad.ok());
}

TEST(BatchPolicyField, ReadingAndNoop) {
  ConfigSpec spec;
  spec.Field(NewBatchPolicyField("batching"));
  Result<BatchPolicy> p = FieldBatchPolicy(
      Parsed(spec, R"({"batching": {"count": 3, "byte_size": 10, "period": "1s"}})"), {"batching"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Count, 3);
  EXPECT_EQ(p->ByteSize, 10);
  EXPECT_EQ(p->Period, "1s");
  EXPECT_FALSE(p->IsNoop());
  Result<BatchPolicy> none = FieldBatchPolicy(Parsed(spec, "{}"), {"batching"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Count, 0);
  EXPECT_TRUE(none->IsNoop());
  struct Case {
    BatchPolicy p;
    bool noop;
  };
  BatchPolicy one, two, period;
  one.Count = 1;
  two.Count = 2;
  period.Period = "1s";
  for (const Case& c : {Case{one, true}, Case{two, false}, Case{period, false}}) {
    EXPECT_EQ(c.p.IsNoop(), c.noop) << c.p.Count << " " << c.p.Period;
  }

  ConfigSpec out;
  out.Field(NewOutputMaxInFlightField());
  Result<int> mif = FieldMaxInFlight(Parsed(out, "{}"));
  ASSERT_TRUE(mif.ok());
  EXPECT_EQ(*mif, 64);
}

}  // namespace
}  // namespace morva::pub::service
