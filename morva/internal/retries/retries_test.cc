#include "morva/internal/retries/retries.h"

#include "gtest/gtest.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"

namespace morva::retries {
namespace {

using std::chrono::duration;

// The fields as a connector declares them, filled from YAML with their defaults.
docs::ParsedConfig Parse(const std::string& text) {
  auto node = yaml::Parse(text);
  EXPECT_TRUE(node.ok());
  auto [conf, err] = docs::ParsedConfigFromAny(
      docs::FieldObject("out", "").WithChildren(CommonRetryBackOffFields(3, "1s", "5s", "30s")),
      yaml::NodeValue(*node));
  EXPECT_FALSE(err) << err.message();
  return conf;
}

std::vector<double> Waits(BackOffCtor& ctor, int n) {
  auto b = ctor();
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto w = b->NextBackOff();
    out.push_back(w ? duration<double>(*w).count() : -1);
  }
  return out;
}

TEST(RetriesTest, DefaultsLimitsAndUnlimitedRetries) {
  vt::core::FakeClock clock;
  // Defaults: three waits, then stop.
  auto ctor = CommonRetryBackOffCtorFromParsed(Parse("{}"), clock);
  ASSERT_TRUE(ctor.ok()) << ctor.error().message();
  std::vector<double> w = Waits(*ctor, 4);
  EXPECT_GE(w[0], 0.5);
  EXPECT_LE(w[0], 1.5);
  EXPECT_EQ(w[3], -1);

  // max_retries 0: no limit; the waits grow by 1.5 up to 5 s, each ±50 %.
  auto unlimited = CommonRetryBackOffCtorFromParsed(
      Parse("max_retries: 0\nbackoff:\n  initial_interval: 1s\n  max_interval: 5s\n"
            "  max_elapsed_time: 0s\n"),
      clock);
  ASSERT_TRUE(unlimited.ok());
  std::vector<double> u = Waits(*unlimited, 20);
  const double centres[] = {1, 1.5, 2.25, 3.375, 5};
  for (size_t i = 0; i < u.size(); ++i) {
    double c = centres[std::min<size_t>(i, 4)];
    EXPECT_GE(u[i], c * 0.5 - 1e-9) << i;
    EXPECT_LE(u[i], c * 1.5 + 1e-9) << i;
  }
  // Each call gives a back-off of its own.
  EXPECT_EQ(Waits(*ctor, 4)[3], -1);

  // max_elapsed_time ends an unlimited back-off once that long has passed since it began.
  auto elapsing = CommonRetryBackOffCtorFromParsed(
      Parse("max_retries: 0\nbackoff:\n  max_elapsed_time: 10s\n"), clock);
  ASSERT_TRUE(elapsing.ok()) << elapsing.error().message();
  auto b = (*elapsing)();
  EXPECT_TRUE(b->NextBackOff().has_value());
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(b->NextBackOff().has_value());
  clock.Advance(std::chrono::seconds(6));
  EXPECT_FALSE(b->NextBackOff().has_value());
}

TEST(RetriesTest, EmptyDurationsAreZeroAndBadOnesFail) {
  vt::core::FakeClock clock;
  auto zero = CommonRetryBackOffCtorFromParsed(Parse("backoff:\n  initial_interval: ''\n"), clock);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(Waits(*zero, 1)[0], 0);
  auto bad = CommonRetryBackOffCtorFromParsed(Parse("backoff:\n  max_interval: soon\n"), clock);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("soon"), std::string::npos) << bad.error().message();
  // A configuration read without the fields' type check: the non-integer count is the reader's
  // error.
  auto raw = yaml::Parse("max_retries: many\n");
  ASSERT_TRUE(raw.ok());
  auto generic = yaml::DecodeValue(**raw);
  ASSERT_TRUE(generic.ok());
  auto count = CommonRetryBackOffCtorFromParsed(docs::ParsedConfig(*generic), clock);
  ASSERT_FALSE(count.ok());
  EXPECT_NE(count.error().message().find("max_retries"), std::string::npos);
}

}  // namespace
}  // namespace morva::retries
