#include "services/agent/agent/schema_validation.h"

#include <gtest/gtest.h>

namespace vt::agent {
namespace {

TEST(SchemaValidationTest, RegistrySettingsReachTheValidatorCache) {
  instrumentation::Scope scope{logging::Logger(), nullptr, nullptr};
  ExternalSchemaRegistryConfig cfg;
  auto none = NewSchemaRegistryCacheFor(cfg, scope);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  cfg.SchemaRegistryURL = "http://127.0.0.1:1";
  struct Case {
    int64_t configured, expected;
  };
  for (Case c : {Case{1 << 20, 1 << 20}, Case{0, schemaregistry::cache::kDefaultMaxBytes}}) {
    cfg.CacheMaxBytes = c.configured;
    auto cache = NewSchemaRegistryCacheFor(cfg, scope);
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    ASSERT_NE(*cache, nullptr);
    EXPECT_EQ((*cache)->MaxBytes(), c.expected);
  }
}

}  // namespace
}  // namespace vt::agent
