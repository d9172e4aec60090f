/*
 * Pins the helpers that turn flag strings into agent settings: the control-plane URL, the bucket
 * pair, the codec numbers, the tag list and the warning about clear-text transport. Successful
 * results are read through the result's value, failures through their message, so a changed
 * wording of the compared messages fails here too. The last test covers process-wide logging
 * values, and there the environment variable has to be set before the install call.
 */
#include "services/agent/app/agent_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pkg/logging/logger.h"
#include "services/agent/app/app.h"

namespace vt::app {
namespace {

TEST(AgentCommandTest, MetadataURL) {
  EXPECT_EQ(GetMetadataURL("", "http://127.0.0.1:1").value(), "http://127.0.0.1:1");
  // With neither a region nor a URL, the lookup falls back to us-east-1.
  EXPECT_EQ(GetMetadataURL("", "").value(), GetMetadataURL("us-east-1", "").value());
  EXPECT_EQ(GetMetadataURL("x", "y").error().message(),
            "you cannot define both -region and -metadataURL");
  // Region names are matched by exact case.
  EXPECT_EQ(GetMetadataURL("US-EAST-1", "").error().message(),
            "unsupported region US-EAST-1 requested (supported are: "
            "us-east-1,ap-southeast-1,us-west-2,eu-central-1)");
}

TEST(AgentCommandTest, BucketURLTable) {
  struct Case {
    std::string b, i, c, want_ingestion, want_compaction, want_error_prefix;
  } cases[] = {
      {"file:///d", "", "", "file:///d", "file:///d", ""},
      {"", "s3://a", "s3://b", "s3://a", "s3://b", ""},
      {"x", "y", "z", "", "", "bucketURL (VELLUMTIDE_BUCKET_URL) is mutually exclusive"},
      {"x", "y", "", "", "", "both ingestionBucketURL"},
      {"", "", "z", "", "", "both ingestionBucketURL"},
      {"", "", "", "", "",
       "bucketURL argument (or VELLUMTIDE_BUCKET_URL environment variable) "
       "cannot be empty"},
  };
  // The fourth row shows the order of the checks: "x", "y", "" both mixes bucketURL with another
  // URL and leaves the pair half filled, and the half-filled pair is what gets reported.
  for (const auto& c : cases) {
    auto r = ResolveBucketURLs(c.b, c.i, c.c);
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->ingestion, c.want_ingestion);
      EXPECT_EQ(r->compaction, c.want_compaction);
    } else {
      ASSERT_FALSE(r.ok());
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(r.error().message().rfind(c.want_error_prefix, 0), 0u) << r.error().message();
    }
  }
}

TEST(AgentCommandTest, EphemeralBuckets) {
  EXPECT_TRUE(*IsEphemeralBucket("mem://x"));
  EXPECT_TRUE(*IsEphemeralBucket("FILE:///tmp/d"));
  EXPECT_FALSE(*IsEphemeralBucket("s3://bucket"));
  // An unknown scheme counts as lasting storage; only a URL without a scheme is an error.
  EXPECT_FALSE(*IsEphemeralBucket("vellumtide_multi://weird"));
  EXPECT_FALSE(IsEphemeralBucket("no scheme").ok());
}

TEST(AgentCommandTest, CompressionAndTags) {
  // Fetch and storage number their codecs separately: zstd is 4 here and 2 below, so the codes
  // must not be exchanged.
  EXPECT_EQ(*FetchCompressionCode("zstd"), 4);
  EXPECT_EQ(*FetchCompressionCode("none"), 0);
  EXPECT_FALSE(FetchCompressionCode("LZ4").ok());
  EXPECT_EQ(*StorageCompressionCode("lz4"), 3);
  EXPECT_EQ(*StorageCompressionCode("zstd"), 2);
  EXPECT_EQ(StorageCompressionCode("none").error().message(), "Unsupported compression type: none");
  EXPECT_EQ(ParseTagsDenyList(" topic , ,group "), (std::vector<std::string>{"topic", "group"}));
  EXPECT_TRUE(ParseTagsDenyList("").empty());
}

TEST(AgentCommandTest, ClearTextControlPlaneOnlyOnLoopback) {
  // An Error converts to true when it holds a failure, so false here means the URL draws no
  // complaint.
  EXPECT_FALSE(CheckMetadataURLTransport("http://127.0.0.1:8090"));
  EXPECT_FALSE(CheckMetadataURLTransport("http://localhost/x"));
  EXPECT_FALSE(CheckMetadataURLTransport("http://[::1]:80"));
  EXPECT_FALSE(CheckMetadataURLTransport("https://metadata.example.com"));
  EXPECT_FALSE(CheckMetadataURLTransport("http://127.9.9.9"));
  EXPECT_FALSE(CheckMetadataURLTransport("http://LocalHost:8090"));
  EXPECT_TRUE(CheckMetadataURLTransport("http://10.0.0.5:8090"));
  // The host is what the URL names, not the text before a colon or an "@".
  EXPECT_TRUE(CheckMetadataURLTransport("http://127.0.0.1@evil.example"));
  EXPECT_TRUE(CheckMetadataURLTransport("http://127.0.0.1:x@evil.example:8090/"));
  EXPECT_TRUE(CheckMetadataURLTransport("http://localhost.evil.example"));
  EXPECT_TRUE(CheckMetadataURLTransport("HTTP://evil.example"));
}

TEST(ProcessLogValuesTest, PrivateAddressesAndKafkaKeyNames) {
  ::setenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE", "10.9.8.7", 1);
  InstallProcessLogValues();
  ::unsetenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE");
  // The installed value outlives the variable, which is already unset here.
  EXPECT_EQ(logging::PrivateIPs(), std::optional(std::vector<std::string>{"10.9.8.7"}));
  EXPECT_TRUE(logging::KafkaKey(3).Equal(logging::StringAttr("kafka_key", "Metadata")));
  EXPECT_TRUE(logging::KafkaKey(0).Equal(logging::StringAttr("kafka_key", "Produce")));
  // Without the override the search finds the machine's addresses, loopback when it has none.
  InstallProcessLogValues();
  ASSERT_TRUE(logging::PrivateIPs().has_value());
  EXPECT_FALSE(logging::PrivateIPs()->empty());
}

}  // namespace
}  // namespace vt::app
