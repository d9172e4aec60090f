#include "morva/internal/impl/aws/s3_cache.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/test_util.h"

namespace morva::impl::aws {
namespace {

namespace s3 = vt::blob::s3;
using testing::BuildAndRun;
using testing::PeerClient;
using vt::blob::testing::S3TestPeer;

// The cache resource `c` on the peer's bucket, lines as input and the processors given; each
// failure becomes the message "failed: <error>".
std::string Stream(const S3TestPeer& peer, const std::string& record, const std::string& lines,
                   const std::string& processors) {
  return "cache_resources:\n"
         "  - label: c\n"
         "    aws_s3:\n"
         "      bucket: vt-test\n"
         "      content_type: text/cached\n"
         "      force_path_style_urls: true\n"
         "      region: us-east-1\n"
         "      endpoint: '" +
         peer.Endpoint() +
         "'\n"
         "      credentials: {id: S3RVER, secret: S3RVER}\n"
         "input:\n  test_lines:\n    record: " +
         record + "\n    lines: " + lines +
         "\n"
         "pipeline:\n  threads: 1\n  processors:\n" +
         processors +
         "    - mapping: 'root = if errored() { \"failed: \" + error() } else { content().string() "
         "}'\n"
         "output:\n  test_collect: {record: " +
         record + "}\n";
}

std::vector<std::string> Written(const std::string& record) {
  auto rec = pub::service::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->written;
}

vt::core::Result<std::string> Body(s3::Client& c, const std::string& key) {
  auto stream = vt::core::RunSync(
      c.GetObject(vt::core::Context::Background(), S3TestPeer::kBucket, key, 0, -1));
  if (!stream.ok()) return stream.error();
  return vt::blob::testing::ReadAllOf(**stream);
}

// Add refuses a key whose object exists and leaves it unchanged; a new key is stored with the
// configured content type; Get reads it back and Delete removes it.
TEST(S3Cache, AddSetGetDelete) {
  auto peer = S3TestPeer::Start();
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  auto c = PeerClient(*peer);
  vt::core::Error put = vt::core::RunSync(
      c->PutObject(vt::core::Context::Background(), S3TestPeer::kBucket, "exists", "old", {}));
  ASSERT_FALSE(put);
  vt::core::Error err = BuildAndRun(Stream(*peer, "s3c-add", "[exists, fresh]",
                                           "    - cache: {resource: c, operator: add, key: "
                                           "'${!content()}', value: 'new ${!content()}'}\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> written = Written("s3c-add");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find("failed: "), std::string::npos) << written[0];
  EXPECT_NE(written[0].find("key already exists"), std::string::npos) << written[0];
  EXPECT_EQ(written[1], "fresh");
  EXPECT_EQ(*Body(*c, "exists"), "old");
  EXPECT_EQ(*Body(*c, "fresh"), "new fresh");
  auto attrs = vt::core::RunSync(
      c->HeadObject(vt::core::Context::Background(), S3TestPeer::kBucket, "fresh"));
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->content_type, "text/cached");

  err = BuildAndRun(Stream(*peer, "s3c-get", "[fresh, exists]",
                           "    - cache: {resource: c, operator: set, key: 'exists', value: 'set "
                           "${!content()}'}\n"
                           "    - cache: {resource: c, operator: get, key: '${!content()}'}\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("s3c-get"), (std::vector<std::string>{"new fresh", "set exists"}));

  err = BuildAndRun(Stream(*peer, "s3c-del", "[fresh]",
                           "    - cache: {resource: c, operator: delete, key: '${!content()}'}\n"));
  ASSERT_FALSE(err) << err.message();
  vt::core::Result<std::string> gone = Body(*c, "fresh");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(vt::core::Is(gone.error(), vt::blob::ErrNotFound()));
}

// A missing key ends Get at once with "key does not exist": one request, no retry waits.
TEST(S3Cache, GetOfAMissingKeyIsNotRetried) {
  auto peer = S3TestPeer::Start(/*log_requests=*/true);
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  vt::core::Error err =
      BuildAndRun(Stream(*peer, "s3c-missing", "[nothing]",
                         "    - cache: {resource: c, operator: get, key: '${!content()}'}\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> written = Written("s3c-missing");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("key does not exist"), std::string::npos) << written[0];
  int gets = 0;
  for (const std::string& r : peer->Requests()) {
    if (r.rfind("GET /vt-test/nothing", 0) == 0) ++gets;
  }
  EXPECT_EQ(gets, 1);
}

}  // namespace
}  // namespace morva::impl::aws
