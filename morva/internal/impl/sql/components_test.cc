// The SQL components through their public construction against real servers: the raw and
// insert outputs' failures, the insert, raw and select processors, the cache table on all
// three engines, and the inputs' reading (also of results longer than their read-ahead), end and
// mid-result failure.

#include "morva/internal/impl/sql/components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/impl/sql/driver.h"
#include "morva/internal/impl/sql/testing/servers_env.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::sql {
namespace {

namespace fs = std::filesystem;
using service::Message;
using service::MessageBatch;
using service::ParsedJSON;
using testing::HasSubstr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

using testing_servers::Servers;

service::Resources noResources() { return service::Resources(nullptr); }

MessageBatch batchOf(const std::vector<std::string>& docs) {
  MessageBatch b;
  for (const std::string& d : docs) b.push_back(service::NewMessage(d));
  return b;
}

// The engine's own client: the rows of a query, one per line, columns tab-separated.
struct engine {
  std::string driver;
  std::function<std::string()> dsn;
  std::function<std::string(const std::string&)> client;
};

// One database for the test process, removed when it exits.
fs::path sqliteFile() {
  static const vt::core::testing::TempDir dir("vt_sql_components");
  return dir.File("test.db");
}

engine engineNamed(const std::string& name) {
  if (name == "postgres") {
    return {"postgres", [] { return Servers::PG().DSN(); },
            [](const std::string& q) { return Servers::PG().Psql(q); }};
  }
  if (name == "mysql") {
    return {"mysql", [] { return Servers::My().DSN(); },
            [](const std::string& q) { return Servers::My().Client(q); }};
  }
  return {"sqlite", [] { return "file:" + sqliteFile().string(); },
          [](const std::string& q) {
            return vt::core::testing::CommandOutput("sqlite3 -batch -tabs " +
                                                    sqliteFile().string() + " " +
                                                    testing_servers::ShellQuote(q) + " 2>&1");
          }};
}

class PerEngine : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service::StartMappingOnce());
    e_ = engineNamed(GetParam());
  }
  std::string Conf(const std::string& rest) {
    return "{\"driver\": \"" + e_.driver + "\", \"dsn\": \"" + e_.dsn() + "\"" +
           (rest.empty() ? "" : ", " + rest) + "}";
  }
  void Run(const std::string& sql) { e_.client(sql); }
  engine e_;
};

TEST_P(PerEngine, CacheAddGetSetDelete) {
  Run("DROP TABLE IF EXISTS kv");
  Run("CREATE TABLE kv (foo varchar(50) PRIMARY KEY, bar text)");
  std::string upsert = GetParam() == "mysql" ? "ON DUPLICATE KEY UPDATE bar=VALUES(bar)"
                                             : "ON CONFLICT (foo) DO UPDATE SET bar=excluded.bar";
  std::string base = "\"table\": \"kv\", \"key_column\": \"foo\", \"value_column\": \"bar\"";
  Result<std::shared_ptr<service::Cache>> c = newSQLCacheFromConfig(
      ParsedJSON(cacheSpec(), Conf(base + ", \"set_suffix\": \"" + upsert + "\"")), noResources());
  ASSERT_TRUE(c.ok()) << c.error().message();
  service::Cache& cache = **c;
  Context bg = Context::Background();
  EXPECT_TRUE(vt::core::Is(RunSync(cache.Get(bg, "k")).error(), service::ErrKeyNotFound()));
  EXPECT_FALSE(RunSync(cache.Add(bg, "k", "v1", std::nullopt)));
  EXPECT_TRUE(vt::core::Is(RunSync(cache.Add(bg, "k", "v2", std::nullopt)),
                           service::ErrKeyAlreadyExists()));
  EXPECT_EQ(*RunSync(cache.Get(bg, "k")), "v1");
  EXPECT_FALSE(RunSync(cache.Set(bg, "k", "v3", std::chrono::seconds(1))));
  EXPECT_EQ(*RunSync(cache.Get(bg, "k")), "v3");
  EXPECT_FALSE(RunSync(cache.Delete(bg, "k")));
  EXPECT_FALSE(RunSync(cache.Delete(bg, "missing")));
  EXPECT_TRUE(vt::core::Is(RunSync(cache.Get(bg, "k")).error(), service::ErrKeyNotFound()));
  EXPECT_FALSE(RunSync(cache.Close(bg)));

  // The other suffix keeps the old value and succeeds.
  std::string nothing =
      GetParam() == "mysql" ? "ON DUPLICATE KEY UPDATE bar=bar" : "ON CONFLICT (foo) DO NOTHING";
  c = newSQLCacheFromConfig(
      ParsedJSON(cacheSpec(), Conf(base + ", \"set_suffix\": \"" + nothing + "\"")), noResources());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE(RunSync((*c)->Set(bg, "n", "old", std::nullopt)));
  EXPECT_FALSE(RunSync((*c)->Set(bg, "n", "new", std::nullopt)));
  EXPECT_EQ(*RunSync((*c)->Get(bg, "n")), "old");
  EXPECT_EQ(e_.client("SELECT bar FROM kv WHERE foo = 'n'"), "old\n");
  EXPECT_FALSE(RunSync((*c)->Close(bg)));
}

TEST_P(PerEngine, RawOutputFailingAtTheThirdMessageKeepsTheFirstTwo) {
  Run("DROP TABLE IF EXISTS raw_out");
  Run("CREATE TABLE raw_out (id int PRIMARY KEY, name varchar(20))");
  Run("INSERT INTO raw_out (id, name) VALUES (3, 'taken')");
  std::string ph = GetParam() == "postgres" ? "$1, $2" : "?, ?";
  Result<std::shared_ptr<service::BatchOutput>> out = newSQLRawOutputFromConfig(
      ParsedJSON(rawOutputSpec(false), Conf("\"query\": \"INSERT INTO raw_out (id, name) VALUES (" +
                                            ph + ")\", \"args_mapping\": \"root = this.args\"")),
      noResources(), false, 1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  Context bg = Context::Background();
  ASSERT_FALSE(RunSync((*out)->Connect(bg)));
  Error err =
      RunSync((*out)->WriteBatch(bg, batchOf({R"({"args":[1,"a"]})", R"({"args":[2,"b"]})",
                                              R"({"args":[3,"c"]})", R"({"args":[4,"d"]})"})));
  EXPECT_TRUE(err);
  EXPECT_EQ(e_.client("SELECT id, name FROM raw_out ORDER BY id"), "1\ta\n2\tb\n3\ttaken\n");
  err = RunSync((*out)->WriteBatch(bg, batchOf({R"({"args":[5,"e"]})", R"({"args":[6,"f"]})",
                                                R"({"args":{"o":1}})", R"({"args":[7,"g"]})"})));
  EXPECT_EQ(err.message(), "mapping returned non-array result: object");
  // The messages before the failing mapping were written, none after it.
  EXPECT_EQ(e_.client("SELECT id FROM raw_out WHERE id >= 5 ORDER BY id"), "5\n6\n");
  EXPECT_FALSE(RunSync((*out)->Close(bg)));
}

// A query of two statements with arguments runs whole or fails: never the first alone while the
// batch is reported written.
TEST_P(PerEngine, RawQueryOfTwoStatementsWithArgumentsNeverRunsOnlyTheFirst) {
  Run("DROP TABLE IF EXISTS two_a");
  Run("DROP TABLE IF EXISTS two_b");
  Run("CREATE TABLE two_a (v int)");
  Run("CREATE TABLE two_b (v int)");
  std::string ph = GetParam() == "postgres" ? "$1" : "?";
  std::string query = "INSERT INTO two_a (v) VALUES (" + ph + "); INSERT INTO two_b (v) VALUES (7)";
  Result<std::shared_ptr<service::BatchOutput>> out = newSQLRawOutputFromConfig(
      ParsedJSON(rawOutputSpec(false),
                 Conf("\"query\": \"" + query + "\", \"args_mapping\": \"root = [ this.v ]\"")),
      noResources(), false, 1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  Context bg = Context::Background();
  ASSERT_FALSE(RunSync((*out)->Connect(bg)));
  Error err = RunSync((*out)->WriteBatch(bg, batchOf({R"({"v":1})"})));
  std::string a = e_.client("SELECT v FROM two_a"), b = e_.client("SELECT v FROM two_b");
  if (err) {
    EXPECT_EQ(a + b, "") << err.message();
  } else {
    EXPECT_EQ(a + b, "1\n7\n");
  }
  EXPECT_FALSE(RunSync((*out)->Close(bg)));

  Result<std::shared_ptr<service::BatchProcessor>> p = NewSQLRawProcessorFromConfig(
      ParsedJSON(rawProcessorSpec(false),
                 Conf("\"query\": \"" + query +
                      "\", \"args_mapping\": \"root = [ this.v ]\", \"exec_only\": true")),
      noResources(), false);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<std::vector<MessageBatch>> done = RunSync((*p)->ProcessBatch(bg, batchOf({R"({"v":2})"})));
  ASSERT_TRUE(done.ok()) << done.error().message();
  std::string a2 = e_.client("SELECT v FROM two_a WHERE v = 2");
  std::string b2 = e_.client("SELECT count(*) FROM two_b");
  if ((*done)[0][0].GetError()) {
    EXPECT_EQ(a2, "");
  } else {
    EXPECT_EQ(a2, "2\n");
    EXPECT_EQ(b2, err ? "1\n" : "2\n");
  }
  EXPECT_FALSE(RunSync((*p)->Close(bg)));
}

TEST_P(PerEngine, InsertProcessorLeavesOutAFailingMappingsRow) {
  Run("DROP TABLE IF EXISTS ins_proc");
  Run("CREATE TABLE ins_proc (id int, name varchar(20))");
  Result<std::shared_ptr<service::BatchProcessor>> p = newSQLInsertProcessorFromConfig(
      ParsedJSON(insertSpec(false),
                 Conf("\"table\": \"ins_proc\", \"columns\": [\"id\", \"name\"], "
                      "\"args_mapping\": \"root = [ this.id, this.name.uppercase() ]\"")),
      noResources());
  ASSERT_TRUE(p.ok()) << p.error().message();
  Context bg = Context::Background();
  MessageBatch in = batchOf({R"({"id":1,"name":"a"})", R"({"id":2})", R"({"id":3,"name":"c"})"});
  Result<std::vector<MessageBatch>> out = RunSync((*p)->ProcessBatch(bg, in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  ASSERT_EQ((*out)[0].size(), 3u);
  EXPECT_FALSE((*out)[0][0].GetError());
  EXPECT_TRUE((*out)[0][1].GetError());
  EXPECT_EQ((*out)[0][1].AsBytes(), R"({"id":2})");
  EXPECT_EQ(e_.client("SELECT id, name FROM ins_proc ORDER BY id"), "1\tA\n3\tC\n");
  Result<std::vector<MessageBatch>> none =
      RunSync((*p)->ProcessBatch(bg, batchOf({R"({"id":7})", R"({"id":8})"})));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "insert statements must have at least one set of values or select clause");
  EXPECT_FALSE(RunSync((*p)->Close(bg)));
}

TEST_P(PerEngine, SelectAndRawProcessorsReplaceContentWithRows) {
  Run("DROP TABLE IF EXISTS sel");
  Run("CREATE TABLE sel (user_id int, v varchar(10))");
  Run("INSERT INTO sel (user_id, v) VALUES (1, 'x'), (1, 'y'), (3, 'z')");
  Result<std::shared_ptr<service::BatchProcessor>> p = NewSQLSelectProcessorFromConfig(
      ParsedJSON(selectProcessorSpec(),
                 Conf("\"table\": \"sel\", \"columns\": [\"v\"], \"where\": \"user_id = ?\", "
                      "\"suffix\": \"ORDER BY v\", \"args_mapping\": \"root = [ this.u ]\"")),
      noResources());
  ASSERT_TRUE(p.ok()) << p.error().message();
  Context bg = Context::Background();
  MessageBatch in = batchOf({R"({"u":1})", R"({"u":2})", R"({"u":3})", R"({"nou":1})"});
  in[0].MetaSet("kept", "yes");
  Result<std::vector<MessageBatch>> out = RunSync((*p)->ProcessBatch(bg, in));
  ASSERT_TRUE(out.ok());
  const MessageBatch& r = (*out)[0];
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].AsBytes(), R"([{"v":"x"},{"v":"y"}])");
  EXPECT_EQ(r[0].MetaGet("kept").first, "yes");
  EXPECT_EQ(r[1].AsBytes(), "[]");
  EXPECT_EQ(r[2].AsBytes(), R"([{"v":"z"}])");
  // A null argument matches nothing; the input batch is unchanged.
  EXPECT_EQ(r[3].AsBytes(), "[]");
  EXPECT_EQ(in[0].AsBytes(), R"({"u":1})");
  EXPECT_FALSE(RunSync((*p)->Close(bg)));

  std::string ph = GetParam() == "postgres" ? "$1" : "?";
  Result<std::shared_ptr<service::BatchProcessor>> raw = NewSQLRawProcessorFromConfig(
      ParsedJSON(rawProcessorSpec(false),
                 Conf("\"query\": \"SELECT v FROM sel WHERE user_id = " + ph +
                      " ORDER BY v\", \"args_mapping\": \"root = this.args\"")),
      noResources(), false);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  out = RunSync((*raw)->ProcessBatch(
      bg, batchOf({R"({"args":[3]})", R"({"args":{"no":1}})", R"({"args":[1]})"})));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[0][0].AsBytes(), R"([{"v":"z"}])");
  EXPECT_EQ((*out)[0][1].GetError().message(), "mapping returned non-array result: object");
  EXPECT_EQ((*out)[0][1].AsBytes(), R"({"args":{"no":1}})");
  EXPECT_EQ((*out)[0][2].AsBytes(), R"([{"v":"x"},{"v":"y"}])");
  EXPECT_FALSE(RunSync((*raw)->Close(bg)));
}

// With unsafe_dynamic_query each message of a batch runs the statement interpolated for it.
TEST_P(PerEngine, DynamicQueriesAreInterpolatedPerMessage) {
  Run("DROP TABLE IF EXISTS dyn_a");
  Run("DROP TABLE IF EXISTS dyn_b");
  Run("CREATE TABLE dyn_a (v int)");
  Run("CREATE TABLE dyn_b (v int)");
  Result<std::shared_ptr<service::BatchOutput>> out = newSQLRawOutputFromConfig(
      ParsedJSON(rawOutputSpec(false),
                 Conf("\"query\": \"INSERT INTO dyn_${! this.t } (v) VALUES (${! batch_index() "
                      "})\", \"unsafe_dynamic_query\": true")),
      noResources(), false, 1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  Context bg = Context::Background();
  ASSERT_FALSE(RunSync((*out)->Connect(bg)));
  EXPECT_FALSE(
      RunSync((*out)->WriteBatch(bg, batchOf({R"({"t":"b"})", R"({"t":"a"})", R"({"t":"b"})"}))));
  EXPECT_EQ(e_.client("SELECT v FROM dyn_a ORDER BY v"), "1\n");
  EXPECT_EQ(e_.client("SELECT v FROM dyn_b ORDER BY v"), "0\n2\n");
  EXPECT_FALSE(RunSync((*out)->Close(bg)));

  Result<std::shared_ptr<service::BatchProcessor>> raw = NewSQLRawProcessorFromConfig(
      ParsedJSON(rawProcessorSpec(false),
                 Conf("\"query\": \"SELECT v FROM dyn_${! this.t } ORDER BY v\", "
                      "\"unsafe_dynamic_query\": true")),
      noResources(), false);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  Result<std::vector<MessageBatch>> rows =
      RunSync((*raw)->ProcessBatch(bg, batchOf({R"({"t":"b"})", R"({"t":"a"})"})));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ((*rows)[0].size(), 2u);
  EXPECT_EQ((*rows)[0][0].AsBytes(), R"([{"v":0},{"v":2}])");
  EXPECT_EQ((*rows)[0][1].AsBytes(), R"([{"v":1}])");
  EXPECT_FALSE(RunSync((*raw)->Close(bg)));
}

TEST_P(PerEngine, InputsReadEveryRowThenEnd) {
  Run("DROP TABLE IF EXISTS src");
  Run("CREATE TABLE src (id int, name varchar(10))");
  Run("INSERT INTO src (id, name) VALUES (1, 'a'), (2, NULL), (3, 'c')");
  Result<component::input::AsyncPtr> in = newSQLSelectInputFromConfig(
      ParsedJSON(inputSpec(true), Conf("\"table\": \"src\", \"columns\": [\"*\"], \"where\": "
                                       "\"id >= ?\", \"suffix\": \"ORDER BY id\", "
                                       "\"args_mapping\": \"root = [ 2 ]\"")),
      noResources());
  ASSERT_TRUE(in.ok()) << in.error().message();
  Context bg = Context::Background();
  EXPECT_TRUE(vt::core::Is(RunSync((*in)->ReadBatch(bg)).error(), component::ErrNotConnected()));
  ASSERT_FALSE(RunSync((*in)->Connect(bg)));
  std::vector<std::string> got;
  for (;;) {
    Result<component::input::ReadResult> r = RunSync((*in)->ReadBatch(bg));
    if (!r.ok()) {
      EXPECT_TRUE(vt::core::Is(r.error(), component::ErrTypeClosed())) << r.error().message();
      break;
    }
    got.push_back(std::string(r->batch.At(0).AsBytes()));
  }
  EXPECT_THAT(got, testing::ElementsAre(R"({"id":2,"name":null})", R"({"id":3,"name":"c"})"));
  // Connected and exhausted: a second Connect runs nothing, reads stay at the end.
  EXPECT_FALSE(RunSync((*in)->Connect(bg)));
  EXPECT_TRUE(vt::core::Is(RunSync((*in)->ReadBatch(bg)).error(), component::ErrTypeClosed()));
  EXPECT_FALSE(RunSync((*in)->Close(bg)));

  Result<component::input::AsyncPtr> bad = newSQLRawInputFromConfig(
      ParsedJSON(inputSpec(false),
                 Conf("\"query\": \"SELECT id FROM src\", \"args_mapping\": \"root = {}\"")),
      noResources());
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(RunSync((*bad)->Connect(bg)).message(), "mapping returned non-array result: object");
  EXPECT_FALSE(RunSync((*bad)->Close(bg)));
}

// Batches of changing sizes (each size's statement text is made once and reused) all land, and
// the select input hands on a result of many fetches whole, in order; of two columns of one
// name the later wins.
TEST_P(PerEngine, InsertBatchesOfChangingSizesThenSelectEveryRowInOrder) {
  Run("DROP TABLE IF EXISTS many");
  Run("CREATE TABLE many (id int, name varchar(20))");
  Result<std::shared_ptr<service::BatchOutput>> out = newSQLInsertOutputFromConfig(
      ParsedJSON(insertSpec(true), Conf("\"table\": \"many\", \"columns\": [\"id\", \"name\"], "
                                        "\"args_mapping\": \"root = [ this.id, this.name ]\"")),
      noResources(), 2);
  ASSERT_TRUE(out.ok()) << out.error().message();
  Context bg = Context::Background();
  ASSERT_FALSE(RunSync((*out)->Connect(bg)));
  int next = 0;
  for (int size : {300, 7, 300, 7, 386}) {
    std::vector<std::string> docs;
    for (int i = 0; i < size; ++i, ++next) {
      docs.push_back("{\"id\":" + std::to_string(next) + ",\"name\":\"n" + std::to_string(next) +
                     "\"}");
    }
    ASSERT_FALSE(RunSync((*out)->WriteBatch(bg, batchOf(docs))));
  }
  EXPECT_FALSE(RunSync((*out)->Close(bg)));
  EXPECT_EQ(e_.client("SELECT count(*), sum(id), count(DISTINCT id) FROM many"),
            "1000\t499500\t1000\n");

  Result<component::input::AsyncPtr> in = newSQLSelectInputFromConfig(
      ParsedJSON(inputSpec(true), Conf("\"table\": \"many\", \"columns\": [\"name\", \"id\", "
                                       "\"id AS name\"], \"suffix\": \"ORDER BY id\"")),
      noResources());
  ASSERT_TRUE(in.ok()) << in.error().message();
  ASSERT_FALSE(RunSync((*in)->Connect(bg)));
  // Reads taken at once where a row is there and awaited otherwise, mixed with awaited reads
  // (every third): the rows come once each, in order, whichever way they are read.
  int read = 0, now = 0;
  for (;; ++read) {
    std::optional<Result<component::input::ReadResult>> got;
    if (read % 3 != 0) got = (*in)->ReadBatchNow(bg);
    if (got) ++now;
    if (!got) got.emplace(RunSync((*in)->ReadBatch(bg)));
    Result<component::input::ReadResult>& r = *got;
    if (!r.ok()) {
      EXPECT_TRUE(vt::core::Is(r.error(), component::ErrTypeClosed())) << r.error().message();
      break;
    }
    std::string want =
        "{\"id\":" + std::to_string(read) + ",\"name\":" + std::to_string(read) + "}";
    ASSERT_EQ(r->batch.Len(), 1u);
    ASSERT_EQ(r->batch.At(0).AsBytes(), want);
  }
  EXPECT_EQ(read, 1000);
  EXPECT_GT(now, 0);
  // The end is there at once as well.
  std::optional<Result<component::input::ReadResult>> end = (*in)->ReadBatchNow(bg);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(vt::core::Is(end->error(), component::ErrTypeClosed()));
  EXPECT_TRUE(vt::core::Is(RunSync((*in)->ReadBatch(bg)).error(), component::ErrTypeClosed()));
  EXPECT_FALSE(RunSync((*in)->Close(bg)));

  // Closed after a few rows, with more being fetched ahead: the close ends, and nothing read
  // ahead is handed out after it.
  in = newSQLSelectInputFromConfig(
      ParsedJSON(inputSpec(true), Conf("\"table\": \"many\", \"columns\": [\"id\"]")),
      noResources());
  ASSERT_TRUE(in.ok()) << in.error().message();
  ASSERT_FALSE(RunSync((*in)->Connect(bg)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunSync((*in)->ReadBatch(bg)).ok());
  auto [ctx, cancel] = vt::core::WithTimeout(bg, std::chrono::seconds(20));
  EXPECT_FALSE(RunSync((*in)->Close(ctx)));
  cancel();
  EXPECT_FALSE(RunSync((*in)->ReadBatch(bg)).ok());
}

// A result many times the rows an input fetches ahead: the fetch stops at its mark and starts
// again as the rows ahead run low, over and over, and every row still comes once and in order,
// whether taken at once or awaited.
TEST_P(PerEngine, AResultManyTimesTheReadAheadComesWholeAndInOrder) {
  constexpr int kRows = 20000;
  const std::string n = std::to_string(kRows);
  std::string query =
      GetParam() == "postgres" ? "SELECT g AS n FROM generate_series(1, " + n + ") g"
      : GetParam() == "mysql"
          ? "SELECT seq AS n FROM seq_1_to_" + n
          : "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " + n +
                ") SELECT n FROM g";
  Result<component::input::AsyncPtr> in = newSQLRawInputFromConfig(
      ParsedJSON(inputSpec(false), Conf("\"query\": \"" + query + "\"")), noResources());
  ASSERT_TRUE(in.ok()) << in.error().message();
  Context bg = Context::Background();
  ASSERT_FALSE(RunSync((*in)->Connect(bg)));
  int next = 1;
  for (int read = 0;; ++read) {
    std::optional<Result<component::input::ReadResult>> got;
    if (read % 5 != 0) got = (*in)->ReadBatchNow(bg);
    if (!got) got.emplace(RunSync((*in)->ReadBatch(bg)));
    Result<component::input::ReadResult>& r = *got;
    if (!r.ok()) {
      EXPECT_TRUE(vt::core::Is(r.error(), component::ErrTypeClosed())) << r.error().message();
      break;
    }
    ASSERT_EQ(r->batch.Len(), 1u);
    ASSERT_EQ(r->batch.At(0).AsBytes(), "{\"n\":" + std::to_string(next) + "}");
    ++next;
  }
  EXPECT_EQ(next, kRows + 1);
  EXPECT_FALSE(RunSync((*in)->Close(bg)));
}

INSTANTIATE_TEST_SUITE_P(Engines, PerEngine, testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// Close while Connect waits on the database (here an init statement waiting for a table lock,
// as it would for a slow or stalled server): Close runs on the stream's loop, so it must neither
// wait for the Connect in progress nor leave behind the pool that Connect goes on to open.
TEST(Components, CloseDuringConnectNeitherWaitsForItNorLeavesItsConnectionsOpen) {
  ASSERT_FALSE(service::StartMappingOnce());
  testing_servers::PostgresServer& pg = Servers::PG();
  pg.Psql("DROP TABLE IF EXISTS close_gate");
  pg.Psql("CREATE TABLE close_gate (v int)");
  const std::string init = "SELECT count(*) FROM close_gate";
  const std::string conn = "\"driver\": \"postgres\", \"dsn\": \"" + pg.DSN() +
                           "&application_name=vt_close_gate\", \"init_statement\": \"" + init +
                           "\"";
  // How many of the server's sessions the components opened.
  auto sessions = [&](const std::string& state) {
    return pg.Psql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vt_close_gate'" + state);
  };
  // Polls a condition that the server reports, for at most 30 s.
  auto eventually = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 1500 && !cond(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  };
  struct closing {
    std::string name;
    std::function<Error(Context)> connect, close;
  };
  Result<std::shared_ptr<service::BatchOutput>> out = newSQLInsertOutputFromConfig(
      ParsedJSON(insertSpec(true), "{" + conn +
                                       ", \"table\": \"close_gate\", \"columns\": "
                                       "[\"v\"], \"args_mapping\": \"root = [ 1 ]\"}"),
      noResources(), 1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  Result<component::input::AsyncPtr> in = newSQLRawInputFromConfig(
      ParsedJSON(inputSpec(false), "{" + conn + ", \"query\": \"SELECT 1 AS one\"}"),
      noResources());
  ASSERT_TRUE(in.ok()) << in.error().message();
  for (const closing& c : {
           closing{"sql_insert output", [&](Context ctx) { return RunSync((*out)->Connect(ctx)); },
                   [&](Context ctx) { return RunSync((*out)->Close(ctx)); }},
           closing{"sql_raw input", [&](Context ctx) { return RunSync((*in)->Connect(ctx)); },
                   [&](Context ctx) { return RunSync((*in)->Close(ctx)); }},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Conn>> holder = PostgresDriver().Connect(pg.DSN());
    ASSERT_TRUE(holder.ok()) << holder.error().message();
    ASSERT_TRUE((*holder)->Exec("BEGIN; LOCK TABLE close_gate IN ACCESS EXCLUSIVE MODE", {}).ok());
    Context bg = Context::Background();
    std::future<Error> connected = std::async(std::launch::async, c.connect, bg);
    ASSERT_TRUE(eventually([&] { return sessions(" AND wait_event_type = 'Lock'") == "1\n"; }));

    // Should Close wait for the Connect, the lock is let go after 20 s and the test fails.
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false, forced = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return closed; })) {
        forced = true;
        EXPECT_TRUE((*holder)->Exec("COMMIT", {}).ok());
      }
    });
    Error err = c.close(bg);
    {
      std::lock_guard<std::mutex> l(mu);
      closed = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(forced) << "Close waited for the Connect in progress";
    if (!forced) {
      ASSERT_TRUE((*holder)->Exec("COMMIT", {}).ok());
    }
    Error late = connected.get();
    EXPECT_TRUE(late) << "a Connect that ends after Close reports success";
    EXPECT_TRUE(eventually([&] { return sessions("") == "0\n"; }))
        << "the connections of a Connect that ended after Close are left open";
  }
}

// A processor's result is read whole into its message, so a result past the cap fails that
// message instead of growing without bound; a result under it still comes whole.
TEST(RawProcessor, AResultPastTheCapFailsItsMessage) {
  ASSERT_FALSE(service::StartMappingOnce());
  Result<std::shared_ptr<service::BatchProcessor>> p = NewSQLRawProcessorFromConfig(
      ParsedJSON(rawProcessorSpec(false),
                 "{\"driver\": \"sqlite\", \"dsn\": \"file:" + sqliteFile().string() +
                     "\", \"query\": \"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                     "FROM c WHERE x < ?) SELECT x, hex(zeroblob(524288)) AS pad FROM c\", "
                     "\"args_mapping\": \"root = [ this.rows ]\"}"),
      noResources(), false);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Context bg = Context::Background();
  const int64_t rows = kMaxResultBytes / (int64_t{1} << 20) + 1;
  Result<std::vector<MessageBatch>> out = RunSync((*p)->ProcessBatch(
      bg, batchOf({"{\"rows\":" + std::to_string(rows) + "}", R"({"rows":2})"})));
  ASSERT_TRUE(out.ok()) << out.error().message();
  const MessageBatch& r = (*out)[0];
  ASSERT_EQ(r.size(), 2u);
  EXPECT_THAT(r[0].GetError().message(), HasSubstr("MiB"));
  // Compared, not printed: before the cap this was the whole result.
  EXPECT_TRUE(r[0].AsBytes() == "{\"rows\":" + std::to_string(rows) + "}");
  EXPECT_FALSE(r[1].GetError());
  Result<service::Value> got = r[1].AsStructured();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->GetType(), service::Value::Type::kArray);
  EXPECT_FALSE(RunSync((*p)->Close(bg)));
}

// A result that fails after its first rows is an error of the read, and the next read asks
// for a reconnection (which reads the rows again) rather than reporting the end of the table.
TEST(RawInput, AFailureMidResultIsNotTheEndOfInput) {
  Result<component::input::AsyncPtr> in = newSQLRawInputFromConfig(
      ParsedJSON(inputSpec(false),
                 "{\"driver\": \"postgres\", \"dsn\": \"" + Servers::PG().DSN() +
                     "\", \"query\": \"SELECT 10 / (3 - g) AS v FROM generate_series(1, 5) g\"}"),
      noResources());
  ASSERT_TRUE(in.ok());
  Context bg = Context::Background();
  ASSERT_FALSE(RunSync((*in)->Connect(bg)));
  EXPECT_EQ(RunSync((*in)->ReadBatch(bg))->batch.At(0).AsBytes(), R"({"v":5})");
  EXPECT_EQ(RunSync((*in)->ReadBatch(bg))->batch.At(0).AsBytes(), R"({"v":10})");
  Result<component::input::ReadResult> r = RunSync((*in)->ReadBatch(bg));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("division by zero"));
  // Asked at once, as awaited: a reconnection.
  std::optional<Result<component::input::ReadResult>> lost = (*in)->ReadBatchNow(bg);
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(vt::core::Is(lost->error(), component::ErrNotConnected()));
  EXPECT_TRUE(vt::core::Is(RunSync((*in)->ReadBatch(bg)).error(), component::ErrNotConnected()));
  ASSERT_FALSE(RunSync((*in)->Connect(bg)));
  EXPECT_EQ(RunSync((*in)->ReadBatch(bg))->batch.At(0).AsBytes(), R"({"v":5})");
  EXPECT_FALSE(RunSync((*in)->Close(bg)));
}

// Reads under contexts of their own, each ended once the read returns, as a caller with a
// deadline per read makes them: the rows fetched ahead belong to the input, so every row comes
// once and in order; a read whose deadline passes while the server holds a row back ends with
// the deadline, and the row comes to a later read. The rows that have arrived before the held
// one are handed out before the first deadline passes: a fetch does not wait on the server for
// more while it has rows (MariaDB's readiness is read from the library's read-ahead first).
TEST(RawInput, ReadsWithContextsOfTheirOwnGetEveryRowOnce) {
  // The 100th row waits three seconds on the server; the rows before it fill the server's send
  // buffer many times over, so most of them reach the client at once.
  struct engine {
    std::string driver, dsn, query;
  };
  for (const engine& e : {
           engine{"postgres", Servers::PG().DSN(),
                  "SELECT g, repeat('x', 1000) AS pad, CASE WHEN g = 100 THEN pg_sleep(3) END "
                  "AS s FROM generate_series(1, 200) g"},
           engine{"mysql", Servers::My().DSN(),
                  "SELECT seq AS g, REPEAT('x', 1000) AS pad, CASE WHEN seq = 100 THEN "
                  "SLEEP(3) END AS s FROM seq_1_to_200"},
       }) {
    SCOPED_TRACE(e.driver);
    Result<component::input::AsyncPtr> in = newSQLRawInputFromConfig(
        ParsedJSON(inputSpec(false), "{\"driver\": \"" + e.driver + "\", \"dsn\": \"" + e.dsn +
                                         "\", \"query\": \"" + e.query + "\"}"),
        noResources());
    ASSERT_TRUE(in.ok());
    Context bg = Context::Background();
    ASSERT_FALSE(RunSync((*in)->Connect(bg)));
    int next = 1, timedOut = 0, beforeFirstTimeOut = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto [ctx, cancel] = vt::core::WithTimeout(bg, std::chrono::milliseconds(500));
      Result<component::input::ReadResult> r = RunSync((*in)->ReadBatch(ctx));
      cancel();
      if (!r.ok()) {
        if (vt::core::Is(r.error(), component::ErrTypeClosed())) break;
        ASSERT_TRUE(vt::core::Is(r.error(), vt::core::ErrDeadlineExceeded()))
            << r.error().message();
        if (timedOut++ == 0) beforeFirstTimeOut = next - 1;
        continue;
      }
      ASSERT_THAT(std::string(r->batch.At(0).AsBytes()),
                  testing::StartsWith("{\"g\":" + std::to_string(next) + ",\"pad\":\"xxx"));
      ++next;
    }
    EXPECT_EQ(next, 201);
    EXPECT_GE(timedOut, 1);
    EXPECT_GE(beforeFirstTimeOut, 50);
    EXPECT_LT(beforeFirstTimeOut, 100);
    EXPECT_FALSE(RunSync((*in)->Close(bg)));
  }
}

// Numbers that a float would round (integers past the signed 64-bit range and decimals of more
// digits than a float holds), as a message's JSON writes them and as an unsigned column gives
// them to the select input, land in exact numeric columns as the same numbers. sqlite keeps no
// exact number of that size.
TEST(InsertOutput, NumbersAFloatWouldRoundLandExactly) {
  ASSERT_FALSE(service::StartMappingOnce());
  for (const std::string name : {"postgres", "mysql"}) {
    SCOPED_TRACE(name);
    engine e = engineNamed(name);
    std::string big = name == "mysql" ? "bigint unsigned" : "numeric(20,0)";
    e.client("DROP TABLE IF EXISTS big_ints");
    e.client("DROP TABLE IF EXISTS big_copy");
    e.client("CREATE TABLE big_ints (id int, u " + big + ", d numeric(40,0), m numeric(30,10))");
    e.client("CREATE TABLE big_copy (id int, u " + big + ")");
    auto output = [&](const std::string& table, const std::string& columns,
                      const std::string& args) {
      return newSQLInsertOutputFromConfig(
          ParsedJSON(insertSpec(true), "{\"driver\": \"" + e.driver + "\", \"dsn\": \"" + e.dsn() +
                                           "\", \"table\": \"" + table + "\", \"columns\": " +
                                           columns + ", \"args_mapping\": \"" + args + "\"}"),
          noResources(), 1);
    };
    Context bg = Context::Background();
    Result<std::shared_ptr<service::BatchOutput>> out = output(
        "big_ints", R"(["id", "u", "d", "m"])", "root = [ this.id, this.u, this.d, this.m ]");
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_FALSE(RunSync((*out)->Connect(bg)));
    ASSERT_FALSE(RunSync((*out)->WriteBatch(
        bg, batchOf({R"({"id":1,"u":10000000000000000001,"d":-123456789012345678901234567890,)"
                     R"("m":1234567.1234567891})",
                     R"({"id":2,"u":18446744073709551615,"d":9223372036854775808,"m":0.1})"}))));
    EXPECT_FALSE(RunSync((*out)->Close(bg)));
    EXPECT_EQ(e.client("SELECT id, u, d, m FROM big_ints ORDER BY id"),
              "1\t10000000000000000001\t-123456789012345678901234567890\t1234567.1234567891\n"
              "2\t18446744073709551615\t9223372036854775808\t0.1000000000\n");

    // A table copied row by row through the select input.
    Result<component::input::AsyncPtr> in = newSQLSelectInputFromConfig(
        ParsedJSON(inputSpec(true), "{\"driver\": \"" + e.driver + "\", \"dsn\": \"" + e.dsn() +
                                        "\", \"table\": \"big_ints\", \"columns\": [\"id\", "
                                        "\"u\"], \"suffix\": \"ORDER BY id\"}"),
        noResources());
    ASSERT_TRUE(in.ok()) << in.error().message();
    ASSERT_FALSE(RunSync((*in)->Connect(bg)));
    MessageBatch rows;
    for (;;) {
      Result<component::input::ReadResult> r = RunSync((*in)->ReadBatch(bg));
      if (!r.ok()) break;
      rows.push_back(service::NewMessage(""));
      Result<const value::Value*> row = r->batch.At(0).AsStructured();
      ASSERT_TRUE(row.ok());
      rows.back().SetStructuredMut(service::WrapValue(**row));
    }
    EXPECT_FALSE(RunSync((*in)->Close(bg)));
    ASSERT_EQ(rows.size(), 2u);
    Result<std::shared_ptr<service::BatchOutput>> copy =
        output("big_copy", R"(["id", "u"])", "root = [ this.id, this.u ]");
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    ASSERT_FALSE(RunSync((*copy)->Connect(bg)));
    EXPECT_FALSE(RunSync((*copy)->WriteBatch(bg, rows)));
    EXPECT_FALSE(RunSync((*copy)->Close(bg)));
    EXPECT_EQ(e.client("SELECT id, u FROM big_copy ORDER BY id"),
              "1\t10000000000000000001\n2\t18446744073709551615\n");
  }
}

}  // namespace
}  // namespace morva::impl::sql
