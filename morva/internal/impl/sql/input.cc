// The `sql_select` and `sql_raw` inputs: one query when they connect, one message per row.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/sql/components.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/replay.h"
#include "morva/public/service/value_impl.h"
#include "morva/public/tarquish/executor.h"

namespace morva::impl::sql {

using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

class rowsInput final : public service::Input, public std::enable_shared_from_this<rowsInput> {
 public:
  struct config {
    std::string driver, dsn;
    // The statement text, given the where clause (select) or as it is (raw).
    std::function<Result<std::string>()> text;
    std::shared_ptr<pub::tarquish::Executor> args;
    connSettings settings;
    std::string kind;  // "select" or "query", for the pending-error warning
    std::string queryText;
    bool argsUsed = true;
  };
  rowsInput(config c, service::Logger log) : c_(std::move(c)), log_(std::move(log)) {}

  Task<Error> Connect(Context ctx) override {
    std::function<Error()> fn = [self = shared_from_this(), ctx] { return self->connect(ctx); };
    Task<Error> t = pool_.Run<Error>(std::move(fn));
    co_return co_await std::move(t);
  }

  Task<Result<service::ReadResult>> Read(Context ctx) override {
    // Rows read ahead are handed out without a trip to the pool.
    if (std::optional<service::ReadResult> r = takeAhead()) co_return std::move(*r);
    std::function<Result<service::ReadResult>()> fn = [self = shared_from_this(), ctx] {
      return self->read(ctx);
    };
    Task<Result<service::ReadResult>> t = pool_.Run<Result<service::ReadResult>>(std::move(fn));
    co_return co_await std::move(t);
  }

  Task<Error> Close(Context ctx) override {
    stop_.hardStop.Set();
    {
      std::lock_guard<std::mutex> l(cancelMu_);
      if (reading_) reading_->Cancel();
    }
    bool connected = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      connected = db_ != nullptr || everConnected_;
    }
    if (!connected) co_return Error();
    if (!closing_.exchange(true)) vt::core::Spawn(closer(shared_from_this()));
    co_return co_await vt::core::WaitEvent(stop_.hasStopped, ctx);
  }

 private:
  static Task<void> closer(std::shared_ptr<rowsInput> self) {
    std::function<int()> fn = [self] {
      std::lock_guard<std::mutex> l(self->mu_);
      self->setRows(nullptr);
      if (self->db_) self->db_->Close();
      self->db_.reset();
      return 0;
    };
    Task<int> t = self->pool_.Run<int>(std::move(fn));
    co_await std::move(t);
    self->stop_.hasStopped.Set();
  }

  void setRows(std::unique_ptr<ResultSet> r) {
    std::lock_guard<std::mutex> l(cancelMu_);
    rows_ = std::move(r);
    reading_ = rows_.get();
  }

  Error connect(const Context& ctx) {
    std::lock_guard<std::mutex> l(mu_);
    if (db_) return Error();
    if (stop_.hardStop.IsSet()) return service::ErrNotConnected();
    VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, sqlOpenWithReworks(ctx, log_, c_.driver, c_.dsn,
                                                                   c_.settings.initVerifyConn));
    Error err = query(ctx, db);
    if (err) {
      db->Close();
      return err;
    }
    db_ = std::move(db);
    everConnected_ = true;
    return Error();
  }

  Error query(const Context& ctx, const std::shared_ptr<DB>& db) {
    c_.settings.apply(ctx, *db, log_);
    std::vector<service::Value> args;
    if (c_.args) {
      Result<value::Value> v = c_.args->Query(value::Value());
      if (!v.ok()) return v.error();
      VT_ASSIGN_OR_RETURN(args, ArgsOf(service::WrapValue(std::move(*v))));
      if (!c_.argsUsed) args.clear();
    }
    VT_ASSIGN_OR_RETURN(std::string text, c_.text());
    // The rows outlive Connect: reading them is bounded by Read's context and by Close.
    VT_ASSIGN_OR_RETURN(std::unique_ptr<ResultSet> rows,
                        db->Query(Context::Background(), text, args));
    setRows(std::move(rows));
    return Error();
  }

  static service::ReadResult messageOf(service::Value row) {
    service::Message m;
    m.SetStructuredMut(std::move(row));
    service::AckFunc ack = [](Context, Error) -> Task<Error> { co_return Error(); };
    return service::ReadResult{std::move(m), std::move(ack)};
  }

  std::optional<service::ReadResult> takeAhead() {
    std::lock_guard<std::mutex> l(mu_);
    if (ahead_.empty()) return std::nullopt;
    service::Value row = std::move(ahead_.front());
    ahead_.pop_front();
    return messageOf(std::move(row));
  }

  // The next row, and up to kReadAhead more (within kReadAheadBytes) kept for the next reads, so
  // that a read rarely waits for the pool; a failure or the end is reported once the rows read
  // before it are handed out.
  Result<service::ReadResult> read(const Context& ctx) {
    std::lock_guard<std::mutex> l(mu_);
    if (!ahead_.empty()) {
      service::Value row = std::move(ahead_.front());
      ahead_.pop_front();
      return messageOf(std::move(row));
    }
    if (aheadErr_) return std::exchange(aheadErr_, Error());
    if (!db_ && !rows_) return service::ErrNotConnected();
    if (!rows_) return service::ErrEndOfInput();
    size_t bytes = 0;
    while (ahead_.size() < kReadAhead && bytes < kReadAheadBytes) {
      Result<bool> more = rows_->Next(ctx);
      if (!more.ok()) {
        // A failed result is not the end of the table: drop the pool so that the next Connect
        // reads the rows again rather than the stream ending with part of them. The rows read
        // before the failure go first.
        setRows(nullptr);
        log_.Errorf("failed reading rows: %v", more.error().message());
        if (db_) db_->Close();
        db_.reset();
        if (ahead_.empty()) return more.error();
        aheadErr_ = more.error();
        break;
      }
      if (!*more) {
        setRows(nullptr);
        if (ahead_.empty()) return service::ErrEndOfInput();
        break;
      }
      ahead_.push_back(sqlRowToMap(*rows_));
      bytes += ApproxSize(ahead_.back());
      // Read ahead only what has arrived: a slow result hands out each row as it comes.
      if (ctx.IsDone() || !rows_->Ready()) break;
    }
    service::Value row = std::move(ahead_.front());
    ahead_.pop_front();
    return messageOf(std::move(row));
  }

  config c_;
  service::Logger log_;
  service::BlockingPool pool_{1};
  static constexpr size_t kReadAhead = 256;
  static constexpr size_t kReadAheadBytes = 1 << 20;
  std::mutex mu_;
  std::shared_ptr<DB> db_;
  std::deque<service::Value> ahead_;
  Error aheadErr_;
  bool everConnected_ = false;
  std::mutex cancelMu_;
  std::unique_ptr<ResultSet> rows_;
  ResultSet* reading_ = nullptr;
  StopSignal stop_;
  std::atomic<bool> closing_{false};
};

}  // namespace

Result<std::shared_ptr<service::Input>> newSQLSelectInputFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res) {
  rowsInput::config c;
  VT_ASSIGN_OR_RETURN(c.driver, conf.FieldString({"driver"}));
  VT_ASSIGN_OR_RETURN(c.dsn, conf.FieldString({"dsn"}));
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
  b.format = placeholderFormatForDriver(c.driver);
  if (conf.Contains({"prefix"})) {
    VT_ASSIGN_OR_RETURN(b.prefix, conf.FieldString({"prefix"}));
  }
  if (conf.Contains({"suffix"})) {
    VT_ASSIGN_OR_RETURN(b.suffix, conf.FieldString({"suffix"}));
  }
  VT_ASSIGN_OR_RETURN(c.settings, connSettingsFromParsed(conf, res));
  c.text = [b, where] { return b.Build(where); };
  c.kind = "select";
  c.argsUsed = !where.empty();
  return std::shared_ptr<service::Input>(std::make_shared<rowsInput>(std::move(c), LoggerOf(res)));
}

Result<std::shared_ptr<service::Input>> newSQLRawInputFromConfig(const service::ParsedConfig& conf,
                                                                 const service::Resources& res) {
  rowsInput::config c;
  VT_ASSIGN_OR_RETURN(c.driver, conf.FieldString({"driver"}));
  VT_ASSIGN_OR_RETURN(c.dsn, conf.FieldString({"dsn"}));
  VT_ASSIGN_OR_RETURN(std::string q, conf.FieldString({"query"}));
  if (conf.Contains({"args_mapping"})) {
    VT_ASSIGN_OR_RETURN(c.args, service::FieldTarquish(conf, {"args_mapping"}));
  }
  VT_ASSIGN_OR_RETURN(c.settings, connSettingsFromParsed(conf, res));
  c.text = [q]() -> Result<std::string> { return q; };
  c.kind = "query";
  c.queryText = q;
  return std::shared_ptr<service::Input>(std::make_shared<rowsInput>(std::move(c), LoggerOf(res)));
}

}  // namespace morva::impl::sql
