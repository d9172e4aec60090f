// The DynamoDB cache, output and PartiQL processor, built from YAML: against dynalite for what
// the service stores, against a recording fake for call counts, unprocessed items and
// BatchExecuteStatement.

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/dynamodb_cache.h"
#include "morva/internal/impl/aws/dynamodb_fake_test.h"
#include "morva/internal/impl/aws/dynamodb_output.h"
#include "morva/internal/impl/aws/dynamodb_partiql.h"
#include "morva/internal/impl/aws/test_util.h"
#include "pkg/blob/dynamodb/clients.h"
#include "pkg/blob/node_peer.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws {
namespace {

namespace json = boost::json;
namespace dynamodb = vt::blob::dynamodb;
using dynamodb::AttributeValue;
using testing::BuildAndRun;
using testing::DynamoDBFake;
using vt::core::Context;

// Every stream here shares one stepped clock: expiry times are read off it.
vt::core::FakeClock& Clock() {
  static vt::core::FakeClock* c = new vt::core::FakeClock();
  return *c;
}

// The AWS components of this file registered on the stepped clock, beside the test plug-ins.
std::shared_ptr<pub::service::Environment> ClockedEnv() {
  static std::shared_ptr<pub::service::Environment> env = [] {
    (void)testing::NewEnv();  // the mapping grammar and the process-wide registries
    static bundle::EnvironmentPtr reg = bundle::Environment::New();
    auto e = std::make_shared<pub::service::Environment>(pub::service::EnvironmentOver(*reg));
    EXPECT_FALSE(impl::pure::RegisterPure(*e));
    EXPECT_FALSE(pub::service::testplugins::RegisterAll(*e));
    EXPECT_FALSE(RegisterDynamoDBCache(*e, Clock()));
    EXPECT_FALSE(RegisterDynamoDBOutput(*e, Clock()));
    EXPECT_FALSE(RegisterDynamoDBPartiQL(*e));
    return e;
  }();
  return env;
}

vt::core::Error RunStream(const std::string& yaml) {
  pub::service::StreamBuilder b(ClockedEnv());
  if (vt::core::Error err = b.SetYAML(yaml)) return err;
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) return s.error();
  return vt::core::RunSync((*s)->Run(Context::Background()));
}

std::vector<std::string> Written(const std::string& record) {
  auto rec = pub::service::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->written;
}

std::vector<std::string> Acks(const std::string& record) {
  auto rec = pub::service::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->acks;
}

std::string Session(const std::string& endpoint) {
  return "      region: us-east-1\n      endpoint: '" + endpoint +
         "'\n      credentials: {id: DDBKEY, secret: s}\n";
}

// The cache resource `c` over the table; the input lines, the processors, each failure written
// as "failed: <error>".
std::string CacheStream(const std::string& endpoint, const std::string& table,
                        const std::string& extra, const std::string& record,
                        const std::string& lines, const std::string& processors) {
  return "cache_resources:\n  - label: c\n    aws_dynamodb:\n      table: " + table +
         "\n      hash_key: id\n      data_key: data\n" + extra + Session(endpoint) +
         "input:\n  test_lines:\n    record: " + record + "\n    lines: " + lines +
         "\npipeline:\n  threads: 1\n  processors:\n" + processors +
         "    - mapping: 'root = if errored() { \"failed: \" + error() } else { "
         "content().string() }'\n"
         "output:\n  test_collect: {record: " +
         record + "}\n";
}

// dynalite on a free loopback port; tables become ACTIVE 2 s after they are created, so one
// created just before a build is still CREATING.
class DynaliteDynamoDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = vt::blob::testing::NodePeer::Start("dynalite/cli.js", [](int port) {
              return std::vector<std::string>{"--host", "127.0.0.1", "--port",
                                              std::to_string(port), "--createTableMs", "2000"};
            }).release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peer_) << "dynalite (npm package under tests/peers) and node are needed";
    auto c = dynamodb::LocalClient(peer_->Endpoint());
    ASSERT_TRUE(c.ok());
    client_ = *c;
  }

  std::string Endpoint() const { return peer_->Endpoint(); }

  // A new table keyed by the string `id`; waits until it is ACTIVE unless told not to.
  std::string Table(const std::string& name, bool wait = true) {
    static std::atomic<int> n{0};
    std::string t = name + std::to_string(n++);
    vt::core::Error err =
        vt::core::RunSync(client_->CreateTable(Context::Background(), t, {{"id", "S", "HASH"}}));
    EXPECT_FALSE(err) << err.message();
    if (wait) {
      EXPECT_TRUE(vt::e2e::WaitUntil(
          [&] {
            auto st = vt::core::RunSync(client_->DescribeTable(Context::Background(), t));
            return st.ok() && *st == "ACTIVE";
          },
          std::chrono::seconds(20)));
    }
    return t;
  }

  std::map<std::string, dynamodb::Item> Items(const std::string& table) {
    std::map<std::string, dynamodb::Item> out;
    dynamodb::QueryRequest q;
    q.table = table;
    for (;;) {
      auto page = vt::core::RunSync(client_->Scan(Context::Background(), q));
      EXPECT_TRUE(page.ok()) << page.error().message();
      if (!page.ok()) return out;
      for (auto& it : page->items) out[it["id"].s] = it;
      if (page->last_evaluated_key.empty()) return out;
      q.exclusive_start_key = page->last_evaluated_key;
    }
  }

  static vt::blob::testing::NodePeer* peer_;
  dynamodb::ClientPtr client_;
};
vt::blob::testing::NodePeer* DynaliteDynamoDB::peer_ = nullptr;

// A table still being created, or one that does not exist, fails the build.
TEST_F(DynaliteDynamoDB, CacheNeedsAnActiveTable) {
  std::string creating = Table("creating", /*wait=*/false);
  vt::core::Error err =
      RunStream(CacheStream(Endpoint(), creating, "", "ddb-inactive", "[a]", "    - noop: {}\n"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("table '" + creating + "' must be active"), std::string::npos)
      << err.message();
  err = RunStream(CacheStream(Endpoint(), "missing", "", "ddb-missing", "[a]", "    - noop: {}\n"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("ResourceNotFoundException"), std::string::npos) << err.message();
}

// Set, Get, Add of a present and of a new key, Delete (twice: a missing key deletes fine); a
// value stored as a string is not found.
TEST_F(DynaliteDynamoDB, CacheGetSetAddDelete) {
  std::string t = Table("cache");
  dynamodb::Item text;
  text["id"] = AttributeValue::S("text");
  text["data"] = AttributeValue::S("not binary");
  ASSERT_FALSE(vt::core::RunSync(client_->PutItem(Context::Background(), t, text)));

  const std::string get = "    - cache: {resource: c, operator: get, key: '${!content()}'}\n";
  vt::core::Error err = RunStream(CacheStream(
      Endpoint(), t, "", "ddb-set", "[k1]",
      "    - cache: {resource: c, operator: set, key: '${!content()}', value: 'v1'}\n" + get));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("ddb-set"), std::vector<std::string>{"v1"});

  err = RunStream(CacheStream(Endpoint(), t, "", "ddb-add", "[k1, k2]",
                        "    - cache: {resource: c, operator: add, key: '${!content()}', value: "
                        "'added'}\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("ddb-add"), (std::vector<std::string>{"failed: key already exists: k1", "k2"}));
  std::map<std::string, dynamodb::Item> items = Items(t);
  EXPECT_EQ(items["k1"]["data"], AttributeValue::B("v1"));
  EXPECT_EQ(items["k2"]["data"], AttributeValue::B("added"));
  EXPECT_EQ(items["k2"].size(), 2u) << "no expiry attribute without ttl_key";

  err = RunStream(CacheStream(Endpoint(), t, "", "ddb-get", "[k2, text, absent]", get));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("ddb-get"),
            (std::vector<std::string>{
                "added", "failed: operator failed for key 'text': key does not exist",
                "failed: operator failed for key 'absent': key does not exist"}));

  err = RunStream(CacheStream(Endpoint(), t, "", "ddb-del", "[k2]",
                        "    - cache: {resource: c, operator: delete, key: '${!content()}'}\n"
                        "    - cache: {resource: c, operator: delete, key: '${!content()}'}\n" +
                            get));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("ddb-del"),
            std::vector<std::string>{"failed: operator failed for key 'k2': key does not exist"});
  EXPECT_EQ(Items(t).count("k2"), 0u);
}

// With ttl_key, a TTL of 60 s writes the stepped clock's time plus 60 as N; default_ttl serves
// the writes without a TTL of their own.
TEST_F(DynaliteDynamoDB, CacheTTLFromTheSteppedClock) {
  std::string t = Table("ttl");
  Clock().Advance(std::chrono::seconds(17));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock().WallNow().time_since_epoch())
          .count();
  vt::core::Error err = RunStream(CacheStream(
      Endpoint(), t, "      ttl_key: expires\n      default_ttl: 1h\n", "ddb-ttl", "[a, b]",
      "    - cache: {resource: c, operator: set, key: 'a', value: 'x', ttl: 60s}\n"
      "    - cache: {resource: c, operator: add, key: 'b', value: 'y'}\n"));
  ASSERT_FALSE(err) << err.message();
  std::map<std::string, dynamodb::Item> items = Items(t);
  EXPECT_EQ(items["a"]["expires"], AttributeValue::N(now + 60));
  EXPECT_EQ(items["b"]["expires"], AttributeValue::N(now + 3600));
}

// The cache output hands the cache 60 items in one call: they go in batches of at most 25
// (dynalite refuses more) and all arrive.
TEST_F(DynaliteDynamoDB, CacheSetMultiOfSixty) {
  std::string t = Table("multi");
  std::string lines = "[";
  for (int i = 0; i < 60; ++i) lines += (i ? ", m" : "m") + std::to_string(i);
  lines += "]";
  vt::core::Error err = RunStream(
      "cache_resources:\n  - label: c\n    aws_dynamodb:\n      table: " + t +
      "\n      hash_key: id\n      data_key: data\n" + Session(Endpoint()) +
      "input:\n  test_batch_lines:\n    record: ddb-multi\n    lines: " + lines +
      "\noutput:\n  cache: {target: c, key: '${!content()}'}\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("ddb-multi"), std::vector<std::string>{""});
  std::map<std::string, dynamodb::Item> items = Items(t);
  ASSERT_EQ(items.size(), 60u);
  EXPECT_EQ(items["m59"]["data"], AttributeValue::B("m59"));
}

// The fake refuses the condition: one PutItem, and the add fails with "key already exists"
// without a retry.
TEST(DynamoDBCacheFake, AddOfAPresentKeyIsOnePut) {
  DynamoDBFake fake([](const std::string& op, const json::object&) {
    if (op == "PutItem") {
      return DynamoDBFake::Refusal(400, "ConditionalCheckFailedException", "The conditional "
                                   "request failed");
    }
    return DynamoDBFake::Answer{};
  });
  vt::core::Error err = RunStream(CacheStream(
      fake.URL(), "t", "", "ddb-fake-add", "[k]",
      "    - cache: {resource: c, operator: add, key: '${!content()}', value: 'v'}\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("ddb-fake-add"), std::vector<std::string>{"failed: key already exists: k"});
  std::vector<DynamoDBFake::Call> puts = fake.Calls("PutItem");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body.at("ConditionExpression").as_string(), "attribute_not_exists(#k)");
  EXPECT_EQ(json::serialize(puts[0].body.at("ExpressionAttributeNames")), "{\"#k\":\"id\"}");
  EXPECT_FALSE(puts[0].body.contains("ExpressionAttributeValues"));
}

// The fake leaves the last two items of every batch write unprocessed: only those two are sent
// again, until the back-off stops with "failed to set 2 items".
TEST(DynamoDBCacheFake, UnprocessedItemsAreResentThenReported) {
  DynamoDBFake fake([](const std::string& op, const json::object& body) {
    if (op != "BatchWriteItem") return DynamoDBFake::Answer{};
    const json::array& reqs = body.at("RequestItems").as_object().at("t").as_array();
    json::array left(reqs.end() - std::min<size_t>(2, reqs.size()), reqs.end());
    return DynamoDBFake::Answer{200, {{"UnprocessedItems", {{"t", left}}}}};
  });
  // On the process clock, with waits of a millisecond for half a second.
  vt::core::Error err = BuildAndRun(
      "cache_resources:\n  - label: c\n    aws_dynamodb:\n      table: t\n      hash_key: "
      "id\n      data_key: data\n      retries: {initial_interval: 1ms, max_interval: 1ms, "
      "max_elapsed_time: 500ms}\n" +
      Session(fake.URL()) +
      "input:\n  test_batch_lines:\n    record: ddb-unproc\n    lines: [a, b, c, d, e]\n"
      "output:\n  cache: {target: c, key: '${!content()}'}\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("ddb-unproc"), std::vector<std::string>{"failed to set 2 items"});
  std::vector<DynamoDBFake::Call> calls = fake.Calls("BatchWriteItem");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].body.at("RequestItems").as_object().at("t").as_array().size(), 5u);
  for (size_t i = 1; i < calls.size(); ++i) {
    const json::array& sent = calls[i].body.at("RequestItems").as_object().at("t").as_array();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("PutRequest").at("Item").at("id").at("S").as_string(), "d");
    EXPECT_EQ(sent[1].at("PutRequest").at("Item").at("id").at("S").as_string(), "e");
  }
}

}  // namespace
}  // namespace morva::impl::aws
