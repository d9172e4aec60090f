#pragma once

// Bucket URL texts: the multi-bucket form, the parsed form of an ordinary bucket URL, and the
// rules that decide which kind of bucket a URL opens and how an S3 URL's query is completed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace vt::blob {

inline constexpr std::string_view kMultiBucketPrefix = "vellumtide_multi://";

// "vellumtide_multi://" then exactly three sub-URLs separated by "<>".
core::Result<std::vector<std::string>> ParseMultiBucketURL(std::string_view url);

// Query arguments: keys in byte order, values in the order written.
using Query = std::map<std::string, std::vector<std::string>>;

struct BucketURL {
  std::string scheme;  // lower case
  std::string host;    // with any port
  std::string path;    // decoded
  std::string raw_query;
  Query query;

  bool Has(const std::string& key) const { return query.count(key) > 0; }
  // The first value of the key, "" when absent.
  std::string First(const std::string& key) const;
  // The host without a port.
  std::string Hostname() const;
  // scheme://host + path + ("?" + raw_query when not empty).
  std::string String() const;
};

core::Result<BucketURL> ParseBucketURL(std::string_view text);

// Query-component escaping: unreserved characters stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);

// Keys in byte order with "endpoint" last; pairs joined by "&".
std::string EncodeQueryEndpointLast(const std::optional<Query>& query);

// Whether an s3 URL is opened with an assumed role (query "assumeRoleARN", or a role variable).
bool ShouldCreateBucketWithAssumeAWSRole(const BucketURL& u);

struct RoleChoice {
  std::string arn;
  std::string source;  // "bucket_specific_env_var", "default_env_var" or "query_argument"
};
// The role for an assume-role bucket: bucket-specific variable, default variable, then query.
RoleChoice FindAssumeRoleARN(const BucketURL& u);

// Step checks of an "s3" URL: refuses a misspelled s3ForcePathStyle and adds awssdk=v2 when
// neither awssdk nor s3ForcePathStyle is given. Returns the URL to open with.
core::Result<BucketURL> CompleteS3URL(std::string_view text, BucketURL u);

// The failure for a path on a scheme other than mem and file.
std::string NonEmptyPathMessage(std::string_view url, std::string_view path);

}  // namespace vt::blob
