// Streams of the morva tool as a user runs them (`morva run -c stream.yaml`): a PostgreSQL table
// copied into MariaDB through sql_select and sql_insert and through sql_raw, a rejected write
// replayed without the table being read again, a table reaching a file in order, and the sqlite
// buffer surviving SIGKILL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/impl/sql/testing/servers_env.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::sql {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_servers::ShellQuote;
using vt::core::testing::CommandOutput;

using testing_servers::Servers;

class MorvaRun : public testing::Test {
 protected:
  void TearDown() override { child_.reset(); }
  void Start(const std::string& config) {
    fs::path conf = dir_ / "stream.yaml";
    std::ofstream(conf) << config;
    child_ = std::make_unique<vt::e2e::Child>(
        std::vector<std::string>{MORVA_BIN, "run", "-c", conf.string()}, std::vector<std::string>{},
        dir_ / "out.log");
    ASSERT_TRUE(child_->Started());
  }
  // The exit status once the process ends by itself within the limit; -1 when it does not.
  int Exit(milliseconds limit) {
    int status = 0;
    if (!child_->Stop(0, limit, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Log() { return vt::e2e::ReadFile(dir_ / "out.log"); }
  std::string Sqlite(const fs::path& db, const std::string& sql) {
    return CommandOutput("sqlite3 -batch " + db.string() + " " + ShellQuote(sql) + " 2>&1");
  }

  void SourceTable(int rows) {
    Servers::PG().Psql("DROP TABLE IF EXISTS src CASCADE");
    Servers::PG().Psql("CREATE TABLE src (id int PRIMARY KEY, name text)");
    Servers::PG().Psql(
        "INSERT INTO src SELECT g, 'name ' || g || ' ''q'' ?' FROM "
        "generate_series(1, " +
        std::to_string(rows) + ") g");
    Servers::My().Client("DROP TABLE IF EXISTS dst");
    Servers::My().Client("CREATE TABLE dst (id int PRIMARY KEY, name text)");
  }

  // The head of a component block on the test servers; its own fields follow.
  static std::string PgInput(const std::string& kind) {
    return "input:\n  " + kind + ":\n    driver: postgres\n    dsn: " + Servers::PG().DSN() + "\n";
  }
  static std::string MariaOutput(const std::string& kind) {
    return "output:\n  " + kind + ":\n    driver: mysql\n    dsn: " + Servers::My().DSN() + "\n";
  }

  vt::core::testing::TempDir dir_{"vt_sql_e2e"};
  std::unique_ptr<vt::e2e::Child> child_;
};

TEST_F(MorvaRun, APostgresTableReachesMariaDBRowForRowThroughSelectAndInsert) {
  SourceTable(120);
  Start(PgInput("sql_select") +
        "    table: src\n"
        "    columns: [ id, name ]\n"
        "    suffix: ORDER BY id\n" +
        MariaOutput("sql_insert") +
        "    table: dst\n"
        "    columns: [ id, name ]\n"
        "    args_mapping: root = [ this.id, this.name ]\n"
        "    batching:\n"
        "      count: 25\n"
        "      period: 100ms\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  std::string want = Servers::PG().Psql("SELECT id, name FROM src ORDER BY id");
  EXPECT_EQ(Servers::My().Client("SELECT id, name FROM dst ORDER BY id"), want);
  EXPECT_THAT(want, testing::HasSubstr("120\tname 120 'q' ?"));
}

TEST_F(MorvaRun, APostgresTableReachesMariaDBThroughRawComponents) {
  SourceTable(40);
  Start(PgInput("sql_raw") +
        "    query: SELECT id, name FROM src WHERE id > $1 ORDER BY id\n"
        "    args_mapping: root = [ 0 ]\n" +
        MariaOutput("sql_raw") +
        "    query: INSERT INTO dst (id, name) VALUES (?, ?)\n"
        "    args_mapping: root = [ this.id, this.name ]\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  EXPECT_EQ(Servers::My().Client("SELECT id, name FROM dst ORDER BY id"),
            Servers::PG().Psql("SELECT id, name FROM src ORDER BY id"));
}

TEST_F(MorvaRun, ARejectedWriteIsReplayedWithoutReadingTheTableAgain) {
  SourceTable(10);
  // Every run of the query is logged; the target fails its first insert once.
  Servers::PG().Psql("CREATE TABLE reads (at timestamptz DEFAULT now())");
  Servers::PG().Psql(
      "CREATE FUNCTION src_rows() RETURNS SETOF src AS $$ BEGIN INSERT INTO reads DEFAULT VALUES; "
      "RETURN QUERY SELECT * FROM src ORDER BY id; END $$ LANGUAGE plpgsql");
  Servers::My().Client("DROP TABLE IF EXISTS fail_once");
  Servers::My().Client("CREATE TABLE fail_once (x int) ENGINE=MyISAM");
  Servers::My().Client("INSERT INTO fail_once VALUES (1)");
  int status = 0;
  std::string out = Servers::My().Script(
      "DELIMITER //\n"
      "CREATE TRIGGER dst_fail_once BEFORE INSERT ON dst FOR EACH ROW BEGIN\n"
      "  IF (SELECT COUNT(*) FROM fail_once) > 0 THEN\n"
      "    DELETE FROM fail_once;\n"
      "    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused once';\n"
      "  END IF;\n"
      "END//\n",
      &status);
  ASSERT_EQ(status, 0) << out;
  Start(PgInput("sql_raw") + "    query: SELECT id, name FROM src_rows()\n" +
        MariaOutput("sql_insert") +
        "    table: dst\n"
        "    columns: [ id, name ]\n"
        "    args_mapping: root = [ this.id, this.name ]\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  EXPECT_EQ(Servers::My().Client("SELECT COUNT(*) FROM fail_once"), "0\n");
  EXPECT_EQ(Servers::My().Client("SELECT id, name FROM dst ORDER BY id"),
            Servers::PG().Psql("SELECT id, name FROM src ORDER BY id"));
  EXPECT_EQ(Servers::PG().Psql("SELECT COUNT(*) FROM reads"), "1\n");
}

// Rows fetched ahead are taken at once while the next are fetched, and the reads that outrun the
// fetches (here also behind a server that holds back every 700th row) wait for them: with and
// without the nack replay, the file gets every row once, in the table's order (one processing
// thread, so that nothing but the input could change the order).
TEST_F(MorvaRun, ASelectedTableReachesAFileInOrderWhetherRowsWereAheadOrAwaited) {
  constexpr int kRows = 3000;
  SourceTable(kRows);
  std::string want;
  for (int i = 1; i <= kRows; ++i) want += std::to_string(i) + "\n";
  for (const char* replay : {"false", "true"}) {
    SCOPED_TRACE(std::string("auto_replay_nacks: ") + replay);
    fs::path out = dir_ / (std::string("rows_") + replay + ".txt");
    Start(PgInput("sql_select") +
          "    table: src\n"
          "    columns: [ id, \"CASE WHEN id % 700 = 0 THEN pg_sleep(0.2) END AS s\" ]\n"
          "    suffix: ORDER BY id\n"
          "    auto_replay_nacks: " +
          replay +
          "\n"
          "pipeline:\n"
          "  threads: 1\n"
          "  processors:\n"
          "    - mapping: root = this.id.string()\n"
          "output:\n"
          "  file:\n"
          "    path: " +
          out.string() +
          "\n"
          "    codec: lines\n");
    ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
    EXPECT_EQ(vt::e2e::ReadFile(out), want);
  }
}

TEST_F(MorvaRun, TheSqliteBufferDeliversEveryStoredBatchAfterSIGKILL) {
  fs::path buffer = dir_ / "buffer.db";
  fs::path sink = dir_ / "sink.db";
  constexpr int kMessages = 200;
  auto config = [&](const std::string& input) {
    return input +
           "buffer:\n"
           "  sqlite:\n"
           "    path: " +
           buffer.string() +
           "\n"
           "pipeline:\n"
           "  threads: 1\n"
           "output:\n"
           "  sql_raw:\n"
           "    driver: sqlite\n"
           "    dsn: file:" +
           sink.string() +
           "\n"
           "    query: INSERT INTO sink (v) VALUES (?)\n"
           "    args_mapping: root = [ content().string() ]\n"
           "    max_in_flight: 1\n";
  };
  // Without the sink table every delivery fails and its row is requeued.
  Start(
      config("input:\n"
             "  generate:\n"
             "    count: " +
             std::to_string(kMessages) +
             "\n"
             "    interval: \"\"\n"
             "    mapping: root = count(\"gen\")\n"));
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return Sqlite(buffer, "SELECT COUNT(*) FROM messages") ==
                   std::to_string(kMessages) + "\n" &&
               Sqlite(buffer,
                      "SELECT COUNT(*) >= 2 FROM messages WHERE requeue <> "
                      "9223372036854775807") == "1\n";
      },
      milliseconds(60000)))
      << Log();
  ASSERT_TRUE(child_->Stop(SIGKILL, milliseconds(10000)));
  std::string requeued = Sqlite(
      buffer, "SELECT id FROM messages WHERE requeue <> 9223372036854775807 ORDER BY requeue");
  ASSERT_FALSE(requeued.empty());

  Sqlite(sink, "CREATE TABLE sink (seq INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  Start(
      config("input:\n"
             "  generate:\n"
             "    count: 1\n"
             "    interval: \"\"\n"
             "    mapping: root = \"after\"\n"));
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  // Every stored batch delivered at least once, and nothing left stored.
  EXPECT_EQ(Sqlite(sink, "SELECT COUNT(DISTINCT v) FROM sink WHERE v <> 'after'"),
            std::to_string(kMessages) + "\n");
  EXPECT_EQ(Sqlite(buffer, "SELECT COUNT(*) FROM messages"), "0\n");
  // The rows requeued before the kill came first, in their requeue order (row i held message
  // i: one message per batch, stored in order).
  std::istringstream ids(requeued);
  std::string id;
  int seq = 1;
  while (std::getline(ids, id)) {
    EXPECT_EQ(Sqlite(sink, "SELECT v FROM sink WHERE seq = " + std::to_string(seq++)), id + "\n");
  }
}

}  // namespace
}  // namespace morva::impl::sql
