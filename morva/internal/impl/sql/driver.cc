#include "morva/internal/impl/sql/driver.h"

#include <limits>
#include <memory>
#include <string>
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
        a.kind = Arg::Kind::kFloat;
        a.f = static_cast<double>(v.uint_value());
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
