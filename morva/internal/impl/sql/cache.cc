// The `sql` cache: keys and values as rows of one table.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/sql/base.h"
#include "morva/internal/impl/sql/components.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/errors.h"

namespace morva::impl::sql {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

constexpr int kThreads = 4;

// The four statement texts are built once by newSQLCacheFromConfig; each call then only binds its
// key, and its value where there is one, and runs the matching text on the shared DB.
class sqlCache final : public service::BlockingCache {
 public:
  struct statements {
    std::string get, add, set, del;
  };
  sqlCache(statements s, std::shared_ptr<DB> db)
      : BlockingCache(kThreads), s_(std::move(s)), db_(std::move(db)) {}

  Result<std::string> GetBlocking(Context ctx, const std::string& key) override {
    VT_ASSIGN_OR_RETURN(std::unique_ptr<ResultSet> rows,
                        db_->Query(ctx, s_.get, {Value::String(key)}));
    // Only the first row is read, so a lookup by a key column that is not unique returns whichever
    // matching row the database gives first.
    VT_ASSIGN_OR_RETURN(bool found, rows->Next(ctx));
    if (!found) return service::ErrKeyNotFound();
    std::vector<Value> row;
    rows->Row(row);
    // A row whose value is NULL counts as found and reads as an empty string; only a missing row
    // is ErrKeyNotFound.
    if (row.empty() || row[0].is_null()) return std::string();
    if (row[0].is(value::Kind::kString) || row[0].is(value::Kind::kBytes))
      return row[0].str().str();
    // Other column types come back as their JSON text, so an integer 42 is returned as "42".
    Result<std::string> j = value::EncodeJSON(row[0]);
    return j.ok() ? *j : std::string();
  }

  // The duration is ignored, so rows do not expire. Replacing an existing key depends on
  // set_suffix: without it this statement has the same text as add, and a duplicate key returns
  // the database's own error.
  Error SetBlocking(Context ctx, const std::string& key, const std::string& value,
                    std::optional<Duration>) override {
    Result<int64_t> r =
        db_->Exec(ctx, s_.set, {Value::String(key), Value::ByteString(value::Bytes(value))});
    return r.ok() ? Error() : r.error();
  }

  Error AddBlocking(Context ctx, const std::string& key, const std::string& value,
                    std::optional<Duration>) override {
    Result<int64_t> r =
        db_->Exec(ctx, s_.add, {Value::String(key), Value::ByteString(value::Bytes(value))});
    if (r.ok()) return Error();
    // Existence is judged by the insert failing rather than by a lookup first, so the key column
    // needs a primary key or unique constraint; without one a second Add inserts another row.
    if (IsDuplicateKey(r.error())) return service::ErrKeyAlreadyExists();
    return r.error();
  }

  Error DeleteBlocking(Context ctx, const std::string& key) override {
    Result<int64_t> r = db_->Exec(ctx, s_.del, {Value::String(key)});
    // The affected row count is dropped, so deleting a missing key succeeds.
    return r.ok() ? Error() : r.error();
  }

  Error CloseBlocking(Context) override {
    db_->Close();
    return Error();
  }

 private:
  statements s_;
  std::shared_ptr<DB> db_;
};

}  // namespace

Result<std::shared_ptr<service::Cache>> newSQLCacheFromConfig(const service::ParsedConfig& conf,
                                                              const service::Resources& res) {
  VT_ASSIGN_OR_RETURN(std::string driver, conf.FieldString({"driver"}));
  VT_ASSIGN_OR_RETURN(std::string dsn, conf.FieldString({"dsn"}));
  VT_ASSIGN_OR_RETURN(std::string table, conf.FieldString({"table"}));
  VT_ASSIGN_OR_RETURN(std::string key, conf.FieldString({"key_column"}));
  VT_ASSIGN_OR_RETURN(std::string val, conf.FieldString({"value_column"}));
  PlaceholderFormat f = placeholderFormatForDriver(driver);
  sqlCache::statements s;
  SelectBuilder sel{{val}, table, "", "", f};
  VT_ASSIGN_OR_RETURN(s.get, sel.Build(key + " = ?"));
  // The column order must match the arguments bound in SetBlocking and AddBlocking: key first,
  // then value.
  InsertBuilder ins{table, {key, val}, "", "", f};
  VT_ASSIGN_OR_RETURN(s.add, ins.Build({2}));
  // The suffix is put in only after s.add is built. With "ON CONFLICT (foo) DO NOTHING" in the add
  // text, adding an existing key would succeed instead of giving ErrKeyAlreadyExists.
  if (conf.Contains({"set_suffix"})) {
    VT_ASSIGN_OR_RETURN(ins.suffix, conf.FieldString({"set_suffix"}));
  }
  VT_ASSIGN_OR_RETURN(s.set, ins.Build({2}));
  s.del = ApplyPlaceholders("DELETE FROM " + table + " WHERE " + key + " = ?", f);
  VT_ASSIGN_OR_RETURN(connSettings cs, connSettingsFromParsed(conf, res));
  VT_ASSIGN_OR_RETURN(
      std::shared_ptr<DB> db,
      sqlOpenWithReworks(Context::Background(), LoggerOf(res), driver, dsn, cs.initVerifyConn));
  cs.apply(Context::Background(), *db, LoggerOf(res));
  return std::shared_ptr<service::Cache>(std::make_shared<sqlCache>(std::move(s), std::move(db)));
}

}  // namespace morva::impl::sql
