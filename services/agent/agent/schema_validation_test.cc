/*
 * Checks that an empty registry URL yields no cache, and that size and step limits reach the cache
 * or fall back to defaults.
 */
#include "services/agent/agent/schema_validation.h"

#include <gtest/gtest.h>

namespace vt::agent {
namespace {

TEST(SchemaValidationTest, RegistrySettingsReachTheValidatorCache) {
  instrumentation::Scope scope{logging::Logger(), nullptr, nullptr};
  ExternalSchemaRegistryConfig cfg;
  // A default config has no URL, so the result is ok yet holds null.
  auto none = NewSchemaRegistryCacheFor(cfg, scope);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  cfg.SchemaRegistryURL = "http://127.0.0.1:1";
  struct Case {
    int64_t configured, expected;
    int64_t configured_steps, expected_steps;
  };
  // The first case passes through unchanged, 1 << 20 being 1048576 bytes; the second sets both
  // limits to zero and expects the library defaults.
  for (Case c : {Case{1 << 20, 1 << 20, 5000, 5000},
                 Case{0, schemaregistry::cache::kDefaultMaxBytes, 0,
                      schemaregistry::jsonschemavalidator::kDefaultMaxSteps}}) {
    cfg.CacheMaxBytes = c.configured;
    cfg.ValidationMaxSteps = c.configured_steps;
    auto cache = NewSchemaRegistryCacheFor(cfg, scope);
    // Asserted before the dereferences below, which need a successful, non-null result.
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    ASSERT_NE(*cache, nullptr);
    EXPECT_EQ((*cache)->MaxBytes(), c.expected);
    EXPECT_EQ((*cache)->limits.maxSteps, c.expected_steps);
  }
}

}  // namespace
}  // namespace vt::agent
