/*
 * Runs the direct file cache over a store reader and a bucket in a temporary directory, checking
 * that several ranges come back joined in request order and that a range running past the end
 * fails during reading.
 */
#include "pkg/filecache/store_range_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pkg/core/test_temp_dir.h"
#include "pkg/filecache/mem_store_for_test.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"

namespace vt::filecache {
namespace {

TEST(StoreRangeReaderTest, DirectFileCacheOverLocalFileBucket) {
  const core::testing::TempDir dir("vt_filecache");
  const std::string url = "file://" + dir.path();
  auto store = blob::NewStore(instrumentation::Scope(
      logging::NewNoopLogger(), std::make_shared<instrumentation::NoopMetrics>(), nullptr));
  auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
  std::string data;
  // Bytes cycle through 0 to 250, so a wrong offset shows: offset 10 holds 10, while offset 4000
  // holds 4000 % 251 = 235.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i % 251));
  ASSERT_FALSE(store->PutBytes(ctx.first, url, "seg/f", blob::NewUnpooledBytes(data), {}));

  DirectFileCache fc(std::make_shared<StoreRangeReader>(store));
  // The second range, 4000 + 1000, stops exactly at the object's end.
  auto s = fc.GetStreamRangeMulti(ctx.first, url, "seg/f", 5000, {{10, 100}, {4000, 1000}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  core::Error err;
  std::string got = testing::ReadAllSync(**s, &err);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, data.substr(10, 100) + data.substr(4000, 1000));
  (*s)->Close();

  // Asking past the object's end is an unexpected end, never a short success.
  auto past = fc.GetStreamRangeMulti(ctx.first, url, "seg/f", 0, {{4900, 200}});
  // Opening succeeds; the error comes only from reading, after the 100 bytes from 4900 to 4999.
  ASSERT_TRUE(past.ok());
  std::string short_got = testing::ReadAllSync(**past, &err);
  EXPECT_EQ(short_got.size(), 100u);
  EXPECT_TRUE(core::Is(err, core::ErrUnexpectedEOF())) << err.message();
}

}  // namespace
}  // namespace vt::filecache
