// The `mongodb` input, output, processor and cache against the OP_MSG fake: streams built from
// YAML, and the components as their registered constructors build them, with the commands the
// fake received checked field by field.

#include "morva/internal/impl/mongodb/components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/impl/mongodb/testing/env.h"
#include "morva/internal/impl/mongodb/testing/op_msg_fake.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/executor.h"
#include "tests/e2e/process.h"

namespace morva::impl::mongodb {
namespace {

namespace json = boost::json;
using testing::BuildAndRun;
using ::testing::HasSubstr;
using testing::OpMsgFake;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

std::string ReadTestdata(const std::string& name) {
  std::ifstream f(std::string(MONGODB_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

service::MessageBatch batchOf(const std::vector<std::string>& docs) {
  service::MessageBatch b;
  for (const std::string& d : docs) b.push_back(service::NewMessage(d));
  return b;
}

json::object parsed(const OpMsgFake::Command& c) { return json::parse(c.json).as_object(); }

class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service::StartMappingOnce());
    service::testplugins::ResetRecords();
  }

  // The component's JSON configuration: the connection fields, then rest.
  std::string Conf(const std::string& rest, const std::string& url = "") {
    return "{\"url\": \"" + (url.empty() ? fake_.URL() : url) + "\", \"database\": \"db\"" +
           (rest.empty() ? "" : ", " + rest) + "}";
  }
  std::shared_ptr<service::BatchInput> Input(const std::string& rest) {
    Result<std::shared_ptr<service::BatchInput>> in =
        newMongoInput(service::ParsedJSON(inputSpec(), Conf(rest)), service::Logger());
    EXPECT_TRUE(in.ok()) << in.error().message();
    return in.ok() ? *in : nullptr;
  }
  std::shared_ptr<service::BatchOutput> Output(const std::string& rest) {
    Result<std::shared_ptr<service::BatchOutput>> out = newOutputWriter(
        service::ParsedJSON(outputSpec(), Conf(rest)), service::Resources(nullptr), 4);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : nullptr;
  }
  std::shared_ptr<service::BatchProcessor> Processor(const std::string& rest) {
    Result<std::shared_ptr<service::BatchProcessor>> p = ProcessorFromParsed(
        service::ParsedJSON(processorSpec(), Conf(rest)), service::Resources(nullptr));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }
  std::shared_ptr<service::Cache> Cache(const std::string& url = "") {
    Result<std::shared_ptr<service::Cache>> c = newMongodbCacheFromConfig(service::ParsedJSON(
        cacheSpec(),
        Conf(R"("collection": "kv", "key_field": "key", "value_field": "value")", url)));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }

  // Every batch until the end of input; a read error ends the list too, and is kept.
  std::vector<std::vector<std::string>> ReadAll(service::BatchInput& in, Error* failed = nullptr) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 100; ++i) {
      Result<service::BatchReadResult> r = RunSync(in.ReadBatch(Context::Background()));
      if (!r.ok()) {
        if (!vt::core::Is(r.error(), service::ErrEndOfInput()) && failed) *failed = r.error();
        break;
      }
      std::vector<std::string> batch;
      for (const service::Message& m : r->batch) batch.emplace_back(m.AsBytes());
      out.push_back(std::move(batch));
    }
    return out;
  }

  void SeedPeople() {
    for (int i = 1; i <= 5; ++i) {
      fake_.Insert("db", "people",
                   "{\"_id\": " + std::to_string(i) + ", \"age\": " + std::to_string(10 * i) + "}");
    }
  }
  static std::string Person(int i) {
    return "{\"_id\":{\"$numberInt\":\"" + std::to_string(i) + "\"},\"age\":{\"$numberInt\":\"" +
           std::to_string(10 * i) + "\"}}";
  }

  // Starts call with a context of its own, ends that context once the fake holds one command,
  // and returns what the call gave, which has to come while the fake still holds the command.
  template <class R>
  R CancelWhileHeld(const std::function<vt::core::Task<R>(Context)>& call) {
    auto [ctx, cancel] = vt::core::WithCancel(Context::Background());
    std::future<R> done = boost::asio::co_spawn(vt::core::Executor::Default().executor(), call(ctx),
                                                boost::asio::use_future);
    EXPECT_TRUE(vt::e2e::WaitUntil([&] { return fake_.Held() == 1; }, std::chrono::seconds(10)));
    cancel();
    EXPECT_TRUE(vt::e2e::WaitUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(10)))
        << "the call did not return when its context ended";
    EXPECT_EQ(fake_.Held(), 1) << "the answer was given before the call returned";
    fake_.Release();
    return done.get();
  }

  OpMsgFake fake_;
};

// find with a filter, sort, limit and batch_size: each batch is one server batch, the commands
// carry each option, and every message names its database and collection.
TEST_F(MongoTest, InputFindBatchesFollowTheServerBatches) {
  SeedPeople();
  auto in = Input(R"("collection": "people", "query": "root.age = {\"$gte\": 20}",
                     "sort": {"age": -1}, "limit": 3, "batch_size": 2)");
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  Result<service::BatchReadResult> first = RunSync(in->ReadBatch(Context::Background()));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->batch.size(), 2u);
  EXPECT_EQ(first->batch[0].MetaGet("mongo_database").first, "db");
  EXPECT_EQ(first->batch[1].MetaGet("mongo_collection").first, "people");
  EXPECT_EQ(first->batch[0].AsBytes(), Person(5));
  EXPECT_EQ(first->batch[1].AsBytes(), Person(4));
  EXPECT_EQ(ReadAll(*in), (std::vector<std::vector<std::string>>{{Person(3)}}));
  // The end of input repeats.
  EXPECT_TRUE(vt::core::Is(RunSync(in->ReadBatch(Context::Background())).error(),
                           service::ErrEndOfInput()));
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));

  std::vector<OpMsgFake::Command> finds = fake_.Commands("find");
  ASSERT_EQ(finds.size(), 1u);
  json::object f = parsed(finds[0]);
  EXPECT_EQ(f.at("find"), "people");
  EXPECT_EQ(json::serialize(f.at("filter")), R"({"age":{"$gte":20}})");
  EXPECT_EQ(json::serialize(f.at("sort")), R"({"age":-1})");
  EXPECT_EQ(f.at("limit").to_number<int64_t>(), 3);
  EXPECT_EQ(f.at("batchSize").to_number<int64_t>(), 2);
  std::vector<OpMsgFake::Command> more = fake_.Commands("getMore");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(parsed(more[0]).at("batchSize").to_number<int64_t>(), 2);
  EXPECT_TRUE(fake_.Commands("killCursors").empty());
}

// Without batch_size every batch is one document; aggregate takes the pipeline, sends the batch
// size inside its cursor options and leaves sort and limit out.
TEST_F(MongoTest, InputBatchShapesOfFindAndAggregate) {
  SeedPeople();
  auto find = Input(R"("collection": "people", "query": "root = {}")");
  ASSERT_FALSE(RunSync(find->Connect(Context::Background())));
  std::vector<std::vector<std::string>> one = ReadAll(*find);
  ASSERT_EQ(one.size(), 5u);
  for (size_t i = 0; i < one.size(); ++i)
    EXPECT_EQ(one[i], std::vector<std::string>{Person(i + 1)});
  EXPECT_FALSE(parsed(fake_.Commands("find")[0]).contains("batchSize"));

  auto agg = Input(R"("collection": "people", "operation": "aggregate", "batch_size": 2,
                      "sort": {"age": -1}, "limit": 1,
                      "query": "root = [{\"$match\": {\"age\": {\"$gte\": 20}}}]")");
  ASSERT_FALSE(RunSync(agg->Connect(Context::Background())));
  EXPECT_EQ(ReadAll(*agg), (std::vector<std::vector<std::string>>{{Person(2), Person(3)},
                                                                  {Person(4), Person(5)}}));
  json::object a = parsed(fake_.Commands("aggregate")[0]);
  EXPECT_EQ(json::serialize(a.at("pipeline")), R"([{"$match":{"age":{"$gte":20}}}])");
  EXPECT_EQ(json::serialize(a.at("cursor")), R"({"batchSize":2})");
  EXPECT_FALSE(a.contains("sort"));
  EXPECT_FALSE(a.contains("limit"));
}

TEST_F(MongoTest, InputConstructionAndConnectErrors) {
  for (const char* size : {"0", "-5"}) {
    Result<std::shared_ptr<service::BatchInput>> in = newMongoInput(
        service::ParsedJSON(
            inputSpec(),
            Conf(std::string(R"("collection": "c", "query": "root = {}", "batch_size": )") + size)),
        service::Logger());
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().message(), "batch_size must be >0");
  }
  auto upper = Input(R"("collection": "c", "operation": "FIND", "query": "root = {}")");
  // Close before any successful Connect does nothing.
  EXPECT_FALSE(RunSync(upper->Close(Context::Background())));
  EXPECT_EQ(RunSync(upper->Connect(Context::Background())).message(),
            "operation 'FIND' not supported. the supported values are 'find' and 'aggregate'");
  Result<service::BatchReadResult> r = RunSync(upper->ReadBatch(Context::Background()));
  EXPECT_TRUE(vt::core::Is(r.error(), service::ErrNotConnected()));
}

// Every BSON type as canonical and as relaxed Extended JSON, against files written by hand.
TEST_F(MongoTest, InputWritesCanonicalAndRelaxedExtendedJSON) {
  fake_.Insert("db", "types", ReadTestdata("all_types.seed.json"));
  for (const char* mode : {"canonical", "relaxed"}) {
    auto in = Input(
        std::string(R"("collection": "types", "query": "root = {}", "json_marshal_mode": ")") +
        mode + "\"");
    ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
    std::vector<std::vector<std::string>> got = ReadAll(*in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], ReadTestdata(std::string("all_types.") + mode + ".json")) << mode;
  }
  // Not exactly "canonical": relaxed.
  auto capital =
      Input(R"("collection": "types", "query": "root = {}", "json_marshal_mode": "Canonical")");
  ASSERT_FALSE(RunSync(capital->Connect(Context::Background())));
  EXPECT_EQ(ReadAll(*capital)[0][0], ReadTestdata("all_types.relaxed.json"));
}

// A failed getMore is an error of that read, not the end of the documents; the next read
// fetches again and the input goes on to the end.
TEST_F(MongoTest, InputCursorErrorIsReturned) {
  SeedPeople();
  auto in = Input(R"("collection": "people", "query": "root = {}", "batch_size": 2)");
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  ASSERT_TRUE(RunSync(in->ReadBatch(Context::Background())).ok());
  fake_.FailNext("getMore", 1, 6, "host unreachable while fetching");
  Result<service::BatchReadResult> failed = RunSync(in->ReadBatch(Context::Background()));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(vt::core::Is(failed.error(), service::ErrEndOfInput()));
  EXPECT_THAT(failed.error().message(), HasSubstr("host unreachable while fetching"));
  EXPECT_EQ(ReadAll(*in),
            (std::vector<std::vector<std::string>>{{Person(3), Person(4)}, {Person(5)}}));
}

// A fetch answered with a batch that is not all documents, or without the cursor's id, fails
// that read and leaves nothing of its answer behind: the next read fetches again.
TEST_F(MongoTest, InputMalformedFetchAnswerIsRefusedWhole) {
  const char* answers[] = {
      R"({"cursor": {"nextBatch": [{"name": "stray"}, 5], "id": 0}, "ok": 1})",
      R"({"cursor": {"nextBatch": [{"name": "stray"}]}, "ok": 1})",
  };
  for (const char* answer : answers) {
    fake_.Drop("db", "people");
    SeedPeople();
    auto in = Input(R"("collection": "people", "query": "root = {}", "batch_size": 2)");
    ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
    ASSERT_TRUE(RunSync(in->ReadBatch(Context::Background())).ok());
    fake_.ReplyNext("getMore", answer);
    Result<service::BatchReadResult> failed = RunSync(in->ReadBatch(Context::Background()));
    ASSERT_FALSE(failed.ok()) << answer;
    EXPECT_THAT(failed.error().message(), HasSubstr("invalid cursor reply")) << answer;
    EXPECT_EQ(ReadAll(*in),
              (std::vector<std::vector<std::string>>{{Person(3), Person(4)}, {Person(5)}}))
        << answer;
    EXPECT_FALSE(RunSync(in->Close(Context::Background())));
  }
}

// A failed find drops the client; the next Connect makes a new one and the input reads.
TEST_F(MongoTest, InputConnectRecoversAfterAFailedFind) {
  SeedPeople();
  auto in = Input(R"("collection": "people", "query": "root.age = 50")");
  fake_.FailNext("find", 1, 13, "not authorized on db");
  EXPECT_THAT(RunSync(in->Connect(Context::Background())).message(),
              HasSubstr("not authorized on db"));
  int before = fake_.Connections();
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  EXPECT_GT(fake_.Connections(), before);
  EXPECT_EQ(ReadAll(*in), (std::vector<std::vector<std::string>>{{Person(5)}}));
  EXPECT_EQ(fake_.Commands("find").size(), 2u);
}

// A stream copies one collection into another: the canonical documents the input writes are
// parsed back with their types, and the output's bulk write inserts them in order.
TEST_F(MongoTest, StreamCopiesACollectionKeepingTypes) {
  fake_.Insert("db", "src", R"({"_id": 1, "l": {"$numberLong": "7"}, "d": 2.5, "s": "x"})");
  fake_.Insert("db", "src", R"({"_id": 2, "l": {"$numberLong": "8"}, "d": 3.0, "s": "y"})");
  Error err = BuildAndRun("input:\n  mongodb:\n    url: " + fake_.URL() +
                          "\n    database: db\n    collection: src\n    query: 'root = {}'\n"
                          "output:\n  mongodb:\n    url: " +
                          fake_.URL() +
                          "\n    database: db\n    collection: dst\n    operation: insert-one\n"
                          "    document_map: 'root = this'\n    max_in_flight: 1\n");
  ASSERT_FALSE(err) << err.message();
  // The mapping orders the fields by name; the values and their types stay.
  std::vector<std::string> src = fake_.Documents("db", "src"), dst = fake_.Documents("db", "dst");
  ASSERT_EQ(dst.size(), 2u);
  for (size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(json::parse(dst[i]), json::parse(src[i]));
  EXPECT_THAT(dst[0], HasSubstr(R"("l" : { "$numberLong" : "7" })"));
}

// Messages of two collections make two ordered bulk writes, each in batch order.
TEST_F(MongoTest, StreamWritesOneBulkPerCollectionInBatchOrder) {
  Error err = BuildAndRun(
      "input:\n  test_lines:\n    record: mongo-two\n    lines: ['{\"c\":\"a\",\"v\":1}', "
      "'{\"c\":\"b\",\"v\":2}', '{\"c\":\"a\",\"v\":3}', '{\"c\":\"b\",\"v\":4}']\n"
      "output:\n  mongodb:\n    url: " +
      fake_.URL() +
      "\n    database: db\n    collection: '${! json(\"c\") }'\n    operation: insert-one\n"
      "    document_map: 'root.v = this.v'\n    max_in_flight: 1\n    batching: {count: 4}\n");
  ASSERT_FALSE(err) << err.message();
  std::vector<OpMsgFake::Command> inserts = fake_.Commands("insert");
  ASSERT_EQ(inserts.size(), 2u);
  std::map<std::string, std::vector<int64_t>> byColl;
  for (const OpMsgFake::Command& c : inserts) {
    json::object o = parsed(c);
    EXPECT_NE(o.at("ordered"), false);
    for (const json::value& d : o.at("documents").as_array()) {
      byColl[std::string(o.at("insert").as_string())].push_back(d.at("v").to_number<int64_t>());
    }
  }
  EXPECT_EQ(byColl["a"], (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(byColl["b"], (std::vector<int64_t>{2, 4}));
  auto rec = service::testplugins::RecordFor("mongo-two");
  std::lock_guard<std::mutex> l(rec->mu);
  EXPECT_EQ(rec->acks, (std::vector<std::string>(4, "")));
}

// A message whose collection name or document cannot be made fails alone; the others are
// written. A mapping that deletes its message writes nothing for it, rather than an empty
// document or filter.
TEST_F(MongoTest, OutputFailsOnlyTheMessagesThatCannotBeWritten) {
  auto out = Output(R"("collection": "${! json(\"c\").not_null() }", "operation": "insert-one",
                       "document_map": "root = if this.skip == true { deleted() } else { this }")");
  ASSERT_FALSE(RunSync(out->Connect(Context::Background())));
  service::MessageBatch b = batchOf(
      {R"({"c":"a","v":1})", R"({"v":2})", R"({"c":"a","v":3})", R"({"c":"a","skip":true})"});
  Error err = RunSync(out->WriteBatch(Context::Background(), b));
  std::optional<service::BatchError> be = service::AsBatchError(err);
  ASSERT_TRUE(be) << err.message();
  std::map<int64_t, std::string> failed;
  be->WalkMessages([&](int64_t i, const service::Message&, const Error& e) {
    if (e) failed[i] = e.message();
    return true;
  });
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_THAT(failed[1], HasSubstr("collection interpolation error: "));
  EXPECT_THAT(failed[3], HasSubstr("document_map gave no document"));
  std::vector<std::string> docs = fake_.Documents("db", "a");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_THAT(docs[0], HasSubstr("\"v\" : { \"$numberInt\" : \"1\" }"));
  EXPECT_THAT(docs[1], HasSubstr("\"v\" : { \"$numberInt\" : \"3\" }"));

  // A batch of one fails with the message's own error.
  err = RunSync(out->WriteBatch(Context::Background(), batchOf({R"({"v":9})"})));
  EXPECT_THAT(err.message(), HasSubstr("collection interpolation error: "));
  EXPECT_FALSE(service::AsBatchError(err));

  // delete-many whose filter mapping deletes the message deletes nothing.
  auto del = Output(
      R"j("collection": "a", "operation": "delete-many", "filter_map": "root = deleted()")j");
  EXPECT_THAT(RunSync(del->WriteBatch(Context::Background(), batchOf({"{}"}))).message(),
              HasSubstr("filter_map gave no filter"));
  EXPECT_TRUE(fake_.Commands("delete").empty());
  EXPECT_EQ(fake_.Documents("db", "a").size(), 2u);
}

// A document that is not Extended JSON fails its message with the parser's error, also text
// that would close the parsed value early and add a field of its own.
TEST_F(MongoTest, OutputRefusesDocumentsThatAreNotExtendedJSON) {
  auto out = Output(R"j("collection": "c", "operation": "insert-one",
                        "document_map": "root = content()")j");
  service::MessageBatch b = batchOf({"not json", R"(1}, "evil": {"a": 1)", R"({"ok": 1})"});
  std::optional<service::BatchError> be =
      service::AsBatchError(RunSync(out->WriteBatch(Context::Background(), b)));
  ASSERT_TRUE(be);
  std::map<int64_t, std::string> failed;
  be->WalkMessages([&](int64_t i, const service::Message&, const Error& e) {
    if (e) failed[i] = e.message();
    return true;
  });
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_THAT(failed[0], HasSubstr("failed to execute document_map: "));
  EXPECT_THAT(failed[1], HasSubstr("failed to execute document_map: "));
  std::vector<std::string> docs = fake_.Documents("db", "c");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_THAT(docs[0], HasSubstr(R"("ok" : { "$numberInt" : "1" })"));
}

// update-one and replace-one send the upsert flag, false included, and the hint; replace-one
// with upsert creates the document.
TEST_F(MongoTest, OutputUpdatesCarryUpsertAndHint) {
  fake_.Insert("db", "u", R"({"_id": 1, "k": "a", "v": 0})");
  auto upd = Output(R"("collection": "u", "operation": "update-one",
                       "filter_map": "root.k = this.k", "hint_map": "root.k = 1",
                       "document_map": "root = {\"$set\": {\"v\": this.v}}")");
  ASSERT_FALSE(RunSync(upd->WriteBatch(Context::Background(), batchOf({R"({"k":"a","v":5})"}))));
  auto rep = Output(R"("collection": "u", "operation": "replace-one", "upsert": true,
                       "filter_map": "root.k = this.k", "document_map": "root = this")");
  ASSERT_FALSE(RunSync(rep->WriteBatch(Context::Background(), batchOf({R"({"k":"b","v":6})"}))));

  std::vector<OpMsgFake::Command> updates = fake_.Commands("update");
  ASSERT_EQ(updates.size(), 2u);
  json::object u0 = parsed(updates[0]).at("updates").as_array()[0].as_object();
  EXPECT_EQ(u0.at("upsert"), false);
  EXPECT_EQ(json::serialize(u0.at("hint")), R"({"k":1})");
  EXPECT_EQ(json::serialize(u0.at("u")), R"({"$set":{"v":5}})");
  json::object u1 = parsed(updates[1]).at("updates").as_array()[0].as_object();
  EXPECT_EQ(u1.at("upsert"), true);
  EXPECT_FALSE(u1.contains("hint"));
  std::vector<std::string> docs = fake_.Documents("db", "u");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_THAT(docs[0], HasSubstr("\"v\" : { \"$numberInt\" : \"5\" }"));
  EXPECT_THAT(docs[1], HasSubstr("\"k\" : \"b\""));
}

// The write concern reaches every write: a number as a number, other text as text, the journal
// flag always, the time-out only when set.
TEST_F(MongoTest, OutputSendsTheWriteConcern) {
  struct tc {
    const char* block;
    const char* want;
  };
  const tc cases[] = {
      {R"({"w": "2", "j": true, "w_timeout": "5s"})", R"({"w":2,"j":true,"wtimeout":5000})"},
      {R"({"w": "majority"})", R"({"w":"majority","j":false})"},
      {R"({})", R"({"j":false})"},
  };
  for (const tc& c : cases) {
    auto out = Output(std::string(R"("collection": "wc", "operation": "insert-one",
                                     "document_map": "root = this", "write_concern": )") +
                      c.block);
    ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), batchOf({"{}"}))));
    json::object ins = parsed(fake_.Commands("insert").back());
    EXPECT_EQ(json::serialize(ins.at("writeConcern")), c.want) << c.block;
  }
}

TEST_F(MongoTest, WriteSettingsAreCheckedAtConstruction) {
  struct tc {
    const char* conf;
    const char* want;
  };
  const tc cases[] = {
      {R"("operation": "delete-one")", "mongodb filter_map must be specified"},
      {R"("operation": "update-one")", "mongodb filter_map must be specified"},
      {R"("operation": "insert-one", "document_map": "root = this", "filter_map": "root = this")",
       "mongodb filter_map not allowed for 'insert-one' operation"},
      {R"("operation": "insert-one")", "mongodb document_map must be specified"},
      {R"("operation": "delete-one", "filter_map": "root = this", "document_map": "root = this")",
       "mongodb document_map not allowed for 'delete-one' operation"},
      {R"("operation": "insert-one", "document_map": "root = this", "hint_map": "root = this")",
       "mongodb hint_map not allowed for 'insert-one' operation"},
      {R"("operation": "delete-many", "filter_map": "root = this", "upsert": true)",
       "mongodb upsert not allowed for 'delete-many' operation"},
      {R"("operation": "Insert-One", "document_map": "root = this")",
       "mongodb operation 'Insert-One' unknown: must be insert-one, delete-one, delete-many, "
       "replace-one or update-one"},
      {R"("operation": "find-one", "filter_map": "root = this")",
       "mongodb operation 'find-one' is not allowed for the output: it writes nothing"},
      {R"("operation": "insert-one", "document_map": "root = this",
          "write_concern": {"w_timeout": "soon"})",
       "time: invalid duration"},
  };
  for (const tc& c : cases) {
    Result<std::shared_ptr<service::BatchOutput>> out = newOutputWriter(
        service::ParsedJSON(outputSpec(), Conf(std::string(R"("collection": "c", )") + c.conf)),
        service::Resources(nullptr), 1);
    ASSERT_FALSE(out.ok()) << c.conf;
    EXPECT_THAT(out.error().message(), HasSubstr(c.want)) << c.conf;
  }
}

// A URL the driver refuses fails construction with an error that names no password, though
// the driver's own message may quote it.
TEST_F(MongoTest, URLErrorsHideThePassword) {
  const std::string host = "@127.0.0.1:" + std::to_string(fake_.Port()) + "/";
  for (const std::string& pw : {std::string("S3CRET:pw"), std::string("S3CRET%41:pw")}) {
    const std::string url = "mongodb://user:" + pw + host;
    Error err = BuildAndRun(
        "input:\n  generate:\n    count: 1\n    interval: ''\n    mapping: 'root = {}'\n"
        "output:\n  mongodb:\n    url: '" +
        url +
        "'\n    database: db\n    collection: c\n    operation: insert-one\n"
        "    document_map: 'root = this'\n");
    ASSERT_TRUE(err) << url;
    EXPECT_THAT(err.message(), HasSubstr("must not have unescaped chars")) << url;
    EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("S3CRET"))) << err.message();
  }
}

// A ping that fails once fails Connect; the next Connect makes a new client and writes work.
// After Close writes are refused and a second Close succeeds.
TEST_F(MongoTest, OutputConnectRecoversAndCloseEndsWrites) {
  auto out =
      Output(R"("collection": "c", "operation": "insert-one", "document_map": "root = this")");
  fake_.FailNext("ping", 1, 91, "shutdown in progress");
  EXPECT_EQ(RunSync(out->Connect(Context::Background())).message(),
            "ping failed: shutdown in progress");
  ASSERT_FALSE(RunSync(out->Connect(Context::Background())));
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), batchOf({R"({"a":1})"}))));
  EXPECT_EQ(fake_.Documents("db", "c").size(), 1u);
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  EXPECT_TRUE(vt::core::Is(RunSync(out->WriteBatch(Context::Background(), batchOf({"{}"}))),
                           service::ErrNotConnected()));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
}

// Calls whose context ends while the server holds the answer return the context's error at
// once. The driver's call runs on: a read's documents go to the next read, and a write given up
// on is reported failed, though the server may still apply it.
TEST_F(MongoTest, ACallReturnsWhenItsContextEndsWhileTheServerHoldsTheAnswer) {
  SeedPeople();
  auto in = Input(R"("collection": "people", "query": "root = {}", "batch_size": 2)");
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  Result<service::BatchReadResult> first = RunSync(in->ReadBatch(Context::Background()));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->batch.size(), 2u);
  fake_.HoldNext("getMore");
  Result<service::BatchReadResult> cut = CancelWhileHeld<Result<service::BatchReadResult>>(
      [&](Context ctx) { return in->ReadBatch(ctx); });
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(vt::core::Is(cut.error(), vt::core::ErrCanceled())) << cut.error().message();
  std::vector<std::vector<std::string>> rest = ReadAll(*in);
  EXPECT_EQ(rest, (std::vector<std::vector<std::string>>{{Person(3), Person(4)}, {Person(5)}}))
      << "the documents of the read given up on come with the next one";
  EXPECT_EQ(fake_.Commands("getMore").size(), 2u);
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));

  auto out =
      Output(R"("collection": "c", "operation": "insert-one", "document_map": "root = this")");
  ASSERT_FALSE(RunSync(out->Connect(Context::Background())));
  fake_.HoldNext("insert");
  Error werr = CancelWhileHeld<Error>(
      [&](Context ctx) { return out->WriteBatch(ctx, batchOf({R"({"a":1})"})); });
  EXPECT_TRUE(vt::core::Is(werr, vt::core::ErrCanceled())) << werr.message();
  // The write held by the server goes on once it is let through, and the client it held goes
  // back to the pool: the next write is served.
  EXPECT_TRUE(
      vt::e2e::WaitUntil([&] { return fake_.Count("db", "c") == 1; }, std::chrono::seconds(10)));
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), batchOf({R"({"a":2})"}))));
  EXPECT_EQ(fake_.Count("db", "c"), 2u);
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));

  auto p = Processor(R"("collection": "d", "document_map": "root = this")");
  fake_.HoldNext("insert");
  Result<std::vector<service::MessageBatch>> pr =
      CancelWhileHeld<Result<std::vector<service::MessageBatch>>>(
          [&](Context ctx) { return p->ProcessBatch(ctx, batchOf({R"({"b":1})"})); });
  ASSERT_FALSE(pr.ok());
  EXPECT_TRUE(vt::core::Is(pr.error(), vt::core::ErrCanceled())) << pr.error().message();
  EXPECT_FALSE(RunSync(p->Close(Context::Background())));
}

// A call whose context ended before the pool took it does not reach the server.
TEST_F(MongoTest, AWriteGivenUpOnBeforeItStartsIsNotSent) {
  auto out =
      Output(R"("collection": "c", "operation": "insert-one", "document_map": "root = this")");
  ASSERT_FALSE(RunSync(out->Connect(Context::Background())));
  auto [ctx, cancel] = vt::core::WithCancel(Context::Background());
  cancel();
  Error err = RunSync(out->WriteBatch(ctx, batchOf({R"({"a":1})"})));
  EXPECT_TRUE(vt::core::Is(err, vt::core::ErrCanceled())) << err.message();
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), batchOf({R"({"a":2})"}))));
  EXPECT_EQ(fake_.Commands("insert").size(), 1u) << "only the live write was sent";
  EXPECT_EQ(fake_.Count("db", "c"), 1u);
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
}

// A server failure of the whole bulk write fails the batch.
TEST_F(MongoTest, OutputBulkFailureFailsTheBatch) {
  auto out =
      Output(R"("collection": "c", "operation": "insert-one", "document_map": "root = this")");
  fake_.FailNext("insert", 1, 10107, "not primary");
  Error err = RunSync(out->WriteBatch(Context::Background(), batchOf({"{}", "{}"})));
  EXPECT_THAT(err.message(), HasSubstr("not primary"));
  EXPECT_FALSE(service::AsBatchError(err));
}

// An ordered bulk write that the server stops part way applied the writes before the failing
// one: only the failing write and those after it fail (and, for the output, the collections not
// yet written), so that sending the failures again writes nothing twice.
TEST_F(MongoTest, WritesAppliedBeforeAFailureInTheBulkAreNotFailed) {
  const std::string conf =
      R"j("collection": "${! json(\"c\") }", "operation": "insert-one", "document_map": "root = this")j";
  // a: both written; b: the first written, the second a duplicate, the third not tried; c: the
  // output stops before it, the processor writes it.
  const std::vector<std::string> docs = {R"({"c":"a","k":1})", R"({"c":"b","k":1})",
                                         R"({"c":"b","k":2})", R"({"c":"c","k":1})",
                                         R"({"c":"b","k":3})", R"({"c":"a","k":2})"};
  struct {
    std::string kind;
    std::map<int64_t, std::string> failed;
    size_t inC;
  } cases[] = {
      {"output", {{2, "duplicate key"}, {3, "duplicate key"}, {4, "duplicate key"}}, 0},
      {"processor", {{2, "duplicate key"}, {4, "duplicate key"}}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    for (const char* c : {"a", "b", "c"}) fake_.Drop("db", c);
    fake_.UniqueIndex("db", "b", "k");
    fake_.Insert("db", "b", R"({"k": 2})");
    std::map<int64_t, std::string> failed;
    if (tc.kind == "output") {
      Error err = RunSync(Output(conf)->WriteBatch(Context::Background(), batchOf(docs)));
      std::optional<service::BatchError> be = service::AsBatchError(err);
      ASSERT_TRUE(be) << err.message();
      be->WalkMessages([&](int64_t i, const service::Message&, const Error& e) {
        if (e) failed[i] = e.message();
        return true;
      });
    } else {
      Result<std::vector<service::MessageBatch>> r =
          RunSync(Processor(conf)->ProcessBatch(Context::Background(), batchOf(docs)));
      ASSERT_TRUE(r.ok());
      for (size_t i = 0; i < (*r)[0].size(); ++i) {
        if (Error e = (*r)[0][i].GetError()) failed[static_cast<int64_t>(i)] = e.message();
      }
    }
    EXPECT_EQ(failed.size(), tc.failed.size());
    for (const auto& [i, text] : tc.failed) {
      EXPECT_THAT(failed[i], HasSubstr(text)) << "message " << i;
    }
    EXPECT_EQ(fake_.Count("db", "a"), 2u);
    EXPECT_EQ(fake_.Count("db", "b"), 2u);
    EXPECT_EQ(fake_.Count("db", "c"), tc.inC);
  }
}

// find-one replaces the content with the document, relaxed or canonical; no match marks the
// message and leaves its content.
TEST_F(MongoTest, ProcessorFindOne) {
  fake_.Insert("db", "p", R"({"_id": 1, "name": "ann", "n": {"$numberLong": "7"}})");
  auto relaxed = Processor(R"("collection": "p", "operation": "find-one",
                              "filter_map": "root.name = this.name", "json_marshal_mode": "relaxed")");
  auto canonical =
      Processor(R"("collection": "p", "operation": "find-one", "hint_map": "root.name = 1",
                                "filter_map": "root.name = this.name")");
  service::MessageBatch b = batchOf({R"({"name":"ann"})", R"({"name":"bob"})"});
  Result<std::vector<service::MessageBatch>> r =
      RunSync(relaxed->ProcessBatch(Context::Background(), b));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].size(), 2u);
  EXPECT_EQ((*r)[0][0].AsBytes(), R"({"_id":1,"name":"ann","n":7})");
  EXPECT_FALSE((*r)[0][0].GetError());
  EXPECT_EQ((*r)[0][1].AsBytes(), R"({"name":"bob"})");
  EXPECT_EQ((*r)[0][1].GetError().message(), "mongo: no documents in result");

  r = RunSync(canonical->ProcessBatch(Context::Background(), batchOf({R"({"name":"ann"})"})));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)[0][0].GetError()) << (*r)[0][0].GetError().message();
  EXPECT_EQ((*r)[0][0].AsBytes(),
            R"({"_id":{"$numberInt":"1"},"name":"ann","n":{"$numberLong":"7"}})");
  json::object f = parsed(fake_.Commands("find").back());
  EXPECT_EQ(json::serialize(f.at("hint")), R"({"name":1})");
  EXPECT_EQ(f.at("limit").to_number<int64_t>(), 1);
  EXPECT_FALSE(RunSync(relaxed->Close(Context::Background())));
  EXPECT_FALSE(RunSync(canonical->Close(Context::Background())));
}

// Writes leave the contents; a failed bulk write marks only its collection's messages, a failed
// mapping only its message.
TEST_F(MongoTest, ProcessorWritesMarkOnlyWhatFailed) {
  auto p = Processor(
      R"j("collection": "${! json(\"c\") }", "document_map": "root.v = this.v.number()")j");
  fake_.FailNext("insert", 1, 11600, "interrupted at shutdown");  // the first collection, "a"
  service::MessageBatch b = batchOf(
      {R"({"c":"a","v":1})", R"({"c":"b","v":2})", R"({"c":"a","v":3})", R"({"c":"b","v":"x"})"});
  Result<std::vector<service::MessageBatch>> r = RunSync(p->ProcessBatch(Context::Background(), b));
  ASSERT_TRUE(r.ok());
  const service::MessageBatch& out = (*r)[0];
  ASSERT_EQ(out.size(), 4u);
  EXPECT_THAT(out[0].GetError().message(), HasSubstr("interrupted at shutdown"));
  EXPECT_FALSE(out[1].GetError());
  EXPECT_THAT(out[2].GetError().message(), HasSubstr("interrupted at shutdown"));
  EXPECT_THAT(out[3].GetError().message(), HasSubstr("failed to execute document_map: "));
  EXPECT_EQ(out[1].AsBytes(), R"({"c":"b","v":2})");
  EXPECT_EQ(fake_.Documents("db", "b").size(), 1u);
  EXPECT_TRUE(fake_.Documents("db", "a").empty());
}

TEST_F(MongoTest, ProcessorPingsAtConstruction) {
  fake_.FailNext("ping", 1, 18, "auth failed");
  Result<std::shared_ptr<service::BatchProcessor>> p = ProcessorFromParsed(
      service::ParsedJSON(processorSpec(),
                          Conf(R"("collection": "c", "document_map": "root = this")")),
      service::Resources(nullptr));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "ping failed: auth failed");
}

TEST_F(MongoTest, CacheOperations) {
  auto c = Cache();
  Context bg = Context::Background();
  EXPECT_TRUE(vt::core::Is(RunSync(c->Get(bg, "k")).error(), service::ErrKeyNotFound()));
  ASSERT_FALSE(RunSync(c->Set(bg, "k", "v1", std::chrono::seconds(1))));
  EXPECT_EQ(*RunSync(c->Get(bg, "k")), "v1");
  ASSERT_FALSE(RunSync(c->Set(bg, "k", "v2", std::nullopt)));
  EXPECT_EQ(*RunSync(c->Get(bg, "k")), "v2");
  EXPECT_EQ(fake_.Documents("db", "kv").size(), 1u);

  fake_.UniqueIndex("db", "kv", "key");
  EXPECT_TRUE(
      vt::core::Is(RunSync(c->Add(bg, "k", "v3", std::nullopt)), service::ErrKeyAlreadyExists()));
  ASSERT_FALSE(RunSync(c->Add(bg, "n", "new", std::nullopt)));
  EXPECT_EQ(*RunSync(c->Get(bg, "n")), "new");

  ASSERT_FALSE(RunSync(c->Delete(bg, "k")));
  EXPECT_FALSE(RunSync(c->Delete(bg, "missing")));
  EXPECT_TRUE(vt::core::Is(RunSync(c->Get(bg, "k")).error(), service::ErrKeyNotFound()));

  fake_.Insert("db", "kv", R"({"key": "bare"})");
  EXPECT_EQ(RunSync(c->Get(bg, "bare")).error().message(),
            "error getting field from document value: element not found");
  EXPECT_FALSE(RunSync(c->Close(bg)));
}

// A server that cannot be reached is a failure of Get, not an answer that the key is missing.
TEST_F(MongoTest, CacheGetFailsWhenTheServerIsUnreachable) {
  int port = vt::e2e::FreeLoopbackPort();
  auto c = Cache("mongodb://127.0.0.1:" + std::to_string(port) +
                 "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300");
  Result<std::string> got = RunSync(c->Get(Context::Background(), "k"));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(vt::core::Is(got.error(), service::ErrKeyNotFound())) << got.error().message();
}

// The cache as a stream's resource, used by the cache processor.
TEST_F(MongoTest, StreamUsesTheCacheResource) {
  Error err = BuildAndRun(
      "cache_resources:\n  - label: mc\n    mongodb:\n      url: " + fake_.URL() +
      "\n      database: db\n      collection: kv\n      key_field: key\n      value_field: value\n"
      "input:\n  test_lines:\n    record: mongo-cache\n    lines: [one, two]\n"
      "pipeline:\n  processors:\n    - cache:\n        resource: mc\n        operator: set\n"
      "        key: '${! content() }'\n        value: 'v-${! content() }'\n"
      "output:\n  drop: {}\n");
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> docs = fake_.Documents("db", "kv");
  ASSERT_EQ(docs.size(), 2u);
  // The pipeline's threads may set the keys in either order.
  std::sort(docs.begin(), docs.end(), [](const std::string& a, const std::string& b) {
    return a.find("\"one\"") != std::string::npos && b.find("\"one\"") == std::string::npos;
  });
  EXPECT_THAT(docs[0], HasSubstr("\"key\" : \"one\", \"value\" : \"v-one\""));
  EXPECT_THAT(docs[1], HasSubstr("\"key\" : \"two\", \"value\" : \"v-two\""));
}

}  // namespace
}  // namespace morva::impl::mongodb
