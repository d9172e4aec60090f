/*
 * Turns component configuration into a database pool and builds the SQL texts and result values
 * used with it. The string-named fields declared here are read back into connSettings, whose apply
 * sets the pool limits and runs the initial statements, while sqlOpenWithReworks produces the pool
 * from a driver and a DSN. Statement builders write every parameter as `?` and convert the
 * finished text to the driver's placeholder style in a last step. On the way back, rows become
 * objects or one size-capped array, mapping results become argument lists, and driver errors are
 * tested for duplicate keys. State shared between calls is small: the driver name list, and the
 * once flag that copies of a connSettings have in common.
 */
#include "morva/internal/impl/sql/conn.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/filepath/glob.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/impl/sql/dsn.h"
#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::sql {

using service::ConfigField;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

service::Logger LoggerOf(const service::Resources& res) {
  // Without a manager the result is a default-constructed Logger. The impl pointer is tested first
  // because the second test reads through it.
  if (!res.impl() || !res.impl()->mgr) return service::Logger();
  return res.GetLogger();
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The spellings matter beyond the enum field: placeholderFormatForDriver compares against
// the same strings.
const std::vector<std::string>& DriverNames() {
  static const std::vector<std::string> names = {"mysql",     "postgres", "clickhouse",
                                                 "mssql",     "sqlite",   "oracle",
                                                 "snowflake", "trino",    "azure_cosmos"};
  return names;
}

ConfigField driverField() {
  return service::NewStringEnumField("driver", DriverNames())
      .Description("A database [driver](#drivers) to use.");
}

ConfigField dsnField() {
  // The name carries the password in every driver's form: never shown in the clear.
  return service::NewStringField("dsn")
      .Description(
          "A Data Source Name to identify the target database.\n\n#### Drivers\n\n"
          "| Driver | Data Source Name Format |\n|---|---|\n"
          "| `clickhouse` | "
          "`clickhouse://[username[:password]@][netloc][:port]/"
          "dbname[?param1=value1&...&paramN=valueN]` |\n"
          "| `mysql` | "
          "`[username[:password]@][protocol[(address)]]/dbname[?param1=value1&...&paramN=valueN]` "
          "|\n"
          "| `postgres` | "
          "`postgres://[user[:password]@][netloc][:port][/dbname][?param1=value1&...]` |\n"
          "| `mssql` | "
          "`sqlserver://[user[:password]@][netloc][:port][?database=dbname&param1=value1&...]` |\n"
          "| `sqlite` | `file:/path/to/filename.db[?param&=value1&...]` |\n"
          "| `oracle` | "
          "`oracle://[username[:password]@][netloc][:port]/"
          "service_name?server=server2&server=server3` |\n"
          "| `snowflake` | "
          "`username[:password]@account_identifier/dbname/"
          "schemaname[?param1=value&...&paramN=valueN]` |\n"
          "| `trino` | `http[s]://user[:pass]@host[:port][?parameters]` |\n"
          "| `azure_cosmos` | "
          "`AccountEndpoint=<cosmosdb-endpoint>;AccountKey=<cosmosdb-account-key>[;TimeoutMs=<"
          "timeout-in-ms>][;Version=<cosmosdb-api-version>][;DefaultDb/Db=<db-name>][;AutoId=<true/"
          "false>][;InsecureSkipVerify=<true/false>]` |\n\n"
          "The `postgres` driver enforces TLS unless the parameter `sslmode=disable` is given. "
          "This build serves the `mysql`, `postgres` and `sqlite` drivers; the others are "
          "refused when the connection opens.")
      .Secret();
}

// connSettingsFromParsed looks these fields up by the same names, so a rename has to be made in
// both places. Just init_verify_conn and conn_max_idle declare a default; for the others, absence
// is left to the initial values in connSettings.
std::vector<ConfigField> connFields() {
  return {
      service::NewStringListField("init_files")
          .Description(
              "An optional list of file paths containing SQL statements to execute immediately "
              "upon the first connection to the target database. This is a useful way to "
              "initialise tables before processing data. Glob patterns are supported, including "
              "super globs (double star).\n\nCare should be taken to ensure that the statements "
              "are idempotent, and therefore would not cause issues when run multiple times "
              "after service restarts. If both `init_statement` and `init_files` are specified "
              "the `init_statement` is executed _after_ the `init_files`.\n\nIf a statement "
              "fails for any reason a warning log will be emitted but the operation of this "
              "component will not be stopped.")
          .Optional()
          .Advanced()
          .Version("1.0.0"),
      service::NewStringField("init_statement")
          .Description(
              "An optional SQL statement to execute immediately upon the first connection to "
              "the target database. This is a useful way to initialise tables before processing "
              "data. Care should be taken to ensure that the statement is idempotent, and "
              "therefore would not cause issues when run multiple times after service "
              "restarts.\n\nIf both `init_statement` and `init_files` are specified the "
              "`init_statement` is executed _after_ the `init_files`.\n\nIf the statement fails "
              "for any reason a warning log will be emitted but the operation of this component "
              "will not be stopped.")
          .Optional()
          .Advanced()
          .Version("1.0.0"),
      service::NewBoolField("init_verify_conn")
          .Description(
              "Whether to verify the database connection on startup by performing a simple "
              "ping, by default this is disabled.")
          .Default(false)
          .Optional()
          .Advanced()
          .Version("1.2.0"),
      service::NewDurationField("conn_max_idle_time")
          .Description(
              "An optional maximum amount of time a connection may be idle. Expired connections "
              "may be closed lazily before reuse. If value <= 0, connections are not closed due "
              "to a connections idle time.")
          .Optional()
          .Advanced(),
      service::NewDurationField("conn_max_life_time")
          .Description(
              "An optional maximum amount of time a connection may be reused. Expired "
              "connections may be closed lazily before reuse. If value <= 0, connections are "
              "not closed due to a connections age.")
          .Optional()
          .Advanced(),
      service::NewIntField("conn_max_idle")
          .Description(
              "An optional maximum number of connections in the idle connection pool. If "
              "conn_max_open is greater than 0 but less than the new conn_max_idle, then the new "
              "conn_max_idle will be reduced to match the conn_max_open limit. If value <= 0, no "
              "idle connections are retained. The default max idle connections is currently 2. "
              "This may change in a future release.")
          .Default(2)
          .Optional()
          .Advanced(),
      service::NewIntField("conn_max_open")
          .Description(
              "An optional maximum number of open connections to the database. If conn_max_idle "
              "is greater than 0 and the new conn_max_open is less than conn_max_idle, then "
              "conn_max_idle will be reduced to match the new conn_max_open limit. If value <= "
              "0, then there is no limit on the number of open connections. The default is 0 "
              "(unlimited).")
          .Optional()
          .Advanced(),
  };
}

connSettings EmptyConnSettings() {
  connSettings s;
  // Replaces the struct's initial 2, so no idle connections are asked for. The other members keep
  // their initial values, and each call makes its own once flag.
  s.maxIdleConns = 0;
  return s;
}

// Each field is read only when present, so an absent one leaves the initial value of connSettings
// in place. The first field that fails to convert ends the call with its error, and no partly
// filled settings are returned.
Result<connSettings> connSettingsFromParsed(const service::ParsedConfig& conf,
                                            const service::Resources& res) {
  connSettings s;
  if (conf.Contains({"conn_max_life_time"})) {
    VT_ASSIGN_OR_RETURN(s.connMaxLifetime, conf.FieldDuration({"conn_max_life_time"}));
  }
  if (conf.Contains({"conn_max_idle_time"})) {
    VT_ASSIGN_OR_RETURN(s.connMaxIdleTime, conf.FieldDuration({"conn_max_idle_time"}));
  }
  if (conf.Contains({"conn_max_idle"})) {
    VT_ASSIGN_OR_RETURN(s.maxIdleConns, conf.FieldInt({"conn_max_idle"}));
  }
  if (conf.Contains({"conn_max_open"})) {
    VT_ASSIGN_OR_RETURN(s.maxOpenConns, conf.FieldInt({"conn_max_open"}));
  }
  if (conf.Contains({"init_statement"})) {
    VT_ASSIGN_OR_RETURN(s.initStatement, conf.FieldString({"init_statement"}));
  }
  if (conf.Contains({"init_files"})) {
    VT_ASSIGN_OR_RETURN(std::vector<std::string> patterns, conf.FieldStringList({"init_files"}));
    // The local shared_ptr keeps the resources' filesystem alive while the reference below is in
    // use. When the resources hold none, the operating system's filesystem is used.
    std::shared_ptr<ifs::FS> fsys = res.GetFS().impl() ? res.GetFS().impl()->fs : nullptr;
    ifs::FS& fs = fsys ? *fsys : ifs::OS();
    Result<std::vector<std::string>> paths = filepath::Globs(fs, patterns);
    if (!paths.ok()) {
      return Error::Wrap("failed to expand init_files glob patterns: " + paths.error().message(),
                         paths.error());
    }
    // File contents are read here, while the configuration is parsed, so edits made to a file
    // afterwards are not seen by apply. An unreadable file fails the whole parse, whereas a
    // statement that fails later in apply is only logged. The path is stored next to the text to
    // name the file in those log lines.
    for (const std::string& p : *paths) {
      VT_ASSIGN_OR_RETURN(std::string content, ifs::ReadFile(fs, p));
      s.initFileStatements.emplace_back(p, std::move(content));
    }
  }
  if (conf.Contains({"init_verify_conn"})) {
    VT_ASSIGN_OR_RETURN(s.initVerifyConn, conf.FieldBool({"init_verify_conn"}));
  }
  return s;
}

void connSettings::apply(const Context& ctx, DB& db, const service::Logger& log) const {
  db.SetConnMaxIdleTime(connMaxIdleTime);
  db.SetConnMaxLifetime(connMaxLifetime);
  db.SetMaxIdleConns(maxIdleConns);
  db.SetMaxOpenConns(maxOpenConns);
  // The flag is held by shared_ptr, so copies of these settings share it and the statements run
  // once among all of them, against the pool and context of whichever call came first. Concurrent
  // callers wait here until that run has finished. A failed statement does not reset the flag: it
  // is logged, the next one still runs, and later calls do not retry it.
  std::call_once(*initOnce, [&] {
    for (const auto& f : initFileStatements) {
      // The whole text of a file goes to the database as a single Exec with no arguments.
      Result<int64_t> r = db.Exec(ctx, f.second, {});
      if (!r.ok()) {
        log.Warnf("Failed to execute init_file '%v': %v", f.first, r.error().message());
      } else {
        log.Debugf("Successfully ran init_file '%v'", f.first);
      }
    }
    // Runs after the files, the order promised in the field descriptions, so it can rely on tables
    // they create.
    if (!initStatement.empty()) {
      Result<int64_t> r = db.Exec(ctx, initStatement, {});
      if (!r.ok()) {
        log.Warnf("Failed to execute init_statement: %v", r.error().message());
      } else {
        log.Debug("Successfully ran init_statement");
      }
    }
  });
}

// The DSN is rewritten before opening, since the pool has to be given the new form. With verify
// false no ping is made here, so success does not show that the server can be reached.
Result<std::shared_ptr<DB>> sqlOpenWithReworks(const Context& ctx, const service::Logger& log,
                                               const std::string& driver, const std::string& dsn,
                                               bool verify) {
  VT_ASSIGN_OR_RETURN(std::string reworked, reworkDSN(driver, dsn));
  // A difference means the DSN was rewritten. Both forms pass through MaskDSN because a DSN can
  // carry a password; keep that for any new log line here.
  if (reworked != dsn) {
    log.Warnf(
        "Detected old-style Clickhouse Data Source Name: '%v', replacing with new style: '%v'",
        MaskDSN(dsn), MaskDSN(reworked));
  }
  VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, DB::Open(driver, reworked));
  if (verify) {
    if (Error err = db->Ping(ctx)) {
      // The pool is closed before the error is returned, as the caller receives no handle with
      // which to close it.
      db->Close();
      return Error::Wrap("could not establish connection to database: " + err.message(), err);
    }
  }
  return db;
}

PlaceholderFormat placeholderFormatForDriver(const std::string& driver) {
  if (driver == "postgres" || driver == "clickhouse") return PlaceholderFormat::kDollar;
  if (driver == "oracle" || driver == "azure_cosmos") return PlaceholderFormat::kColon;
  // Covers mysql, sqlite, mssql, snowflake and trino, and also any name that is not recognised; no
  // error is raised for those.
  return PlaceholderFormat::kQuestion;
}

std::string ApplyPlaceholders(const std::string& text, PlaceholderFormat f) {
  if (f == PlaceholderFormat::kQuestion) return text;
  const char* mark = f == PlaceholderFormat::kDollar ? "$" : ":";
  std::string out;
  out.reserve(text.size() + 8);
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '?') {
      out.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '?') {
      out.push_back('?');
      ++i;
    } else {
      out += mark + std::to_string(++n);
    }
  }
  return out;
}

// Pieces are inserted as given, without quoting. An empty table simply drops the FROM clause, but
// an empty column list is an error.
Result<std::string> SelectBuilder::Build(const std::string& where) const {
  if (columns.empty()) return Error("select statements must have at least one result column");
  std::string s;
  if (!prefix.empty()) s += prefix + " ";
  s += "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) s += (i ? ", " : "") + columns[i];
  if (!table.empty()) s += " FROM " + table;
  if (!where.empty()) s += " WHERE " + where;
  if (!suffix.empty()) s += " " + suffix;
  // Numbering runs over the assembled text, so arguments must be bound in the order prefix,
  // columns, table, where, suffix. With kDollar, columns a and b, table t, where "id = ?" and
  // suffix "LIMIT ?" give "SELECT a, b FROM t WHERE id = $1 LIMIT $2".
  return ApplyPlaceholders(s, format);
}

// Numbers continue across the groups, so arguments are passed flat, row after row. With kDollar,
// columns a and b and groups {2, 2} the values part reads "VALUES ($1,$2),($3,$4)". Group sizes
// are not compared with the number of columns; the caller keeps them equal.
Result<std::string> InsertBuilder::Build(const std::vector<size_t>& groups) const {
  if (table.empty()) return Error("insert statements must specify a table");
  if (groups.empty()) {
    return Error("insert statements must have at least one set of values or select clause");
  }
  std::string s;
  if (!prefix.empty()) s += prefix + " ";
  s += "INSERT INTO " + table + " ";
  // With no columns given the list is left out altogether, and the values then follow the table's
  // own column order.
  if (!columns.empty()) {
    s += "(";
    for (size_t i = 0; i < columns.size(); ++i) s += (i ? "," : "") + columns[i];
    s += ") ";
  }
  s += "VALUES ";
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g) s += ",";
    s += "(";
    for (size_t i = 0; i < groups[g]; ++i) s += i ? ",?" : "?";
    s += ")";
  }
  if (!suffix.empty()) s += " " + suffix;
  return ApplyPlaceholders(s, format);
}

// Converts the row the set currently stands on and does not advance it, so a Next that reported a
// row has to come first, as in sqlRowsToArray.
service::Value sqlRowToMap(ResultSet& rows) { return service::WrapValue(rows.RowObject()); }

// An estimate, not an exact memory size: 8 for the row, then 8 plus the key length per member,
// plus the length of a string or bytes value. A row with id = 7 and name = "Ann" counts 8 + (2 +
// 8) + (4 + 8 + 3) = 33. Nested arrays and objects are not descended into and count like a scalar.
size_t ApproxSize(const Value& row) {
  size_t n = 8;
  auto add = [&n](const value::Bytes& k, const Value& v) {
    n += k.size() + 8;
    if (v.is(value::Kind::kString) || v.is(value::Kind::kBytes)) n += v.str().size();
  };
  if (!row.is(value::Kind::kObject)) return n;
  // An object's members are read either from this list or, when the pointer is null, through
  // object(). Just one of the two is walked, so no member is counted twice.
  if (const value::Members* list = row.members()) {
    for (const value::Member& m : *list) add(m.first, m.second);
  } else {
    for (const auto& m : row.object()) add(m.first, m.second);
  }
  return n;
}

Result<service::Value> sqlRowsToArray(const Context& ctx, ResultSet& rows) {
  value::Array out;
  int64_t bytes = 0;
  for (;;) {
    // A failure partway through returns the error and drops the rows gathered so far; callers
    // never get a partial array.
    VT_ASSIGN_OR_RETURN(bool more, rows.Next(ctx));
    if (!more) break;
    out.push_back(rows.RowObject());
    // Charged row by row, so a result far past the cap is never held whole.
    bytes += static_cast<int64_t>(ApproxSize(out.back()));
    // The row is already in the array when it is checked, so the cap can be overshot by one row
    // before the error. A total of exactly kMaxResultBytes is still accepted.
    if (bytes > kMaxResultBytes) {
      return Errorf("sql: the rows of the query exceed %d MiB", kMaxResultBytes >> 20);
    }
  }
  return service::WrapValue(Value::MakeArray(std::move(out)));
}

std::string TypeName(const service::Value& v) {
  switch (v.GetType()) {
    case service::Value::Type::kNull:
      return "null";
    case service::Value::Type::kBool:
      return "bool";
    case service::Value::Type::kInt:
      // Integers and floats share one name, so messages do not tell them apart.
      return "number";
    case service::Value::Type::kFloat:
      return "number";
    case service::Value::Type::kString:
      return "string";
    case service::Value::Type::kBytes:
      return "bytes";
    case service::Value::Type::kTimestamp:
      return "timestamp";
    case service::Value::Type::kArray:
      return "array";
    case service::Value::Type::kObject:
      return "object";
    default:
      return "unknown";
  }
}

Result<std::vector<Value>> ArgsOf(const service::Value& v) {
  if (v.GetType() != service::Value::Type::kArray) {
    return Errorf("mapping returned non-array result: %v", TypeName(v));
  }
  const value::Array& items = service::ValueOf(v).array();
  // The elements are copied in order into a new vector, and that order is the one in which they
  // line up with the placeholders. An empty array gives an empty list, not an error.
  return std::vector<Value>(items.begin(), items.end());
}

// The numeric codes belong to different drivers, so sqlstate helps to keep them apart: the
// postgres test wants code 0, and the sqlite codes count only when sqlstate is empty. Error 1062
// is accepted whatever the sqlstate.
bool IsDuplicateKey(const Error& err) {
  if (const SQLErrorInfo* info = AsSQLError(err)) {
    if (info->sqlstate == "23505" && info->code == 0) return true;  // postgres
    if (info->code == 1062) return true;                            // mysql
    // sqlite: SQLITE_CONSTRAINT_PRIMARYKEY (1555) and SQLITE_CONSTRAINT_UNIQUE (2067).
    if (info->sqlstate.empty() && (info->code == 1555 || info->code == 2067)) return true;
  }
  // Reached also when driver details exist but matched none of the tests above. The search is
  // case-sensitive.
  return err.message().find("duplicate key") != std::string::npos;
}

}  // namespace morva::impl::sql
