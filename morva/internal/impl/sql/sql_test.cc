// The connection layer as a function table (data source names, placeholders, statement texts,
// driver lookup) and a conformance table run on each of the three drivers against a real
// server: SQLite in a temporary file, PostgreSQL 15 and MariaDB started for the test.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/impl/sql/conn.h"
#include "morva/internal/impl/sql/dsn.h"
#include "morva/internal/impl/sql/pool.h"
#include "morva/internal/impl/sql/testing/servers_env.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::sql {
namespace {

namespace fs = std::filesystem;
using service::Value;
using testing::HasSubstr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

TEST(ReworkDSN, Table) {
  struct tc {
    std::string driver, dsn, want;
  } cases[] = {
      {"clickhouse", "tcp://localhost:9000?database=db&username=user&password=pass&read_timeout=10",
       "clickhouse://user:pass@localhost:9000/db?read_timeout=10"},
      {"clickhouse", "tcp://localhost:9000?database=db&username=user&debug=true",
       "clickhouse://user@localhost:9000/db?debug=true"},
      {"clickhouse", "tcp://localhost:9000?database=db&password=pass",
       "clickhouse://localhost:9000/db"},
      {"clickhouse", "tcp://h:1?username=u&password=p%40ss&b=2&a=x+y",
       "clickhouse://u:p%40ss@h:1?a=x+y&b=2"},
      {"mysql", "tcp://localhost:9000?database=db", "tcp://localhost:9000?database=db"},
      {"clickhouse", "clickhouse://u:p@localhost:9000/db", "clickhouse://u:p@localhost:9000/db"},
  };
  for (const tc& c : cases) {
    Result<std::string> got = reworkDSN(c.driver, c.dsn);
    ASSERT_TRUE(got.ok()) << c.dsn << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.dsn;
  }
  EXPECT_FALSE(reworkDSN("clickhouse", "tcp://h:1?a=%zz").ok());
}

TEST(MaskDSN, HidesPasswords) {
  EXPECT_EQ(MaskDSN("clickhouse://u:secret@h:1/db?x=1"), "clickhouse://u:xxxxx@h:1/db?x=1");
  EXPECT_EQ(MaskDSN("tcp://h:1?username=u&password=secret&x=1"),
            "tcp://h:1?username=u&password=xxxxx&x=1");
}

TEST(Placeholders, Table) {
  struct tc {
    std::string text;
    PlaceholderFormat f;
    std::string want;
  } cases[] = {
      {"a = ? AND b = ??", PlaceholderFormat::kDollar, "a = $1 AND b = ?"},
      {"a = ? AND b = ?", PlaceholderFormat::kColon, "a = :1 AND b = :2"},
      {"a = ? AND b = ??", PlaceholderFormat::kQuestion, "a = ? AND b = ??"},
      {"x ??? y", PlaceholderFormat::kDollar, "x ?$1 y"},
  };
  for (const tc& c : cases) EXPECT_EQ(ApplyPlaceholders(c.text, c.f), c.want) << c.text;
  EXPECT_EQ(placeholderFormatForDriver("postgres"), PlaceholderFormat::kDollar);
  EXPECT_EQ(placeholderFormatForDriver("clickhouse"), PlaceholderFormat::kDollar);
  EXPECT_EQ(placeholderFormatForDriver("oracle"), PlaceholderFormat::kColon);
  EXPECT_EQ(placeholderFormatForDriver("azure_cosmos"), PlaceholderFormat::kColon);
  EXPECT_EQ(placeholderFormatForDriver("Postgres"), PlaceholderFormat::kQuestion);
}

TEST(Statements, InsertNumbersAcrossGroupsPrefixAndSuffix) {
  InsertBuilder b{"footable",
                  {"id", "name"},
                  "WITH x AS (SELECT ?)",
                  "ON CONFLICT (?) DO NOTHING",
                  PlaceholderFormat::kDollar};
  Result<std::string> s = b.Build({2, 2});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            "WITH x AS (SELECT $1) INSERT INTO footable (id,name) VALUES ($2,$3),($4,$5) ON "
            "CONFLICT ($6) DO NOTHING");
  b.prefix = b.suffix = "";
  EXPECT_EQ(*b.Build({0}), "INSERT INTO footable (id,name) VALUES ()");
  EXPECT_EQ(b.Build({}).error().message(),
            "insert statements must have at least one set of values or select clause");
  b.table = "";
  EXPECT_EQ(b.Build({1}).error().message(), "insert statements must specify a table");
  SelectBuilder sel{{"a", "b"}, "t", "", "LIMIT 1", PlaceholderFormat::kColon};
  EXPECT_EQ(*sel.Build("a = ? and b = ?"), "SELECT a, b FROM t WHERE a = :1 and b = :2 LIMIT 1");
  sel.columns.clear();
  EXPECT_EQ(sel.Build("").error().message(),
            "select statements must have at least one result column");
}

TEST(MySQLDSN, Parses) {
  Result<MySQLDSN> d = ParseMySQLDSN("u:p@ss@tcp(10.0.0.1:3307)/db?timeout=5s");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->user, "u");
  EXPECT_EQ(d->password, "p@ss");
  EXPECT_EQ(d->host, "10.0.0.1");
  EXPECT_EQ(d->port, 3307u);
  EXPECT_EQ(d->db, "db");
  EXPECT_EQ(d->params.at("timeout"), "5s");
  d = ParseMySQLDSN("/db");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->host, "127.0.0.1");
  d = ParseMySQLDSN("u@unix(/run/my.sock)/db");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->socket, "/run/my.sock");
  // Names that do not parse, as they reach a component's error (and so its logs): without the
  // '@' that ends the user part, the password is where the network belongs.
  for (const char* name :
       {"u:secret@tcp(h:1/db", "root:secret/test", "root:secret(127.0.0.1:3306)/test"}) {
    Result<std::shared_ptr<DB>> db =
        sqlOpenWithReworks(Context::Background(), {}, "mysql", name, true);
    ASSERT_FALSE(db.ok()) << name;
    EXPECT_THAT(db.error().message(), HasSubstr("invalid DSN")) << name;
    EXPECT_THAT(db.error().message(), testing::Not(HasSubstr("secret"))) << name;
  }
}

TEST(Drivers, UnservedAndWrongCaseNamesFailAtOpen) {
  for (const char* d : {"clickhouse", "mssql", "oracle", "snowflake", "trino", "azure_cosmos"}) {
    Result<std::shared_ptr<DB>> db = sqlOpenWithReworks(Context::Background(), {}, d, "x", false);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), std::string("driver ") + d + " is not available in this build");
  }
  Result<std::shared_ptr<DB>> db =
      sqlOpenWithReworks(Context::Background(), {}, "Postgres", "x", false);
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.error().message(), HasSubstr("unknown driver \"Postgres\""));
}

TEST(ConnSettings, AMissingPlainInitFileFailsConstruction) {
  service::ConfigSpec spec;
  spec.Fields(connFields());
  Result<connSettings> s = connSettingsFromParsed(
      service::ParsedJSON(spec, "{\"init_files\": [\"/nonexistent/plain.sql\"]}"),
      service::Resources(nullptr));
  EXPECT_FALSE(s.ok());
  s = connSettingsFromParsed(
      service::ParsedJSON(spec, "{\"init_files\": [\"/nonexistent/*.sql\"]}"),
      service::Resources(nullptr));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->initFileStatements.empty());
  s = connSettingsFromParsed(service::ParsedJSON(spec, "{}"), service::Resources(nullptr));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->maxIdleConns, 2);
  EXPECT_EQ(s->maxOpenConns, 0);
}

TEST(Postgres, SSLModeRequiredUnlessDisabled) {
  struct tc {
    std::string dsn, want;
  } cases[] = {
      {"postgres://u@h/db", "postgres://u@h/db?sslmode=require&connect_timeout=10"},
      {"host=h sslmode=disable", "host=h sslmode=disable connect_timeout=10"},
      // Blanks around '=' are the name's own syntax: the setting is the user's.
      {"host=h sslmode = disable connect_timeout =3",
       "host=h sslmode = disable connect_timeout =3"},
      // Named only inside another setting's value: not set, so TLS is still required.
      {"host=h password='x sslmode=disable connect_timeout=1'",
       "host=h password='x sslmode=disable connect_timeout=1' sslmode=require connect_timeout=10"},
  };
  for (const tc& c : cases) EXPECT_EQ(PostgresConnInfo(c.dsn), c.want) << c.dsn;
}

class Conformance : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      ASSERT_EQ(testing_servers::Servers::PG().Failure(), "");
    }
    if (GetParam() == "mysql") {
      ASSERT_EQ(testing_servers::Servers::My().Failure(), "");
    }
  }

  std::string DSN() const {
    if (GetParam() == "postgres") return testing_servers::Servers::PG().DSN();
    if (GetParam() == "mysql") return testing_servers::Servers::My().DSN();
    return "file:" + (dir_ / "conf.db").string();
  }
  std::shared_ptr<DB> Open() {
    Result<std::shared_ptr<DB>> db =
        sqlOpenWithReworks(Context::Background(), {}, GetParam(), DSN(), true);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? *db : nullptr;
  }
  // The arguments as a mapping gives them to the components.
  static std::vector<value::Value> Args(const std::vector<Value>& args) {
    std::vector<value::Value> out;
    for (const Value& a : args) out.push_back(service::ValueOf(a));
    return out;
  }
  void Exec(DB& db, const std::string& sql, std::vector<Value> args = {}) {
    Result<int64_t> r = db.Exec(Context::Background(), sql, Args(args));
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  Value Rows(DB& db, const std::string& sql, std::vector<Value> args = {}) {
    Result<std::unique_ptr<ResultSet>> rs = db.Query(Context::Background(), sql, Args(args));
    EXPECT_TRUE(rs.ok()) << sql << ": " << rs.error().message();
    if (!rs.ok()) return Value();
    Result<Value> arr = sqlRowsToArray(Context::Background(), **rs);
    EXPECT_TRUE(arr.ok()) << arr.error().message();
    return arr.ok() ? *arr : Value();
  }
  std::string Q(const std::string& sql) {
    return ApplyPlaceholders(sql, placeholderFormatForDriver(GetParam()));
  }

  vt::core::testing::TempDir dir_{"vt_sql_conf"};
};

TEST_P(Conformance, TypesRoundTripAndNullIsNull) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  std::string blob = GetParam() == "postgres" ? "bytea" : "blob";
  std::string dbl = GetParam() == "postgres" ? "double precision" : "double";
  Exec(*db, "DROP TABLE IF EXISTS types_rt");
  Exec(*db, "CREATE TABLE types_rt (i bigint, f " + dbl + ", s varchar(40), b " + blob +
                ", n varchar(10), w bigint)");
  std::string bin("\x00\xff\x01q", 4);
  // A whole float (a mapping's number()) goes into an integer column.
  Exec(*db, Q("INSERT INTO types_rt (i, f, s, b, n, w) VALUES (?, ?, ?, ?, ?, ?)"),
       {Value::Int(-9007199254740993LL), Value::Float(2.5), Value::String("héllo"),
        Value::Bytes(bin), Value::Null(), Value::Float(100000.0)});
  Value rows = Rows(*db, "SELECT i, f, s, b, n, w FROM types_rt");
  ASSERT_EQ(rows.Len(), 1u);
  Value r = *rows.At(0);
  EXPECT_EQ(r.Get("i")->GetInt(), -9007199254740993LL);
  EXPECT_EQ(r.Get("f")->GetFloat(), 2.5);
  EXPECT_EQ(r.Get("s")->GetString(), "héllo");
  EXPECT_EQ(r.Get("b")->GetString(), bin);
  EXPECT_TRUE(r.Get("n")->IsNull());
  EXPECT_EQ(r.Get("w")->GetInt(), 100000);
}

// A mapping's timestamp (now(), ts_parse()) lands in each engine's date-time column.
TEST_P(Conformance, ATimestampArgumentLandsInADateTimeColumn) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  std::string col = GetParam() == "postgres" ? "timestamp(6)"
                    : GetParam() == "mysql"  ? "datetime(6)"
                                             : "text";
  Exec(*db, "DROP TABLE IF EXISTS ts_arg");
  Exec(*db, "CREATE TABLE ts_arg (t " + col + ")");
  value::Value at = value::Value::Time(value::Timestamp::FromUnix(1700000000, 123456000));
  Result<int64_t> r = db->Exec(Context::Background(), Q("INSERT INTO ts_arg (t) VALUES (?)"), {at});
  ASSERT_TRUE(r.ok()) << r.error().message();
  Value rows = Rows(*db, "SELECT t FROM ts_arg");
  ASSERT_EQ(rows.Len(), 1u);
  EXPECT_EQ(rows.At(0)->Get("t")->GetString(),
            GetParam() == "sqlite" ? "2023-11-14T22:13:20.123456Z" : "2023-11-14 22:13:20.123456");
}

TEST_P(Conformance, PlaceholdersWithALiteralQuestionMarkAndEmptyResults) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  Exec(*db, "DROP TABLE IF EXISTS ph");
  Exec(*db, "CREATE TABLE ph (a varchar(10), b varchar(10))");
  Exec(*db,
       Q("INSERT INTO ph (a, b) VALUES (?, '?"
         "?')"),
       {Value::String("x")});
  // The literal stays a literal: the one placeholder takes the one argument.
  Value rows = Rows(*db,
                    Q("SELECT a, b FROM ph WHERE a = ? AND b <> 'z?"
                      "?'"),
                    {Value::String("x")});
  ASSERT_EQ(rows.Len(), 1u);
  EXPECT_EQ(rows.At(0)->Get("b")->GetString(), GetParam() == "postgres" ? "?" : "??");
  Value none = Rows(*db, Q("SELECT a FROM ph WHERE a = ?"), {Value::String("nothing")});
  EXPECT_EQ(none.GetType(), Value::Type::kArray);
  EXPECT_EQ(none.Len(), 0u);
  EXPECT_EQ(*none.ToJSON(), "[]");
}

TEST_P(Conformance, ALongQueryEndsWhenItsContextEnds) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  std::string sql = GetParam() == "postgres" ? "SELECT pg_sleep(30)"
                    : GetParam() == "mysql"  ? "SELECT SLEEP(30)"
                                             : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
                                               "x+1 FROM c) SELECT count(*) FROM c";
  auto [ctx, cancel] = vt::core::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<ResultSet>> rs = db->Query(ctx, sql, {});
  Result<Value> arr = rs.ok() ? sqlRowsToArray(ctx, **rs) : Result<Value>(rs.error());
  cancel();
  // MariaDB answers a killed SLEEP with the row 1; the others with an error.
  if (GetParam() == "mysql" && arr.ok()) {
    EXPECT_EQ(arr->At(0)->Get("SLEEP(30)")->GetInt(), 1);
  } else {
    EXPECT_FALSE(arr.ok());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The connection still serves the next statement.
  EXPECT_EQ(Rows(*db, "SELECT 1 AS one").At(0)->Get("one")->GetInt(), 1);
}

TEST_P(Conformance, OneOpenConnectionAtMost) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  connSettings s;
  s.maxOpenConns = 1;
  s.apply(Context::Background(), *db, {});
  std::atomic<int> most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        Result<std::unique_ptr<ResultSet>> rs = db->Query(Context::Background(), "SELECT 1", {});
        ASSERT_TRUE(rs.ok());
        int open = db->OpenConnections();
        int m = most.load();
        while (open > m && !most.compare_exchange_weak(m, open)) {
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_LE(db->IdleConnections(), 1);
}

TEST_P(Conformance, ResultFailingMidwayIsAnErrorNotTheEnd) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  std::string sql;
  if (GetParam() == "postgres") {
    sql = "SELECT 10 / (3 - g) AS v FROM generate_series(1, 5) g";
  } else if (GetParam() == "mysql") {
    Exec(*db, "DROP TABLE IF EXISTS mid");
    Exec(*db, "CREATE TABLE mid (v varchar(5))");
    Exec(*db, "INSERT INTO mid VALUES ('1'),('2'),('x'),('4')");
    // The subquery returns more than one row only for the third row.
    sql = "SELECT (SELECT m2.v FROM mid m2 WHERE m.v = 'x' OR m2.v = m.v) AS j FROM mid m";
  } else {
    sql =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 5) SELECT "
        "CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END AS v FROM c";
  }
  Result<std::unique_ptr<ResultSet>> rs = db->Query(Context::Background(), sql, {});
  if (!rs.ok()) GTEST_FAIL() << rs.error().message();
  Result<Value> arr = sqlRowsToArray(Context::Background(), **rs);
  EXPECT_FALSE(arr.ok());
}

// A mapping that gives fewer values than the statement has placeholders fails the statement; the
// missing values are never taken as NULL.
TEST_P(Conformance, FewerArgumentsThanPlaceholdersFail) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  Exec(*db, "DROP TABLE IF EXISTS argc");
  Exec(*db, "CREATE TABLE argc (a int, b int)");
  const std::string insert = Q("INSERT INTO argc (a, b) VALUES (?, ?)");
  for (const std::vector<Value>& args : {std::vector<Value>{Value::Int(1)}, std::vector<Value>{}}) {
    EXPECT_FALSE(db->Exec(Context::Background(), insert, Args(args)).ok()) << args.size();
  }
  EXPECT_EQ(Rows(*db, "SELECT a FROM argc").Len(), 0u);
  Result<std::unique_ptr<ResultSet>> rs = db->Query(
      Context::Background(), Q("SELECT a FROM argc WHERE a = ? AND b = ?"), Args({Value::Int(1)}));
  Result<Value> arr =
      rs.ok() ? sqlRowsToArray(Context::Background(), **rs) : Result<Value>(rs.error());
  EXPECT_FALSE(arr.ok()) << *arr->ToJSON();
}

// A message's string may hold a NUL byte; the row must hold the whole string, or the statement
// fail, never a string cut at the NUL.
TEST_P(Conformance, AStringWithANulByteIsStoredWholeOrRefused) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  Exec(*db, "DROP TABLE IF EXISTS nul_text");
  Exec(*db, "CREATE TABLE nul_text (s varchar(20))");
  const std::string s("a\0b", 3);
  Result<int64_t> r = db->Exec(Context::Background(), Q("INSERT INTO nul_text (s) VALUES (?)"),
                               Args({Value::String(s)}));
  Value rows = Rows(*db, "SELECT s FROM nul_text");
  if (r.ok()) {
    ASSERT_EQ(rows.Len(), 1u);
    EXPECT_EQ(rows.At(0)->Get("s")->GetString(), s);
  } else {
    EXPECT_EQ(rows.Len(), 0u);
  }
}

// A text that opens a transaction and fails inside it: the connection goes back to the pool, and
// whatever the text did before the failure must neither be committed by a later statement nor
// keep the connection from serving it.
TEST_P(Conformance, AFailedTransactionLeavesNothingOpenOnThePooledConnection) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  db->SetMaxOpenConns(1);
  Exec(*db, "DROP TABLE IF EXISTS tx_fail");
  Exec(*db, "CREATE TABLE tx_fail (id int PRIMARY KEY)");
  Result<int64_t> bad = db->Exec(
      Context::Background(),
      "BEGIN; INSERT INTO tx_fail (id) VALUES (1); INSERT INTO tx_fail (id) VALUES (1); COMMIT",
      {});
  EXPECT_FALSE(bad.ok());
  Exec(*db, "BEGIN; INSERT INTO tx_fail (id) VALUES (2); COMMIT");
  Value rows = Rows(*db, "SELECT id FROM tx_fail ORDER BY id");
  ASSERT_EQ(rows.Len(), 1u) << *rows.ToJSON();
  EXPECT_EQ(rows.At(0)->Get("id")->GetInt(), 2);
}

TEST_P(Conformance, InitFilesInOrderThenTheStatementOncePerComponent) {
  std::shared_ptr<DB> db = Open();
  ASSERT_TRUE(db);
  Exec(*db, "DROP TABLE IF EXISTS init_log");
  Exec(*db, "CREATE TABLE init_log (step varchar(20))");
  fs::create_directories(dir_ / "init");
  std::ofstream(dir_ / "init" / "b.sql") << "INSERT INTO init_log (step) VALUES ('b')";
  std::ofstream(dir_ / "init" / "a.sql") << "INSERT INTO init_log (step) VALUES ('a')";
  service::ConfigSpec spec;
  spec.Fields(connFields());
  std::string init = (dir_ / "init").string();
  // Both patterns match a.sql: it runs once, in the lexical order of the first pattern.
  service::ParsedConfig conf = service::ParsedJSON(
      spec, "{\"init_files\": [\"" + init + "/*.sql\", \"" + init +
                "/a.sql\"], \"init_statement\": \"INSERT INTO init_log (step) VALUES "
                "('stmt')\"}");
  Result<connSettings> s = connSettingsFromParsed(conf, service::Resources(nullptr));
  ASSERT_TRUE(s.ok()) << s.error().message();
  s->apply(Context::Background(), *db, {});
  // A reconnect of the same component runs nothing again.
  s->apply(Context::Background(), *db, {});
  Value rows = Rows(*db, "SELECT step FROM init_log");
  ASSERT_EQ(rows.Len(), 3u);
  EXPECT_EQ(rows.At(0)->Get("step")->GetString(), "a");
  EXPECT_EQ(rows.At(1)->Get("step")->GetString(), "b");
  EXPECT_EQ(rows.At(2)->Get("step")->GetString(), "stmt");
}

INSTANTIATE_TEST_SUITE_P(Drivers, Conformance, testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// A loopback relay to a database server. Connections are passed through at once, except those
// made while `hold` is set: each of those waits (at most 20 s) for `release`, and the relay
// notes whether `release` had been set by then, before passing it through.
class HoldingRelay {
 public:
  explicit HoldingRelay(int upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HoldingRelay() {
    stop_ = true;
    release.Set();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // A connection made while hold was set reached the relay, and whether release was set then.
  bool HeldOne() const { return held_ > 0; }
  bool ReleasedFirst() const { return released_first_; }

  std::atomic<bool> hold{false};
  vt::core::Event release;

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      const bool held = hold.load();
      std::lock_guard<std::mutex> l(mu_);
      pumps_.emplace_back([this, c, held] { Pump(c, held); });
    }
  }
  void Pump(int c, bool held) {
    if (held) {
      auto [ctx, cancel] = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(20));
      const bool released = !vt::core::RunSync(vt::core::WaitEvent(release, ctx));
      cancel();
      if (held_++ == 0) released_first_ = released;
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16 << 10];
      for (bool open = true; open && !stop_;) {
        pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (p[i].revents == 0) continue;
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(up);
    ::close(c);
  }

  const int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
  std::atomic<bool> released_first_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

// A driver's cancel reaches the server over a connection of its own, which a stalled server
// (here a relay that holds new connections) keeps waiting; the thread that ends the context
// (in a stream, often an event loop) must not wait with it.
class ServerCancel : public testing::TestWithParam<std::string> {};

TEST_P(ServerCancel, EndingTheContextNeverWaitsForTheCancelToReachTheServer) {
  const bool pg = GetParam() == "postgres";
  const int port =
      pg ? testing_servers::Servers::PG().Port() : testing_servers::Servers::My().Port();
  ASSERT_EQ(
      pg ? testing_servers::Servers::PG().Failure() : testing_servers::Servers::My().Failure(), "");
  HoldingRelay relay(port);
  std::string dsn =
      pg ? testing_servers::Servers::PG().DSN() : testing_servers::Servers::My().DSN();
  const std::string from = "127.0.0.1:" + std::to_string(port);
  ASSERT_NE(dsn.find(from), std::string::npos) << dsn;
  dsn.replace(dsn.find(from), from.size(), "127.0.0.1:" + std::to_string(relay.port()));
  // The cancel's own connection waits out the relay's hold rather than its connect time-out.
  if (!pg) dsn += dsn.find('?') == std::string::npos ? "?timeout=40s" : "&timeout=40s";
  Result<std::shared_ptr<DB>> db =
      sqlOpenWithReworks(Context::Background(), {}, GetParam(), dsn, true);
  ASSERT_TRUE(db.ok()) << db.error().message();

  const std::string sql = pg ? "SELECT pg_sleep(29)" : "SELECT SLEEP(29)";
  auto [ctx, cancel] = vt::core::WithCancel(Context::Background());
  std::thread query([&, ctx = ctx] {
    Result<std::unique_ptr<ResultSet>> rs = (*db)->Query(ctx, sql, {});
    if (rs.ok()) (void)sqlRowsToArray(ctx, **rs);
  });
  // Wait until the server runs the statement.
  const std::string running =
      pg ? "SELECT count(*) FROM pg_stat_activity WHERE query = '" + sql + "' AND state = 'active'"
         : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '" + sql + "'";
  for (int i = 0; i < 600; ++i) {
    std::string n = pg ? testing_servers::Servers::PG().Psql(running)
                       : testing_servers::Servers::My().Client(running);
    if (n == "1\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  relay.hold = true;
  std::thread ender([&, cancel = cancel] {
    cancel();
    relay.release.Set();
  });
  ender.join();
  query.join();
  EXPECT_TRUE(relay.HeldOne()) << "the cancel never reached the server";
  EXPECT_TRUE(relay.ReleasedFirst())
      << "ending the context waited for the cancel's connection to the server";
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerCancel, testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

TEST(Postgres, TLSIsRequiredUnlessDisabled) {
  testing_servers::PostgresServer& pg = testing_servers::Servers::PG();
  ASSERT_EQ(pg.Failure(), "");
  Result<std::shared_ptr<DB>> db =
      sqlOpenWithReworks(Context::Background(), {}, "postgres", pg.DSN(false), true);
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.error().message(), HasSubstr("SSL"));
  db = sqlOpenWithReworks(Context::Background(), {}, "postgres", pg.DSN(true), true);
  EXPECT_TRUE(db.ok()) << db.error().message();
}

// A data source name that libpq cannot take: its complaint reaches the logs through the
// component's error, and libpq quotes the offending part of the name (a password written with a
// '/' is read as host and port) or the whole of it.
TEST(Postgres, ConnectErrorsNeverShowThePassword) {
  testing_servers::PostgresServer& pg = testing_servers::Servers::PG();
  ASSERT_EQ(pg.Failure(), "");
  const std::string at = "@127.0.0.1:" + std::to_string(pg.Port()) + "/postgres?sslmode=disable";
  for (const std::string& dsn :
       {"postgres://test:s3cr%zzet" + at, std::string("postgres://test:s3cret@[::1/postgres"),
        "postgres://test:s3cr/et" + at}) {
    Result<std::shared_ptr<DB>> db =
        sqlOpenWithReworks(Context::Background(), {}, "postgres", dsn, false);
    ASSERT_TRUE(db.ok()) << db.error().message();
    Result<int64_t> r = (*db)->Exec(Context::Background(), "SELECT 1", {});
    ASSERT_FALSE(r.ok()) << dsn;
    EXPECT_THAT(r.error().message(), HasSubstr("pq: ")) << dsn;
    EXPECT_THAT(r.error().message(), testing::Not(HasSubstr("s3cr"))) << dsn;
  }
}

// BIGINT UNSIGNED reaches past the signed range: a value there is that number, never its
// two's-complement reading.
TEST(MariaDB, UnsignedBigintsKeepTheirValue) {
  testing_servers::MariaDBServer& my = testing_servers::Servers::My();
  ASSERT_EQ(my.Failure(), "");
  Result<std::shared_ptr<DB>> db =
      sqlOpenWithReworks(Context::Background(), {}, "mysql", my.DSN(), true);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_TRUE((*db)->Exec(Context::Background(), "DROP TABLE IF EXISTS ubig", {}).ok());
  ASSERT_TRUE(
      (*db)->Exec(Context::Background(), "CREATE TABLE ubig (u bigint unsigned, i int)", {}).ok());
  ASSERT_TRUE((*db)
                  ->Exec(Context::Background(),
                         "INSERT INTO ubig VALUES (18446744073709551615, -1), (5, 5)", {})
                  .ok());
  Result<std::unique_ptr<ResultSet>> rs =
      (*db)->Query(Context::Background(), "SELECT u, i FROM ubig ORDER BY u", {});
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  Result<Value> arr = sqlRowsToArray(Context::Background(), **rs);
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_EQ(*arr->ToJSON(), R"([{"i":5,"u":5},{"i":-1,"u":18446744073709551615}])");
}

TEST(MariaDB, LoadDataLocalInfileIsRefused) {
  testing_servers::MariaDBServer& my = testing_servers::Servers::My();
  ASSERT_EQ(my.Failure(), "");
  const vt::core::testing::TempDir dir("vt_infile");
  const std::string f = dir.File("secret");
  std::ofstream(f) << "secret\n";
  Result<std::shared_ptr<DB>> db =
      sqlOpenWithReworks(Context::Background(), {}, "mysql", my.DSN(), true);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_TRUE((*db)->Exec(Context::Background(), "DROP TABLE IF EXISTS leak", {}).ok());
  ASSERT_TRUE((*db)->Exec(Context::Background(), "CREATE TABLE leak (v text)", {}).ok());
  Result<int64_t> r =
      (*db)->Exec(Context::Background(), "LOAD DATA LOCAL INFILE '" + f + "' INTO TABLE leak", {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(my.Client("SELECT COUNT(*) FROM leak"), "0\n");
}

}  // namespace
}  // namespace morva::impl::sql
