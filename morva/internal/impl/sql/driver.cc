#include "morva/internal/impl/sql/driver.h"

#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::sql {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

struct sqlErrorPayload final : vt::core::ErrorPayload {
  SQLErrorInfo info;
};

// The number a decimal text writes (JSON's form, also with a '+' in the exponent): its
// significant digits and the power of ten of the first of them; no digits for zero. None for
// any other text.
struct decimalNumber {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;
  bool operator==(const decimalNumber&) const = default;
};

std::optional<decimalNumber> decimalOf(std::string_view t) {
  decimalNumber d;
  size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    d.neg = true;
    ++i;
  }
  int64_t point = 0;
  bool fraction = false, any = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.' && !fraction) {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      any = true;
      if (d.digits.empty() && c == '0') {
        if (fraction) --point;
      } else {
        d.digits.push_back(c);
        if (!fraction) ++point;
      }
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  int64_t e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t start = i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (i - start >= 9) return std::nullopt;
      e = e * 10 + (t[i] - '0');
    }
    if (i == start) return std::nullopt;
    if (eneg) e = -e;
  }
  if (i != t.size()) return std::nullopt;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) return decimalNumber{};
  d.exp = point + e;
  return d;
}

// Whether the shortest digits of f are the number the text writes: else a float would round it
// (an integer past int64, a decimal of more digits than a float holds; servers convert a float
// to an exact type by those digits) and the text goes instead.
bool floatHolds(std::string_view text, double f) {
  std::optional<decimalNumber> want = decimalOf(text);
  if (!want) return true;
  char buf[32];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  return decimalOf(std::string_view(buf, r.ptr - buf)) == want;
}

}  // namespace

Result<const Driver*> LookupDriver(const std::string& name) {
  if (name == "sqlite") return &SQLiteDriver();
  if (name == "postgres") return &PostgresDriver();
  if (name == "mysql") return &MySQLDriver();
  // No library or no server to test against is at hand for these here.
  if (name == "clickhouse" || name == "mssql" || name == "oracle" || name == "snowflake" ||
      name == "trino" || name == "azure_cosmos") {
    return Errorf("driver %v is not available in this build", name);
  }
  return Errorf("sql: unknown driver %q (forgotten import?)", name);
}

Arg ArgOf(const Value& v) {
  using value::Kind;
  Arg a;
  auto made = [&a](std::string text) {
    a.kind = Arg::Kind::kText;
    a.own = std::move(text);
    a.made = true;
  };
  switch (v.kind()) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      a.kind = Arg::Kind::kBool;
      a.b = v.bool_value();
      break;
    case Kind::kInt:
      a.kind = Arg::Kind::kInt;
      a.i = v.int_value();
      break;
    case Kind::kUint:
      if (v.uint_value() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        a.kind = Arg::Kind::kInt;
        a.i = static_cast<int64_t>(v.uint_value());
      } else {
        made(std::to_string(v.uint_value()));
      }
      break;
    case Kind::kFloat:
      a.kind = Arg::Kind::kFloat;
      a.f = v.float_value();
      break;
    case Kind::kNumber:
      switch (v.number_form()) {
        case value::NumberForm::kInteger:
          a.kind = Arg::Kind::kInt;
          a.i = v.number_int();
          break;
        case value::NumberForm::kFloat:
        case value::NumberForm::kOutOfRange:
          if (!floatHolds(v.number_text(), v.number_float())) {
            made(std::string(v.number_text()));
            break;
          }
          a.kind = Arg::Kind::kFloat;
          a.f = v.number_float();
          break;
        case value::NumberForm::kInvalid:
          made(std::string(v.number_text()));
          break;
      }
      break;
    case Kind::kString:
      a.kind = Arg::Kind::kText;
      a.borrowed = v.str().view();
      break;
    case Kind::kBytes:
      a.kind = Arg::Kind::kBytes;
      a.borrowed = v.str().view();
      break;
    case Kind::kTimestamp: {
      std::string t;
      if (v.timestamp().InRFC3339Range()) v.timestamp().AppendRFC3339Nano(&t);
      made(std::move(t));
      break;
    }
    default: {
      Result<std::string> j = value::EncodeJSON(v);
      made(j.ok() ? std::move(*j) : std::string());
    }
  }
  return a;
}

Error SQLError(std::string text, SQLErrorInfo info) {
  auto p = std::make_shared<sqlErrorPayload>();
  p->info = std::move(info);
  return Error::WithPayload(std::move(text), std::move(p));
}

const SQLErrorInfo* AsSQLError(const Error& err) {
  const sqlErrorPayload* p = vt::core::As<sqlErrorPayload>(err);
  return p ? &p->info : nullptr;
}

}  // namespace morva::impl::sql
