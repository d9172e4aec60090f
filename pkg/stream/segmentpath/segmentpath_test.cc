/*
 * Checks that keys come out as expected for both shard counts and parse back to their ID, that
 * malformed keys give the wrapped error and the all-ones ID, and which bucket URLs count as
 * directory buckets.
 */
#include "pkg/stream/segmentpath/segmentpath.h"

#include <gtest/gtest.h>

namespace vt::stream::segmentpath {
namespace {

TEST(PathTest, KeysBothWays) {
  struct Case {
    uint64_t id;
    const char* bucket;
    std::string key;
  };
  // 42 is below both shard counts, so its key is the same in either bucket, while 65536 is a
  // multiple of both and falls under 00000. The largest IDs show that 16 digits is a minimum
  // width: longer IDs are written in full, not cut.
  const Case cases[] = {
      {42, "s3://ordinary", "vellumtide/C/00042/0000000000000042"},
      {42, "s3://name--x-s3", "vellumtide/C/00042/0000000000000042"},
      {123456789, "s3://ordinary", "vellumtide/C/52501/0000000123456789"},
      {123456789, "s3://name--x-s3", "vellumtide/C/00277/0000000123456789"},
      {65536, "gs://b", "vellumtide/C/00000/0000000000065536"},
      {65536, "mem://test-bucket-directory", "vellumtide/C/00000/0000000000065536"},
      {12345678901234567, "file:///tmp/x", "vellumtide/C/19335/12345678901234567"},
      {12345678901234567, "s3://d--x-s3", "vellumtide/C/00391/12345678901234567"},
      {0, "s3://ordinary", "vellumtide/C/00000/0000000000000000"},
      {~uint64_t{0} - 1, "s3://ordinary", "vellumtide/C/65534/18446744073709551614"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path("C", c.id, c.bucket), c.key) << c.id << " " << c.bucket;
    uint64_t id = 0;
    ASSERT_FALSE(ExtractFileID(c.key, &id)) << c.key;
    EXPECT_EQ(id, c.id);
  }
}

TEST(PathTest, MalformedKeysAreRefused) {
  // Covers too few and too many slashes, a foreign prefix, an empty last part, signs and letters
  // among the digits, and 2^64, which is one past the largest ID.
  for (const char* key :
       {"vellumtide/C/42", "other/C/00042/42", "vellumtide/C/00042/", "vellumtide/C/00042/4x2",
        "vellumtide/C/00042/-1", "vellumtide/C/00042/+1", "vellumtide/C/0/0/1",
        "vellumtide/C/00042/18446744073709551616", "vellumtide/", ""}) {
    uint64_t id = 0;
    core::Error err = ExtractFileID(key, &id);
    ASSERT_TRUE(err) << key;
    EXPECT_TRUE(core::Is(err, ErrNotSegmentPath())) << key;
    EXPECT_EQ(err.message(), std::string(key) + " is not a segment path");
    EXPECT_EQ(id, ~uint64_t{0});
  }
  // Starts at 1 so that the 0 must come from the key; the short last part shows that zero padding
  // is not required.
  uint64_t id = 1;
  ASSERT_FALSE(ExtractFileID("vellumtide/a/b/0", &id));
  EXPECT_EQ(id, 0u);
}

TEST(PathTest, DirectoryBuckets) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"s3://name--x-s3", true},
      {"s3://name--x-s3/prefix?region=us-east-1", true},
      {"s3://name--x-s3x", false},
      {"gs://name--x-s3", false},
      {"s3://x-s3", false},
      {"mem://test-bucket-directory", true},
      {"mem://other", false},
      {"vellumtide_multi://s3://a<>s3://b--x-s3<>s3://c", true},
      {"  vellumtide_multi://s3://a<>s3://b<>s3://c  ", false},
      {"vellumtide_multi://s3://a<>s3://b--x-s3", false},  // two sub-URLs: refused
      {"::not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDirectoryBucket(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace vt::stream::segmentpath
