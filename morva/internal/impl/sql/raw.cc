// The `sql_raw` output and processor (with the deprecated `sql` forms) and the `sql_select`
// processor: one statement per message.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Called when a component is built, so the warning is logged once for it and not per message.
void warnDynamic(const service::Logger& log) {
  log.Warn(
      "unsafe_dynamic_query is enabled: message contents become SQL text; pass values through "
      "args_mapping placeholders instead");
}

// The statement of the message at index, from the query bound to its batch.
Result<std::string> dynamicQuery(const service::MessageBatchInterpolationExecutor& q, int64_t i) {
  Result<std::string> t = q.TryString(i);
  if (!t.ok()) return Error::Wrap("query interpolation error: " + t.error().message(), t.error());
  return t;
}

// Runs one statement per message, in batch order, and stops at the first failure. Each Exec takes
// its own lease from the pool, and write opens no transaction around the batch: when the second of
// three messages fails, the first one's statement has already run, the third's is not tried, and
// write returns the error for the whole batch.
class rawOutput final : public pooledBatchOutput {
 public:
  struct config {
    target t;
    std::string query;
    std::optional<service::InterpolatedString> dyn;
    std::shared_ptr<pub::tarquish::Executor> args;
  };
  rawOutput(config c, service::Logger log, int threads)
      : pooledBatchOutput(c.t, std::move(log), threads), c_(std::move(c)) {}

 private:
  Error write(const Context& ctx, const service::MessageBatch& b) override {
    std::optional<service::MessageBatchTarquishExecutor> exec;
    // Bound once to the batch, then asked per index; with no mapping the statements run without
    // arguments.
    if (c_.args) exec.emplace(b.TarquishExecutor(*c_.args));
    std::optional<service::MessageBatchInterpolationExecutor> dyn;
    if (c_.dyn) dyn.emplace(b.InterpolationExecutor(*c_.dyn));
    for (size_t i = 0; i < b.size(); ++i) {
      std::vector<Value> args;
      if (exec) {
        VT_ASSIGN_OR_RETURN(args, MessageArgs(*exec, static_cast<int64_t>(i)));
      }
      std::string text = c_.query;
      if (dyn) {
        VT_ASSIGN_OR_RETURN(text, dynamicQuery(*dyn, static_cast<int64_t>(i)));
      }
      Result<int64_t> r = db_->Exec(ctx, text, args);
      if (!r.ok()) return r.error();
    }
    return Error();
  }

  config c_;
};

// The `sql_raw` and `sql_select` processors: a statement per message whose rows (unless only
// executed) replace the message's content.
class stmtProcessor final : public pooledBatchProcessor {
 public:
  struct config {
    // The statement text, unless dyn (interpolated per message of the output batch) is set.
    std::function<Result<std::string>()> text;
    std::optional<service::InterpolatedString> dyn;
    bool onlyExec = false;
    // False when the mapping's values must not reach the statement; the mapping is run all the
    // same.
    bool argsUsed = true;
    std::shared_ptr<pub::tarquish::Executor> args;
  };
  stmtProcessor(config c, service::Logger log, std::shared_ptr<DB> db)
      : pooledBatchProcessor(std::move(db), std::move(log)), c_(std::move(c)) {}

 private:
  // A failure is set on its own message and the loop goes on, so the batch itself comes back
  // without an error and with as many messages, in the same order, as the copy it began from.
  Result<std::vector<service::MessageBatch>> process(const Context& ctx,
                                                     service::MessageBatch in) override {
    service::MessageBatch out = in.Copy();
    std::optional<service::MessageBatchTarquishExecutor> exec;
    if (c_.args) exec.emplace(in.TarquishExecutor(*c_.args));
    // Bound over out: the loop changes the content of its messages but never replaces them.
    std::optional<service::MessageBatchInterpolationExecutor> dyn;
    if (c_.dyn) dyn.emplace(out.InterpolationExecutor(*c_.dyn));
    for (size_t i = 0; i < out.size(); ++i) {
      service::Message& m = out[i];
      std::vector<Value> args;
      if (exec) {
        std::optional<std::vector<Value>> a =
            processorArgs(*exec, static_cast<int64_t>(i), m, log());
        // No arguments to go on with: the message gets no statement, even where argsUsed is false.
        if (!a) continue;
        if (c_.argsUsed) args = std::move(*a);
      }
      // dyn wins over text when both are set, as they are when unsafe_dynamic_query is on in
      // NewSQLRawProcessorFromConfig.
      Result<std::string> text = dyn ? dynamicQuery(*dyn, static_cast<int64_t>(i)) : c_.text();
      if (!text.ok()) {
        log().Errorf("Query interoplation error: %v", text.error().message());
        m.SetError(text.error());
        continue;
      }
      if (!db_) {
        m.SetError(Error("sql: database is closed"));
        continue;
      }
      // The number of affected rows is dropped and the message keeps its content.
      if (c_.onlyExec) {
        Result<int64_t> r = db_->Exec(ctx, *text, args);
        if (!r.ok()) {
          log().Debugf("Failed to run query: %v", r.error().message());
          m.SetError(r.error());
        }
        continue;
      }
      // The result set lives for one turn of the loop, and its destructor gives the connection
      // back when the conversion fails as well as on success; a pool limited to one open
      // connection can so serve the whole batch.
      Result<std::unique_ptr<ResultSet>> rows = db_->Query(ctx, *text, args);
      if (!rows.ok()) {
        log().Debugf("Failed to run query: %v", rows.error().message());
        m.SetError(rows.error());
        continue;
      }
      // The rows are gathered before the content is touched, so a read that fails midway leaves
      // the message with its old content and the error.
      Result<service::Value> arr = sqlRowsToArray(ctx, **rows);
      if (!arr.ok()) {
        log().Debugf("Failed to convert rows: %v", arr.error().message());
        m.SetError(arr.error());
        continue;
      }
      m.SetStructuredMut(std::move(*arr));
    }
    return std::vector<service::MessageBatch>{out};
  }

  config c_;
};

}  // namespace

// The deprecated form takes its DSN from data_source_name, never reads unsafe_dynamic_query and
// has empty connection settings. Only the target is recorded here; unlike the processor builders,
// this one doesn't call OpenNow.
Result<std::shared_ptr<service::BatchOutput>> newSQLRawOutputFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res, bool deprecated,
    int threads) {
  rawOutput::config c;
  VT_ASSIGN_OR_RETURN(c.t.driver, conf.FieldString({"driver"}));
  VT_ASSIGN_OR_RETURN(c.t.dsn, conf.FieldString({deprecated ? "data_source_name" : "dsn"}));
  VT_ASSIGN_OR_RETURN(c.query, conf.FieldString({"query"}));
  if (!deprecated) {
    VT_ASSIGN_OR_RETURN(bool dyn, conf.FieldBool({"unsafe_dynamic_query"}));
    if (dyn) {
      // The same field is read again as an interpolation; c.query keeps the plain text, which
      // write replaces for each message when dyn is set.
      VT_ASSIGN_OR_RETURN(c.dyn, service::FieldInterpolatedString(conf, {"query"}));
      warnDynamic(LoggerOf(res));
    }
  }
  if (conf.Contains({"args_mapping"})) {
    VT_ASSIGN_OR_RETURN(c.args, service::FieldTarquish(conf, {"args_mapping"}));
  }
  if (deprecated) {
    c.t.settings = EmptyConnSettings();
  } else {
    VT_ASSIGN_OR_RETURN(c.t.settings, connSettingsFromParsed(conf, res));
  }
  return std::shared_ptr<service::BatchOutput>(
      std::make_shared<rawOutput>(std::move(c), LoggerOf(res), PoolThreads(threads)));
}

Result<std::shared_ptr<service::BatchProcessor>> NewSQLRawProcessorFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res, bool deprecated) {
  stmtProcessor::config c;
  VT_ASSIGN_OR_RETURN(std::string driver, conf.FieldString({"driver"}));
  VT_ASSIGN_OR_RETURN(std::string dsn, conf.FieldString({deprecated ? "data_source_name" : "dsn"}));
  VT_ASSIGN_OR_RETURN(std::string query, conf.FieldString({"query"}));
  VT_ASSIGN_OR_RETURN(bool dynOn, conf.FieldBool({"unsafe_dynamic_query"}));
  std::optional<service::InterpolatedString> dyn;
  if (dynOn) {
    VT_ASSIGN_OR_RETURN(dyn, service::FieldInterpolatedString(conf, {"query"}));
    warnDynamic(LoggerOf(res));
  }
  if (deprecated) {
    VT_ASSIGN_OR_RETURN(std::string codec, conf.FieldString({"result_codec"}));
    // The codec "none" means the statement is only executed; with any other codec name the rows
    // become the content, with no further use of the name.
    c.onlyExec = codec == "none";
  } else {
    VT_ASSIGN_OR_RETURN(c.onlyExec, conf.FieldBool({"exec_only"}));
  }
  if (conf.Contains({"args_mapping"})) {
    VT_ASSIGN_OR_RETURN(c.args, service::FieldTarquish(conf, {"args_mapping"}));
  }
  connSettings s = EmptyConnSettings();
  if (!deprecated) {
    VT_ASSIGN_OR_RETURN(s, connSettingsFromParsed(conf, res));
  }
  // The closure holds its own copy of the text, as it outlives this call.
  c.text = [query]() -> Result<std::string> { return query; };
  c.dyn = std::move(dyn);
  // Opened last, so a field that fails to parse returns before there is a pool to close.
  VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, OpenNow(LoggerOf(res), driver, dsn, s));
  return std::shared_ptr<service::BatchProcessor>(
      std::make_shared<stmtProcessor>(std::move(c), LoggerOf(res), std::move(db)));
}

Result<std::shared_ptr<service::BatchProcessor>> NewSQLSelectProcessorFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res) {
  stmtProcessor::config c;
  VT_ASSIGN_OR_RETURN(std::string driver, conf.FieldString({"driver"}));
  VT_ASSIGN_OR_RETURN(std::string dsn, conf.FieldString({"dsn"}));
  SelectBuilder b;
  VT_ASSIGN_OR_RETURN(b.table, conf.FieldString({"table"}));
  VT_ASSIGN_OR_RETURN(b.columns, conf.FieldStringList({"columns"}));
  std::string where;
  if (conf.Contains({"where"})) {
    VT_ASSIGN_OR_RETURN(where, conf.FieldString({"where"}));
  }
  if (conf.Contains({"args_mapping"})) {
    VT_ASSIGN_OR_RETURN(c.args, service::FieldTarquish(conf, {"args_mapping"}));
  }
  b.format = placeholderFormatForDriver(driver);
  if (conf.Contains({"prefix"})) {
    VT_ASSIGN_OR_RETURN(b.prefix, conf.FieldString({"prefix"}));
  }
  if (conf.Contains({"suffix"})) {
    VT_ASSIGN_OR_RETURN(b.suffix, conf.FieldString({"suffix"}));
  }
  VT_ASSIGN_OR_RETURN(connSettings s, connSettingsFromParsed(conf, res));
  // Without a where clause the mapped values are held back: postgres, for one, refuses a statement
  // sent with more parameters than it has placeholders.
  c.argsUsed = !where.empty();
  // b and where are copied here, so each part of the statement must be set before this line; Build
  // then runs per message, and an error from it lands on that message.
  c.text = [b, where] { return b.Build(where); };
  VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, OpenNow(LoggerOf(res), driver, dsn, s));
  return std::shared_ptr<service::BatchProcessor>(
      std::make_shared<stmtProcessor>(std::move(c), LoggerOf(res), std::move(db)));
}

}  // namespace morva::impl::sql
