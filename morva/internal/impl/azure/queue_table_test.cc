// The `azure_queue_storage` and `azure_table_storage` inputs and outputs through their public
// constructors, against azurite's queue and table services.

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "morva/internal/impl/azure/queue.h"
#include "morva/internal/impl/azure/table.h"
#include "morva/internal/impl/azure/test_util.h"
#include "pkg/xhttp/test_util.h"
#include "tests/e2e/process.h"

namespace morva::impl::azure::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the queue components from their own specs. The fields argument is a bare run of JSON
// members pasted straight after Creds() with no separator added, so Creds() has to supply the
// comma between them.
class QueueTest : public AzureTest {
 protected:
  // Uses EXPECT rather than ASSERT because a fatal assertion needs a void function. On a
  // constructor error the test is marked failed and gets nullptr, so the message logged here is
  // the one to look for when a later dereference crashes.
  std::shared_ptr<svc::BatchInput> Input(const std::string& fields) {
    Result<std::shared_ptr<svc::BatchInput>> in =
        newAzureQueueStorage(Parsed(qsiSpec(), "{" + Creds() + fields + "}"), Res());
    EXPECT_TRUE(in.ok()) << in.error().message();
    return in.ok() ? *in : nullptr;
  }
  std::shared_ptr<svc::BatchOutput> Output(const std::string& fields) {
    Result<svc::BatchOutputWithPolicy> o =
        newAzureQueueStorageWriter(Parsed(qsoSpec(), "{" + Creds() + fields + "}"), Res());
    EXPECT_TRUE(o.ok()) << o.error().message();
    return o.ok() ? o->output : nullptr;
  }
  // Copies the bodies in batch order, which lets ElementsAre check the order as well as the
  // contents.
  static std::vector<std::string> Contents(const svc::MessageBatch& b) {
    std::vector<std::string> out;
    for (const auto& m : b) out.emplace_back(m.AsBytes());
    return out;
  }
  // Reads until a batch arrives or the deadline passes (the queue hides messages for a while).
  Result<svc::BatchReadResult> ReadSome(svc::BatchInput& in, std::chrono::seconds within) {
    // Optional because there is no result before the first read; the dereference at the end relies
    // on the predicate having run at least once.
    std::optional<Result<svc::BatchReadResult>> r;
    vt::e2e::WaitUntil(
        [&] {
          r.emplace(RunSync(in.ReadBatch(Context::Background())));
          // An error ends the wait too, so it reaches the caller at once instead of being retried
          // until the deadline. On a time-out the last, empty batch is returned, which is why
          // callers check the contents and not just ok().
          return !r->ok() || !(*r)->batch.empty();
        },
        within);
    return std::move(*r);
  }
};

TEST_F(QueueTest, RoundTripThroughMissingQueues) {
  auto in = Input(R"("queue_name":"round","dequeue_visibility_timeout":"1500ms")");
  // The input creates the missing queue and reads nothing.
  Result<svc::BatchReadResult> first = RunSync(in->ReadBatch(Context::Background()));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->batch.empty());
  // The 1500ms are sent as whole seconds with the fraction cut, so 1. The colon comes from the
  // request trace, which writes it right after the URL; it keeps 10 or 15 from matching.
  EXPECT_THAT(LogText(), HasSubstr("visibilitytimeout=1:"));

  // The output creates its own missing queue too.
  auto out = Output(R"("queue_name":"${! meta(\"q\") }-q","ttl":"60s")");
  svc::MessageBatch b = Batch({"a1", "a2"});
  // The name expression appends "-q" to this metadata value, so both messages go to queue "a-q".
  for (auto& m : b) m.MetaSet("q", "a");
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), b)));
  // Sets metadata on the queue itself with a direct signed call, because the output has no part in
  // it. The header prefix is dropped and the name lower-cased on reading, so X-Ms-Meta-Team comes
  // back as "team".
  StorageClient::Call meta;
  meta.method = "PUT";
  meta.path = "/a-q";
  meta.query.emplace_back("comp", "metadata");
  meta.header.Set("X-Ms-Meta-Team", "blue");
  ASSERT_EQ(Call(Service::kQueue, std::move(meta)).status, 204);
  auto other = Input(R"("queue_name":"a-q","track_properties":true)");
  Result<svc::BatchReadResult> got = ReadSome(*other, std::chrono::seconds(10));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(Contents(got->batch), ElementsAre("a1", "a2"));
  EXPECT_EQ(got->batch[0].MetaGet("queue_storage_queue_name").first, "a-q");
  EXPECT_FALSE(got->batch[0].MetaGet("queue_storage_insertion_time").first.empty());
  EXPECT_EQ(got->batch[0].MetaGet("queue_storage_message_lag").first, "0");
  // The queue's own metadata, on every message.
  EXPECT_EQ(got->batch[1].MetaGet("team").first, "blue");
  EXPECT_THAT(LogText(), HasSubstr("messagettl=60"));
  Error ok;
  // Acknowledging with an empty Error means success, and that is what deletes the messages.
  ASSERT_FALSE(RunSync(got->ack(Context::Background(), ok)));
  // Deleted: nothing is left to read, even once the visibility time-out has passed.
  vt::xhttp::Response peek = Call(Service::kQueue, Get("/a-q/messages", {{"peekonly", "true"}}));
  EXPECT_EQ(Count(peek.body, "<QueueMessage>"), 0) << peek.body;
}

TEST_F(QueueTest, NackedBatchReappearsAfterTheVisibilityTimeOut) {
  auto out = Output(R"("queue_name":"nacked")");
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), Batch({"x"}))));
  auto in = Input(R"("queue_name":"nacked","dequeue_visibility_timeout":"1s")");
  Result<svc::BatchReadResult> got = ReadSome(*in, std::chrono::seconds(10));
  ASSERT_TRUE(got.ok());
  ASSERT_THAT(Contents(got->batch), ElementsAre("x"));
  // Acknowledging with an error must leave the message in the queue. It stays hidden for the rest
  // of its one second and then shows up again, so the next read gets 15 seconds to find it.
  ASSERT_FALSE(RunSync(got->ack(Context::Background(), Error("rejected"))));
  Result<svc::BatchReadResult> again = ReadSome(*in, std::chrono::seconds(15));
  ASSERT_TRUE(again.ok());
  EXPECT_THAT(Contents(again->batch), ElementsAre("x"));
}

TEST_F(QueueTest, BadTTLFailsOnlyItsMessage) {
  auto out = Output(R"("queue_name":"ttl","ttl":"${! meta(\"ttl\").or(\"\") }")");
  // Three messages for three paths: a valid ttl, one that cannot be parsed, and no ttl metadata at
  // all, which the expression turns into an empty string.
  svc::MessageBatch b = Batch({"good", "bad", "none"});
  b[0].MetaSet("ttl", "5m");
  b[1].MetaSet("ttl", "soon");
  Error err = RunSync(out->WriteBatch(Context::Background(), b));
  ASSERT_TRUE(err);
  std::optional<svc::BatchError> be = svc::AsBatchError(err);
  ASSERT_TRUE(be);
  std::vector<std::pair<int64_t, std::string>> failed;
  // The index is the message's place in the batch, so the failure can be tied to "bad" at position
  // 1. Returning true keeps the walk going over the remaining messages.
  be->WalkMessages([&](int64_t i, const svc::Message&, const Error& e) {
    if (e) failed.emplace_back(i, e.message());
    return true;
  });
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, 1);
  EXPECT_THAT(failed[0].second, HasSubstr("invalid duration"));
  // A peek returns one message unless told otherwise, so 32 is asked for to count both that were
  // enqueued.
  vt::xhttp::Response peek =
      Call(Service::kQueue, Get("/ttl/messages", {{"peekonly", "true"}, {"numofmessages", "32"}}));
  EXPECT_EQ(Count(peek.body, "<QueueMessage>"), 2) << peek.body;
}

TEST_F(QueueTest, TTLTextsAreDurations) {
  struct Case {
    std::string ttl, error;  // error empty: enqueued with messagettl=<seconds>
    std::string seconds;
  };
  // Accepted values are cut to whole seconds: 1.5s gives 1, and 2h45m gives 2 * 3600 + 45 * 60 =
  // 9900. The two large ones fail in different places: the digits of the first do not fit 64 bits,
  // while 3000000h parses but is about 1.08e19 nanoseconds, above the signed 64-bit limit of about
  // 9.22e18.
  const Case cases[] = {
      {"90s", "", "90"},
      {"1.5s", "", "1"},
      {"2h45m", "", "9900"},
      {"5x", R"(time: unknown unit "x" in duration "5x")", ""},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")", ""},
      {"3000000h", R"(time: invalid duration "3000000h")", ""},
  };
  auto out = Output(R"("queue_name":"durations","ttl":"${! meta(\"ttl\") }")");
  int enqueued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    svc::MessageBatch b = Batch({"m"});
    b[0].MetaSet("ttl", c.ttl);
    Error err = RunSync(out->WriteBatch(Context::Background(), b));
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.message();
      ++enqueued;
      // The closing colon matters for the value 1, which would otherwise also match a longer
      // number beginning with 1.
      EXPECT_THAT(LogText(), HasSubstr("messagettl=" + c.seconds + ":"));
      continue;
    }
    ASSERT_TRUE(err);
    // A batch of one carries its message's error itself.
    std::string got = err.message();
    // When the error is a batch error, the message's own text replaces the outer one, so the
    // comparison below works for both shapes.
    if (std::optional<svc::BatchError> be = svc::AsBatchError(err)) {
      be->WalkMessages([&](int64_t, const svc::Message&, const Error& e) {
        if (e) got = e.message();
        return true;
      });
    }
    EXPECT_EQ(got, c.error);
  }
  vt::xhttp::Response peek = Call(
      Service::kQueue, Get("/durations/messages", {{"peekonly", "true"}, {"numofmessages", "32"}}));
  EXPECT_EQ(Count(peek.body, "<QueueMessage>"), enqueued) << peek.body;
}

// The table counterpart of QueueTest, with the same pasting of fields after Creds(). Reading goes
// through ReadAll, which needs Connect to succeed before the first ReadBatch.
class TableTest : public AzureTest {
 protected:
  std::shared_ptr<svc::BatchInput> Input(const std::string& fields) {
    Result<std::shared_ptr<svc::BatchInput>> in =
        newAzureTableStorage(Parsed(tsiSpec(), "{" + Creds() + fields + "}"), Res());
    EXPECT_TRUE(in.ok()) << in.error().message();
    return in.ok() ? *in : nullptr;
  }
  std::shared_ptr<svc::BatchOutput> Output(const std::string& fields) {
    Result<svc::BatchOutputWithPolicy> o =
        newAzureTableStorageWriter(Parsed(tsoSpec(), "{" + Creds() + fields + "}"), Res());
    EXPECT_TRUE(o.ok()) << o.error().message();
    return o.ok() ? o->output : nullptr;
  }
  // Every entity of the table, read with the input; the batches' sizes go to sizes.
  std::vector<svc::Message> ReadAll(const std::string& fields,
                                    std::vector<size_t>* sizes = nullptr) {
    auto in = Input(fields);
    EXPECT_FALSE(RunSync(in->Connect(Context::Background())));
    std::vector<svc::Message> out;
    for (;;) {
      Result<svc::BatchReadResult> r = RunSync(in->ReadBatch(Context::Background()));
      // Any error ends the loop, but only the end-of-input error is accepted as a normal end.
      // After another error the test is failed and the entities read so far are still returned.
      if (!r.ok()) {
        EXPECT_TRUE(vt::core::Is(r.error(), svc::ErrEndOfInput())) << r.error().message();
        return out;
      }
      if (sizes) sizes->push_back(r->batch.size());
      for (auto& m : r->batch) out.push_back(m);
    }
  }
  // The id is padded to three digits so that text order equals number order ("009" before "010"),
  // which tests relying on row key order need. The extra text goes in before the closing brace and
  // so has to start with a comma.
  static svc::MessageBatch Docs(int n, const std::string& extra = "") {
    svc::MessageBatch b;
    for (int i = 0; i < n; ++i) {
      b.push_back(svc::NewMessage(vt::core::Sprintf(R"({"id":"%03d","n":%d%s})", i, i, extra)));
    }
    return b;
  }
};

TEST_F(TableTest, TransactionsOfAtMostOneHundredAndPagedReads) {
  auto out = Output(R"("table_name":"big","partition_key":"p","row_key":"${! json(\"id\") }")");
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), Docs(250))));
  // The table was missing: the first transaction created it and was sent again.
  std::string log = LogText();
  // 250 documents make transactions of 100, 100 and 50. The first is sent twice, because the table
  // did not exist yet, which gives four requests but a single table creation.
  EXPECT_EQ(Count(log, "/$batch"), 4) << log;
  EXPECT_EQ(Count(log, "/Tables"), 1);
  EXPECT_EQ(Count(log, "submitting a transaction of 100 add operations to table big"), 2);
  EXPECT_EQ(Count(log, "submitting a transaction of 50 add operations to table big"), 1);
  // The repeat of the first transaction is not logged as a new submission, so the total stays at
  // three although four requests went out.
  EXPECT_EQ(Count(log, "submitting a transaction of"), 3);

  std::vector<size_t> sizes;
  std::vector<svc::Message> all = ReadAll(
      R"("table_name":"big","page_size":100,"filter":"PartitionKey eq 'p'","select":"RowKey,n")",
      &sizes);
  EXPECT_THAT(sizes, ElementsAre(100, 100, 50));
  ASSERT_EQ(all.size(), 250u);
  for (size_t i = 0; i < all.size(); ++i) {
    // row_num starts at 1 and runs on across pages: the first entity of the second page has 101,
    // not 1.
    EXPECT_EQ(all[i].MetaGet("row_num").first, std::to_string(i + 1));
    EXPECT_EQ(all[i].MetaGet("table_storage_name").first, "big");
  }
  Result<svc::Value> last = all[249].AsStructured();
  ASSERT_TRUE(last.ok());
  // Entities come back sorted by row key, so the last one read is the last one written.
  EXPECT_EQ(last->Get("RowKey")->GetString(), "249");
  EXPECT_EQ(last->Get("n")->GetFloat(), 249.0);
  // Only the selected properties come back.
  EXPECT_FALSE(last->Get("id"));
  // A filter that matches nothing must end in the normal end of input with no messages, not in an
  // error.
  EXPECT_TRUE(ReadAll(R"("table_name":"big","filter":"PartitionKey eq 'none'")").empty());
}

TEST_F(TableTest, PropertiesFromTheMessageOrFromTheMap) {
  // Without a properties map the fields of the message's JSON document become the entity's
  // properties; with one, as in the second output, only the mapped properties are stored.
  auto out = Output(R"("table_name":"props","partition_key":"p","row_key":"r1")");
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(),
                                       Batch({R"({"num":5,"obj":{"b":1,"a":2},"arr":[1,"x"]})"}))));
  auto mapped = Output(
      R"("table_name":"props","partition_key":"p","row_key":"r2","properties":{"device":"${! json(\"d\") }"})");
  ASSERT_FALSE(RunSync(mapped->WriteBatch(Context::Background(), Batch({R"({"d":"dev","x":1})"}))));
  std::vector<svc::Message> all = ReadAll(R"("table_name":"props")");
  ASSERT_EQ(all.size(), 2u);
  Result<svc::Value> a = all[0].AsStructured(), b = all[1].AsStructured();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Get("num")->GetFloat(), 5.0);
  // Nested objects and arrays are stored as JSON text. The keys come out sorted, so "a" precedes
  // "b" although the message had them the other way round.
  EXPECT_EQ(a->Get("obj")->GetString(), R"({"a":2,"b":1})");
  EXPECT_EQ(a->Get("arr")->GetString(), R"([1,"x"])");
  EXPECT_EQ(b->Get("device")->GetString(), "dev");
  EXPECT_FALSE(b->Get("x"));

  // With no map the message itself has to be a JSON document, so plain text fails the write.
  Error notjson = RunSync(out->WriteBatch(Context::Background(), Batch({"not json"})));
  EXPECT_TRUE(notjson);
}

TEST_F(TableTest, UnknownTransactionTypeCommitsNothing) {
  auto out = Output(R"("table_name":"kinds","partition_key":"${! json(\"id\") }","row_key":"r",)"
                    R"("transaction_type":"${! json(\"kind\") }")");
  // The lower-case "insert" is the bad one, since the kind is matched with its case. It sits
  // between two good messages with other partition keys, so a check made while sending would
  // already have committed "a". No batch request at all shows that the kinds are checked
  // beforehand.
  svc::MessageBatch b = Batch({R"({"id":"a","kind":"INSERT"})", R"({"id":"b","kind":"insert"})",
                               R"({"id":"c","kind":"INSERT"})"});
  Error err = RunSync(out->WriteBatch(Context::Background(), b));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid transaction type");
  EXPECT_EQ(Count(LogText(), "/$batch"), 0);
}

TEST_F(TableTest, RetriedBatchWhoseFirstGroupCommittedSucceeds) {
  auto out = Output(
      R"("table_name":"retry","partition_key":"${! json(\"pk\") }","row_key":"${! json(\"rk\") }",)"
      R"("transaction_type":"${! json(\"kind\").or(\"INSERT\") }")");
  // An entity in the way of the second group.
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), Batch({R"({"pk":"b","rk":"1"})"}))));
  svc::MessageBatch batch =
      Batch({R"({"pk":"a","rk":"1"})", R"({"pk":"a","rk":"2"})", R"({"pk":"b","rk":"1","v":2})"});
  // Partition "a" forms one transaction and "b" another, since a transaction covers a single
  // partition key. The first commits, then the second fails on the existing entity.
  Error err = RunSync(out->WriteBatch(Context::Background(), batch));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("EntityAlreadyExists"));
  EXPECT_EQ(ReadAll(R"("table_name":"retry","filter":"PartitionKey eq 'a'")").size(), 2u);
  // The obstacle goes; the same batch again counts its committed group as done.
  ASSERT_FALSE(RunSync(
      out->WriteBatch(Context::Background(), Batch({R"({"pk":"b","rk":"1","kind":"DELETE"})"}))));
  // Inserting a/1 and a/2 would now conflict with the entities the failed attempt left behind. The
  // write must still succeed and end with three entities: those two and the new b/1.
  Error retried = RunSync(out->WriteBatch(Context::Background(), batch));
  EXPECT_FALSE(retried) << retried.message();
  std::vector<svc::Message> all = ReadAll(R"("table_name":"retry")");
  EXPECT_EQ(all.size(), 3u);
  // A new insert of an existing entity still fails.
  Error dup =
      RunSync(out->WriteBatch(Context::Background(), Batch({R"({"pk":"a","rk":"1","v":9})"})));
  EXPECT_TRUE(dup);
}

// Writes of one batch to one entity take effect in message order, whatever their kinds.
TEST_F(TableTest, WritesToOneEntityKeepTheirMessageOrder) {
  auto out = Output(R"("table_name":"order","partition_key":"${! json(\"pk\") }","row_key":"x",)"
                    R"("transaction_type":"${! json(\"kind\") }")");
  struct Case {
    std::string pk;
    std::vector<std::string> kinds_and_values;  // "KIND value" per message
    std::optional<double> want;                 // the entity's `v` after, or no entity
  };
  // The table service refuses a transaction that names one entity twice, so these writes cannot
  // simply share one. In the merge case, carrying out the merge last would leave 3 in v and keep
  // the old property.
  const Case cases[] = {
      {"written-then-deleted", {"INSERT_REPLACE 1", "DELETE"}, std::nullopt},
      {"deleted-then-written", {"DELETE", "INSERT_REPLACE 2"}, 2},
      {"merged-then-replaced", {"UPDATE_MERGE 3", "INSERT_REPLACE 4"}, 4},
      {"replaced-twice", {"INSERT_REPLACE 5", "INSERT_REPLACE 6"}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pk);
    // The entity exists before the batch, with a property only it has.
    ASSERT_FALSE(RunSync(out->WriteBatch(
        Context::Background(),
        Batch({R"({"pk":")" + c.pk + R"(","kind":"INSERT_REPLACE","old":true})"}))));
    svc::MessageBatch b;
    for (const std::string& kv : c.kinds_and_values) {
      std::string kind = kv.substr(0, kv.find(' '));
      // "INSERT_REPLACE 5" splits into the kind and a member for v with value 5; "DELETE" has no
      // space, so the document gets no v at all.
      std::string v =
          kv.find(' ') == std::string::npos ? "" : R"(,"v":)" + kv.substr(kv.find(' ') + 1);
      b.push_back(svc::NewMessage(R"({"pk":")" + c.pk + R"(","kind":")" + kind + "\"" + v + "}"));
    }
    Error err = RunSync(out->WriteBatch(Context::Background(), b));
    ASSERT_FALSE(err) << err.message();
    std::vector<svc::Message> got = ReadAll(
        R"("table_name":"order","select":"v,old","filter":"PartitionKey eq ')" + c.pk + R"('")");
    if (!c.want) {
      // The streamed text is evaluated only when the expectation fails, that is, when got has a
      // first element.
      EXPECT_TRUE(got.empty()) << got[0].AsBytes();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    Result<svc::Value> have = got[0].AsStructured();
    ASSERT_TRUE(have.ok());
    // Both sides are optional numbers, so a missing v compares unequal to the wanted one instead
    // of reading as 0.
    EXPECT_EQ(have->Get("v").value_or(svc::Value()).GetFloat(), c.want);
    // A replace drops properties that the new document lacks. The selected property may come back
    // absent or null, and both count as false here.
    EXPECT_FALSE(have->Get("old").value_or(svc::Value()).GetBool().value_or(false))
        << got[0].AsBytes();
  }
}

// The first bytes of an answer, then a broken connection.
class CutBody final : public vt::xhttp::BodyReader {
 public:
  explicit CutBody(std::string head) : head_(std::move(head)) {}
  // Hands out the head in pieces of at most len bytes, then fails every further read, so the
  // reader meets an error after some valid bytes.
  vt::core::Task<Result<size_t>> Read(Context, char* p, size_t len) override {
    if (head_.empty()) co_return Error("connection reset");
    size_t n = std::min(len, head_.size());
    std::memcpy(p, head_.data(), n);
    head_.erase(0, n);
    co_return n;
  }
  void Close() override {}

 private:
  std::string head_;
};

TEST_F(TableTest, TransactionWithoutItsResultsIsNotAcknowledged) {
  struct Case {
    std::string name;
    std::function<void(vt::xhttp::Response&)> answer;
  };
  const Case cases[] = {
      {"answer cut short",
       [](vt::xhttp::Response& r) {
         r.body_stream = std::make_shared<CutBody>("--batchresponse_1\r\nContent-Type: multipart");
       }},
      {"answer without results", [](vt::xhttp::Response&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the server's handler counts here while the test body runs on its own thread.
    std::atomic<int> batches{0};
    vt::xhttp::testing::TestServer fake;
    // One handler takes every path. Only transaction requests are counted and shaped by the case;
    // any other request gets a bare 202.
    fake.mux().Handle(
        "/",
        [&](const Context&, const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
          vt::xhttp::Response r;
          r.status = 202;
          if (req.path.find("$batch") != std::string::npos) {
            ++batches;
            r.header.Set("Content-Type", "multipart/mixed; boundary=batchresponse_1");
            c.answer(r);
          }
          co_return r;
        });
    fake.Start();
    // The connection string aims the table endpoint at the fake server, with the account name as
    // the path, as the local emulator does.
    std::string cs = vt::core::Sprintf(
        "DefaultEndpointsProtocol=http;AccountName=%s;AccountKey=%s;TableEndpoint=%s/%s;",
        kDevStoreAccount, kDevStoreKey, fake.URL(""), kDevStoreAccount);
    Result<svc::BatchOutputWithPolicy> o = newAzureTableStorageWriter(
        Parsed(tsoSpec(), R"({"storage_connection_string":")" + cs +
                              R"(","table_name":"t","partition_key":"p","row_key":"r"})"),
        Res());
    ASSERT_TRUE(o.ok()) << o.error().message();
    Error err = RunSync(o->output->WriteBatch(Context::Background(), Batch({R"({"a":1})"})));
    // Exactly one request: a transaction that may have been committed is not sent again by the
    // output itself, and the error below leaves the decision to the caller.
    EXPECT_EQ(batches.load(), 1);
    EXPECT_TRUE(err) << "a transaction whose outcome is unknown was reported written";
  }
}

TEST_F(TableTest, FailedPageIsAnError) {
  auto in = Input(R"("table_name":"big","filter":"this is not odata ((")");
  // Connect succeeds because the filter goes to the service with the first page, so the failure
  // belongs to ReadBatch.
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  Result<svc::BatchReadResult> r = RunSync(in->ReadBatch(Context::Background()));
  ASSERT_FALSE(r.ok());
  // Reported as end of input, the failure would look like an empty table to a loop such as
  // ReadAll.
  EXPECT_FALSE(vt::core::Is(r.error(), svc::ErrEndOfInput())) << r.error().message();
  EXPECT_THAT(LogText(), HasSubstr("error fetching next page"));
}

}  // namespace
}  // namespace morva::impl::azure::testing
