#include "morva/internal/impl/sql/driver.h"

#include <memory>
#include <string>
#include <utility>

#include "morva/public/service/value_impl.h"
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

std::string ArgText(const Value& v) {
  if (v.GetType() == Value::Type::kTimestamp) {
    // Timestamps serialise as JSON strings in RFC 3339; drop the quotes.
    Result<std::string> j = v.ToJSON();
    if (j.ok() && j->size() >= 2 && j->front() == '"') return j->substr(1, j->size() - 2);
  }
  Result<std::string> j = v.ToJSON();
  return j.ok() ? *j : std::string();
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
