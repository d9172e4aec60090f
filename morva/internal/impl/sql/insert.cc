// The `sql_insert` output and processor: one row per message, one multi-row INSERT per batch.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/sql/base.h"
#include "morva/internal/impl/sql/components.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interpolated.h"

namespace morva::impl::sql {

using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

struct insertConfig {
  std::string driver, dsn;
  InsertBuilder builder;
  std::shared_ptr<pub::tarquish::Executor> args;
  connSettings settings;
};

Result<insertConfig> insertConfigFromParsed(const service::ParsedConfig& conf,
                                            const service::Resources& res) {
  insertConfig c;
  VT_ASSIGN_OR_RETURN(c.driver, conf.FieldString({"driver"}));
  VT_ASSIGN_OR_RETURN(c.dsn, conf.FieldString({"dsn"}));
  VT_ASSIGN_OR_RETURN(c.builder.table, conf.FieldString({"table"}));
  VT_ASSIGN_OR_RETURN(c.builder.columns, conf.FieldStringList({"columns"}));
  if (conf.Contains({"args_mapping"})) {
    VT_ASSIGN_OR_RETURN(c.args, service::FieldTarquish(conf, {"args_mapping"}));
  }
  c.builder.format = placeholderFormatForDriver(c.driver);
  if (conf.Contains({"prefix"})) {
    VT_ASSIGN_OR_RETURN(c.builder.prefix, conf.FieldString({"prefix"}));
  }
  if (conf.Contains({"suffix"})) {
    VT_ASSIGN_OR_RETURN(c.builder.suffix, conf.FieldString({"suffix"}));
  }
  VT_ASSIGN_OR_RETURN(c.settings, connSettingsFromParsed(conf, res));
  return c;
}

class insertOutput final : public pooledBatchOutput {
 public:
  insertOutput(insertConfig c, service::Logger log, int threads)
      : pooledBatchOutput({c.driver, c.dsn, c.settings}, std::move(log), threads),
        c_(std::move(c)) {}

 private:
  Error write(const Context& ctx, const service::MessageBatch& b) override {
    std::vector<service::Value> all;
    std::vector<size_t> groups;
    std::optional<service::MessageBatchTarquishExecutor> exec;
    if (c_.args) exec.emplace(b.TarquishExecutor(*c_.args));
    for (size_t i = 0; i < b.size(); ++i) {
      std::vector<service::Value> args;
      if (exec) {
        VT_ASSIGN_OR_RETURN(args, MessageArgs(*exec, static_cast<int64_t>(i)));
      }
      groups.push_back(args.size());
      for (auto& a : args) all.push_back(std::move(a));
    }
    VT_ASSIGN_OR_RETURN(std::string text, c_.builder.Build(groups));
    Result<int64_t> r = db_->Exec(ctx, text, all);
    return r.ok() ? Error() : r.error();
  }

  insertConfig c_;
};

class insertProcessor final : public pooledBatchProcessor {
 public:
  insertProcessor(insertConfig c, service::Logger log, std::shared_ptr<DB> db)
      : pooledBatchProcessor(std::move(db), std::move(log)), c_(std::move(c)) {}

 private:
  Result<std::vector<service::MessageBatch>> process(const Context& ctx,
                                                     service::MessageBatch b) override {
    if (!db_) return Error("sql: database is closed");
    std::vector<service::Value> all;
    std::vector<size_t> groups;
    std::optional<service::MessageBatchTarquishExecutor> exec;
    if (c_.args) exec.emplace(b.TarquishExecutor(*c_.args));
    for (size_t i = 0; i < b.size(); ++i) {
      std::vector<service::Value> args;
      if (exec) {
        std::optional<std::vector<service::Value>> a =
            processorArgs(*exec, static_cast<int64_t>(i), b[i], log());
        if (!a) continue;
        args = std::move(*a);
      }
      groups.push_back(args.size());
      for (auto& a : args) all.push_back(std::move(a));
    }
    Result<std::string> text = c_.builder.Build(groups);
    Error err = text.ok() ? Error() : text.error();
    if (!err) {
      Result<int64_t> r = db_->Exec(ctx, *text, all);
      if (!r.ok()) err = r.error();
    }
    if (err) {
      log().Debugf("Failed to run query: %v", err.message());
      return err;
    }
    return std::vector<service::MessageBatch>{b};
  }

  insertConfig c_;
};

}  // namespace

Result<std::shared_ptr<service::BatchOutput>> newSQLInsertOutputFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res, int threads) {
  VT_ASSIGN_OR_RETURN(insertConfig c, insertConfigFromParsed(conf, res));
  return std::shared_ptr<service::BatchOutput>(
      std::make_shared<insertOutput>(std::move(c), LoggerOf(res), PoolThreads(threads)));
}

Result<std::shared_ptr<service::BatchProcessor>> newSQLInsertProcessorFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res) {
  VT_ASSIGN_OR_RETURN(insertConfig c, insertConfigFromParsed(conf, res));
  VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, OpenNow(LoggerOf(res), c.driver, c.dsn, c.settings));
  return std::shared_ptr<service::BatchProcessor>(
      std::make_shared<insertProcessor>(std::move(c), LoggerOf(res), std::move(db)));
}

}  // namespace morva::impl::sql
