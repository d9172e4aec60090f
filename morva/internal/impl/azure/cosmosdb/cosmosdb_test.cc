// The `azure_cosmosdb` input, output and processor through their public constructors: against
// the @vercel/cosmosdb-server emulator, and against a fake of the REST API for what the emulator
// lacks (atomic batches, patch operations, the master-key signature).

#include "morva/internal/impl/azure/cosmosdb/cosmosdb.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <functional>

#include "morva/internal/bundle/management.h"
#include "morva/internal/impl/azure/cosmosdb/cosmos_fake.h"
#include "morva/internal/impl/azure/storage.h"
#include "morva/internal/impl/azure/test_util.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "pkg/blob/driver_util.h"
#include "pkg/blob/node_peer.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::azure::cosmosdb::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

// Kept in base64 because the configuration takes the key encoded. Each CosmosFake that should
// accept requests is given the decoded bytes, so both ends sign with the same key.
const std::string kKey = kDevStoreKey;  // any base64 key will do for both peers

// Fixture for all the tests. One emulator process and its single container live for the whole
// suite, so documents written there by one test are still present in the next. The manager and the
// captured log are new for each test. Tests build a component by joining fragments of JSON fields
// and passing them to Output, Processor or Input, which add the outer braces.
class CosmosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    azure::testing::RegisterDependencies();
    // The raw static pointer takes ownership from the smart pointer that Start returns and holds
    // it until TearDownTestSuite deletes it. The lambda receives the port to listen on and gives
    // the command line for it.
    emulator_ =
        vt::blob::testing::NodePeer::Start("@vercel/cosmosdb-server/lib/cli.js", [](int port) {
          return std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(port),
                                          "--no-ssl"};
        }).release();
    ASSERT_NE(emulator_, nullptr) << "@vercel/cosmosdb-server (tests/peers) did not start";
    // One database with one container partitioned by /pk.
    auto http = vt::xhttp::NewDefaultClient();
    std::string base = emulator_->Endpoint();
    // The database has to exist before the container request below can name it in its path. Both
    // the transport result and the status are checked, since an HTTP refusal still arrives as an
    // ok Result.
    auto db = RunSync(
        http->Post(Context::Background(), base + "/dbs", "application/json", R"({"id":"db"})"));
    ASSERT_TRUE(db.ok() && db->status < 300);
    auto coll =
        RunSync(http->Post(Context::Background(), base + "/dbs/db/colls", "application/json",
                           R"({"id":"c","partitionKey":{"paths":["/pk"],"kind":"Hash"}})"));
    ASSERT_TRUE(coll.ok() && coll->status < 300);
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(emulator_, nullptr);
    // A new manager for each test keeps what one test stores in it, such as the address guard,
    // from reaching the components of another.
    mgr_ = manager::mock::NewManager();
    mgr_->L = azure::testing::CaptureLogger(out_, "DEBUG");
  }

  // The fragment ends with a comma, so a caller must append at least one more field for the JSON
  // to be valid. Fake returns the same fields with the fake's endpoint.
  std::string Emulator() const {
    return R"("endpoint":")" + emulator_->Endpoint() + R"(","account_key":")" + kKey +
           R"(","database":"db","container":"c",)";
  }
  std::string Fake(const CosmosFake& f) const {
    return R"("endpoint":")" + f.Endpoint() + R"(","account_key":")" + kKey +
           R"(","database":"db","container":"c",)";
  }
  // Parses the JSON against the spec, then wraps the parsed configuration again around mgr_, so
  // that the component built from it sees this test's logger and generic values instead of those
  // ParsedJSON attached.
  svc::ParsedConfig Parsed(const svc::ConfigSpec& spec, const std::string& json) {
    svc::ParsedConfig pc = svc::ParsedJSON(spec, json);
    return svc::WrapParsed(pc.impl()->pc, mgr_);
  }
  svc::Logger Log() const { return svc::WrapResources(mgr_).GetLogger(); }

  // Hands back the Result unopened, so a test can examine a construction error as well as use the
  // component. Processor and Input do the same.
  Result<std::shared_ptr<svc::BatchOutput>> Output(const std::string& fields) {
    return newCosmosDBWriterFromParsed(Parsed(cosmosDBOutputConfig(), "{" + fields + "}"), Log());
  }
  Result<std::shared_ptr<svc::BatchProcessor>> Processor(const std::string& fields) {
    return newCosmosDBProcessorFromParsed(Parsed(cosmosDBProcessorConfig(), "{" + fields + "}"),
                                          Log());
  }
  Result<std::shared_ptr<svc::BatchInput>> Input(const std::string& fields) {
    return newCosmosDBReaderFromParsed(Parsed(cosmosDBInputSpec(), "{" + fields + "}"),
                                       svc::WrapResources(mgr_));
  }
  // The documents of partition "a" of the emulator's container, through the input.
  std::vector<std::string> Query(const std::string& where, std::vector<size_t>* sizes = nullptr,
                                 int batch_count = -1) {
    // `where` is pasted directly after `@pk` inside a JSON string, so it must start with a space
    // and be escaped for JSON; empty adds no condition. The query's @pk gets its value from
    // args_mapping, while partition_keys_map separately selects the partition.
    auto in = Input(Emulator() + R"("partition_keys_map":"root = \"a\"",)" +
                    R"("query":"SELECT * FROM c WHERE c.pk = @pk)" + where + R"(",)" +
                    R"("args_mapping":"root = [{\"Name\":\"@pk\",\"Value\":\"a\"}]",)" +
                    R"("batch_count":)" + std::to_string(batch_count));
    EXPECT_TRUE(in.ok()) << in.error().message();
    std::vector<std::string> out;
    if (!in.ok()) return out;
    for (;;) {
      Result<svc::BatchReadResult> r = RunSync((*in)->ReadBatch(Context::Background()));
      // A failed read is the only way out of the loop. ErrEndOfInput is the normal end; any other
      // error is recorded as a test failure, and the documents read so far are still returned.
      if (!r.ok()) {
        EXPECT_TRUE(vt::core::Is(r.error(), svc::ErrEndOfInput())) << r.error().message();
        return out;
      }
      // One entry per ReadBatch call, so a caller can check how the documents were split into
      // pages and not just how many came back.
      if (sizes) sizes->push_back(r->batch.size());
      for (auto& m : r->batch) {
        EXPECT_TRUE(m.MetaGet("activity_id").second);
        out.emplace_back(m.AsBytes());
      }
    }
  }

  static vt::blob::testing::NodePeer* emulator_;
  std::shared_ptr<manager::mock::Manager> mgr_;
  // Shared with the logger made in SetUp, so a test can read through Text() what the components
  // logged.
  std::shared_ptr<log::testing::CaptureOutput> out_ =
      std::make_shared<log::testing::CaptureOutput>();
};

vt::blob::testing::NodePeer* CosmosTest::emulator_ = nullptr;

svc::MessageBatch Batch(const std::vector<std::string>& contents) {
  return azure::testing::Batch(contents);
}

// Writes to partition "a" of the shared container and expects exactly three documents back, so
// that partition must be empty when this test starts. Keep tests that write to the emulator's
// partition "a" after this one.
TEST_F(CosmosTest, CreateWithAutoIDThenQueryPageByPage) {
  auto out = Output(Emulator() + R"("partition_keys_map":"root = this.pk")");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // WriteBatch returns an Error that is true when set, so ASSERT_FALSE here means the write
  // succeeded. The first and third messages carry no id and depend on the default auto_id; the
  // second must keep its own.
  ASSERT_FALSE(RunSync((*out)->WriteBatch(
      Context::Background(),
      Batch({R"({"pk":"a","v":1})", R"({"pk":"a","v":2,"id":"mine"})", R"({"pk":"a","v":3})"}))));
  std::vector<size_t> sizes;
  std::vector<std::string> docs = Query("", &sizes, 2);
  // Three documents with a batch_count of 2 make a full page of two and a last page of one.
  EXPECT_THAT(sizes, ElementsAre(2, 1));
  ASSERT_EQ(docs.size(), 3u);
  int generated = 0;
  bool mine = false;
  for (const std::string& d : docs) {
    Result<svc::Value> v = svc::Value::FromJSON(d);
    ASSERT_TRUE(v.ok());
    std::string id = v->Get("id")->GetString().value_or("");
    if (id == "mine") {
      mine = true;
      continue;
    }
    // A version 4 UUID.
    ASSERT_EQ(id.size(), 36u) << id;
    // In the 8-4-4-4-12 layout the third group starts at index 8+1+4+1 = 14 and its first digit is
    // the version. The fourth group starts at 14+4+1 = 19, where the variant bits 10 leave only 8,
    // 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    ++generated;
  }
  EXPECT_TRUE(mine);
  EXPECT_EQ(generated, 2);
  EXPECT_THAT(out_->Text(), HasSubstr("Transactional batch executed successfully"));
}

TEST_F(CosmosTest, BatchLimitAndPartitionKeysAreCheckedBeforeSending) {
  CosmosFake fake("db", "c", *vt::blob::Base64Decode(kKey));
  svc::MessageBatch big;
  // One message over the limit of 100. Removing one afterwards gives the largest batch that is
  // accepted, so both sides of the boundary are covered.
  for (int i = 0; i < 101; ++i) big.push_back(svc::NewMessage(R"({"pk":"a"})"));
  auto out = Output(Fake(fake) + R"("partition_keys_map":"root = this.pk")");
  ASSERT_TRUE(out.ok());
  Error err = RunSync((*out)->WriteBatch(Context::Background(), big));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to execute transactional batch: current batch has 101 messages, but the "
            "CosmosDB transactional batch limit is 100");
  big.pop_back();
  EXPECT_FALSE(RunSync((*out)->WriteBatch(Context::Background(), big)));
  // Two writes but one request: the batch of 101 was refused without being sent.
  ASSERT_EQ(fake.Requests().size(), 1u);

  struct Case {
    std::string mapping, header, error;
  };
  // The mapping is placed inside a JSON string, so its quotes are escaped once for C++ and once
  // for JSON. A one-element array counts as its element, which is why ["x"] and a plain "x" would
  // give the same header. For `root = this.n` the two messages yield 1 and 2, and the second,
  // index 1, is refused for differing from the first.
  const Case cases[] = {
      {"root = 41", "[41]", ""},
      {"root = 4.5", "[4.5]", ""},
      {"root = true", "[true]", ""},
      {"root = null", "[null]", ""},
      {"root = [\\\"x\\\"]", "[\"x\"]", ""},
      {"root = [\\\"x\\\", \\\"y\\\"]", "", "only one partition key is supported"},
      {"root = []", "", "only one partition key is supported"},
      {"root = {}", "", "unsupported partition key type"},
      {"root = deleted()", "", "failed to evaluate partition key values"},
      // Every message must name the batch's partition.
      {"root = this.n", "", "message 1 has partition key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    auto w =
        Output(Fake(fake) + R"("operation":"Upsert","partition_keys_map":")" + c.mapping + "\"");
    ASSERT_TRUE(w.ok()) << w.error().message();
    // All cases share one fake, so each compares against the count before its own write instead of
    // a fixed number.
    size_t before = fake.Requests().size();
    Error e = RunSync((*w)->WriteBatch(Context::Background(),
                                       Batch({R"({"id":"1","n":1})", R"({"id":"2","n":2})"})));
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.message();
      ASSERT_EQ(fake.Requests().size(), before + 1);
      EXPECT_EQ(fake.Requests().back().partition_key, c.header);
      // The output asks for no documents back.
      EXPECT_EQ(fake.Requests().back().prefer, "return=minimal");
    } else {
      ASSERT_TRUE(e);
      EXPECT_THAT(e.message(), HasSubstr(c.error));
      // An unchanged count shows that partition keys are evaluated for the whole batch before
      // anything goes out.
      EXPECT_EQ(fake.Requests().size(), before);
    }
  }
}

TEST_F(CosmosTest, ConstructionErrors) {
  struct Case {
    std::string fields, error;
    bool processor = false;
  };
  // Operation names are case-sensitive, so "create" is refused although "Create" is valid. In the
  // account_key case a connection string with a decodable key is present too, and the error still
  // concerns account_key: the explicit field is not passed over in favour of the other.
  const Case cases[] = {
      {Emulator() + R"("partition_keys_map":"root = 1","operation":"Read","item_id":"x")",
       "the Read operation is not supported by the azure_cosmosdb output"},
      {Emulator() + R"("partition_keys_map":"root = 1","operation":"create")",
       "unrecognised operation: create"},
      {Emulator() + R"("partition_keys_map":"root = 1","operation":"Patch","item_id":"x",)"
                    R"("patch_operations":[{"operation":"Set","path":"/a"}])",
       "the value_map field must be set when the patch operation is not Remove"},
      {R"("account_key":"not base64!","connection_string":"AccountEndpoint=http://h/;)"
       R"(AccountKey=eA==;","database":"db","container":"c","partition_keys_map":"root = 1")",
       "failed to deserialise account_key: "},
      {R"("database":"db","container":"c","partition_keys_map":"root = 1")",
       "either endpoint or connection_string must be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto o = Output(c.fields);
    ASSERT_FALSE(o.ok());
    // Only the start is compared, because a message such as the one for account_key goes on with
    // the decoder's own detail.
    EXPECT_THAT(o.error().message(), ::testing::StartsWith(c.error));
  }
  // The processor reads.
  EXPECT_TRUE(
      Processor(Emulator() + R"("partition_keys_map":"root = 1","operation":"Read","item_id":"x")")
          .ok());
  // The values next to the permitted ones: 0 lies just below the positive range and -2 just below
  // the special value -1.
  for (int count : {0, -2}) {
    auto in = Input(Emulator() + R"("partition_keys_map":"root = 1","query":"SELECT * FROM c",)" +
                    R"("batch_count":)" + std::to_string(count));
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(
        in.error().message(),
        "batch_count must be > 0 and smaller than 2147483647 or -1, got " + std::to_string(count));
  }
  // args_mapping must produce an array of Name and Value objects. A single object is refused when
  // the input is built, before any read.
  auto single = Input(Emulator() + R"("partition_keys_map":"root = 1","query":"SELECT * FROM c",)" +
                      R"("args_mapping":"root = {\"Name\":\"@a\",\"Value\":1}")");
  ASSERT_FALSE(single.ok());
  EXPECT_THAT(single.error().message(),
              ::testing::StartsWith("error converting args_mapping to CosmosDB parameters: "));
}

// The processor and the output report a rejected batch differently. The processor's call succeeds
// and each returned message carries an error; the output's call fails with one general error and
// leaves the detail to the log.
TEST_F(CosmosTest, ProcessorFlagsEveryCopyOfARejectedBatch) {
  auto out = Output(Emulator() + R"("partition_keys_map":"root = \"a\"")");
  ASSERT_TRUE(out.ok());
  // Stores the document whose id the second message of the next batch will repeat.
  ASSERT_FALSE(
      RunSync((*out)->WriteBatch(Context::Background(), Batch({R"({"pk":"a","id":"taken"})"}))));
  auto proc = Processor(Emulator() + R"("partition_keys_map":"root = \"a\"")");
  ASSERT_TRUE(proc.ok());
  svc::MessageBatch in = Batch(
      {R"({"pk":"a","id":"new1"})", R"({"pk":"a","id":"taken"})", R"({"pk":"a","id":"new2"})"});
  Result<std::vector<svc::MessageBatch>> got =
      RunSync((*proc)->ProcessBatch(Context::Background(), in));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const svc::MessageBatch& b = (*got)[0];
  ASSERT_EQ(b.size(), 3u);
  std::vector<std::string> errs;
  for (const auto& m : b) {
    errs.push_back(m.GetError() ? m.GetError().message() : "");
    EXPECT_TRUE(m.MetaGet("request_charge").second);
  }
  // The statuses are created, conflict and failed dependency. Message 0 is flagged despite its
  // 201, because the elements belong to one transaction and none may pass as written once one has
  // failed.
  EXPECT_THAT(errs, ElementsAre("rejected batch element 0 with status: 201",
                                "rejected batch element 1 with status: 409",
                                "rejected batch element 2 with status: 424"));
  // The input messages themselves are untouched.
  EXPECT_FALSE(in[1].GetError());
  // A rejected message keeps its original content, so later steps of a pipeline can still handle
  // or retry it.
  EXPECT_EQ(b[1].AsBytes(), R"({"pk":"a","id":"taken"})");

  // The output logs each element and fails the batch.
  Error err =
      RunSync((*out)->WriteBatch(Context::Background(), Batch({R"({"pk":"a","id":"taken"})"})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to write message batch");
  EXPECT_THAT(out_->Text(), HasSubstr("Rejected batch element 0 with status: 409"));

  // Read gives the documents as the new content.
  auto reader =
      Processor(Emulator() + R"("partition_keys_map":"root = \"a\"","operation":"Read",)" +
                R"("item_id":"${! json(\"id\") }")");
  ASSERT_TRUE(reader.ok());
  got = RunSync((*reader)->ProcessBatch(Context::Background(), Batch({R"({"id":"taken"})"})));
  ASSERT_TRUE(got.ok());
  Result<svc::Value> doc = svc::Value::FromJSON((*got)[0][0].AsBytes());
  ASSERT_TRUE(doc.ok());
  // The message sent in held only an id, so finding pk here proves that the stored document
  // replaced the content.
  EXPECT_EQ(doc->Get("pk")->GetString(), "a");
}

TEST_F(CosmosTest, AtomicBatchesAndPatchAgainstTheFake) {
  std::string key = *vt::blob::Base64Decode(kKey);
  CosmosFake fake("db", "c", key);
  // The fake files documents under the partition key as the request header carries it, a JSON
  // array with one element, hence ["a"] and not a.
  fake.Put("[\"a\"]", "d1", R"({"id":"d1","pk":"a","n":1,"tags":["x"]})");
  // A failing element leaves nothing of the batch written.
  auto create = Output(Fake(fake) + R"("partition_keys_map":"root = \"a\"")");
  ASSERT_TRUE(create.ok());
  // The first document is valid on its own and the second repeats the stored d1. The absence of d2
  // afterwards shows that the batch was undone as a whole.
  Error err = RunSync((*create)->WriteBatch(
      Context::Background(), Batch({R"({"id":"d2","pk":"a"})", R"({"id":"d1","pk":"a"})"})));
  ASSERT_TRUE(err);
  EXPECT_EQ(fake.Docs("[\"a\"]").count("d2"), 0u);

  // The id, the condition and the patch values all come from the message. Remove takes no
  // value_map. With the message below, d1 gains new = "hello", n goes from 1 to 1+2 = 3, and tags
  // disappears.
  auto patch = Processor(
      Fake(fake) + R"("partition_keys_map":"root = \"a\"","operation":"Patch",)" +
      R"("item_id":"${! json(\"id\") }","patch_condition":"${! json(\"cond\") }",)" +
      R"("patch_operations":[{"operation":"Add","path":"/new","value_map":"root = this.v"},)" +
      R"({"operation":"Increment","path":"/n","value_map":"root = this.by"},)" +
      R"({"operation":"Remove","path":"/tags"}])");
  ASSERT_TRUE(patch.ok()) << patch.error().message();
  Result<std::vector<svc::MessageBatch>> got = RunSync((*patch)->ProcessBatch(
      Context::Background(), Batch({R"({"id":"d1","v":"hello","by":2,"cond":""})"})));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE((*got)[0][0].GetError());
  // An exact text comparison, so spacing and key order matter; the fake gives the keys in
  // alphabetical order.
  EXPECT_EQ(fake.Docs("[\"a\"]")["d1"], R"({"id":"d1","n":3,"new":"hello","pk":"a"})");
  // The body as sent shows what the result cannot: Increment travels as "incr", a removal has no
  // value, and a condition that evaluates to empty text is left out altogether.
  std::string sent = fake.Requests().back().body;
  EXPECT_THAT(sent, HasSubstr(R"({"op":"incr","path":"/n","value":2})"));
  EXPECT_THAT(sent, HasSubstr(R"({"op":"remove","path":"/tags"})"));
  EXPECT_THAT(sent, ::testing::Not(HasSubstr("condition")));
  // The document the service returned replaces the content.
  EXPECT_EQ((*got)[0][0].AsBytes(), R"({"id":"d1","n":3,"new":"hello","pk":"a"})");

  size_t before = fake.Requests().size();
  // An increment of 1.5 is refused because this patch value must be a whole number. It fails the
  // entire call instead of flagging the message, and the request count stays the same, since
  // evaluation comes before sending.
  got = RunSync(
      (*patch)->ProcessBatch(Context::Background(), Batch({R"({"id":"d1","v":"x","by":1.5})"})));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("expected patch value to be int64, got float64"));
  EXPECT_EQ(fake.Requests().size(), before);

  got = RunSync((*patch)->ProcessBatch(
      Context::Background(),
      Batch({R"({"id":"d1","v":"x","by":1,"cond":"FROM c WHERE c.n > 0"})"})));
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(fake.Requests().back().body, HasSubstr(R"("condition":"FROM c WHERE c.n > 0")"));
}

// Each message of a batch patches the item its own id names with its own values.
TEST_F(CosmosTest, PatchesOfABatchFollowTheirMessages) {
  std::string key = *vt::blob::Base64Decode(kKey);
  CosmosFake fake("db", "c", key);
  fake.Put("[\"a\"]", "d1", R"({"id":"d1","pk":"a","n":1})");
  fake.Put("[\"a\"]", "d2", R"({"id":"d2","pk":"a","n":10})");
  auto patch = Processor(
      Fake(fake) + R"("partition_keys_map":"root = \"a\"","operation":"Patch",)" +
      R"("item_id":"${! json(\"id\") }",)" +
      R"("patch_operations":[{"operation":"Add","path":"/new","value_map":"root = this.v"},)" +
      R"({"operation":"Increment","path":"/n","value_map":"root = this.by"}])");
  ASSERT_TRUE(patch.ok()) << patch.error().message();
  // The messages name the items in the opposite order to how they were stored. Values matched to
  // the wrong message would give d2 10+2 = 12 and d1 1+5 = 6, instead of the 15 and 3 expected
  // below.
  Result<std::vector<svc::MessageBatch>> got = RunSync((*patch)->ProcessBatch(
      Context::Background(),
      Batch({R"({"id":"d2","v":"two","by":5})", R"({"id":"d1","v":"one","by":2})"})));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(fake.Docs("[\"a\"]")["d1"], R"({"id":"d1","n":3,"new":"one","pk":"a"})");
  EXPECT_EQ(fake.Docs("[\"a\"]")["d2"], R"({"id":"d2","n":15,"new":"two","pk":"a"})");
}

// A message's bytes are one document of the batch and can never add operations of their own.
TEST_F(CosmosTest, MessageBytesStayInsideTheirOperation) {
  std::string key = *vt::blob::Base64Decode(kKey);
  CosmosFake fake("db", "c", key);
  fake.Put("[\"a\"]", "victim", R"({"id":"victim","pk":"a"})");
  fake.Put("[\"a\"]", "x", R"({"id":"x","pk":"a"})");
  // Not a single JSON value: it closes a document and the object around it, then opens a second
  // operation without its final brace. Pasted as raw text into an operation, it would read as two
  // operations, the second deleting "victim". Parsed as one document, it is an error.
  const std::string smuggled =
      R"({"id":"x","pk":"a"}},{"operationType":"Delete","id":"victim","partitionKey":"[\"a\"]")";
  // Three operations that carry the message as a document. Item x is stored beforehand so that
  // Replace has an item to address, and the error cannot be put down to a missing one.
  for (const std::string op : {R"("operation":"Upsert")", R"("operation":"Create","auto_id":false)",
                               R"("operation":"Replace","item_id":"x")"}) {
    SCOPED_TRACE(op);
    auto out = Output(Fake(fake) + R"("partition_keys_map":"root = \"a\"",)" + op);
    ASSERT_TRUE(out.ok()) << out.error().message();
    size_t before = fake.Requests().size();
    Error err = RunSync((*out)->WriteBatch(Context::Background(), Batch({smuggled})));
    EXPECT_TRUE(err);
    EXPECT_EQ(fake.Docs("[\"a\"]").count("victim"), 1u);
    // The text is refused before sending, so the result doesn't depend on how the service would
    // have read it.
    EXPECT_EQ(fake.Requests().size(), before);
  }
}

// An answer of the wrong shape fails the call that got it; it never crashes, and a batch the
// service rejected never passes for written.
TEST_F(CosmosTest, MalformedAnswersFailTheirCall) {
  const std::string fields = R"("partition_keys_map":"root = \"a\"")";
  const Context bg = Context::Background();
  struct Case {
    std::string name;
    int status;
    std::string body, error;
    std::function<Error(const CosmosFake&)> run;
  };
  auto output = [&](const CosmosFake& f) -> Error {
    auto out = Output(Fake(f) + fields);
    if (!out.ok()) return out.error();
    return RunSync((*out)->WriteBatch(bg, Batch({R"({"id":"1"})", R"({"id":"2"})"})));
  };
  // Returns the first message's error only if every message has one. A single unflagged message
  // gives an empty Error, which fails the case, since that message would have passed for written.
  auto processor = [&](const CosmosFake& f) -> Error {
    auto proc = Processor(Fake(f) + fields);
    if (!proc.ok()) return proc.error();
    Result<std::vector<svc::MessageBatch>> got =
        RunSync((*proc)->ProcessBatch(bg, Batch({R"({"id":"1"})", R"({"id":"2"})"})));
    if (!got.ok()) return got.error();
    for (const svc::Message& m : (*got)[0]) {
      if (!m.GetError()) return Error();
    }
    return (*got)[0][0].GetError();
  };
  auto input = [&](const CosmosFake& f) -> Error {
    auto in = Input(Fake(f) + fields + R"(,"query":"SELECT * FROM c")");
    if (!in.ok()) return in.error();
    return RunSync((*in)->ReadBatch(bg)).error();
  };
  // The 207 rows answer for fewer operations than the two sent. A result missing for an operation
  // must count as a failure of the call and not as silence about that message.
  const Case cases[] = {
      {"batch answer is an object", 200, R"({"statusCode":201})", "ExecuteBatch: the answer",
       output},
      {"batch answer is an object, processor", 200, R"({"statusCode":201})",
       "ExecuteBatch: the answer", processor},
      {"rejected batch answers for none of its operations", 207, "[]",
       "answered for 0 of its 2 operations", processor},
      {"rejected batch answers for one of two operations", 207, R"([{"statusCode":409}])",
       "answered for 1 of its 2 operations", processor},
      {"query documents are an object", 200, R"({"Documents":{"a":{"id":"1"}}})",
       "QueryItems: the answer", input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, since AnswerWith sets a fixed reply that would otherwise carry
    // over.
    CosmosFake fake("db", "c", *vt::blob::Base64Decode(kKey));
    fake.AnswerWith(c.status, c.body);
    Error err = c.run(fake);
    // EXPECT and a separate check, not ASSERT, so one failing case doesn't keep the remaining ones
    // from running.
    EXPECT_TRUE(err);
    if (err) {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
  }
}

// A service that hands back the continuation it was sent would serve the same page for ever:
// the input stops asking and says so.
TEST_F(CosmosTest, RepeatedContinuationStopsTheQuery) {
  CosmosFake fake("db", "c", *vt::blob::Base64Decode(kKey));
  // The third argument is the continuation returned with every page. The first read sends none and
  // receives "same"; the second sends "same" and receives it again. Both pages are delivered, and
  // the third read fails without a request.
  fake.AnswerWith(200, R"({"Documents":[{"id":"1","pk":"a"}]})", "same");
  auto in = Input(Fake(fake) + R"("partition_keys_map":"root = \"a\"","query":"SELECT * FROM c")");
  ASSERT_TRUE(in.ok()) << in.error().message();
  size_t pages = 0;
  Error err;
  // The bound of five ends the test even if the input never stops asking.
  for (int i = 0; i < 5 && !err; ++i) {
    Result<svc::BatchReadResult> r = RunSync((*in)->ReadBatch(Context::Background()));
    if (r.ok()) {
      ++pages;
    } else {
      err = r.error();
    }
  }
  ASSERT_TRUE(err) << pages << " pages read";
  // Ending with ErrEndOfInput would make a query that was cut short look complete.
  EXPECT_FALSE(vt::core::Is(err, svc::ErrEndOfInput()));
  EXPECT_THAT(err.message(), HasSubstr("continuation"));
  // The first page and the one asked for with the token; no page twice for the same token.
  EXPECT_EQ(pages, 2u);
  EXPECT_EQ(fake.Requests().size(), 2u);
  // It stays stopped.
  EXPECT_FALSE(RunSync((*in)->ReadBatch(Context::Background())).ok());
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(CosmosTest, LintRules) {
  // A function-local static, so the components are registered once per process even when the test
  // is repeated. The lambda returns a value, which rules out ASSERT inside it; hence EXPECT.
  static const bool registered = [] {
    svc::Environment env = svc::EnvironmentOver(*bundle::GlobalEnvironment());
    Error err = RegisterCosmosDB(env);
    EXPECT_FALSE(err) << err.message();
    return true;
  }();
  (void)registered;
  struct Case {
    std::string block, lint;  // lint: empty for none
  };
  const Case cases[] = {
      {"output:\n  azure_cosmosdb:\n    database: d\n    container: c\n"
       "    partition_keys_map: root = 1\n",
       "Either `endpoint` or `connection_string` must be set."},
      {"output:\n  azure_cosmosdb:\n    endpoint: http://h\n    database: d\n    container: c\n"
       "    partition_keys_map: root = 1\n    operation: Replace\n",
       "The `item_id` field must be set for Replace, Delete, Read and Patch operations."},
      {"output:\n  azure_cosmosdb:\n    endpoint: http://h\n    database: d\n    container: c\n"
       "    partition_keys_map: root = 1\n    operation: Patch\n    item_id: x\n",
       "At least one `patch_operations` must be set when `operation: Patch`."},
      {"output:\n  azure_cosmosdb:\n    endpoint: http://h\n    database: d\n    container: c\n"
       "    partition_keys_map: root = 1\n    operation: Patch\n    item_id: x\n"
       "    patch_operations:\n      - operation: Remove\n        path: /a\n"
       "        value_map: root = 1\n",
       "The `patch_operations` `value_map` field must not be set when `operation` is `Remove`."},
      {"output:\n  azure_cosmosdb:\n    endpoint: http://h\n    database: d\n    container: c\n"
       "    partition_keys_map: root = 1\n",
       ""},
      {"input:\n  azure_cosmosdb:\n    endpoint: http://h\n    database: d\n    container: c\n"
       "    partition_keys_map: root = 1\n    query: SELECT 1\n    batch_count: 0\n",
       "batch_count must be must be > 0 and smaller than 2147483647 or -1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    // The builder is given a whole stream, while each case holds just one half. An input block
    // gets a drop output, and an output block gets a generate input in front of it.
    std::string yaml = c.block;
    if (yaml.rfind("input:", 0) == 0)
      yaml += "output:\n  drop: {}\n";
    else
      yaml = "input:\n  generate:\n    mapping: root = 1\n" + yaml;
    svc::StreamBuilder b;
    // Lint findings come back as the error of SetYAML, so no stream has to be run.
    Error err = b.SetYAML(yaml);
    if (c.lint.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.lint));
    }
  }
}

// An endpoint without a key takes a token of the default credential, this agent's own identity,
// and sends it to the endpoint: a tenant's configuration may not, unless allowed.
TEST_F(CosmosTest, TenantConfigurationsSendNoTokenOfTheAgentsIdentity) {
  // The setting outlives the test, so a destructor puts it back even when an ASSERT returns early.
  // It is declared before the change so that no exit path skips it.
  struct Reset {
    ~Reset() { SetTenantConfigurations(false, true); }
  } reset;
  SetTenantConfigurations(true, false);
  // Neither account_key nor connection_string is given, which leaves the default credential as the
  // way to authorise. The refusal comes from the constructor, before any token could be sent.
  auto out = Output(R"("endpoint":"https://elsewhere.example","database":"db","container":"c",)"
                    R"("partition_keys_map":"root = \"a\"")");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message(), HasSubstr("this agent's own identity"));
}

// Under the stream's address guard (a managed pipeline) no component reaches a loopback
// endpoint: each fails with the guard's refusal before connecting.
TEST_F(CosmosTest, AddressGuardKeepsEveryComponentOffLocalEndpoints) {
  // Accepts and closes whatever connects and counts it. The zero checked at the end is what proves
  // that the guard acted before a connection was made and not after.
  vt::xhttp::testing::LoopbackAcceptor local([](int fd) { ::close(fd); });
  // The guard must be in the manager before the components are built, as they receive it through
  // the configuration that Parsed wraps around mgr_.
  mgr_->SetGeneric(bundle::kAddressGuardKey,
                   std::make_shared<vt::xhttp::AddressGuard>(vt::xhttp::AddressGuard{true, {}}));
  // Unlike Emulator and Fake, this fragment has no trailing comma, so the input case starts its
  // extra field with one.
  const std::string fields =
      R"("endpoint":"http://127.0.0.1:)" + std::to_string(local.port()) + R"(","account_key":")" +
      kKey + R"(","database":"db","container":"c","partition_keys_map":"root = \"a\"")";
  const Context bg = Context::Background();
  const svc::MessageBatch doc = Batch({R"({"pk":"a","id":"x"})"});
  struct Case {
    std::string name;
    std::function<Error()> run;
  };
  // Each function builds its component and returns the first error it meets, whether from
  // construction, connecting, the call itself or, for the processor, the returned message. The
  // test therefore doesn't fix the stage at which the refusal appears.
  const Case cases[] = {
      {"output",
       [&]() -> Error {
         auto out = Output(fields);
         if (!out.ok()) return out.error();
         return RunSync((*out)->WriteBatch(bg, doc));
       }},
      {"input",
       [&]() -> Error {
         auto in = Input(fields + R"(,"query":"SELECT * FROM c")");
         if (!in.ok()) return in.error();
         if (Error err = RunSync((*in)->Connect(bg))) return err;
         return RunSync((*in)->ReadBatch(bg)).error();
       }},
      {"processor",
       [&]() -> Error {
         auto proc = Processor(fields);
         if (!proc.ok()) return proc.error();
         Result<std::vector<svc::MessageBatch>> got = RunSync((*proc)->ProcessBatch(bg, doc));
         if (!got.ok()) return got.error();
         // Keeps the next line from indexing an empty batch. The text lacks the guard's wording,
         // so the case fails with a clear reason.
         if (got->empty() || (*got)[0].empty()) return Error("no message came back");
         return (*got)[0][0].GetError();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("is not allowed"));
  }
  EXPECT_EQ(local.Connections(), 0);
}

TEST_F(CosmosTest, WrongKeyIsRefusedByTheSignatureCheck) {
  // The fake checks signatures with its own key while the output signs with kKey, so the two
  // cannot match.
  CosmosFake fake("db", "c", "another key");
  auto out = Output(Fake(fake) + R"("partition_keys_map":"root = \"a\"")");
  ASSERT_TRUE(out.ok());
  Error err = RunSync((*out)->WriteBatch(Context::Background(), Batch({R"({"id":"x"})"})));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("401"));
  // The fake answered 401 yet lists no request: it records only those that pass the signature
  // check. Request counts in the other tests therefore cover authorised requests only.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace morva::impl::azure::cosmosdb::testing
