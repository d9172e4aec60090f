/*
 * Tests the DynamoDB bucket at three levels: item helpers and client choice without a server,
 * table requests against an in-process HTTP server with scripted answers, and whole buckets
 * against a dynalite process. The dynalite tests share that one process, but each takes a table
 * namespace of its own, which is what lets them count the items in a table. They check both what
 * the bucket returns and the raw items found by scanning. Some tests change process environment
 * variables and undo that at their end, so tests of one process must not run at the same time.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <set>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/dynamodb/bucket.h"
#include "pkg/blob/dynamodb/clients.h"
#include "pkg/blob/node_peer.h"
#include "pkg/blob/store.h"
#include "pkg/blob/sync_call.h"
#include "pkg/blob/test_util.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"
#include "pkg/xhttp/test_util.h"

namespace vt::blob::dynamodb {
namespace {

using blob::testing::NoopScope;
using blob::testing::ReadAllOf;
using blob::testing::TestCtx;

// Repeatable test bytes. The | 1 makes each byte odd and so never zero, which means a zero in a
// result is a byte nobody filled in. The i / 7 term breaks the 256-byte cycle that i * 131 alone
// would have: positions 65536 apart differ by 146 or 147 before the | 1, so swapped chunks show up
// as wrong data.
std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i * 131 + i / 7 + seed) & 0xff) | 1);
  return s;
}

TEST(DynamoItems, BytesToChunks) {
  struct Case {
    size_t size;
    std::vector<int64_t> offsets;
    size_t last;
  };
  // The edges of the 65536-byte chunk size: nothing, exactly one chunk, one byte over, and
  // several. 200000 is 3 * 65536 + 3392, which gives four chunks with 3392 bytes in the last.
  // Empty data gives no chunk at all, not one empty chunk.
  const Case cases[] = {{0, {}, 0},
                        {65536, {0}, 65536},
                        {65537, {0, 65536}, 1},
                        {200000, {0, 65536, 131072, 196608}, 3392}};
  for (const auto& c : cases) {
    std::string data = Pattern(c.size);
    auto chunks = BytesToChunks(data);
    ASSERT_EQ(chunks.size(), c.offsets.size()) << c.size;
    std::set<std::string> ids;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].sub_offset, c.offsets[i]);
      EXPECT_EQ(chunks[i].data.data(), data.data() + c.offsets[i]);  // a view, not a copy
      EXPECT_EQ(chunks[i].id.size(), 36u);
      // In the 36-character text form of a UUID, index 14 holds the version digit, and 4 stands
      // for a random UUID.
      EXPECT_EQ(chunks[i].id[14], '4');
      ids.insert(chunks[i].id);
    }
    EXPECT_EQ(ids.size(), chunks.size());
    if (!chunks.empty()) {
      EXPECT_EQ(chunks.back().data.size(), c.last);
    }
  }
  // The same bytes split twice get different ids, so ids do not depend on content and two files
  // with equal data do not share chunks.
  std::string data = Pattern(10);
  EXPECT_NE(BytesToChunks(data)[0].id, BytesToChunks(data)[0].id);
}

TEST(DynamoItems, InlineRuleAndProjection) {
  // Key length and data size both count towards the limit: with a 100-byte key, 3802 bytes of data
  // are the most that stays inline.
  EXPECT_TRUE(FitsInline(100, 3802));
  EXPECT_FALSE(FitsInline(100, 3803));
  EXPECT_EQ(AttrsToProjectionExpression({"TotalBytesCount", "CreatedAt"}),
            "TotalBytesCount, CreatedAt");
  EXPECT_EQ(AttrsToProjectionExpression({"FileID"}), "FileID");
}

TEST(DynamoItems, AttributeReaders) {
  Item item;
  item["n"] = AttributeValue::N("-17");
  item["f"] = AttributeValue::N("12.5");
  // Twenty digits, more than an int64_t can hold (its maximum has nineteen), so the reader must
  // report an error and not wrap or clamp.
  item["big"] = AttributeValue::N("99999999999999999999");
  item["s"] = AttributeValue::S("text");
  // The length is passed explicitly because the data starts with a zero byte, at which a plain C
  // string would end.
  item["b"] = AttributeValue::B(std::string("\0\1", 2));
  item["l"] = AttributeValue::L({AttributeValue::S("a"), AttributeValue::N(int64_t{1})});
  item[kCreatedAt] = AttributeValue::S("2024-01-02T03:04:05.5+02:00");

  EXPECT_EQ(*GetNumberAttr(item, "n"), -17);
  EXPECT_EQ(GetNumberAttr(item, "f").error().message().rfind(
                "Failed to parse number attribute value \"12.5\": ", 0),
            0u);
  EXPECT_FALSE(GetNumberAttr(item, "big").ok());
  EXPECT_EQ(GetNumberAttr(item, "s").error().message(),
            "Expected number, found attribute of type S");
  EXPECT_EQ(GetStringAttr(item, "missing").error().message(),
            "Attribute \"missing\" not found in item");
  EXPECT_EQ(GetBytesAttr(item, "s").error().message(), "Expected bytes, found attribute of type S");
  EXPECT_EQ(*GetBytesAttr(item, "b"), std::string_view("\0\1", 2));
  EXPECT_EQ(GetStringsListAttr(item, "s").error().message(),
            "Expected list, found attribute of type S");
  // The list itself has the right type here; it is the second element, a number, that is refused.
  // One bad element fails the whole list.
  EXPECT_EQ(GetStringsListAttr(item, "l").error().message(),
            "Expected string, found attribute of type N");
  auto t = GetCreatedAtAttr(item);
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The stored time has an offset of +02:00, so 03:04:05.5 comes back as 01:04:05.5 in UTC.
  EXPECT_EQ(core::FormatRFC3339Nano(*t), "2024-01-02T01:04:05.5Z");
  // A missing attribute is reported as a parse failure that wraps the "not found" error, so both
  // parts of the message are checked.
  Item none;
  EXPECT_EQ(GetCreatedAtAttr(none).error().message().rfind(
                "Failed to parse CreatedAt attribute \"\": Attribute \"CreatedAt\" not found", 0),
            0u);

  // Binary values travel as base64 and come back unchanged.
  std::string raw;
  for (int i = 0; i < 256; ++i) raw.push_back(static_cast<char>(i));
  Item b;
  // Lengths 1, 2 and 3 cover the base64 endings with two, one and no padding characters; 0 covers
  // the empty value, and 256 takes in each possible byte value once.
  for (size_t n : {0, 1, 2, 3, 256})
    b["k" + std::to_string(n)] = AttributeValue::B(raw.substr(0, n));
  auto back = ItemFromJSON(ItemToJSON(b));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, b);
}

// Since 120 ms is written as ".12" and whole seconds get no fraction, the text has no fixed width.
// Comparing two such strings therefore need not follow time: "20.12Z" sorts before "20Z".
TEST(DynamoItems, CreatedAtDropsTrailingZeros) {
  core::WallTime t(std::chrono::seconds(1700000000) + std::chrono::milliseconds(120));
  EXPECT_EQ(FileCreatedAtAttrValue(t).s, "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FileCreatedAtAttrValue(core::WallTime(std::chrono::seconds(1700000000))).s,
            "2023-11-14T22:13:20Z");
}

// The error is empty when the range is blank. The range is half-open: with 'x' at index 7, the
// check of 0 to 7 passes and that of 7 to 8 fails.
TEST(DynamoItems, EnsureBytesBlank) {
  std::string b(10, '\0');
  EXPECT_FALSE(EnsureBytesBlank(b, 0, 10));
  EXPECT_FALSE(EnsureBytesBlank(b, 5, 100));  // beyond the buffer is not checked
  b[7] = 'x';
  EXPECT_FALSE(EnsureBytesBlank(b, 0, 7));
  auto err = EnsureBytesBlank(b, 7, 8);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("chunk's destination bytes aren't all blank"), std::string::npos);
}

TEST(DynamoClients, Choice) {
  std::shared_ptr<const instrumentation::Scope> scope =
      std::make_shared<instrumentation::Scope>(NoopScope());
  // The variable may be inherited from the shell that runs the tests, so it is cleared before the
  // case that needs it missing.
  unsetenv(kLocalEndpointEnv);
  deployment::Environment local;
  local.IsLocal = true;
  auto r = GetDynamodbClient(TestCtx(), local, scope);
  ASSERT_FALSE(r.ok());
  // The message has to name the variable, since there is no default endpoint and the user must
  // know what to set.
  EXPECT_NE(r.error().message().find(kLocalEndpointEnv), std::string::npos);

  setenv(kLocalEndpointEnv, "http://127.0.0.1:8000", 1);
  r = GetDynamodbClient(TestCtx(), local, scope);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->options().region, "local");
  EXPECT_EQ((*r)->options().endpoint, "http://127.0.0.1:8000");
  unsetenv(kLocalEndpointEnv);

  deployment::Environment gcp;
  gcp.Name = "prod";
  gcp.Region = {"europe-west1", deployment::CloudProvider("gcp")};
  r = GetDynamodbClient(TestCtx(), gcp, scope);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Can only use DynamoDB bucket with AWS cloud provider");
  // ProductionClient makes its own provider check, with a message different from that of
  // GetDynamodbClient.
  EXPECT_EQ(ProductionClient(TestCtx(), gcp, scope).error().message(),
            "production dynamodb client cannot be instantiated outside a AWS environment");

  deployment::Environment aws;
  aws.Name = "prod";
  aws.Region = {"eu-west-1", deployment::CloudProvider("aws")};
  r = GetDynamodbClient(TestCtx(), aws, scope);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->options().region, "eu-west-1");
  setenv(kAssumeRoleARNEnv, "arn:aws:iam::123456789012:role/r", 1);
  // The duration is a bare number of minutes. "30m" must be refused, and the text must appear in
  // the error; "30" below is accepted. The duration matters only while a role is set, so both
  // variables are set here and both are cleared at the end.
  setenv(kAssumeRoleDurationEnv, "30m", 1);
  r = GetDynamodbClient(TestCtx(), aws, scope);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(
                "error preparing configuration: error parsing assumeRoleDurationMinutes: 30m", 0),
            0u)
      << r.error().message();
  setenv(kAssumeRoleDurationEnv, "30", 1);
  EXPECT_TRUE(GetDynamodbClient(TestCtx(), aws, scope).ok());
  unsetenv(kAssumeRoleARNEnv);
  unsetenv(kAssumeRoleDurationEnv);
}

// A scripted DynamoDB endpoint: counts requests per operation and answers as told.
class ScriptedDynamo {
 public:
  // The handler captures this, so the object must stay where it is while the server runs. The
  // route is registered before Start, so no request can arrive without a handler.
  ScriptedDynamo() {
    server_.mux().Handle(
        "/", [this](const core::Context&, const xhttp::Request& r) { return Ready(Handle(r)); });
    server_.Start();
  }
  // Goes through LocalClient, as a real local setup does. Tests declare the fake before the table
  // that holds the client, so the table is destroyed first.
  ClientPtr NewClient() {
    auto c = LocalClient(server_.URL(""));
    return *c;
  }
  // operator[] adds a zero for an operation that was never requested, so the answer is 0 in that
  // case; this is also why the method is not const.
  int Count(const std::string& op) {
    std::lock_guard l(mu_);
    return counts_[op];
  }
  std::vector<std::string> Bodies(const std::string& op) {
    std::lock_guard l(mu_);
    return bodies_[op];
  }
  // Sizes are sorted on a copy, so tests do not depend on the order in which the requests arrived.
  // Expected lists must be written in ascending order.
  std::vector<size_t> BatchSizes() {
    std::lock_guard l(mu_);
    auto v = batch_sizes_;
    std::sort(v.begin(), v.end());
    return v;
  }
  // How many items of the next BatchWriteItem answers come back unprocessed.
  void LeaveUnprocessed(std::vector<size_t> n) {
    std::lock_guard l(mu_);
    unprocessed_ = std::move(n);
  }

 private:
  // The mux wants a task, while Handle is an ordinary function. The response is taken by value so
  // that it lives in the coroutine's frame until it is returned.
  static core::Task<xhttp::Response> Ready(xhttp::Response r) { co_return r; }

  xhttp::Response Handle(const xhttp::Request& r) {
    std::string target = r.header.Get("X-Amz-Target");
    // The operation name follows the first dot of the target header. With no dot, find returns
    // npos, npos + 1 wraps to 0, and the whole header value becomes the name.
    std::string op = target.substr(target.find('.') + 1);
    // Held to the end of the function: the server may call Handle on its own threads while a test
    // reads the counters, and each script entry must go to exactly one request.
    std::lock_guard l(mu_);
    ++counts_[op];
    bodies_[op].push_back(r.body);
    xhttp::Response resp;
    resp.header.Set("Content-Type", "application/x-amz-json-1.0");
    if (op == "BatchWriteItem") {
      auto body = boost::json::parse(r.body).as_object();
      auto& items = body["RequestItems"].as_object();
      // Only the first table of the request is looked at; the tests here send batches for one
      // table at a time.
      const auto& kv = *items.begin();
      auto list = kv.value().as_array();
      batch_sizes_.push_back(list.size());
      size_t left = 0;
      // Each answer uses up one script entry, capped at the size of the request. With {7, 3} and
      // 20 items, 7 come back, then 3 of the 7 that are sent again, and once the script is used
      // up, none.
      if (!unprocessed_.empty()) {
        left = std::min(unprocessed_.front(), list.size());
        unprocessed_.erase(unprocessed_.begin());
      }
      boost::json::array rest(list.begin(), list.begin() + static_cast<long>(left));
      boost::json::object un, out;
      // The table's entry is added only if something is left, so a completed batch is answered
      // with an empty UnprocessedItems object.
      if (left) un[kv.key()] = std::move(rest);
      out["UnprocessedItems"] = std::move(un);
      resp.status = 200;
      resp.body = boost::json::serialize(out);
      return resp;
    }
    // Operations other than BatchWriteItem get this refusal. It is enough for tests that look at
    // how often or with what body a request was sent.
    resp.status = 400;
    resp.body =
        R"({"__type":"com.amazonaws.dynamodb.v20120810#ValidationException","message":"no"})";
    return resp;
  }

  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<std::string>> bodies_;
  std::vector<size_t> batch_sizes_;
  std::vector<size_t> unprocessed_;
  // Declared last and so destroyed first, while the mutex and the maps that Handle uses still
  // exist.
  xhttp::testing::TestServer server_;
};

TEST(DynamoTableRequests, GetItemMakesFiveAttemptsWhileTheServiceFails) {
  ScriptedDynamo fake;
  DynamoTable t(fake.NewClient(), "ns_files_local", {});
  // Shortens the pauses between attempts, which would otherwise make the test slow.
  t.SetRetryBaseForTest(std::chrono::milliseconds(1));
  auto r = SyncResult(t.GetItemWithAttrs(TestCtx(), FileItemPartitionKey("k"), {kFileID}));
  ASSERT_FALSE(r.ok());
  // Exactly five: the attempts are limited, and even a status 400 answer counts as a reason to try
  // again.
  EXPECT_EQ(fake.Count("GetItem"), 5);
  const std::string& m = r.error().message();
  // The final error keeps the history of the attempts, so the first and the fifth are both looked
  // for in one message.
  EXPECT_EQ(m.rfind("failed to get item: attempt 1: ", 0), 0u) << m;
  EXPECT_NE(m.find("attempt 5: dynamodb: GetItem: status 400 ValidationException"),
            std::string::npos)
      << m;
}

// The head item is read consistently; so are the file's other items, or a read right after an
// overwrite could take a replaced subrange item (whose chunks still exist) for the new one.
TEST(DynamoTableRequests, FileItemQueriesReadConsistently) {
  ScriptedDynamo fake;
  DynamoTable t(fake.NewClient(), "ns_files_local", {});
  // The fake refuses both queries, which does not matter here: it records a body before it
  // answers. A total of two bodies also shows that a refused query, unlike GetItem, is not sent
  // again.
  EXPECT_FALSE(SyncResult(t.QueryChunkedFileItems(TestCtx(), "k")).ok());
  EXPECT_FALSE(SyncResult(t.QueryAllFileItems(TestCtx(), "k")).ok());
  auto bodies = fake.Bodies("Query");
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) {
    const boost::json::value body = boost::json::parse(b);
    // if_contains gives null when the field is absent, so a request without it, or with a value
    // that is not a bool, fails the check below instead of throwing.
    const auto* consistent = body.as_object().if_contains("ConsistentRead");
    EXPECT_TRUE(consistent && consistent->is_bool() && consistent->as_bool()) << b;
  }
}

TEST(DynamoTableRequests, DeletesGoInGroupsOf25AndUnprocessedItemsAreResent) {
  ScriptedDynamo fake;
  DynamoTable t(fake.NewClient(), "ns_chunks_local", {});
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(vt::ids::NewRandomUUIDString());
  ASSERT_FALSE(SyncError(t.DeleteChunkItemsByID(TestCtx(), ids)));
  // BatchWriteItem takes at most 25 requests, so 60 ids go out as 25 + 25 + 10; the list is in
  // sorted order, not in the order sent.
  EXPECT_EQ(fake.BatchSizes(), (std::vector<size_t>{10, 25, 25}));

  ScriptedDynamo partial;
  // Only what came back is sent again: first 20, then the 7 left over, then the 3 left of those.
  // Sending the whole group again would show 20 more than once.
  partial.LeaveUnprocessed({7, 3});
  DynamoTable u(partial.NewClient(), "ns_chunks_local", {});
  std::vector<std::string> few(ids.begin(), ids.begin() + 20);
  ASSERT_FALSE(SyncError(u.DeleteChunkItemsByID(TestCtx(), few)));
  EXPECT_EQ(partial.BatchSizes(), (std::vector<size_t>{3, 7, 20}));

  // Items the service never takes fail the delete once the deadline passes.
  ScriptedDynamo stuck;
  // Each entry of 25 is capped at the 20 items sent, so no item is taken while entries last. The
  // delete must end through the 300 ms deadline and count all 20 as unprocessed.
  stuck.LeaveUnprocessed(std::vector<size_t>(1000, 25));
  DynamoTable v(stuck.NewClient(), "ns_chunks_local", {});
  auto p = core::WithTimeout(TestCtx(), std::chrono::milliseconds(300));
  Error err = SyncError(v.DeleteChunkItemsByID(p.first, few));
  p.second();
  ASSERT_TRUE(err);
  EXPECT_NE(
      err.message().find(
          "failed to batch delete at least one chunk item: 20 delete requests left unprocessed"),
      std::string::npos)
      << err.message();
}

// Everything below runs against dynalite (npm) on a free loopback port.
class DynaliteTest : public ::testing::Test {
 protected:
  // One dynalite process serves the whole suite, as starting node for each test would be slow. The
  // pointer is released into a static and deleted in TearDownTestSuite. The last option keeps new
  // tables in the creating state for only 50 ms.
  static void SetUpTestSuite() {
    peer_ = testing::NodePeer::Start("dynalite/cli.js", [](int port) {
              return std::vector<std::string>{
                  "--host", "127.0.0.1", "--port", std::to_string(port), "--createTableMs", "50"};
            }).release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests may use the client and
    // the bucket without checking them.
    ASSERT_TRUE(peer_) << "dynalite (npm package under tests/peers) and node are needed";
    auto c = LocalClient(peer_->Endpoint());
    ASSERT_TRUE(c.ok());
    client_ = *c;
    static std::atomic<int> n{0};
    // The process id and a counter make the namespace unique within and across processes. Table
    // names are built from it, so a test sees only the items it wrote itself.
    ns_ = "ns" + std::to_string(getpid()) + "_" + std::to_string(n++);
    auto b = NewDynamoDBBucket(TestCtx(), scope_, ns_, client_, NewDefaultCircuitBreakers(*scope_));
    ASSERT_TRUE(b.ok()) << b.error().message();
    bucket_ = *b;
  }

  // Reads a table page by page, since DynamoDB ends a Scan page at 1 MB and the chunks of one test
  // take up 11 MiB. An empty last_evaluated_key marks the last page. On an error the failure is
  // recorded and the items read so far are returned, so the loop ends.
  std::vector<Item> ScanAll(const std::string& table) {
    std::vector<Item> out;
    QueryRequest q;
    q.table = table;
    while (true) {
      auto page = SyncResult(client_->Scan(TestCtx(), q));
      EXPECT_TRUE(page.ok());
      if (!page.ok()) return out;
      for (auto& it : page->items) out.push_back(std::move(it));
      if (page->last_evaluated_key.empty()) return out;
      q.exclusive_start_key = page->last_evaluated_key;
    }
  }
  // Returns the items of one key in order of start offset. The head item has offset -1 and
  // therefore comes first whenever it exists; the subrange items follow.
  std::vector<Item> FileItems(const std::string& key) {
    std::vector<Item> out;
    for (auto& it : ScanAll(FilesTableName(ns_, "local"))) {
      if (it[kFileID].s == key) out.push_back(std::move(it));
    }
    std::sort(out.begin(), out.end(), [](const Item& a, const Item& b) {
      // Number attributes are held as text, so they are converted first: compared as strings,
      // "10485760" would come before "5".
      return std::stoll(a.at(kSubrangeStartOffset).s) < std::stoll(b.at(kSubrangeStartOffset).s);
    });
    return out;
  }
  // Counts the chunks of all files in the namespace, so an expected number must take in each
  // chunked file the test still keeps.
  size_t ChunkCount() { return ScanAll(ChunksTableName(ns_, "local")).size(); }

  // A length of -1 reads to the end of the file. Errors from opening and from reading come back
  // the same way, so callers cannot tell at which step a read failed.
  Result<std::string> Read(const std::string& key, int64_t offset, int64_t length) {
    auto r = bucket_->NewRangeReader(TestCtx(), key, offset, length);
    if (!r.ok()) return r.error();
    return ReadAllOf(**r);
  }

  static testing::NodePeer* peer_;
  std::shared_ptr<const instrumentation::Scope> scope_ =
      std::make_shared<instrumentation::Scope>(NoopScope());
  ClientPtr client_;
  std::string ns_;
  BucketPtr bucket_;
};
testing::NodePeer* DynaliteTest::peer_ = nullptr;

// Every attribute type survives a put and a get; a conditional put of a present key is refused
// with ConditionalCheckFailedException; an update and a delete reach the item.
TEST_F(DynaliteTest, ItemTypesConditionsUpdatesDeletes) {
  const std::string table = ns_ + "_items";
  ASSERT_FALSE(SyncError(client_->CreateTable(TestCtx(), table, {{"k", "S", "HASH"}})));
  // CreateTable returns before the table can be used, so the test polls until it is ACTIVE and
  // gives up after ten seconds.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        auto st = SyncResult(client_->DescribeTable(TestCtx(), table));
        return st.ok() && *st == "ACTIVE";
      },
      std::chrono::seconds(10)));
  Item item;
  item["k"] = AttributeValue::S("one");
  item["m"] = AttributeValue::M(
      {{"inner", AttributeValue::L({AttributeValue::Bool(true), AttributeValue::Null()})},
       {"n", AttributeValue::N("5")}});
  // Set elements are listed here in ascending order, because the sets read back are sorted before
  // they are compared.
  item["ss"] = AttributeValue::Set(AttributeValue::Type::kSS, {"a", "b"});
  item["ns"] = AttributeValue::Set(AttributeValue::Type::kNS, {"1", "2.5"});
  item["bs"] = AttributeValue::Set(AttributeValue::Type::kBS, {std::string("\0\1", 2), "z"});
  // A byte that is not valid UTF-8 and a zero byte: both would be damaged if binary values were
  // handled as text.
  item["b"] = AttributeValue::B(std::string("\xff\0", 2));
  ASSERT_FALSE(SyncError(client_->PutItem(TestCtx(), table, item)));
  Item key;
  key["k"] = AttributeValue::S("one");
  auto got = SyncResult(client_->GetItem(TestCtx(), table, key, "", true));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The service keeps sets in an order of its own.
  for (const char* set : {"ss", "ns", "bs"})
    std::sort((*got)[set].set.begin(), (*got)[set].set.end());
  EXPECT_EQ(ItemToJSON(*got), ItemToJSON(item));
  EXPECT_EQ(*got, item);

  Condition absent;
  absent.expression = "attribute_not_exists(#k)";
  absent.names["#k"] = "k";
  // The key alone serves as the item. If the condition were ignored, this put would replace the
  // full item and return no error.
  Error refused = SyncError(client_->PutItem(TestCtx(), table, key, absent));
  ASSERT_TRUE(refused);
  EXPECT_EQ(ErrorCode(refused), "ConditionalCheckFailedException");

  UpdateRequest up;
  up.table = table;
  up.key = key;
  up.update_expression = "SET #v = :v";
  // No condition is set on the update: the expression stays unset, and names and values are filled
  // because the placeholders of the update expression are looked up there too.
  up.condition.names["#v"] = "v";
  up.condition.values[":v"] = AttributeValue::N(int64_t{7});
  ASSERT_FALSE(SyncError(client_->UpdateItem(TestCtx(), up)));
  got = SyncResult(client_->GetItem(TestCtx(), table, key, "", true));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["v"], AttributeValue::N("7"));

  ASSERT_FALSE(SyncError(client_->DeleteItem(TestCtx(), table, key)));
  got = SyncResult(client_->GetItem(TestCtx(), table, key, "", true));
  ASSERT_TRUE(got.ok());
  // At client level a missing item is a success with an empty item. It is the table layer that
  // turns this into "get item not found".
  EXPECT_TRUE(got->empty());
  // Deleting a missing key succeeds.
  EXPECT_FALSE(SyncError(client_->DeleteItem(TestCtx(), table, key)));
}

TEST_F(DynaliteTest, InlineFile) {
  const std::string key(40, 'k');
  const std::string data = Pattern(100);
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), key, data, {}));
  auto items = FileItems(key);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0][kTotalBytesCount].s, "100");
  // Inline data sits in the head item itself, which is marked by start offset -1, so there is
  // neither a subrange item nor a chunk.
  EXPECT_EQ(items[0][kSubrangeStartOffset].s, "-1");
  EXPECT_EQ(items[0][kInlineData].s, data);
  EXPECT_EQ(ChunkCount(), 0u);

  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // Offset 100 is just past the last byte and allowed with an open length, giving an empty result;
  // 0 + 100 ends exactly at the end.
  const Case ok[] = {{10, 20, data.substr(10, 20)}, {0, -1, data}, {100, -1, ""}, {0, 100, data}};
  for (const auto& c : ok) {
    auto got = Read(key, c.offset, c.length);
    ASSERT_TRUE(got.ok()) << c.offset << "+" << c.length << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // One byte past the end, a start beyond the end, and a negative start. All three share one
  // message, which shows the length as it was asked for, -1 included.
  for (auto [off, len] : {std::pair<int64_t, int64_t>{100, 1}, {101, -1}, {-1, 5}}) {
    auto got = Read(key, off, len);
    ASSERT_FALSE(got.ok()) << off << "+" << len;
    EXPECT_NE(got.error().message().find(
                  core::Sprintf("offset %d + length %d exceeds available bytes 100", off, len)),
              std::string::npos)
        << got.error().message();
  }

  auto attrs = bucket_->Attributes(TestCtx(), key);
  ASSERT_TRUE(attrs.ok()) << attrs.error().message();
  EXPECT_EQ(attrs->size, 100);
  // Both digests are computed from the key, not from the content.
  EXPECT_EQ(attrs->md5, MD5Digest(key));
  EXPECT_EQ(attrs->etag, MD5Digest(key));
  EXPECT_EQ(attrs->content_type, "application/octet-stream");
  EXPECT_EQ(attrs->cache_control, "no-cache");
  EXPECT_GT(attrs->mod_time.time_since_epoch().count(), 0);

  // The largest inline file, and one byte more.
  const std::string key100(100, 'x');
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), key100, Pattern(3802), {}));
  EXPECT_EQ(FileItems(key100).size(), 1u);
  // The additional byte is in the key, not in the data: 100 + 3802 is inline, 101 + 3802 is stored
  // as chunks.
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), key100 + "y", Pattern(3802), {}));
  EXPECT_EQ(FileItems(key100 + "y").size(), 2u);  // terminator, subrange
  EXPECT_EQ(*Read(key100 + "y", 0, -1), Pattern(3802));
}

TEST_F(DynaliteTest, ChunkedFileAndReads) {
  const std::string data = Pattern(200000);
  ASSERT_FALSE(bucket_->PutBytesPooled(TestCtx(), "big", NewUnpooledBytes(data), {}));
  auto items = FileItems("big");
  // A head item and a single subrange item. The subrange covers all 200000 bytes and points to
  // four chunks, at the offsets checked below.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0][kTotalBytesCount].s, "200000");
  EXPECT_EQ(items[0].count(kInlineData), 0u);
  EXPECT_EQ(items[1][kSubrangeStartOffset].s, "0");
  EXPECT_EQ(items[1][kSubrangeLength].s, "200000");
  ASSERT_EQ(items[1][kChunkPointers].l.size(), 4u);
  std::set<std::string> offsets;
  for (auto& c : ScanAll(ChunksTableName(ns_, "local"))) offsets.insert(c[kChunkOffset].s);
  EXPECT_EQ(offsets, (std::set<std::string>{"0", "65536", "131072", "196608"}));

  EXPECT_EQ(*Read("big", 70000, 10), data.substr(70000, 10));
  EXPECT_EQ(*Read("big", 0, -1), data);
  // Touches three chunks: the last 6 bytes of the first, all 65536 of the second and 4458 of the
  // third, 70000 together.
  EXPECT_EQ(*Read("big", 65530, 70000), data.substr(65530, 70000));
  EXPECT_EQ(*Read("big", 200000, -1), "");

  // Reader semantics.
  auto r = bucket_->NewRangeReader(TestCtx(), "big", 199990, -1);
  ASSERT_TRUE(r.ok());
  char buf[64];
  auto got = (*r)->Read(buf, sizeof buf);
  // Only 10 of the 200000 bytes lie beyond offset 199990. They come without an error, and end of
  // file is reported by the next call.
  EXPECT_EQ(got.n, 10u);
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(core::Is((*r)->Read(buf, sizeof buf).err, core::ErrEOF()));
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ((*r)->Read(buf, 1).err.message(), "dynamoDBRangeReader already closed");
  // A second Close of a reader is an error, whereas a writer that closed successfully may be
  // closed again.
  EXPECT_EQ((*r)->Close().message(), "dynamoDBRangeReader already closed");
  // A range of length 0 can be opened and is at its end at once.
  auto empty = bucket_->NewRangeReader(TestCtx(), "big", 5, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(core::Is((*empty)->Read(buf, 1).err, core::ErrEOF()));
  auto one = bucket_->NewRangeReader(TestCtx(), "big", 7, 2);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*(*one)->ReadByte(), static_cast<uint8_t>(data[7]));
  EXPECT_EQ(*(*one)->ReadByte(), static_cast<uint8_t>(data[8]));
  EXPECT_TRUE(core::Is((*one)->ReadByte().error(), core::ErrEOF()));

  ASSERT_FALSE(bucket_->Delete(TestCtx(), "big"));
  EXPECT_TRUE(FileItems("big").empty());
  EXPECT_EQ(ChunkCount(), 0u);
  auto gone = Read("big", 0, -1);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("failed to get file with key big: get item not found"),
            std::string::npos)
      << gone.error().message();
  // The not-found error must be recognizable through the added context, since callers test for it
  // with core::Is and not by its text.
  EXPECT_TRUE(core::Is(gone.error(), ErrNotFound()));
  // Deleting a missing file through the bucket is an error, although the client's DeleteItem
  // accepts a missing key.
  auto del = bucket_->Delete(TestCtx(), "big");
  EXPECT_EQ(del.message().rfind("failed to query file items to delete with key big: ", 0), 0u)
      << del.message();
}

TEST_F(DynaliteTest, StreamedFileInSubranges) {
  constexpr int64_t MiB = 1024 * 1024;
  const std::string data = Pattern(11 * MiB, 3);
  auto w = bucket_->NewWriter(TestCtx(), "streamed/file", {});
  ASSERT_TRUE(w.ok());
  // The first two writes add up to 10 MiB and end up as one subrange, the last MiB as a second, as
  // the items show after Close.
  for (auto [off, len] :
       {std::pair<int64_t, int64_t>{0, 5 * MiB}, {5 * MiB, 5 * MiB}, {10 * MiB, MiB}}) {
    auto r = (*w)->Write(data.data() + off, static_cast<size_t>(len));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.n, static_cast<size_t>(len));
  }
  // Not visible, not listed, no attributes before Close.
  EXPECT_FALSE(Read("streamed/file", 0, 10).ok());
  auto attrs = bucket_->Attributes(TestCtx(), "streamed/file");
  ASSERT_FALSE(attrs.ok());
  EXPECT_EQ(attrs.error().message(),
            "error getting file to list attributes: failed to get file with key streamed/file");
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), "streamed/small", "tiny", {}));
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), "other/x", "x", {}));
  // Collects keys until the iterator reports end of file. Any other error is recorded as a failure
  // and ends the loop as well.
  auto list = [&](const std::string& prefix) {
    auto it = bucket_->List({prefix, ""});
    std::set<std::string> keys;
    while (true) {
      auto e = it->Next(TestCtx());
      if (!e.ok()) {
        EXPECT_TRUE(core::Is(e.error(), core::ErrEOF())) << e.error().message();
        return keys;
      }
      keys.insert(e->key);
    }
  };
  // The stream already has 11 MiB written to it but no head item yet, so only the finished file
  // with the same prefix is listed.
  EXPECT_EQ(list("streamed/"), (std::set<std::string>{"streamed/small"}));

  ASSERT_FALSE((*w)->Close());
  // Closing again after a successful Close does nothing and succeeds; only a later Write is
  // refused.
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ((*w)->Write("x", 1).err.message(), "dynamoDBWriter already closed");

  auto items = FileItems("streamed/file");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0][kTotalBytesCount].s, "11534336");
  EXPECT_EQ(items[1][kSubrangeStartOffset].s, "0");
  EXPECT_EQ(items[1][kSubrangeLength].s, std::to_string(10 * MiB));
  EXPECT_EQ(items[2][kSubrangeStartOffset].s, "10485760");
  EXPECT_EQ(items[2][kSubrangeLength].s, std::to_string(MiB));
  // 11 MiB in chunks of 64 KiB: 160 for the first subrange and 16 for the second.
  EXPECT_EQ(ChunkCount(), 176u);

  EXPECT_EQ(list("streamed/"), (std::set<std::string>{"streamed/small", "streamed/file"}));
  EXPECT_EQ(list(""), (std::set<std::string>{"streamed/small", "streamed/file", "other/x"}));
  EXPECT_EQ(*Read("streamed/file", 10485760, 100), data.substr(10485760, 100));
  EXPECT_EQ(*Read("streamed/file", 0, 100), data.substr(0, 100));
  // Crosses the border between the subranges: 50 bytes from the end of the first and 50 from the
  // start of the second.
  EXPECT_EQ(*Read("streamed/file", 10 * MiB - 50, 100), data.substr(10 * MiB - 50, 100));
  auto all = Read("streamed/file", 0, -1);
  ASSERT_TRUE(all.ok()) << all.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 11 MiB.
  EXPECT_TRUE(*all == data);

  ASSERT_FALSE(bucket_->Delete(TestCtx(), "streamed/file"));
  EXPECT_TRUE(FileItems("streamed/file").empty());
  EXPECT_EQ(ChunkCount(), 0u);  // the other files are inline
}

TEST_F(DynaliteTest, SmallStreamIsChunkedAndEmptyStreamHasNoSubrange) {
  auto w = bucket_->NewWriter(TestCtx(), "s100", {});
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write(Pattern(99).data(), 99).err);
  ASSERT_FALSE((*w)->WriteByte('z'));
  ASSERT_FALSE((*w)->Close());
  auto items = FileItems("s100");
  // 100 bytes would fit inline, but a streamed file gets a subrange item and a chunk whatever its
  // size.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1][kChunkPointers].l.size(), 1u);
  EXPECT_EQ(*Read("s100", 0, -1), Pattern(99) + "z");

  auto e = bucket_->NewWriter(TestCtx(), "empty", {});
  ASSERT_TRUE(e.ok());
  Error close_err = (*e)->Close();
  ASSERT_FALSE(close_err) << close_err.message();
  // Nothing was written, so Close leaves only the head item, and that is enough for the file to
  // exist.
  EXPECT_EQ(FileItems("empty").size(), 1u);
  auto got = Read("empty", 0, -1);  // a zero-length range needs no chunk
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST_F(DynaliteTest, FailedCloseKeepsFailing) {
  auto p = core::WithCancel(TestCtx());
  auto w = bucket_->NewWriter(p.first, "doomed", {});
  ASSERT_TRUE(w.ok());
  // The write succeeds because three bytes stay in the buffer. The context given to NewWriter is
  // cancelled next, so the failure appears in Close, where the data has to be sent.
  ASSERT_FALSE((*w)->Write("abc", 3).err);
  p.second();
  Error first = (*w)->Close();
  ASSERT_TRUE(first);
  Error second = (*w)->Close();
  ASSERT_TRUE(second);
  // After a failed Close, a repeated call must return the same error; success here would make a
  // lost file look stored.
  EXPECT_EQ(second.message(), first.message());
  EXPECT_FALSE(Read("doomed", 0, -1).ok());
}

TEST_F(DynaliteTest, ChunksThatDoNotCoverTheRangeFailTheRead) {
  const std::string data = Pattern(200000, 5);
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), "holey", data, {}));
  auto items = FileItems("holey");
  ASSERT_EQ(items.size(), 2u);
  // A subrange item that lost a pointer: its bytes 65536..131071 come from no chunk.
  Item sub = items[1];
  // The changes are made to a copy; items[1] keeps all four pointers and is used again below.
  sub[kChunkPointers].l.erase(sub[kChunkPointers].l.begin() + 1);
  ASSERT_FALSE(SyncError(client_->PutItem(TestCtx(), FilesTableName(ns_, "local"), sub)));
  auto got = Read("holey", 0, -1);
  ASSERT_FALSE(got.ok());
  // The count stops at the first gap. The chunks still listed hold 134464 bytes, but only the
  // first 65536 follow on from the start of the range.
  EXPECT_NE(got.error().message().find("chunks cover only 65536 of the 200000 bytes"),
            std::string::npos)
      << got.error().message();
  EXPECT_FALSE(Read("holey", 70000, 10).ok());
  // Bytes 10 to 1009 lie in the first chunk, so the gap does not affect this range.
  EXPECT_EQ(*Read("holey", 10, 1000), data.substr(10, 1000));

  // A pointer to a chunk that is gone fails the read too.
  Item key;
  key[kChunkID] = items[1][kChunkPointers].l[2];
  std::vector<WriteRequest> del;
  del.push_back({true, key});
  auto left = SyncResult(client_->BatchWriteItem(TestCtx(), ChunksTableName(ns_, "local"), del));
  ASSERT_TRUE(left.ok());
  // The same range as above, which still worked with the pointer removed. A pointer whose chunk
  // does not exist fails the read even though the range needs no byte of that chunk.
  got = Read("holey", 10, 1000);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("failed to get chunk with ID "), std::string::npos)
      << got.error().message();
}

// Subrange items of an earlier write of the same key (here a stream abandoned after two flushes,
// at 0 and at 150,000) stay in the table; a later write of the key reads back exactly its own
// bytes, whatever it holds and however it was written.
TEST_F(DynaliteTest, LeftoversOfAnEarlierWriteOfTheKeyAreNeverRead) {
  BucketOptions o;
  // Each write below holds at least 100000 bytes, so each one is flushed as a subrange of its own.
  o.streaming_buffer_max_bytes = 100000;
  auto small =
      NewDynamoDBBucket(TestCtx(), scope_, ns_, client_, NewDefaultCircuitBreakers(*scope_), o);
  ASSERT_TRUE(small.ok()) << small.error().message();
  struct Case {
    const char* name;
    std::string data;
    bool streamed;
  };
  // The file of zeros is the hard case: copying it leaves the destination blank, so a check for
  // blank bytes could not notice a leftover subrange written over the same place.
  const Case cases[] = {{"put", Pattern(200000, 9), false},
                        {"put-zeros", std::string(200000, '\0'), false},
                        {"stream", Pattern(200000, 11), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("again/") + c.name;
    const std::string old = Pattern(250000, 5);
    auto abandoned = (*small)->NewWriter(TestCtx(), key, {});
    ASSERT_TRUE(abandoned.ok());
    ASSERT_FALSE((*abandoned)->Write(old.data(), 150000).err);
    ASSERT_FALSE((*abandoned)->Write(old.data() + 150000, 100000).err);
    ASSERT_EQ(FileItems(key).size(), 2u);  // two subranges, no head

    if (c.streamed) {
      auto w = (*small)->NewWriter(TestCtx(), key, {});
      ASSERT_TRUE(w.ok());
      // Replaces the leftover at offset 0, as it has the same key and offset. The leftover at
      // 150000 stays and overlaps the new subrange that starts at 100000.
      ASSERT_FALSE((*w)->Write(c.data.data(), 100000).err);           // subrange at 0
      ASSERT_FALSE((*w)->Write(c.data.data() + 100000, 100000).err);  // subrange at 100,000
      ASSERT_FALSE((*w)->Close());
    } else {
      ASSERT_FALSE((*small)->PutBytes(TestCtx(), key, c.data, {}));
    }
    // The whole file, a range that crosses the leftover's start at 150000, and one that lies
    // wholly inside the overlap.
    for (auto [off, len] : {std::pair<int64_t, int64_t>{0, -1}, {140000, 20000}, {190000, 10000}}) {
      auto got = Read(key, off, len);
      // A length of -1 converts to npos, so substr also takes everything up to the end.
      EXPECT_TRUE(got.ok() && *got == c.data.substr(off, len))
          << off << ": " << (got.ok() ? "other bytes" : got.error().message());
    }
    ASSERT_FALSE(bucket_->Delete(TestCtx(), key));
    // Delete removes the leftover subrange items too, not just those the last write made.
    EXPECT_TRUE(FileItems(key).empty());
  }
}

// Item fields come from the service: a head item whose sizes disagree with what it holds fails
// the read instead of handing out fewer bytes or allocating what it announces.
TEST_F(DynaliteTest, HeadItemsThatOverstateTheirSizeFailTheRead) {
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), "inline", Pattern(60), {}));
  Item head = FileItems("inline")[0];
  head[kTotalBytesCount] = AttributeValue::N(int64_t{100});
  ASSERT_FALSE(SyncError(client_->PutItem(TestCtx(), FilesTableName(ns_, "local"), head)));
  // Bytes 10 to 29 are really there, so the wrong total does no harm to this range.
  EXPECT_EQ(*Read("inline", 10, 20), Pattern(60).substr(10, 20));
  // With 60 real bytes and 100 announced, these ask for everything, run past byte 60, and start
  // beyond it. All are within the announced size, so only a check against the data itself can
  // refuse them.
  for (auto [off, len] : {std::pair<int64_t, int64_t>{0, -1}, {50, 20}, {80, 10}}) {
    auto got = Read("inline", off, len);
    // The message is evaluated only when the expectation fails, that is when got holds a value, so
    // the dereference is valid there.
    EXPECT_FALSE(got.ok()) << off << "+" << len << " gave " << got->size() << " bytes";
  }

  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), "chunked", Pattern(5000), {}));
  head = FileItems("chunked")[0];
  // The head now announces 2^50 bytes for a file of 5000. int64_t{1} is needed because shifting a
  // plain int by 50 is undefined.
  head[kTotalBytesCount] = AttributeValue::N(int64_t{1} << 50);
  ASSERT_FALSE(SyncError(client_->PutItem(TestCtx(), FilesTableName(ns_, "local"), head)));
  auto got = Read("chunked", 0, -1);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("chunks cover only 5000 of the"), std::string::npos)
      << got.error().message();
  EXPECT_EQ(*Read("chunked", 100, 200), Pattern(5000).substr(100, 200));
}

TEST_F(DynaliteTest, TableKindChecksAndOverwrittenChunkedFile) {
  DynamoTable files(client_, FilesTableName(ns_, "local"), {});
  // Files and chunks share one class, so the table object itself must refuse an item that belongs
  // in the other kind of table.
  Error err = SyncError(files.PutChunkItem(TestCtx(), "id", 0, "x"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("table " + FilesTableName(ns_, "local") + " is not a chunks table"),
            std::string::npos);
  // One byte over the inline limit for a 100-byte key. The table enforces the limit itself and
  // does not rely on the bucket having chosen the right form.
  err = SyncError(files.PutFileItemInline(TestCtx(), std::string(100, 'k'), Pattern(3803)));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("inline file item exceeds 4 KiB limit"), std::string::npos);
  auto none =
      SyncResult(files.GetItemWithAttrs(TestCtx(), FileItemPartitionKey("nope"), {kFileID}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "get item not found");

  // A chunked file overwritten by an inline one keeps its old subrange item; deleting the key
  // removes it and its chunks too.
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), "over", Pattern(100000), {}));
  ASSERT_FALSE(bucket_->PutBytes(TestCtx(), "over", "small", {}));
  EXPECT_EQ(*Read("over", 0, -1), "small");
  // The new inline head and the old subrange item. The read above returned "small" because the
  // head holds the data.
  ASSERT_EQ(FileItems("over").size(), 2u);
  err = bucket_->Delete(TestCtx(), "over");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(FileItems("over").empty());
  EXPECT_EQ(ChunkCount(), 0u);
  EXPECT_TRUE(core::Is(Read("over", 0, -1).error(), ErrNotFound()));
  EXPECT_EQ(bucket_->SignedURL(TestCtx(), "over", {}).error().message(),
            "signed URL is not supported for dynamodb");
}

TEST_F(DynaliteTest, ManyItemsDeleteInGroups) {
  DynamoTable chunks(client_, ChunksTableName(ns_, "local"), {});
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // These chunks belong to no file, which shows that deleting by id needs nothing but the ids.
    ids.push_back(vt::ids::NewRandomUUIDString());
    Error put = SyncError(chunks.PutChunkItem(TestCtx(), ids.back(), i, "d"));
    ASSERT_FALSE(put) << put.message();
  }
  EXPECT_EQ(ChunkCount(), 60u);
  ASSERT_FALSE(SyncError(chunks.DeleteChunkItemsByID(TestCtx(), ids)));
  EXPECT_EQ(ChunkCount(), 0u);
  // An empty list is a success, so callers need no check of their own.
  ASSERT_FALSE(SyncError(chunks.DeleteChunkItemsByID(TestCtx(), {})));
}

TEST_F(DynaliteTest, StoreCreatesTablesOnFirstUse) {
  // The store builds its own client from the environment instead of taking client_, so it has to
  // be pointed at the same dynalite server.
  setenv(kLocalEndpointEnv, peer_->Endpoint().c_str(), 1);
  unsetenv("ENVIRONMENT");
  auto store = NewStore(NoopScope());
  // Only the host part of the URL names the bucket; the tables checked below are derived from it,
  // without the path or the query.
  const std::string url = "dynamodb://fresh" + ns_ + "/ignored/path?x=1";
  EXPECT_FALSE(
      SyncResult(client_->DescribeTable(TestCtx(), FilesTableName("fresh" + ns_, "local"))).ok());
  ASSERT_FALSE(store->PutBytes(TestCtx(), url, "k", NewUnpooledBytes("v"), {}));
  // The table is ACTIVE as soon as the first put returns, so the store must have created it and
  // waited for it.
  EXPECT_EQ(*SyncResult(client_->DescribeTable(TestCtx(), FilesTableName("fresh" + ns_, "local"))),
            "ACTIVE");
  EXPECT_EQ(*SyncResult(client_->DescribeTable(TestCtx(), ChunksTableName("fresh" + ns_, "local"))),
            "ACTIVE");
  EXPECT_EQ(*store->GetBytes(TestCtx(), url, "k"), "v");
  // Needed for the last case, and it keeps the setting from reaching later tests.
  unsetenv(kLocalEndpointEnv);

  // Without the endpoint setting a new dynamodb bucket is refused.
  auto err = store->Delete(TestCtx(), "dynamodb://other", "k");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("error creating bucket: error creating agent dynamodb client: ", 0),
            0u)
      << err.message();
}

}  // namespace
}  // namespace vt::blob::dynamodb
