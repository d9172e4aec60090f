#pragma once

// The database drivers the SQL components reach their databases through. A driver opens
// connections from a data source name; a connection runs statements with positional arguments
// (never spliced into the text) and streams the rows of a query. Every call blocks: callers run
// them on their component's own pool. Cancel may be called from any thread while a call runs
// and makes it end with an error soon after.
//
// Type mapping of result columns, per driver (what a column becomes in a row object):
//
// clang-format off
// | column type                  | sqlite             | postgres             | mysql                |
// |------------------------------|--------------------|----------------------|----------------------|
// | NULL                         | null               | null                 | null                 |
// | integer (any width)          | int                | int (int2/4/8, oid)  | int (tiny..bigint)   |
// | bigint unsigned past int64   |                    |                      | uint                 |
// | float, double                | float              | float (float4/8)     | float                |
// | numeric / decimal            | (stored as such)   | string (exact text)  | string (exact text)  |
// | boolean                      | int (0/1)          | bool                 | int (tinyint(1))     |
// | text, varchar, char          | string             | string               | string               |
// | blob, bytea, binary          | string (raw bytes) | string (raw bytes)   | string (raw bytes)   |
// | date, time, timestamp        | as stored          | string (server text) | string (server text) |
// | json, jsonb, uuid and others | string             | string               | string               |
// clang-format on
//
// Arguments (ArgOf): null, bool, int, float, string and bytes are sent as such (booleans to
// sqlite and mysql as 0/1); a number that a float would round (an unsigned integer past int64,
// number text of more digits than a float holds) as its exact decimal text, which numeric and
// unsigned columns take whole; arrays and objects as their JSON text; timestamps as RFC 3339
// text (to mysql as a date and time in UTC, to the microsecond).
// postgres refuses a string holding a NUL byte, which no text type of it can store.
// Values travel as the stream processor's own values, so a row or an argument list is never
// converted through another representation on its way.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::sql {

using Value = value::Value;

// An open result set. Next is true for a further row (read with Row), false at the end; a
// failure while reading is an error, never the end.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  virtual vt::core::Result<bool> Next() = 0;
  // Column i of the current row, taken out of it: each column at most once per row.
  virtual Value Cell(size_t i) = 0;
  // The current row, one value per column, written over out.
  void Row(std::vector<Value>& out) {
    out.resize(Columns().size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = Cell(i);
  }
  // Whether Next would answer without waiting for the server (false when it cannot tell).
  virtual bool Ready() { return false; }
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement and drops any rows; the number of rows it changed. Without arguments the
  // text may hold several statements (an init file).
  virtual vt::core::Result<int64_t> Exec(const std::string& text,
                                         const std::vector<Value>& args) = 0;
  // Runs a row-returning statement. The connection serves nothing else until the rows are
  // destroyed.
  virtual vt::core::Result<std::unique_ptr<Rows>> Query(const std::string& text,
                                                        const std::vector<Value>& args) = 0;
  virtual vt::core::Error Ping() = 0;
  // Asks the server (or library) to stop the call in progress; thread-safe.
  virtual void Cancel() = 0;
  // False once the connection is broken and must not go back to the pool.
  virtual bool Healthy() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual vt::core::Result<std::unique_ptr<Conn>> Connect(const std::string& dsn) const = 0;
};

// The driver registered under exactly this name; "sql: unknown driver \"NAME\"" for a name no
// driver has, "driver NAME is not available in this build" for the listed drivers this build
// cannot serve.
vt::core::Result<const Driver*> LookupDriver(const std::string& name);

const Driver& SQLiteDriver();
const Driver& PostgresDriver();
const Driver& MySQLDriver();

// An argument as drivers bind it. The text of kText and kBytes is the value's own bytes, valid
// while the value lives, or text made here (an array's or object's JSON, a timestamp's RFC 3339
// form, a number that a float would round, a number that has no numeric reading).
struct Arg {
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kBytes };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string_view Text() const { return made ? std::string_view(own) : borrowed; }

  std::string_view borrowed;
  std::string own;
  bool made = false;
};
Arg ArgOf(const Value& v);

// Errors drivers report, with the engine's code so that callers can tell a duplicate key.
struct SQLErrorInfo {
  std::string sqlstate;  // postgres SQLSTATE, mysql SQLSTATE
  int code = 0;          // mysql error number, sqlite extended result code
};
vt::core::Error SQLError(std::string text, SQLErrorInfo info);
const SQLErrorInfo* AsSQLError(const vt::core::Error& err);

}  // namespace morva::impl::sql
