/*
 * Builds the object key of a data file and reads the file ID back from such a key. The bucket URL
 * decides how many spread prefixes are used, so Path first asks IsDirectoryBucket, which splits a
 * multi-bucket URL and looks at its parts. ExtractFileID needs no bucket, because the ID stands in
 * full in the last part. A bucket URL that cannot be parsed is reported as an invariant violation
 * and then treated as an ordinary bucket.
 */
#include "pkg/stream/segmentpath/segmentpath.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segmentpath {

namespace {

constexpr std::string_view kPrefix = "vellumtide/";
constexpr std::string_view kMultiPrefix = "vellumtide_multi://";
constexpr std::string_view kMultiSeparator = "<>";
constexpr std::string_view kDirectoryBucketSuffix = "--x-s3";
constexpr std::string_view kTestDirectoryBucket = "mem://test-bucket-directory";

// The three sub-URLs of a multi-bucket URL, in the order written.
core::Result<std::vector<std::string>> ParseMultiBucketURL(std::string_view url) {
  const auto ws = " \t\n\r\f\v";
  const size_t b = url.find_first_not_of(ws);
  url = b == std::string_view::npos ? std::string_view()
                                    : url.substr(b, url.find_last_not_of(ws) - b + 1);
  if (!url.starts_with(kMultiPrefix))
    return core::Error("url does not have vellumtide_multi:// prefix");
  url.remove_prefix(kMultiPrefix.size());
  std::vector<std::string> pieces;
  // Empty pieces count: "a<><>c" gives three, the middle one empty, and a URL without the
  // separator gives one.
  for (;;) {
    const size_t sep = url.find(kMultiSeparator);
    pieces.emplace_back(url.substr(0, sep));
    if (sep == std::string_view::npos) break;
    url.remove_prefix(sep + kMultiSeparator.size());
  }
  if (pieces.size() != 3) {
    return core::Errorf("multi bucket URL must contain exactly 3 sub URLs, but found: %d",
                        pieces.size());
  }
  for (const std::string& p : pieces) {
    if (p.find(kMultiPrefix) != std::string::npos) {
      return core::Errorf("sub URL: %s contained %s prefix which is not allowed", p, kMultiPrefix);
    }
  }
  return pieces;
}

bool IsDirectoryBucketURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    streamtypes::InvariantViolation(
        core::Errorf("error parsing bucket URL to determine appropriate shard count: %s: %s", url,
                     parsed.error().message()));
    return false;
  }
  return parsed->scheme() == "s3" && parsed->encoded_host().ends_with(kDirectoryBucketSuffix);
}

}  // namespace

const core::Error& ErrNotSegmentPath() {
  static const core::Error* e = new core::Error("not a segment path");
  return *e;
}

// The kind of bucket is part of the key: 123456789 goes under 52501 with 65,536 shards but under
// 00277 with 512. A slash in cluster_id would give a key that ExtractFileID refuses.
std::string Path(std::string_view cluster_id, uint64_t file_id, std::string_view bucket_url) {
  const uint64_t n =
      IsDirectoryBucket(bucket_url) ? DirectoryBucketNumShards : DefaultBucketNumShards;
  return core::Sprintf("vellumtide/%s/%05d/%016d", cluster_id, file_id % n, file_id);
}

core::Error ExtractFileID(std::string_view key, uint64_t* file_id) {
  *file_id = ~uint64_t{0};
  auto fail = [&] { return core::Errorf("%s is %w", key, ErrNotSegmentPath()); };
  if (key.size() <= 10 || !key.starts_with(kPrefix)) return fail();
  size_t slashes = 0;
  for (char c : key) slashes += c == '/';
  if (slashes != 3) return fail();
  const std::string_view last = key.substr(key.rfind('/') + 1);
  if (last.empty()) return fail();
  for (char c : last) {
    if (c < '0' || c > '9') return fail();
  }
  uint64_t v = 0;
  // Overflow is refused here, but the largest 64-bit value parses and equals the failure value, so
  // callers must go by the error, not by the ID.
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), v, 10);
  if (ec != std::errc() || ptr != last.data() + last.size()) return fail();
  *file_id = v;
  return {};
}

bool IsDirectoryBucket(std::string_view bucket_url) {
  if (bucket_url == kTestDirectoryBucket) return true;
  // Searches the whole text, not just its start, because ParseMultiBucketURL accepts leading
  // whitespace before the prefix.
  if (bucket_url.find(kMultiPrefix) != std::string_view::npos) {
    auto subs = ParseMultiBucketURL(bucket_url);
    if (!subs.ok()) {
      streamtypes::InvariantViolation(core::Errorf(
          "error parsing what looked like a multi bucket URL: %s: %w", bucket_url, subs.error()));
      return false;
    }
    for (const std::string& u : *subs) {
      if (IsDirectoryBucketURL(u)) return true;
    }
    return false;
  }
  return IsDirectoryBucketURL(bucket_url);
}

}  // namespace vt::stream::segmentpath
