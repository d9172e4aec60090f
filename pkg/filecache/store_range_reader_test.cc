#include "pkg/filecache/store_range_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"

namespace vt::filecache {
namespace {

TEST(StoreRangeReaderTest, DirectFileCacheOverLocalFileBucket) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("vt_filecache_" + std::to_string(::getpid()) + "_" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::string url = "file://" + dir.string();
  auto store = blob::NewStore(instrumentation::Scope(
      logging::NewNoopLogger(), std::make_shared<instrumentation::NoopMetrics>(), nullptr));
  auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i % 251));
  ASSERT_FALSE(store->PutBytes(ctx.first, url, "seg/f", blob::NewUnpooledBytes(data), {}));

  DirectFileCache fc(std::make_shared<StoreRangeReader>(store));
  auto s = fc.GetStreamRangeMulti(ctx.first, url, "seg/f", 5000, {{10, 100}, {4000, 1000}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::string got(1100, '\0');
  auto r = stream::streamtypes::ReadFull(**s, got.data(), got.size());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(got, data.substr(10, 100) + data.substr(4000, 1000));
  char extra;
  EXPECT_TRUE(core::Is((*s)->Read(&extra, 1).err, core::ErrEOF()));
  EXPECT_FALSE((*s)->Close());

  // Asking past the object's end is an unexpected end, never a short success.
  auto past = fc.GetStreamRangeMulti(ctx.first, url, "seg/f", 0, {{4900, 200}});
  ASSERT_TRUE(past.ok());
  std::string buf(200, '\0');
  auto pr = stream::streamtypes::ReadFull(**past, buf.data(), buf.size());
  EXPECT_TRUE(pr.err);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt::filecache
