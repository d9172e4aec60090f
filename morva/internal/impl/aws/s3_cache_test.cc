#include "morva/internal/impl/aws/s3_cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/codec/read_limit.h"
#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/test_util.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws {
namespace {

namespace s3 = vt::blob::s3;
using testing::BuildAndRun;
using testing::PeerClient;
using vt::blob::testing::S3TestPeer;

// The cache resource `c` on the endpoint's bucket, lines as input and the processors given; each
// failure becomes the message "failed: <error>".
std::string Stream(const std::string& endpoint, const std::string& record, const std::string& lines,
                   const std::string& processors) {
  return "cache_resources:\n"
         "  - label: c\n"
         "    aws_s3:\n"
         "      bucket: vt-test\n"
         "      content_type: text/cached\n"
         "      force_path_style_urls: true\n"
         "      region: us-east-1\n"
         "      endpoint: '" +
         endpoint +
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

std::string Stream(const S3TestPeer& peer, const std::string& record, const std::string& lines,
                   const std::string& processors) {
  return Stream(peer.Endpoint(), record, lines, processors);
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

// One call of the cache, by its operator's name; its error.
vt::core::Task<vt::core::Error> Call(std::shared_ptr<pub::service::Cache> c, std::string op,
                                     std::string key = "k") {
  const vt::core::Context ctx = vt::core::Context::Background();
  if (op == "get") {
    vt::core::Result<std::string> v = co_await c->Get(ctx, key);
    co_return v.ok() ? vt::core::Error() : v.error();
  }
  if (op == "set") co_return co_await c->Set(ctx, key, "v", std::nullopt);
  if (op == "add") co_return co_await c->Add(ctx, key, "v", std::nullopt);
  co_return co_await c->Delete(ctx, key);
}

// An empty key names no object: its request would go to the bucket itself, where a GET lists
// the bucket, a PUT creates it and a DELETE removes it. Every call with it fails without a
// request, and the bucket is left as it was.
TEST(S3Cache, AnEmptyKeyNamesNoObject) {
  auto peer = S3TestPeer::Start(/*log_requests=*/true);
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  testing::DirectBuild build;
  auto p =
      build.Parse(s3CacheSpec(),
                  R"({"bucket":"vt-test","region":"us-east-1","force_path_style_urls":true,)"
                  R"("retries":{"initial_interval":"1ms","max_interval":"1ms",)"
                  R"("max_elapsed_time":"5ms"},"endpoint":")" +
                      peer->Endpoint() + R"(","credentials":{"id":"S3RVER","secret":"S3RVER"}})");
  vt::core::Result<std::shared_ptr<pub::service::Cache>> cache = NewS3CacheFromParsed(p.first);
  ASSERT_TRUE(cache.ok()) << cache.error().message();
  for (const char* op : {"get", "set", "add", "delete"}) {
    SCOPED_TRACE(op);
    vt::core::Error err = vt::core::RunSync(Call(*cache, op, ""));
    EXPECT_NE(err.message().find("an object key cannot be empty"), std::string::npos)
        << (err ? err.message() : "no error");
  }
  EXPECT_EQ(peer->Requests(), std::vector<std::string>{});
  auto c = PeerClient(*peer);
  EXPECT_FALSE(vt::core::RunSync(
      c->PutObject(vt::core::Context::Background(), S3TestPeer::kBucket, "after", "v", {})));
}

// A server that takes a call in and never answers holds a cache call no longer than the call
// time-out, a Get's body that stops arriving included; the call then fails, and with the back-off
// spent by then it is not tried again.
TEST(S3Cache, StalledCallsFailAfterTheCallTimeout) {
  struct Case {
    std::string op, stall;  // stall: the kind of call held; "body": the object's body stops
    std::string error;
  };
  const Case cases[] = {
      {"get", "GET", "no answer within 30s: Get "},
      {"get", "body", "no answer within 30s: s3: GetObject \"k\": reading body"},
      {"set", "PUT", "context deadline exceeded"},
      {"add", "HEAD", "context deadline exceeded"},
      {"delete", "DELETE", "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.stall);
    vt::core::FakeClock clock;
    testing::ScriptedS3 fake;
    testing::ScriptedS3::Object o;
    o.parts = {"held"};
    o.stallAfterParts = c.stall == "body";
    fake.Put("k", o);
    if (c.stall != "body") fake.Stall(c.stall);
    testing::DirectBuild build;
    auto p = build.Parse(s3CacheSpec(), R"({"bucket":"vt-test","region":"us-east-1",)"
                                        R"("force_path_style_urls":true,"endpoint":")" +
                                            fake.Endpoint() +
                                            R"(","credentials":{"id":"k","secret":"s"}})");
    vt::core::Result<std::shared_ptr<pub::service::Cache>> cache =
        NewS3CacheFromParsed(p.first, clock);
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    std::future<vt::core::Error> done = boost::asio::co_spawn(
        vt::core::Executor::Default().executor(), Call(*cache, c.op), boost::asio::use_future);
    const std::string kind = c.stall == "body" ? "GET" : c.stall;
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] {
          return (c.stall == "body" ? fake.Waiting() > 0 : fake.Seen(kind) > 0) &&
                 clock.NextDue().has_value();
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(*clock.NextDue() - clock.Now(), kCallTimeout);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] {
          if (std::optional<vt::core::TimePoint> due = clock.NextDue()) {
            clock.Advance(*due - clock.Now());
          }
          return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(20)));
    vt::core::Error err = done.get();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_EQ(fake.Seen(kind), 1);
  }
}

// A Get holds at most the process-wide cap of a stream in memory: an object of exactly the cap
// is read, one byte more fails the Get instead of growing memory.
TEST(S3Cache, GetOfAnObjectAboveTheStreamCapFails) {
  const int64_t before = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(100000);
  testing::ScriptedS3 fake;
  testing::ScriptedS3::Object fits, over;
  fits.parts = {std::string(60000, 'a'), std::string(40000, 'b')};
  over.parts = {std::string(60000, 'a'), std::string(40001, 'b')};
  fake.Put("fits", fits);
  fake.Put("over", over);
  vt::core::Error err =
      BuildAndRun(Stream(fake.Endpoint(), "s3c-cap", "[fits, over]",
                         "    - cache: {resource: c, operator: get, key: '${!content()}'}\n"));
  codec::SetMaxStreamBytes(before);
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> written = Written("s3c-cap");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], std::string(60000, 'a') + std::string(40000, 'b'));
  EXPECT_NE(written[1].find("stream exceeds the limit of 100000 bytes held in memory"),
            std::string::npos)
      << written[1];
}

}  // namespace
}  // namespace morva::impl::aws
