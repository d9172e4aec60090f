// The postgres driver over libpq. Statements with arguments go through PQexecParams (text
// parameters, byte strings as binary ones); rows are streamed in single-row mode.

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/impl/sql/driver.h"
#include "morva/internal/impl/sql/dsn.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::sql {
namespace {

using vt::core::Error;
using vt::core::Result;

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701;

std::string trimmed(const char* s) {
  std::string t = s ? s : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

Error resultErr(PGconn* c, const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  std::string text = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(c));
  if (text.empty()) text = trimmed(PQerrorMessage(c));
  return SQLError("pq: " + text, SQLErrorInfo{state ? state : "", 0});
}

// A whole number as an integer ("100000", which integer and numeric columns take too; the
// shortest form would be "1e+05"), any other number in its shortest exact form. At most 32 bytes.
size_t floatText(double d, char* out) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) {
    return std::to_chars(out, out + 32, static_cast<int64_t>(d)).ptr - out;
  }
  return std::to_chars(out, out + 32, d).ptr - out;
}

// The parameters of one call in libpq's form, kept alive until it returns. Texts are written,
// each ended by a NUL as libpq reads text parameters, into one buffer sized up front; byte
// strings go as binary parameters straight from the argument values.
struct params {
  std::string buf;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  // A text holds a NUL byte: libpq would send it cut at the NUL, and no text type of the server
  // can hold one, so the statement is refused (errNul).
  bool nul = false;

  explicit params(const std::vector<Value>& args)
      : values(args.size()), lengths(args.size()), formats(args.size()) {
    std::vector<Arg> as;
    as.reserve(args.size());
    size_t need = 0;
    for (const Value& v : args) {
      as.push_back(ArgOf(v));
      const Arg& a = as.back();
      need += a.kind == Arg::Kind::kText ? a.Text().size() + 1 : 33;
    }
    buf.resize(need);
    char* p = buf.data();
    for (size_t i = 0; i < as.size(); ++i) {
      const Arg& a = as[i];
      char* start = p;
      switch (a.kind) {
        case Arg::Kind::kNull:
          values[i] = nullptr;
          continue;
        case Arg::Kind::kBytes:
          values[i] = a.Text().data();
          lengths[i] = static_cast<int>(a.Text().size());
          formats[i] = 1;
          continue;
        case Arg::Kind::kBool:
          p = std::copy_n(a.b ? "true" : "false", a.b ? 4 : 5, p);
          break;
        case Arg::Kind::kInt:
          p = std::to_chars(p, p + 32, a.i).ptr;
          break;
        case Arg::Kind::kFloat:
          p += floatText(a.f, p);
          break;
        case Arg::Kind::kText:
          if (a.Text().find('\0') != std::string_view::npos) nul = true;
          p = std::copy(a.Text().begin(), a.Text().end(), p);
          break;
      }
      *p++ = '\0';
      values[i] = start;
      lengths[i] = static_cast<int>(p - start - 1);
    }
  }
};

Error errNul() {
  return SQLError("pq: invalid byte sequence for encoding \"UTF8\": 0x00 in a text argument",
                  SQLErrorInfo{"22021", 0});
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cell of a column of the given type. Only an empty value can be a NULL, so the NULL flag is
// asked for those alone.
Value cell(const PGresult* r, int row, int col, Oid type) {
  const char* p = PQgetvalue(r, row, col);
  std::string_view s(p, PQgetlength(r, row, col));
  if (s.empty() && PQgetisnull(r, row, col)) return Value::Null();
  switch (type) {
    case kBool:
      return Value::Bool(s == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t v = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), v);
      if (res.ec == std::errc()) return Value::Int(v);
      return Value::String(s);
    }
    case kFloat4:
    case kFloat8: {
      double d = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), d);
      if (res.ec == std::errc()) return Value::Float(d);
      return Value::String(s);
    }
    case kBytea:
      if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
        std::string out;
        out.reserve((s.size() - 2) / 2);
        for (size_t i = 2; i + 1 < s.size(); i += 2) {
          int hi = hexVal(s[i]), lo = hexVal(s[i + 1]);
          if (hi < 0 || lo < 0) return Value::String(s);
          out.push_back(static_cast<char>(hi * 16 + lo));
        }
        return Value::String(std::move(out));
      }
      return Value::String(s);
    default:
      return Value::String(s);
  }
}

class pqConn;

class pqRows final : public Rows {
 public:
  pqRows(PGconn* c, PGresult* first) : c_(c), cur_(first) {
    int n = PQnfields(first);
    for (int i = 0; i < n; ++i) {
      cols_.emplace_back(PQfname(first, i));
      types_.push_back(PQftype(first, i));
    }
  }
  ~pqRows() override {
    if (cur_) PQclear(cur_);
    if (!done_) {
      // Stop the rest of a result that is not wanted and drain it, so the connection is free.
      PGcancel* cn = PQgetCancel(c_);
      if (cn) {
        char buf[256];
        PQcancel(cn, buf, sizeof(buf));
        PQfreeCancel(cn);
      }
    }
    while (PGresult* r = PQgetResult(c_)) PQclear(r);
  }
  const std::vector<std::string>& Columns() const override { return cols_; }
  Result<bool> Next() override {
    if (done_) return false;
    if (!fresh_) {
      if (cur_) PQclear(cur_);
      cur_ = PQgetResult(c_);
    }
    fresh_ = false;
    if (cur_ == nullptr) {
      done_ = true;
      return false;
    }
    ExecStatusType st = PQresultStatus(cur_);
    if (st == PGRES_SINGLE_TUPLE) return true;
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      done_ = true;
      while (PGresult* r = PQgetResult(c_)) PQclear(r);
      return false;
    }
    Error err = resultErr(c_, cur_);
    done_ = true;
    while (PGresult* r = PQgetResult(c_)) PQclear(r);
    return err;
  }
  bool Ready() override {
    // What libpq holds already: it parses its buffer and reads nothing from the socket.
    return done_ || PQisBusy(c_) == 0;
  }
  // Every row of the result has the columns of the first.
  Value Cell(size_t i) override { return cell(cur_, 0, static_cast<int>(i), types_[i]); }

 private:
  PGconn* c_;
  PGresult* cur_;
  bool fresh_ = true;
  bool done_ = false;
  std::vector<std::string> cols_;
  std::vector<Oid> types_;
};

class pqConn final : public Conn {
 public:
  pqConn(PGconn* c) : c_(c), cancel_(PQgetCancel(c)) {}
  ~pqConn() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (cancel_) PQfreeCancel(cancel_);
      cancel_ = nullptr;
    }
    PQfinish(c_);
  }

  // A text that opened a transaction and failed in it leaves the connection inside it: rolled
  // back here, before the connection serves anything else.
  Result<int64_t> Exec(const std::string& text, const std::vector<Value>& args) override {
    Result<int64_t> r = exec(text, args);
    PGTransactionStatusType t = PQtransactionStatus(c_);
    if (!r.ok() && (t == PQTRANS_INTRANS || t == PQTRANS_INERROR)) {
      PQclear(PQexec(c_, "ROLLBACK"));
    }
    return r;
  }

  Result<std::unique_ptr<Rows>> Query(const std::string& text,
                                      const std::vector<Value>& args) override {
    params p(args);
    if (p.nul) return errNul();
    if (!PQsendQueryParams(c_, text.c_str(), static_cast<int>(args.size()), nullptr,
                           p.values.data(), p.lengths.data(), p.formats.data(), 0)) {
      return resultErr(c_, nullptr);
    }
    PQsetSingleRowMode(c_);
    PGresult* first = PQgetResult(c_);
    ExecStatusType st = PQresultStatus(first);
    if (first == nullptr ||
        (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)) {
      Error err = resultErr(c_, first);
      if (first) PQclear(first);
      while (PGresult* r = PQgetResult(c_)) PQclear(r);
      return err;
    }
    return std::unique_ptr<Rows>(std::make_unique<pqRows>(c_, first));
  }

  Error Ping() override {
    Result<int64_t> r = Exec("SELECT 1", {});
    return r.ok() ? Error() : r.error();
  }

  void Cancel() override {
    std::lock_guard<std::mutex> l(mu_);
    if (cancel_) {
      char buf[256];
      PQcancel(cancel_, buf, sizeof(buf));
    }
  }
  bool Healthy() const override { return PQstatus(c_) == CONNECTION_OK; }

 private:
  Result<int64_t> exec(const std::string& text, const std::vector<Value>& args) {
    PGresult* r = nullptr;
    if (args.empty()) {
      r = PQexec(c_, text.c_str());
    } else {
      params p(args);
      if (p.nul) return errNul();
      r = PQexecParams(c_, text.c_str(), static_cast<int>(args.size()), nullptr, p.values.data(),
                       p.lengths.data(), p.formats.data(), 0);
    }
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
      Error err = resultErr(c_, r);
      PQclear(r);
      return err;
    }
    const char* n = PQcmdTuples(r);
    int64_t affected = (n && *n) ? std::stoll(n) : 0;
    PQclear(r);
    return affected;
  }

  PGconn* c_;
  std::mutex mu_;
  PGcancel* cancel_;
};

class pqDriver final : public Driver {
 public:
  Result<std::unique_ptr<Conn>> Connect(const std::string& dsn) const override {
    std::string conninfo = PostgresConnInfo(dsn);
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (c == nullptr) return Error("pq: out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      // libpq quotes what it cannot parse, at times the whole name with its password.
      Error err =
          SQLError("pq: " + HideDSNPasswords(trimmed(PQerrorMessage(c)), dsn), SQLErrorInfo{});
      PQfinish(c);
      return err;
    }
    // Server notices ("table does not exist, skipping") are not errors: drop them.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return std::unique_ptr<Conn>(std::make_unique<pqConn>(c));
  }
};

}  // namespace

const Driver& PostgresDriver() {
  static const pqDriver d;
  return d;
}

}  // namespace morva::impl::sql
