/*
 * Checks the defaulting and validation of the cache options, first on the options alone and then
 * through New, where the error gains a prefix.
 */
#include "pkg/filecache/multi_tenant_file_cache.h"

#include <gtest/gtest.h>

#include "pkg/filecache/mem_store_for_test.h"
#include "pkg/instrumentation/metrics.h"

namespace vt::filecache {
namespace {

TEST(FileCacheOptions, DefaultsAndChecksInOrder) {
  FileCacheOptions o;
  o.MaxMemoryCacheSizeBytes = 1 << 20;
  EXPECT_EQ(o.WithDefaults(8).MaxConcurrentFetchRequests, 32768);
  o.MaxConcurrentFetchRequests = 3;
  EXPECT_EQ(o.WithDefaults(8).MaxConcurrentFetchRequests, 3);

  // Each row repairs the field that failed in the row before, which shows the order of the checks.
  // The fourth row keeps 0 fetches, an error because Validate is called here without WithDefaults.
  struct Case {
    int64_t size, replicas, fetches;
    std::string want;
  } cases[] = {
      {0, -1, -1, "MaxMemoryCacheSizeBytes must be > 0, but was: 0"},
      {1, -1, -1, "Extra replicas must be >= 0, but was: -1"},
      {1, 0, -1, "MaxConcurrentFetchRequests should be > 0 but was: -1"},
      {1, 0, 0, "MaxConcurrentFetchRequests should be > 0 but was: 0"},
      {1, 0, 1, ""},
  };
  for (const Case& c : cases) {
    FileCacheOptions bad;
    bad.MaxMemoryCacheSizeBytes = c.size;
    bad.ExtraReplicas = c.replicas;
    bad.MaxConcurrentFetchRequests = c.fetches;
    EXPECT_EQ(bad.Validate().message(), c.want);
  }

  // The environment is null as well, yet the size error is the one expected: New validates the
  // options before it looks at the environment.
  FileCacheOptions zero;
  auto r = MultiTenantFileCacheImpl::New(
      core::Context(), std::make_shared<testing::MemStore>(), nullptr,
      instrumentation::Scope(logging::NewNoopLogger(),
                             std::make_shared<instrumentation::NoopMetrics>(), nullptr),
      zero, ServedFiles{}, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error validating FileCacheOptions: MaxMemoryCacheSizeBytes must be > 0, but was: 0");
}

}  // namespace
}  // namespace vt::filecache
