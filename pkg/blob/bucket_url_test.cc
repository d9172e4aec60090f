/*
 * Checks the bucket URL parsing and the S3 query and role rules, mostly through tables of inputs
 * with exact results. Error texts are compared in full where a table gives them, so rewording a
 * message in the implementation breaks these tests. The role test changes process-wide environment
 * variables step by step, and its fixture clears them afterwards.
 */
#include "pkg/blob/bucket_url.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vt::blob {
namespace {

TEST(ParseMultiBucketURL, Forms) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string err;
  };
  const Case cases[] = {
      {"vellumtide_multi://mem://a<>file:///tmp/b<>s3://c?region=r",
       {"mem://a", "file:///tmp/b", "s3://c?region=r"},
       ""},
      {"  vellumtide_multi://mem://a<> mem://b <>mem://c\n",
       {"mem://a", " mem://b ", "mem://c"},
       ""},
      {"vellumtide_multi://mem://a<><>mem://c", {"mem://a", "", "mem://c"}, ""},
      {"mem://a<>mem://b<>mem://c", {}, "url does not have vellumtide_multi:// prefix"},
      {"vellumtide_multi://mem://a<>mem://b",
       {},
       "multi bucket URL must contain exactly 3 sub URLs, but found: 2"},
      {"vellumtide_multi://a<>b<>c<>d",
       {},
       "multi bucket URL must contain exactly 3 sub URLs, but found: 4"},
      {"vellumtide_multi://a<>vellumtide_multi://b<>c",
       {},
       "sub URL: vellumtide_multi://b contained vellumtide_multi:// prefix which is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = ParseMultiBucketURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ParseBucketURL, Parts) {
  // Covers several rules at once: the scheme is lower-cased, the port stays in host but not in
  // Hostname, "%2F" in a value decodes to a slash, and the repeated x keeps both values in order.
  auto u = ParseBucketURL("S3://my-bucket:9000?region=us-east-1&prefix=a%2Fb%2F&x=1&x=2");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "s3");
  EXPECT_EQ(u->host, "my-bucket:9000");
  EXPECT_EQ(u->Hostname(), "my-bucket");
  EXPECT_EQ(u->path, "");
  EXPECT_EQ(u->First("prefix"), "a/b/");
  EXPECT_EQ(u->query.at("x"), (std::vector<std::string>{"1", "2"}));

  auto f = ParseBucketURL("file:///tmp/some%20dir");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->path, "/tmp/some dir");

  // Four separate reasons to fail: no "://" at all, a blank in the host, a control character, and
  // a malformed escape in the path. The same bad escape in a query would merely drop its pair.
  EXPECT_FALSE(ParseBucketURL("no scheme here").ok());
  EXPECT_FALSE(ParseBucketURL("s3://bad host").ok());
  EXPECT_FALSE(ParseBucketURL("s3://b\x01").ok());
  EXPECT_FALSE(ParseBucketURL("file:///bad%zzescape").ok());
}

TEST(EncodeQueryEndpointLast, Order) {
  EXPECT_EQ(EncodeQueryEndpointLast(std::nullopt), "");
  Query q;
  q["region"] = {"r"};
  q["endpoint"] = {"http://127.0.0.1:9000"};
  q["zone"] = {"z"};
  q["awssdk"] = {"v2"};
  // A blank in a key or value becomes "+", and an "&" inside a value must be escaped or it would
  // split the pair. The two values give two pairs under the same key.
  q["sp ace"] = {"a b", "c&d"};
  EXPECT_EQ(
      EncodeQueryEndpointLast(q),
      "awssdk=v2&region=r&sp+ace=a+b&sp+ace=c%26d&zone=z&endpoint=http%3A%2F%2F127.0.0.1%3A9000");
}

TEST(CompleteS3URL, QueryRules) {
  struct Case {
    std::string in;
    std::string want_query;  // "" with err set: must fail
    bool fails;
  };
  // The query is rewritten only where awssdk=v2 gets added. That is why "endpoint=e&awssdk=v1"
  // keeps endpoint in front, while "region=r&endpoint=e&zone=z" comes back with awssdk first and
  // endpoint last.
  const Case cases[] = {
      {"s3://b?region=r", "awssdk=v2&region=r", false},
      {"s3://b?s3ForcePathStyle=true", "s3ForcePathStyle=true", false},
      {"s3://b?s3forcepathstyle=true", "", true},
      {"s3://b?endpoint=e&awssdk=v1", "endpoint=e&awssdk=v1", false},
      {"s3://b?region=r&endpoint=e&zone=z", "awssdk=v2&region=r&zone=z&endpoint=e", false},
      {"s3://b", "awssdk=v2", false},
  };
  for (const auto& c : cases) {
    auto u = ParseBucketURL(c.in);
    ASSERT_TRUE(u.ok());
    auto r = CompleteS3URL(c.in, *u);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.in;
      // The message quotes the URL as passed in, not a form rebuilt from its parts.
      EXPECT_EQ(r.error().message(),
                "bucketURL: " + c.in +
                    " contains the string s3ForcePathStyle, but s3ForcePathStyle was not found in "
                    "the parsed query arguments, is the casing and URL encoding correct?");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->raw_query, c.want_query) << c.in;
  }
}

// TearDown runs even when an assertion ends the test early, so the role variables cannot leak into
// later tests of the process.
class AssumeRoleEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_DEFAULT");
    unsetenv("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_my-bucket");
  }
};

// The steps build on each other: first no variable is set, then the default, then the one for this
// bucket. The expectations hold only in that order.
TEST_F(AssumeRoleEnv, DecisionAndSource) {
  auto plain = *ParseBucketURL("s3://my-bucket?region=r");
  auto query = *ParseBucketURL("s3://my-bucket?assumeRoleARN=arn:q");
  // An argument without a value still asks for an assumed role, though the ARN found for it is
  // empty.
  auto empty = *ParseBucketURL("s3://my-bucket?assumeRoleARN=");
  auto mem = *ParseBucketURL("mem://");
  EXPECT_FALSE(ShouldCreateBucketWithAssumeAWSRole(plain));
  EXPECT_TRUE(ShouldCreateBucketWithAssumeAWSRole(query));
  EXPECT_TRUE(ShouldCreateBucketWithAssumeAWSRole(empty));
  EXPECT_EQ(FindAssumeRoleARN(query).source, "query_argument");
  EXPECT_EQ(FindAssumeRoleARN(empty).arn, "");

  // The default turns on the role for the plain s3 URL, has no effect on mem and gs URLs, and
  // overrides the ARN given in the query.
  setenv("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_DEFAULT", "arn:default", 1);
  EXPECT_TRUE(ShouldCreateBucketWithAssumeAWSRole(plain));
  EXPECT_FALSE(ShouldCreateBucketWithAssumeAWSRole(mem));
  EXPECT_FALSE(ShouldCreateBucketWithAssumeAWSRole(*ParseBucketURL("gs://my-bucket")));
  EXPECT_EQ(FindAssumeRoleARN(query).arn, "arn:default");
  EXPECT_EQ(FindAssumeRoleARN(query).source, "default_env_var");

  // The name ends in the URL's host, "my-bucket", so this variable applies to that bucket alone
  // and wins over the default that is still set.
  setenv("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_my-bucket", "arn:specific", 1);
  EXPECT_EQ(FindAssumeRoleARN(query).arn, "arn:specific");
  EXPECT_EQ(FindAssumeRoleARN(query).source, "bucket_specific_env_var");
}

}  // namespace
}  // namespace vt::blob
