// The export command against a real bucket: an agent writes segment files into s3rver, the
// aws program (behind a wrapper that adds the endpoint) copies them out, and jq reads the JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/s3_test_peer.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;

std::string Base64(std::string_view s) { return blob::Base64Encode(s); }

TEST(ExportE2ETest, AgentWrittenFilesExportTheProducedRecords) {
  for (const char* tool : {"kcat", "jq", "node"}) {
    ASSERT_TRUE(HaveCommand(tool)) << tool << " is missing: scripts/setup installs it";
  }
  // Debian's awscli, whatever other aws program comes first on PATH.
  const std::string real_aws = "/usr/bin/aws";
  ASSERT_TRUE(fs::exists(real_aws)) << real_aws << " is missing: scripts/setup installs awscli";
  auto s3 = blob::testing::S3TestPeer::Start();
  ASSERT_TRUE(s3) << blob::testing::S3TestPeer::MissingReason();
  Cluster cluster("export");
  cluster.StartAgent(0, {.env = {}, .flags = {"-bucketURL=" + s3->BucketURL()}});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  KafkajsCreateTopics(cluster, {{"exported", 1, {}}});

  // Keyed records with two headers, one with an empty key, then one with a null key.
  int status = -1;
  Shell("printf 'k1:v1\\nk2:<&>\\n:v3\\n' | timeout 60 kcat -P -b " + cluster.Broker() +
            " -t exported -K: -H h1=x -H h2=y 2>&1",
        &status);
  ASSERT_EQ(status, 0);
  Shell("printf 'v4\\n' | timeout 60 kcat -P -b " + cluster.Broker() + " -t exported 2>&1",
        &status);
  ASSERT_EQ(status, 0);

  // awscli reads no endpoint from the environment: a wrapper on PATH adds it.
  const fs::path bin = cluster.Dir() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream w(bin / "aws");
    w << "#!/bin/sh\nexec " << real_aws << " --endpoint-url " << s3->Endpoint()
      << " --region us-east-1 \"$@\"\n";
  }
  fs::permissions(bin / "aws", fs::perms::owner_all);
  const std::string path_env = "PATH=" + bin.string() + ":$PATH ";
  // The records reach the bucket with the agent's next upload: list and export until all four
  // are in files, within a bound.
  std::vector<json::object> records;
  std::vector<std::string> keys;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (records.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    records.clear();
    std::string listing = Shell(path_env + "timeout 60 aws s3 ls --recursive s3://" +
                                    std::string(blob::testing::S3TestPeer::kBucket) + "/ 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << listing;

    keys.clear();
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("vellumtide/");
      if (at != std::string::npos) keys.push_back(line.substr(at));
    }
    ASSERT_FALSE(keys.empty()) << listing;

    for (const auto& key : keys) {
      const std::string out = (cluster.Dir() / "out.json").string();
      std::string said =
          Shell(path_env + "timeout 60 " + Quoted(VT_BINARY) + " export -file-path " +
                    Quoted("s3://" + std::string(blob::testing::S3TestPeer::kBucket) + "/" + key) +
                    " -output-json-file " + Quoted(out) + " 2>&1",
                &status);
      ASSERT_EQ(status, 0) << key << ": " << said;
      Shell("jq -e .records " + Quoted(out) + " >/dev/null 2>&1", &status);
      ASSERT_EQ(status, 0) << key << ": jq could not read " << Shell("cat " + Quoted(out));
      std::ifstream in(out);
      std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The parsed document must outlive the loop over its members.
      const json::value parsed = json::parse(doc);
      for (const auto& r : parsed.at("records").as_array()) records.push_back(r.as_object());
    }
  }

  ASSERT_EQ(records.size(), 4u);

  // Written to standard output, the document reads as JSON as it stands.
  const std::string bucket = "s3://" + std::string(blob::testing::S3TestPeer::kBucket) + "/";
  std::string said = Shell(path_env + "timeout 60 " + Quoted(VT_BINARY) + " export -file-path " +
                               Quoted(bucket + keys.front()) +
                               " -output-json-file /dev/stdout | jq -e '.records | length > 0'",
                           &status);
  EXPECT_EQ(status, 0) << said;
  // A key that is not there: the aws program's own complaint is shown.
  said = Shell(path_env + "timeout 60 " + Quoted(VT_BINARY) + " export -file-path " +
                   Quoted(bucket + "vellumtide/missing") + " -output-json-file " +
                   Quoted((cluster.Dir() / "missing.json").string()) + " 2>&1",
               &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << said;
  EXPECT_NE(said.find("could not fetch file from s3: "), std::string::npos) << said;
  EXPECT_NE(said.find("(404)"), std::string::npos) << said;
  std::map<std::string, json::object> by_value;
  for (const auto& r : records) {
    ASSERT_TRUE(r.contains("value")) << json::serialize(r);
    by_value[std::string(r.at("value").as_string())] = r;
    EXPECT_EQ(r.at("timestamp_type"), json::value("create_time")) << json::serialize(r);
    EXPECT_TRUE(r.contains("timestamp_ns")) << json::serialize(r);
  }
  const json::array want_headers = {{{"key", "h1"}, {"value", Base64("x")}},
                                    {{"key", "h2"}, {"value", Base64("y")}}};
  const json::object& k1 = by_value[Base64("v1")];
  EXPECT_EQ(k1.at("key"), json::value(Base64("k1")));
  EXPECT_EQ(k1.at("headers"), json::value(want_headers));
  EXPECT_EQ(by_value[Base64("<&>")].at("key"), json::value(Base64("k2")));
  const json::object& empty_key = by_value[Base64("v3")];
  EXPECT_FALSE(empty_key.contains("key")) << json::serialize(empty_key);
  EXPECT_FALSE(empty_key.contains("key_is_null")) << json::serialize(empty_key);
  const json::object& null_key = by_value[Base64("v4")];
  EXPECT_EQ(null_key.at("key_is_null"), json::value(true)) << json::serialize(null_key);
  EXPECT_FALSE(null_key.contains("headers"));
}

}  // namespace
}  // namespace vt::e2e
