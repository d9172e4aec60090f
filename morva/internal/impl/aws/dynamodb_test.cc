// The DynamoDB cache, output and PartiQL processor, built from YAML: against dynalite for what
// the service stores, against a recording fake for call counts, unprocessed items and
// BatchExecuteStatement.

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/clocked_test_util.h"
#include "morva/internal/impl/aws/dynamodb_cache.h"
#include "morva/internal/impl/aws/dynamodb_fake_test.h"
#include "morva/internal/impl/aws/dynamodb_output.h"
#include "morva/internal/impl/aws/dynamodb_partiql.h"
#include "morva/internal/impl/aws/session.h"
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

using testing::Acks;
using testing::Clock;
using testing::Written;

vt::core::Error RunStream(const std::string& yaml) { return testing::RunClocked(yaml); }

std::string SessionYAML(const std::string& endpoint, const std::string& indent = "      ") {
  return indent + "region: us-east-1\n" + indent + "endpoint: '" + endpoint + "'\n" + indent +
         "credentials: {id: DDBKEY, secret: s}\n";
}

// The cache resource `c` over the table; the input lines, the processors, each failure written
// as "failed: <error>".
std::string CacheStream(const std::string& endpoint, const std::string& table,
                        const std::string& extra, const std::string& record,
                        const std::string& lines, const std::string& processors) {
  return "cache_resources:\n  - label: c\n    aws_dynamodb:\n      table: " + table +
         "\n      hash_key: id\n      data_key: data\n" + extra + SessionYAML(endpoint) +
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
              return std::vector<std::string>{
                  "--host", "127.0.0.1", "--port", std::to_string(port), "--createTableMs", "2000"};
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

  err = RunStream(
      CacheStream(Endpoint(), t, "", "ddb-add", "[k1, k2]",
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

  err =
      RunStream(CacheStream(Endpoint(), t, "", "ddb-del", "[k2]",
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
  vt::core::Error err =
      RunStream("cache_resources:\n  - label: c\n    aws_dynamodb:\n      table: " + t +
                "\n      hash_key: id\n      data_key: data\n" + SessionYAML(Endpoint()) +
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
      return DynamoDBFake::Refusal(400, "ConditionalCheckFailedException",
                                   "The conditional "
                                   "request failed");
    }
    return DynamoDBFake::Answer{};
  });
  vt::core::Error err = RunStream(
      CacheStream(fake.URL(), "t", "", "ddb-fake-add", "[k]",
                  "    - cache: {resource: c, operator: add, key: '${!content()}', value: 'v'}\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("ddb-fake-add"), std::vector<std::string>{"failed: key already exists: k"});
  std::vector<DynamoDBFake::Call> puts = fake.Calls("PutItem");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body.at("ConditionExpression").as_string(), "attribute_not_exists(#k)");
  EXPECT_EQ(json::serialize(puts[0].body.at("ExpressionAttributeNames")), "{\"#k\":\"id\"}");
  EXPECT_FALSE(puts[0].body.contains("ExpressionAttributeValues"));
}

// After an idle spell longer than max_elapsed_time, the first failure of a call is still
// retried: each call has a back-off of its own. The waits run on the stepped clock.
TEST(DynamoDBCacheFake, FirstFailureAfterAnIdleSpellIsRetried) {
  std::atomic<int> puts{0};
  DynamoDBFake fake([&](const std::string& op, const json::object&) {
    if (op == "PutItem" && puts.fetch_add(1) == 0) {
      return DynamoDBFake::Refusal(400, "ValidationException", "once");
    }
    return DynamoDBFake::Answer{};
  });
  Clock().Advance(std::chrono::hours(1));
  vt::core::Error err;
  std::thread run([&] {
    err = RunStream(CacheStream(
        fake.URL(), "t",
        "      retries: {initial_interval: 1s, max_interval: 1s, max_elapsed_time: 2s}\n",
        "ddb-idle", "[k]", "    - cache: {resource: c, operator: set, key: 'k', value: 'v'}\n"));
  });
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        if (puts.load() >= 2) return true;
        if (Clock().PendingTimers() > 0) Clock().Advance(std::chrono::seconds(2));
        return false;
      },
      std::chrono::seconds(20)));
  run.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("ddb-idle"), std::vector<std::string>{"k"});
  EXPECT_EQ(fake.Calls("PutItem").size(), 2u);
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
      SessionYAML(fake.URL()) +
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

// An aws_dynamodb output stream: the lines (YAML items) as input, the mapping (if any) as the
// pipeline, one batch of `count`, the output's fields.
std::string OutputStream(const std::string& endpoint, const std::string& record,
                         const std::vector<std::string>& lines, int count,
                         const std::string& mapping, const std::string& fields) {
  std::string y = "input:\n  test_lines:\n    record: " + record + "\n    lines:\n";
  for (const std::string& l : lines) y += "      - '" + l + "'\n";
  if (!mapping.empty()) {
    y += "pipeline:\n  processors:\n    - mapping: |\n";
    for (size_t from = 0; from <= mapping.size();) {
      size_t nl = std::min(mapping.find('\n', from), mapping.size());
      y += "        " + mapping.substr(from, nl - from) + "\n";
      from = nl + 1;
    }
  }
  y += "output:\n  aws_dynamodb:\n" + fields + SessionYAML(endpoint) +
       "      batching: {count: " + std::to_string(count) + "}\n";
  return y;
}

// The conversion of document values, NULL for a path that finds nothing, the merge of the
// document under the empty column name, string columns replacing it, and the expiry time.
TEST_F(DynaliteDynamoDB, OutputConvertsDocumentsIntoItems) {
  std::string t = Table("out");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock().WallNow().time_since_epoch())
          .count();
  vt::core::Error err = RunStream(OutputStream(
      Endpoint(), "ddb-out",
      {R"({"id":"x","a":{"b":[1,true,null]},"s":"text","dec":2.50,"top":{"k":"v"}})"}, 1,
      // Numbers a mapping computes are native: an integer and a float.
      R"(root = this
root.calc = 2 + 3
root.ratio = 1.0 / 4.0)",
      "      table: " + t +
          "\n"
          "      string_columns:\n"
          "        id: '${! json(\"id\") }'\n"
          "        expires_too: 'by string'\n"
          "      json_map_columns:\n"
          "        doc: a.b\n"
          "        nothing: a.missing\n"
          "        '': .\n"
          "        first: a.b.0\n"
          "      ttl: 1h\n"
          "      ttl_key: expires\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("ddb-out"), std::vector<std::string>{""});
  std::map<std::string, dynamodb::Item> items = Items(t);
  ASSERT_EQ(items.size(), 1u);
  dynamodb::Item& it = items["x"];
  EXPECT_EQ(it["doc"], AttributeValue::L({AttributeValue::S("1"), AttributeValue::Bool(true),
                                          AttributeValue::Null()}));
  EXPECT_EQ(it["nothing"], AttributeValue::Null());
  EXPECT_EQ(it["first"], AttributeValue::S("1"));
  // The merged document: JSON numbers as written, as S; computed ones as N.
  EXPECT_EQ(it["s"], AttributeValue::S("text"));
  EXPECT_EQ(it["dec"], AttributeValue::S("2.50"));
  EXPECT_EQ(it["calc"], AttributeValue::N("5"));
  EXPECT_EQ(it["ratio"], AttributeValue::N("0.25"));
  EXPECT_EQ(it["top"], AttributeValue::M({{"k", AttributeValue::S("v")}}));
  EXPECT_EQ(it["a"].type, AttributeValue::Type::kM);
  EXPECT_EQ(it["expires"], AttributeValue::N(now + 3600));
  EXPECT_EQ(it["expires_too"], AttributeValue::S("by string"));
  EXPECT_EQ(it["id"], AttributeValue::S("x"));
}

// A string column named like ttl_key replaces the expiry; a document that is an array under
// the empty column name is stored under the empty name (dynalite refuses empty names, so a
// fake takes it); `ttl` without `ttl_key` writes no expiry.
TEST(DynamoDBOutputFake, ReplacedExpiryArrayRootAndNoTTLKey) {
  DynamoDBFake fake([](const std::string&, const json::object&) { return DynamoDBFake::Answer{}; });
  vt::core::Error err = BuildAndRun(OutputStream(fake.URL(), "ddb-out-fake", {"[1,2]"}, 1, "",
                                                 "      table: t\n"
                                                 "      string_columns: {id: 'k', exp: 'mine'}\n"
                                                 "      json_map_columns: {'': .}\n"
                                                 "      ttl: 1h\n"
                                                 "      ttl_key: exp\n"));
  ASSERT_FALSE(err) << err.message();
  err = BuildAndRun(OutputStream(fake.URL(), "ddb-out-fake2", {"{}"}, 1, "",
                                 "      table: t\n"
                                 "      string_columns: {id: 'k'}\n"
                                 "      ttl: 1h\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<DynamoDBFake::Call> calls = fake.Calls("BatchWriteItem");
  ASSERT_EQ(calls.size(), 2u);
  auto item = [&](size_t i) {
    return json::serialize(
        calls[i].body.at("RequestItems").at("t").as_array()[0].at("PutRequest").at("Item"));
  };
  EXPECT_EQ(item(0), R"({"":{"L":[{"S":"1"},{"S":"2"}]},"exp":{"S":"mine"},"id":{"S":"k"}})");
  EXPECT_EQ(item(1), R"({"id":{"S":"k"}})");
}

// 60 messages go out as batch writes of 25, 25 and 10; a batch write that fails falls back to
// single puts, which all succeed: the batch is written.
TEST(DynamoDBOutputFake, ChunksOfTwentyFiveAndSinglePutFallback) {
  std::atomic<bool> refuse{false};
  DynamoDBFake fake([&](const std::string& op, const json::object&) {
    if (op == "BatchWriteItem" && refuse) {
      return DynamoDBFake::Refusal(400, "ValidationException", "refused");
    }
    return DynamoDBFake::Answer{};
  });
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back("m" + std::to_string(i));
  const std::string fields = "      table: t\n      string_columns: {id: '${! content() }'}\n";
  vt::core::Error err = BuildAndRun(OutputStream(fake.URL(), "ddb-60", lines, 60, "", fields));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("ddb-60"), std::vector<std::string>(60, ""));
  std::vector<size_t> sizes;
  for (const auto& c : fake.Calls("BatchWriteItem")) {
    sizes.push_back(c.body.at("RequestItems").at("t").as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 25, 10}));
  EXPECT_TRUE(fake.Calls("PutItem").empty());

  refuse = true;
  err = BuildAndRun(OutputStream(fake.URL(), "ddb-fallback", {"a", "b", "c"}, 3, "", fields));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("ddb-fallback"), std::vector<std::string>(3, ""));
  std::vector<DynamoDBFake::Call> puts = fake.Calls("PutItem");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[2].body.at("Item").at("id").at("S").as_string(), "c");
}

// One message whose interpolation fails: nothing is written and only it is reported.
// Unprocessed items that never clear fail the batch with "failed to set 2 items" once the
// back-off (three retries) stops.
TEST(DynamoDBOutputFake, BadMessageAndUnprocessedItems) {
  std::atomic<bool> leave{false};
  DynamoDBFake fake([&](const std::string& op, const json::object& body) {
    if (op != "BatchWriteItem" || !leave) return DynamoDBFake::Answer{};
    const json::array& reqs = body.at("RequestItems").at("t").as_array();
    json::array left(reqs.end() - std::min<size_t>(2, reqs.size()), reqs.end());
    return DynamoDBFake::Answer{200, {{"UnprocessedItems", {{"t", left}}}}};
  });
  vt::core::Error err = BuildAndRun(OutputStream(
      fake.URL(), "ddb-bad", {"a", "bad", "c"}, 3, "",
      "      table: t\n"
      "      string_columns:\n"
      "        id: '${! if content() == \"bad\" { throw(\"no id\") } else { content() } }'\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> acks = Acks("ddb-bad");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0], "");
  EXPECT_NE(acks[1].find("string column id interpolation error"), std::string::npos) << acks[1];
  EXPECT_EQ(acks[2], "");
  EXPECT_TRUE(fake.Calls("BatchWriteItem").empty());

  leave = true;
  err = BuildAndRun(OutputStream(fake.URL(), "ddb-left", {"a", "b", "c"}, 3, "",
                                 "      table: t\n"
                                 "      string_columns: {id: '${! content() }'}\n"
                                 "      backoff: {initial_interval: 1ms, max_interval: 1ms}\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("ddb-left"), std::vector<std::string>(3, "failed to set 2 items"));
  std::vector<DynamoDBFake::Call> calls = fake.Calls("BatchWriteItem");
  ASSERT_EQ(calls.size(), 4u) << "one write and three retries";
  EXPECT_EQ(calls[3].body.at("RequestItems").at("t").as_array().size(), 2u);
}

// A fake of BatchExecuteStatement: a SELECT answers the item {id: its first parameter, n: 5};
// a statement whose first parameter is "dup" is refused as a failed condition.
DynamoDBFake::Answer Statements(const std::string& op, const json::object& body) {
  if (op != "BatchExecuteStatement") return DynamoDBFake::Answer{};
  json::array responses;
  for (const json::value& st : body.at("Statements").as_array()) {
    const json::object& o = st.as_object();
    const json::value* params = o.if_contains("Parameters");
    const json::value* first =
        params && !params->as_array().empty() ? &params->as_array()[0] : nullptr;
    json::object r;
    if (first && first->as_object().contains("S") && first->at("S") == "dup") {
      r["Error"] = {{"Code", "ConditionalCheckFailed"}, {"Message", "The condition failed"}};
    } else if (o.at("Statement").as_string().starts_with("SELECT") && first) {
      r["Item"] = {{"id", *first}, {"n", {{"N", "5"}}}};
    }
    responses.push_back(std::move(r));
  }
  return DynamoDBFake::Answer{200, {{"Responses", responses}}};
}

std::string PartiQLStream(const std::string& endpoint, const std::string& record,
                          const std::vector<std::string>& lines, const std::string& fields) {
  std::string y = "input:\n  test_batch_lines:\n    record: " + record + "\n    lines:\n";
  for (const std::string& l : lines) y += "      - '" + l + "'\n";
  return y + "pipeline:\n  processors:\n    - aws_dynamodb_partiql:\n" + fields +
         SessionYAML(endpoint, "        ") +
         "    - mapping: 'root = if errored() { \"failed: \" + error() } else { content().string() "
         "}'\noutput:\n  test_collect: {record: " +
         record + "}\n";
}

// Arguments in object form become the statement's parameters; the first key in the order B,
// BOOL, BS, L, M, N, NS, NULL, S, SS decides; a value no key fits fails the whole batch.
TEST(DynamoDBPartiQLFake, ArgumentsToParameters) {
  struct Case {
    const char* content;  // the message, and with the default mapping the argument array
    const char* params;   // the Parameters sent, or
    const char* error;    // the error every message of the batch carries
  };
  const Case cases[] = {
      {R"([{"S":"a"},{"N":5},{"N":"6"}])", R"([{"S":"a"},{"N":"5"},{"N":"6"}])", nullptr},
      {R"([{"S":"x","N":"7"}])", R"([{"N":"7"}])", nullptr},
      {R"([{"SS":["a",1]},{"NS":["1",2]},{"BS":["a",1]}])",
       R"([{"SS":["a",""]},{"NS":["1","2"]},{"BS":["YQ=="]}])", nullptr},
      {R"([{"M":{"k":{"BOOL":true}}},{"L":[{"NULL":true},{"B":"hi"}]}])",
       R"([{"M":{"k":{"BOOL":true}}},{"L":[{"NULL":true},{"B":"aGk="}]}])", nullptr},
      {R"([])", nullptr, nullptr},
      {R"([{"NULL":"x"}])", nullptr,
       "arg mapping index 0 failed to map to an attribute value: expected object to contain "
       "attribute key"},
      {R"([{"S":"a"},{"L":[{"S":"a"},{"Q":1}]}])", nullptr,
       "arg mapping index 1 failed to map to an attribute value: 1: expected object to contain "
       "attribute key"},
      {R"([5])", nullptr,
       "arg mapping index 0 failed to map to an attribute value: expected object value, got "
       "number"},
      {R"({"S":"a"})", nullptr, "arg mapping resulted in non-array value at index 0: object"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    DynamoDBFake fake(Statements);
    const std::string record = "pq-args-" + std::to_string(n++);
    vt::core::Error err = BuildAndRun(PartiQLStream(
        fake.URL(), record, {c.content}, "        query: 'INSERT INTO t VALUE {''a'': ?}'\n"));
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> w = Written(record);
    ASSERT_EQ(w.size(), 1u);
    std::vector<DynamoDBFake::Call> calls = fake.Calls("BatchExecuteStatement");
    if (c.error) {
      EXPECT_EQ(w[0], std::string("failed: ") + c.error);
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(w[0], c.content) << "a write leaves the message as it was";
    ASSERT_EQ(calls.size(), 1u);
    const json::object& st = calls[0].body.at("Statements").as_array()[0].as_object();
    EXPECT_EQ(st.at("Statement").as_string(), "INSERT INTO t VALUE {'a': ?}");
    if (c.params) {
      EXPECT_EQ(json::serialize(st.at("Parameters")), c.params);
    } else {
      EXPECT_FALSE(st.contains("Parameters"));
    }
  }
}

// Reads replace the message with the item in object form; a refused statement flags only its
// own message; 60 statements go as calls of 25, 25 and 10, answers kept in message order.
TEST(DynamoDBPartiQLFake, ReadsRefusalsAndChunks) {
  DynamoDBFake fake(Statements);
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back(i == 30 ? "dup" : "k" + std::to_string(i));
  vt::core::Error err = BuildAndRun(
      PartiQLStream(fake.URL(), "pq-read", lines,
                    "        query: 'SELECT * FROM t WHERE id = ?'\n"
                    "        args_mapping: 'root = [ { \"S\": content().string() } ]'\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> w = Written("pq-read");
  ASSERT_EQ(w.size(), 60u);
  EXPECT_EQ(w[0], R"({"id":{"S":"k0"},"n":{"N":"5"}})");
  EXPECT_EQ(w[59], R"({"id":{"S":"k59"},"n":{"N":"5"}})");
  EXPECT_EQ(w[30],
            "failed: failed to process statement (ConditionalCheckFailed): The condition "
            "failed");
  EXPECT_EQ(w[31], R"({"id":{"S":"k31"},"n":{"N":"5"}})");
  std::vector<size_t> sizes;
  for (const auto& c : fake.Calls("BatchExecuteStatement")) {
    sizes.push_back(c.body.at("Statements").as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 25, 10}));
}

// A batch of 60 goes as three calls; the service refuses the second call as a whole. Only the
// 25 messages of that call are flagged with its error; the other calls ran, and their messages
// keep what they read. A batch whose every call fails is one error for every message.
TEST(DynamoDBPartiQLFake, ARefusedCallFlagsOnlyItsMessages) {
  std::atomic<int> calls{0};
  std::atomic<bool> refuseAll{false};
  DynamoDBFake fake([&](const std::string& op, const json::object& body) {
    if (op == "BatchExecuteStatement" && (calls.fetch_add(1) == 1 || refuseAll)) {
      return DynamoDBFake::Refusal(400, "ValidationException", "refused call");
    }
    return Statements(op, body);
  });
  const std::string fields =
      "        query: 'SELECT * FROM t WHERE id = ?'\n"
      "        args_mapping: 'root = [ { \"S\": content().string() } ]'\n";
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back("k" + std::to_string(i));
  vt::core::Error err = BuildAndRun(PartiQLStream(fake.URL(), "pq-refused-call", lines, fields));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> w = Written("pq-refused-call");
  ASSERT_EQ(w.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    if (i >= 25 && i < 50) {
      EXPECT_EQ(w[i].rfind("failed: ", 0), 0u) << w[i];
      EXPECT_NE(w[i].find("refused call"), std::string::npos) << w[i];
    } else {
      EXPECT_EQ(w[i], R"({"id":{"S":"k)" + std::to_string(i) + R"("},"n":{"N":"5"}})");
    }
  }
  EXPECT_EQ(calls.load(), 3);

  refuseAll = true;
  err = BuildAndRun(PartiQLStream(fake.URL(), "pq-refused-all", {"a", "b"}, fields));
  ASSERT_FALSE(err) << err.message();
  w = Written("pq-refused-all");
  ASSERT_EQ(w.size(), 2u);
  for (const std::string& m : w) EXPECT_NE(m.find("refused call"), std::string::npos) << m;
}

// A dynamic query is interpolated per message; configurations written by tenants may not use
// one.
TEST(DynamoDBPartiQLFake, DynamicQueryAndTheTenantRule) {
  DynamoDBFake fake(Statements);
  const std::string fields =
      "        query: 'SELECT * FROM ${! content() } WHERE id = ?'\n"
      "        unsafe_dynamic_query: true\n"
      "        args_mapping: 'root = [ { \"S\": \"x\" } ]'\n";
  vt::core::Error err = BuildAndRun(PartiQLStream(fake.URL(), "pq-dyn", {"tab", "other"}, fields));
  ASSERT_FALSE(err) << err.message();
  std::vector<DynamoDBFake::Call> calls = fake.Calls("BatchExecuteStatement");
  ASSERT_EQ(calls.size(), 1u);
  const json::array& statements = calls[0].body.at("Statements").as_array();
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0].at("Statement").as_string(), "SELECT * FROM tab WHERE id = ?");
  EXPECT_EQ(statements[1].at("Statement").as_string(), "SELECT * FROM other WHERE id = ?");

  IdentityRule before = CurrentIdentityRule();
  IdentityRule tenants;
  tenants.tenant_configurations = true;
  SetIdentityRule(tenants);
  err = BuildAndRun(PartiQLStream(fake.URL(), "pq-dyn-tenant", {"tab"}, fields));
  SetIdentityRule(before);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("unsafe_dynamic_query is refused"), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace morva::impl::aws
