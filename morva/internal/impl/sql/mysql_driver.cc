// The mysql driver over libmariadb. Statements with arguments and every query run as
// server-side prepared statements; rows are fetched one by one (unbuffered). LOAD DATA LOCAL
// INFILE is off: a server must not be able to read this host's files.

#include <errmsg.h>
#include <mysql.h>
// After mysql.h, which it needs: the read-ahead of the connection (Ready).
#include <ma_pvio.h>
#include <poll.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/impl/sql/driver.h"
#include "morva/internal/impl/sql/dsn.h"
#include "morva/internal/value/timestamp.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::sql {
namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

constexpr unsigned kDefaultTimeoutSec = 10;

// Reads the last error kept in the handle, so it has to run before mysql_close or another call on
// the same handle.
Error connErr(MYSQL* m) {
  return SQLError(
      vt::core::Sprintf("Error %d (%s): %s", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)),
      SQLErrorInfo{mysql_sqlstate(m), static_cast<int>(mysql_errno(m))});
}

// A statement keeps its own error, apart from that of its connection; it must be read before the
// statement is closed.
Error stmtErr(MYSQL_STMT* s) {
  return SQLError(vt::core::Sprintf("Error %d (%s): %s", mysql_stmt_errno(s),
                                    mysql_stmt_sqlstate(s), mysql_stmt_error(s)),
                  SQLErrorInfo{mysql_stmt_sqlstate(s), static_cast<int>(mysql_stmt_errno(s))});
}

bool lostConn(unsigned code) { return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST; }

// A duration text of the DSN ("30s", "500ms", "2m") in whole seconds, at least 1.
Result<unsigned> seconds(const std::string& s) {
  // "500ms" gives 0.5 and is raised to 1, "2m" gives 120, "1.5s" is cut to 1, and a bare "30"
  // counts as seconds. Only one number and one unit are taken: "1m30s" leaves the unit "m30s" and
  // is refused.
  double n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc()) return Error("invalid DSN: bad duration");
  std::string unit(r.ptr, s.data() + s.size());
  double secs = unit == "ms"                  ? n / 1000
                : unit == "m"                 ? n * 60
                : unit == "s" || unit.empty() ? n
                                              : -1;
  // Catches both the -1 that stands for an unknown unit and a negative duration.
  if (secs < 0) return Error("invalid DSN: bad duration");
  return static_cast<unsigned>(secs < 1 ? 1 : secs);
}

// The handle returned belongs to the caller, who must close it. Besides opening connections for
// the driver, this gives Cancel its second one.
Result<MYSQL*> dial(const MySQLDSN& d) {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, and mysql_init would otherwise call it by itself,
  // possibly from several threads at once.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error("mysql: out of memory");
  // A read or write timeout left at 0 is not passed on below, so the library's own default holds.
  unsigned connect = kDefaultTimeoutSec, rd = 0, wr = 0;
  for (const auto& kv : d.params) {
    if (kv.first == "timeout") {
      VT_ASSIGN_OR_RETURN(connect, seconds(kv.second));
    } else if (kv.first == "readTimeout") {
      VT_ASSIGN_OR_RETURN(rd, seconds(kv.second));
    } else if (kv.first == "writeTimeout") {
      VT_ASSIGN_OR_RETURN(wr, seconds(kv.second));
    } else if (kv.first == "parseTime" || kv.first == "charset" || kv.first == "loc") {
      // Times come back as their text; the connection speaks utf8mb4.
    } else {
      mysql_close(m);
      return Errorf("invalid DSN: unsupported parameter %q", kv.first);
    }
  }
  unsigned zero = 0;
  // The options take effect when the connection is made, so they all have to be set before
  // mysql_real_connect.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &zero);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
  if (rd) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &rd);
  if (wr) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &wr);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const char* host = d.protocol == "unix" ? nullptr : d.host.c_str();
  const char* sock = d.protocol == "unix" ? d.socket.c_str() : nullptr;
  // CLIENT_MULTI_STATEMENTS lets one text without arguments carry several statements, which exec
  // then walks through. CLIENT_FOUND_ROWS makes an UPDATE count the rows it matched, not just
  // those it changed.
  if (!mysql_real_connect(m, host, d.user.c_str(), d.password.c_str(),
                          d.db.empty() ? nullptr : d.db.c_str(), d.port, sock,
                          CLIENT_MULTI_STATEMENTS | CLIENT_FOUND_ROWS)) {
    Error err = connErr(m);
    mysql_close(m);
    return err;
  }
  return m;
}

// A timestamp within the years the server keeps, as its date and time in UTC to the
// microsecond: the server refuses the RFC 3339 text of other drivers ("T", the zone, nine
// digits) for its date and time columns.
bool dateTimeOf(const Value& v, MYSQL_TIME* out) {
  if (!v.is(value::Kind::kTimestamp)) return false;
  const value::Timestamp& t = v.timestamp();
  // Floor division keeps the seconds of the day from going negative before 1970: -1 gives day -1
  // and second 86399, which is 1969-12-31 23:59:59.
  int64_t days = value::FloorDiv(t.unix_seconds(), 86400);
  int64_t secs = t.unix_seconds() - days * 86400;
  value::CivilDate d = value::CivilFromDays(days);
  if (d.year < 0 || d.year > 9999) return false;
  std::memset(out, 0, sizeof(*out));
  out->year = static_cast<unsigned>(d.year);
  out->month = static_cast<unsigned>(d.month);
  out->day = static_cast<unsigned>(d.day);
  out->hour = static_cast<unsigned>(secs / 3600);
  out->minute = static_cast<unsigned>(secs / 60 % 60);
  out->second = static_cast<unsigned>(secs % 60);
  // Nanoseconds are cut, not rounded: 123456789 becomes 123456 microseconds.
  out->second_part = static_cast<unsigned long>(t.nanos() / 1000);
  out->time_type = MYSQL_TIMESTAMP_DATETIME;
  return true;
}

// Argument buffers of one statement, kept alive until it has run. Texts and byte strings are
// bound where the argument values hold them.
struct argBinds {
  std::vector<MYSQL_BIND> b;
  std::vector<Arg> as;
  std::vector<unsigned long> lens;
  std::vector<MYSQL_TIME> times;

  // The binds point into as, lens, times and the argument values. The vectors therefore get their
  // full size or capacity before an address is taken, and args must outlive this object.
  explicit argBinds(const std::vector<Value>& args)
      : b(args.size()), lens(args.size()), times(args.size()) {
    if (!b.empty()) std::memset(b.data(), 0, sizeof(MYSQL_BIND) * b.size());
    as.reserve(args.size());
    for (const Value& v : args) as.push_back(ArgOf(v));
    for (size_t i = 0; i < as.size(); ++i) {
      Arg& a = as[i];
      MYSQL_BIND& x = b[i];
      // Timestamps are tried first, whatever kind ArgOf gave them; one outside the years 0 to 9999
      // falls through to the switch and is bound by that kind.
      if (dateTimeOf(args[i], &times[i])) {
        x.buffer_type = MYSQL_TYPE_DATETIME;
        x.buffer = &times[i];
        x.buffer_length = sizeof(MYSQL_TIME);
        continue;
      }
      switch (a.kind) {
        case Arg::Kind::kNull:
          x.buffer_type = MYSQL_TYPE_NULL;
          continue;
        case Arg::Kind::kBool:
          // Written into the integer field of the same Arg, since the bind reads eight bytes from
          // there.
          a.i = a.b ? 1 : 0;
          x.buffer_type = MYSQL_TYPE_LONGLONG;
          x.buffer = &a.i;
          continue;
        case Arg::Kind::kInt:
          x.buffer_type = MYSQL_TYPE_LONGLONG;
          x.buffer = &a.i;
          continue;
        case Arg::Kind::kFloat:
          x.buffer_type = MYSQL_TYPE_DOUBLE;
          x.buffer = &a.f;
          continue;
        case Arg::Kind::kText:
          x.buffer_type = MYSQL_TYPE_STRING;
          break;
        case Arg::Kind::kBytes:
          x.buffer_type = MYSQL_TYPE_BLOB;
          break;
      }
      // Only texts and byte strings get here, as the other kinds have already continued the loop.
      // Their length goes along with them, so zero bytes inside are kept.
      std::string_view t = a.Text();
      lens[i] = t.size();
      x.buffer = const_cast<char*>(t.data());
      x.buffer_length = t.size();
      x.length = &lens[i];
    }
  }
};

class myRows final : public Rows {
 public:
  // Takes over the statement and its metadata, but not the connection, which must outlive the
  // rows. Null metadata means a statement without a result set: Next then reports the end at once,
  // and the destructor still closes the statement.
  myRows(MYSQL* m, MYSQL_STMT* st, MYSQL_RES* meta) : m_(m), st_(st), meta_(meta) {
    if (meta_ == nullptr) return;
    unsigned n = mysql_num_fields(meta_);
    MYSQL_FIELD* f = mysql_fetch_fields(meta_);
    // Every vector gets its final size before the loop, because the binds keep pointers into them;
    // resizing one later would leave the library writing to freed memory.
    binds_.resize(n);
    if (n > 0) std::memset(binds_.data(), 0, sizeof(MYSQL_BIND) * n);
    ints_.resize(n);
    floats_.resize(n);
    bufs_.resize(n);
    lens_.resize(n);
    nulls_.resize(n);
    errs_.resize(n);
    kinds_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      cols_.emplace_back(f[i].name);
      MYSQL_BIND& b = binds_[i];
      b.is_null = &nulls_[i];
      b.error = &errs_[i];
      b.length = &lens_[i];
      switch (f[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          kinds_[i] = 'i';
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          b.is_unsigned = (f[i].flags & UNSIGNED_FLAG) != 0;
          break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          kinds_[i] = 'f';
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &floats_[i];
          break;
        default:
          // All other types, among them decimals, dates, texts and blobs, are asked for as text.
          // The 256 bytes are a first try; Next fetches a longer value separately.
          kinds_[i] = 's';
          bufs_[i].resize(256);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = bufs_[i].data();
          b.buffer_length = bufs_[i].size();
      }
    }
    mysql_stmt_bind_result(st_, binds_.data());
  }
  ~myRows() override {
    // Freeing the result also discards rows not yet read, which leaves the connection ready for
    // its next statement.
    if (meta_) mysql_free_result(meta_);
    mysql_stmt_free_result(st_);
    mysql_stmt_close(st_);
  }
  const std::vector<std::string>& Columns() const override { return cols_; }
  Result<bool> Next() override {
    // done_ is set by the end and by a failure alike, so a call after an error reports the end and
    // does not touch the statement again.
    if (meta_ == nullptr || done_) return false;
    int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    // Other non-zero codes go on, notably MYSQL_DATA_TRUNCATED, which a value longer than its
    // buffer causes and the loop below deals with.
    if (rc == 1) {
      done_ = true;
      return stmtErr(st_);
    }
    // Built in place: each value is constructed once and moved out by Cell.
    row_.clear();
    row_.reserve(cols_.size());
    for (unsigned i = 0; i < cols_.size(); ++i) {
      if (nulls_[i]) {
        row_.push_back(Value::Null());
      } else if (kinds_[i] == 'i') {
        // An unsigned BIGINT past the signed range arrives in the same 64 bits.
        if (binds_[i].is_unsigned && ints_[i] < 0) {
          // For example, 18446744073709551615 arrives as -1 and is turned back here.
          row_.push_back(Value::Uint(static_cast<uint64_t>(ints_[i])));
        } else {
          row_.push_back(Value::Int(ints_[i]));
        }
      } else if (kinds_[i] == 'f') {
        row_.push_back(Value::Float(floats_[i]));
      } else if (lens_[i] <= bufs_[i].size()) {
        row_.push_back(Value::String(std::string_view(bufs_[i].data(), lens_[i])));
      } else {
        // Longer than the buffer: fetch the whole column on its own.
        std::string big(lens_[i], '\0');
        // A 300-byte value does not fit the 256-byte buffer, but its length was reported as 300,
        // so big has exactly the room needed. The shared buffer stays as it is, and the next long
        // value takes this path again.
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof(b));
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = big.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(st_, &b, i, 0) != 0) {
          done_ = true;
          return stmtErr(st_);
        }
        big.resize(len);
        row_.push_back(Value::String(std::move(big)));
      }
    }
    return true;
  }
  // Moves the value out, so each cell can be taken once per row. An index past the row gives a
  // default Value.
  Value Cell(size_t i) override { return i < row_.size() ? std::move(row_[i]) : Value(); }
  bool Ready() override {
    // With no row left to come, Next returns without waiting, so the answer is yes.
    if (meta_ == nullptr || done_) return true;
    // A whole packet in what the library has read ahead from the socket: the next row is here.
    // Looked at before asking the socket, which costs a system call a row.
    const NET& net = m_->net;
    // Under compression the bytes read ahead are not plain packets, so only the socket is asked
    // then.
    if (!net.compress && net.pvio != nullptr && net.pvio->cache != nullptr) {
      const unsigned char* at = net.pvio->cache_pos;
      const unsigned char* end = net.pvio->cache + net.pvio->cache_size;
      if (at >= net.pvio->cache && end - at >= 4) {
        // A packet starts with a three-byte length, lowest byte first, and a sequence number.
        // Bytes 0x2C 0x01 0x00 mean 300, so 304 bytes must be there for the packet to be whole.
        size_t len = size_t{at[0]} | size_t{at[1]} << 8 | size_t{at[2]} << 16;
        if (static_cast<size_t>(end - at) >= 4 + len) return true;
      }
    }
    // Bytes waiting on the socket: the next row (or most of it) has arrived.
    pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
    // A timeout of 0 makes poll answer at once; both no data and a failed poll count as not ready.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  MYSQL* m_;
  MYSQL_STMT* st_;
  MYSQL_RES* meta_;
  bool done_ = false;
  std::vector<std::string> cols_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<double> floats_;
  std::vector<std::vector<char>> bufs_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errs_;
  std::vector<char> kinds_;
  std::vector<Value> row_;
};

class myConn final : public Conn {
 public:
  // Takes ownership of the handle. The server's id for this connection is noted now, so that
  // Cancel need not use the handle, which may be busy with the very statement it is to stop.
  myConn(MYSQL* m, MySQLDSN d) : m_(m), dsn_(std::move(d)), id_(mysql_thread_id(m)) {}
  ~myConn() override { mysql_close(m_); }

  // A text that opened a transaction and failed in it leaves the session inside it, and a later
  // BEGIN would commit what ran before the failure: rolled back here.
  Result<int64_t> Exec(const std::string& text, const std::vector<Value>& args) override {
    Result<int64_t> r = exec(text, args);
    // Skipped on a lost connection, which could not carry the ROLLBACK. If the ROLLBACK itself
    // fails, the state of the session is unknown and the connection is marked unhealthy.
    if (!r.ok() && healthy_ && (m_->server_status & SERVER_STATUS_IN_TRANS) != 0) {
      if (mysql_real_query(m_, "ROLLBACK", 8) != 0) healthy_ = false;
    }
    return r;
  }

  Result<std::unique_ptr<Rows>> Query(const std::string& text,
                                      const std::vector<Value>& args) override {
    VT_ASSIGN_OR_RETURN(MYSQL_STMT * st, prepare(text, args));
    // The rows take over the statement and read from this connection as they go, so it must stay
    // open, and run nothing else, until they are destroyed.
    return std::unique_ptr<Rows>(std::make_unique<myRows>(m_, st, mysql_stmt_result_metadata(st)));
  }

  Error Ping() override { return mysql_ping(m_) == 0 ? Error() : fail(); }

  void Cancel() override {
    // The server stops a statement only when asked over another connection.
    Result<MYSQL*> k = dial(dsn_);
    // Cancelling is best effort: if the second connection cannot be made, or the KILL fails,
    // nothing is reported and the statement runs on.
    if (!k.ok()) return;
    std::string q = "KILL QUERY " + std::to_string(id_);
    mysql_real_query(*k, q.data(), q.size());
    mysql_close(*k);
  }
  bool Healthy() const override { return healthy_; }

 private:
  Result<int64_t> exec(const std::string& text, const std::vector<Value>& args) {
    // Only a text without arguments takes the plain path below, where several statements are
    // allowed; a prepared statement holds just one.
    if (!args.empty()) {
      VT_ASSIGN_OR_RETURN(MYSQL_STMT * st, prepare(text, args));
      // Taken right after execution, before the loop reads through whatever rows the statement
      // returned. The loop is there to meet errors that only show up while rows are fetched.
      int64_t n = static_cast<int64_t>(mysql_stmt_affected_rows(st));
      myRows rows(m_, st, mysql_stmt_result_metadata(st));
      for (;;) {
        VT_ASSIGN_OR_RETURN(bool more, rows.Next());
        if (!more) break;
      }
      return n;
    }
    if (mysql_real_query(m_, text.data(), text.size()) != 0) return fail();
    int64_t affected = -1;
    // Each result has to be taken and freed before the next can be asked for, and a failure in a
    // later statement only shows up here. The count kept is the first that is not negative:
    // statements that change 3 and then 5 rows return 3.
    for (;;) {
      MYSQL_RES* r = mysql_store_result(m_);
      if (r) mysql_free_result(r);
      if (affected < 0) affected = static_cast<int64_t>(mysql_affected_rows(m_));
      int rc = mysql_next_result(m_);
      // Negative means no further results, positive a failed statement, and 0 that another result
      // is waiting.
      if (rc < 0) break;
      if (rc > 0) return fail();
    }
    if (mysql_errno(m_) != 0) return fail();
    return affected;
  }

  Error fail() {
    // Only a lost connection makes this one unhealthy; after an error such as bad syntax it can
    // still be used.
    if (lostConn(mysql_errno(m_))) healthy_ = false;
    return connErr(m_);
  }

  Result<MYSQL_STMT*> prepare(const std::string& text, const std::vector<Value>& args) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st == nullptr) return fail();
    // Reads the error before closing the statement, since closing discards it.
    auto bad = [&]() -> Error {
      if (lostConn(mysql_stmt_errno(st))) healthy_ = false;
      Error err = stmtErr(st);
      mysql_stmt_close(st);
      return err;
    };
    if (mysql_stmt_prepare(st, text.data(), text.size()) != 0) return bad();
    // The library reads as many binds as the text has placeholders, so two placeholders with one
    // argument would make it read past the array. Checked before binding for that reason.
    if (mysql_stmt_param_count(st) != args.size()) {
      Error err =
          Errorf("sql: expected %d arguments, got %d", mysql_stmt_param_count(st), args.size());
      mysql_stmt_close(st);
      return err;
    }
    // Needed only until mysql_stmt_execute has sent the values, so it may go out of scope here
    // while the statement lives on with the caller.
    argBinds binds(args);
    if (!args.empty() && mysql_stmt_bind_param(st, binds.b.data()) != 0) return bad();
    if (mysql_stmt_execute(st) != 0) return bad();
    return st;
  }

  MYSQL* m_;
  MySQLDSN dsn_;
  unsigned long id_;
  bool healthy_ = true;
};

class myDriver final : public Driver {
 public:
  Result<std::unique_ptr<Conn>> Connect(const std::string& dsn) const override {
    VT_ASSIGN_OR_RETURN(MySQLDSN d, ParseMySQLDSN(dsn));
    VT_ASSIGN_OR_RETURN(MYSQL * m, dial(d));
    // From here myConn owns the handle; it also keeps the parsed DSN, from which Cancel dials
    // again.
    return std::unique_ptr<Conn>(std::make_unique<myConn>(m, std::move(d)));
  }
};

}  // namespace

const Driver& MySQLDriver() {
  // Made on first use and shared by all callers; it holds no state, so connecting from several
  // threads shares nothing here.
  static const myDriver d;
  return d;
}

}  // namespace morva::impl::sql
