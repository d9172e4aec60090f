#pragma once

// What every SQL component shares: the `driver` and `dsn` fields, the connection fields and
// their settings, opening a pool, the placeholder styles and statement texts, and rows as
// structured values.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/sql/pool.h"
#include "morva/public/service/config.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"

namespace morva::impl::sql {

namespace service = pub::service;

// The resources' logger; none for resources without a manager.
service::Logger LoggerOf(const service::Resources& res);

// The nine values of `driver`, in order.
const std::vector<std::string>& DriverNames();
service::ConfigField driverField();
service::ConfigField dsnField();
std::vector<service::ConfigField> connFields();

struct connSettings {
  vt::core::Duration connMaxLifetime{0};
  vt::core::Duration connMaxIdleTime{0};
  int64_t maxIdleConns = 2;
  int64_t maxOpenConns = 0;
  std::shared_ptr<std::once_flag> initOnce = std::make_shared<std::once_flag>();
  std::vector<std::pair<std::string, std::string>> initFileStatements;
  std::string initStatement;
  bool initVerifyConn = false;

  // Pool limits on every call; the initial statements once per settings.
  void apply(const vt::core::Context& ctx, DB& db, const service::Logger& log) const;
};

// The settings of a configuration holding none of the connection fields.
connSettings EmptyConnSettings();
vt::core::Result<connSettings> connSettingsFromParsed(const service::ParsedConfig& conf,
                                                      const service::Resources& res);

vt::core::Result<std::shared_ptr<DB>> sqlOpenWithReworks(const vt::core::Context& ctx,
                                                         const service::Logger& log,
                                                         const std::string& driver,
                                                         const std::string& dsn, bool verify);

enum class PlaceholderFormat { kQuestion, kDollar, kColon };
PlaceholderFormat placeholderFormatForDriver(const std::string& driver);
// `?` becomes $n or :n from the left; `??` is one literal `?` in those styles.
std::string ApplyPlaceholders(const std::string& text, PlaceholderFormat f);

// SELECT statements: [prefix ]SELECT cols FROM table[ WHERE where][ suffix].
struct SelectBuilder {
  std::vector<std::string> columns;
  std::string table;
  std::string prefix, suffix;
  PlaceholderFormat format = PlaceholderFormat::kQuestion;
  vt::core::Result<std::string> Build(const std::string& where) const;
};

// INSERT statements: [prefix ]INSERT INTO table (cols) VALUES (?,?),(?,?)[ suffix].
struct InsertBuilder {
  std::string table;
  std::vector<std::string> columns;
  std::string prefix, suffix;
  PlaceholderFormat format = PlaceholderFormat::kQuestion;
  // One value group per entry, of that many placeholders.
  vt::core::Result<std::string> Build(const std::vector<size_t>& groups) const;
};

// A row as an object keyed by column name (a later column of the same name wins).
service::Value sqlRowToMap(ResultSet& rows);
// About how many bytes a row object holds (its keys and texts, 8 for a scalar).
size_t ApproxSize(const Value& row);
// The most a result read whole into one value may hold (as ApproxSize counts it).
inline constexpr int64_t kMaxResultBytes = int64_t{64} << 20;
// Every remaining row; an empty result is an empty array. A result past kMaxResultBytes is an
// error, found as its rows arrive.
vt::core::Result<service::Value> sqlRowsToArray(const vt::core::Context& ctx, ResultSet& rows);

// The arguments a mapping result holds: its elements when it is an array, else "mapping
// returned non-array result: %T".
vt::core::Result<std::vector<Value>> ArgsOf(const service::Value& v);
std::string TypeName(const service::Value& v);

// Whether err says a key is already present: SQLSTATE 23505 (postgres), error 1062 (mysql), a
// primary-key or unique constraint (sqlite), or the text "duplicate key".
bool IsDuplicateKey(const vt::core::Error& err);

// The stop signals of a component: hard stop and has stopped, each awaitable.
struct StopSignal {
  vt::core::Event hardStop;
  vt::core::Event hasStopped;
};

}  // namespace morva::impl::sql
