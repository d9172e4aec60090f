/*
 * Checks DirectFileCache, which serves a list of ranges from the store as one continuous stream.
 * GetStreamRangeMulti refuses a malformed request at once, while a missing or short object or a
 * cancelled context shows up only when the stream is read, so tests check the call and the drained
 * stream separately.
 */
#include "pkg/filecache/file_cache.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/filecache/mem_store_for_test.h"

namespace vt::filecache {
namespace {

std::string ReadAll(RangeStream& s, core::Error* err) { return testing::ReadAllSync(s, err, 7); }

struct Fixture {
  std::shared_ptr<testing::MemStore> store = std::make_shared<testing::MemStore>();
  // Built from store, so it must stay declared after it: members are initialised in declaration
  // order.
  DirectFileCache fc{store};
  std::pair<core::Context, core::CancelFunc> ctx =
      core::WithTimeout(core::Context(), std::chrono::seconds(30));
  Fixture() {
    std::string data;
    for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>('a' + i % 26));
    store->Put("file:///b", "f", data);
  }
};

TEST(DirectFileCacheTest, RangesBackToBackOverlapsTwice) {
  Fixture f;
  // A request is an offset and a length, not a start and an end: {50, 100} covers bytes 50 to 149.
  auto s = f.fc.GetStreamRangeMulti(f.ctx.first, "file:///b", "f", 200, {{0, 100}, {50, 100}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  core::Error err;
  std::string got = ReadAll(**s, &err);
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), 200u);
  std::string want;
  for (int i = 0; i < 100; ++i) want.push_back(static_cast<char>('a' + i % 26));
  for (int i = 50; i < 150; ++i) want.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(got, want);
  (*s)->Close();
}

TEST(DirectFileCacheTest, RefusedRequests) {
  Fixture f;
  struct Case {
    const char* name;
    std::vector<StreamRequest> reqs;
    bool deadline;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unsorted",
       {{100, 1}, {0, 1}},
       true,
       "streamReqs must be sorted ASC by offset, but were not"},
      {"empty", {}, true, "streamReqs cannot be empty"},
      {"no deadline",
       {{0, 1}},
       false,
       "[invariant violation] all contexted passed to GetStreamRangeMulti must have a deadline"},
  };
  for (const Case& c : cases) {
    core::Context ctx = c.deadline ? f.ctx.first : core::Context();
    auto s = f.fc.GetStreamRangeMulti(ctx, "file:///b", "f", 200, c.reqs);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // All three rows are refused before the store is read.
  EXPECT_EQ(f.store->reads.load(), 0);
}

TEST(DirectFileCacheTest, ShortObjectIsUnexpectedEnd) {
  Fixture f;
  // The size passed is wrong on purpose: the object holds 200 bytes, not 300.
  auto s = f.fc.GetStreamRangeMulti(f.ctx.first, "file:///b", "f", 300, {{150, 100}});
  // Opening succeeds because 150 + 100 fits the claimed 300. The 50 bytes that exist, 150 to 199,
  // are delivered before the error.
  ASSERT_TRUE(s.ok());
  core::Error err;
  std::string got = ReadAll(**s, &err);
  EXPECT_EQ(got.size(), 50u);
  EXPECT_TRUE(core::Is(err, core::ErrUnexpectedEOF())) << err.message();
}

TEST(DirectFileCacheTest, ReadsFailOnceContextEnds) {
  Fixture f;
  // The derived context keeps its parent's deadline, without which the call would be refused.
  auto p = core::WithCancel(f.ctx.first);
  auto s = f.fc.GetStreamRangeMulti(p.first, "file:///b", "f", 200, {{0, 10}});
  ASSERT_TRUE(s.ok());
  p.second();
  core::Error err;
  std::string got = ReadAll(**s, &err);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(core::Is(err, core::ErrCanceled())) << err.message();
}

TEST(DirectFileCacheTest, MissingObjectFailsOnRead) {
  Fixture f;
  auto s = f.fc.GetStreamRangeMulti(f.ctx.first, "file:///b", "nope", 200, {{0, 10}});
  ASSERT_TRUE(s.ok());
  core::Error err;
  ReadAll(**s, &err);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace vt::filecache

namespace vt::filecache {
namespace {

TEST(DirectFileCacheTest, AdjacentRangesReadTogether) {
  Fixture f;
  // The first two ranges touch and become one read of 0 to 30; the gap up to 40 starts a second
  // one. The empty range at 45 adds no bytes and does not split that read, and two equal offsets
  // still count as sorted. Offset 40 holds 'o', as 40 % 26 is 14.
  auto s = f.fc.GetStreamRangeMulti(f.ctx.first, "file:///b", "f", 200,
                                    {{0, 10}, {10, 20}, {40, 5}, {45, 0}, {45, 5}});
  ASSERT_TRUE(s.ok());
  core::Error err;
  std::string got = ReadAll(**s, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(got.substr(30, 5), "opqrs");
  EXPECT_EQ(f.store->reads.load(), 2);
}

}  // namespace
}  // namespace vt::filecache
