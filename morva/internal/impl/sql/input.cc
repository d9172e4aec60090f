// The `sql_select` and `sql_raw` inputs: one query when they connect, one message per row.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/sql/components.h"
#include "morva/internal/message/ack_func.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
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

// Rows are fetched on the input's pool a chunk at a time, ahead of the reads: while the stream
// hands on the rows of one chunk, the pool already fetches the next, and a read waits only when
// the rows have not arrived yet. A fetch belongs to the input, not to the read that started it:
// a read whose context ends stops waiting, while the rows go on arriving for the next read
// (nothing of the result is lost or read twice); Close stops a fetch in progress.
//
// A row fetched ahead is there for ReadBatchNow, which the stream's read loop asks first, so a row
// costs no coroutine of its own; each row is a message of its own, its structured content the row,
// acknowledged by nothing (the input cannot give a row again). The fetch makes each row's message
// and hands the rows over a chunk at a time, so that the stream's side of a row is taking it.
class rowsInput final : public component::input::Async,
                        public std::enable_shared_from_this<rowsInput> {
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
    co_return service::publicToInternalErr(co_await std::move(t));
  }

  Task<Result<component::input::ReadResult>> ReadBatch(Context ctx) override {
    for (;;) {
      std::optional<vt::core::Event> fetched;
      std::optional<Result<component::input::ReadResult>> now = readNow(&fetched);
      if (now) co_return std::move(*now);
      Error err = co_await vt::core::WaitEvent(*fetched, ctx);
      if (err) co_return err;
    }
  }

  std::optional<Result<component::input::ReadResult>> ReadBatchNow(const Context&) override {
    std::optional<vt::core::Event> fetched;
    return readNow(&fetched);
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
  // A row's message, made by the fetch.
  struct aheadRow {
    message::Batch batch;
    size_t bytes;
  };
  // What a read gives now: a row, an error (also the end of input), or neither yet.
  struct step {
    std::optional<message::Batch> batch;
    Error err;
  };

  static Task<void> closer(std::shared_ptr<rowsInput> self) {
    std::function<int()> fn = [self] {
      self->setRows(nullptr);
      std::lock_guard<std::mutex> l(self->mu_);
      self->open_ = false;
      self->ahead_.clear();
      self->frontAt_ = 0;
      self->aheadRows_ = 0;
      self->aheadBytes_ = 0;
      if (self->db_) self->db_->Close();
      self->db_.reset();
      return 0;
    };
    Task<int> t = self->pool_.Run<int>(std::move(fn));
    co_await std::move(t);
    self->stop_.hasStopped.Set();
  }

  static Task<void> fetcher(std::shared_ptr<rowsInput> self) {
    std::function<int()> fn = [self] {
      self->fetch();
      return 0;
    };
    Task<int> t = self->pool_.Run<int>(std::move(fn));
    co_await std::move(t);
  }

  // Sets the result set (rowsMu_ is taken here: never call with it held).
  void setRows(std::unique_ptr<ResultSet> r) {
    std::lock_guard<std::mutex> rl(rowsMu_);
    {
      std::lock_guard<std::mutex> l(cancelMu_);
      reading_ = r.get();
    }
    rows_ = std::move(r);
  }

  Error connect(const Context& ctx) {
    std::lock_guard<std::mutex> cl(connectMu_);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (db_) return Error();
    }
    if (stop_.hardStop.IsSet()) return service::ErrNotConnected();
    VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, sqlOpenWithReworks(ctx, log_, c_.driver, c_.dsn,
                                                                   c_.settings.initVerifyConn));
    Result<std::unique_ptr<ResultSet>> rows = query(ctx, db);
    if (!rows.ok()) {
      db->Close();
      return rows.error();
    }
    setRows(std::move(*rows));
    {
      // Close looks at db_ under mu_ after raising hard stop: a Close that came first and saw no
      // pool is seen here, and this Connect closes what it opened.
      std::lock_guard<std::mutex> l(mu_);
      if (!stop_.hardStop.IsSet()) {
        db_ = std::move(db);
        open_ = true;
        everConnected_ = true;
        return Error();
      }
    }
    setRows(nullptr);
    db->Close();
    return service::ErrNotConnected();
  }

  Result<std::unique_ptr<ResultSet>> query(const Context& ctx, const std::shared_ptr<DB>& db) {
    c_.settings.apply(ctx, *db, log_);
    std::vector<Value> args;
    if (c_.args) {
      Result<value::Value> v = c_.args->Query(value::Value());
      if (!v.ok()) return v.error();
      VT_ASSIGN_OR_RETURN(args, ArgsOf(service::WrapValue(std::move(*v))));
      if (!c_.argsUsed) args.clear();
    }
    VT_ASSIGN_OR_RETURN(std::string text, c_.text());
    // The rows outlive Connect: Close stops reading them, a Read's context bounds its wait.
    return db->Query(Context::Background(), text, args);
  }

  static message::Batch messageOf(Value row) {
    message::Part p;
    p.SetStructuredMut(std::move(row));
    message::Batch b;
    b.Append(std::move(p));
    return b;
  }

  // The read there now (a row, a failure or the end), starting a fetch when one is due; nothing
  // while the rows are still being fetched, and then fetched is the fetch's event to wait for.
  std::optional<Result<component::input::ReadResult>> readNow(
      std::optional<vt::core::Event>* fetched) {
    bool start = false;
    step st = next(fetched, &start);
    if (start) vt::core::Spawn(fetcher(shared_from_this()));
    if (st.batch) {
      return component::input::ReadResult{std::move(*st.batch), message::NoopAck};
    }
    if (st.err) return Result<component::input::ReadResult>(std::move(st.err));
    return std::nullopt;
  }

  // A row fetched ahead, the failure or the end after the last of them, or nothing yet (fetched
  // is then set to the event of the fetch to wait for). start tells the caller to start a fetch:
  // one is started when nothing is ahead and also once the rows ahead run low.
  step next(std::optional<vt::core::Event>* fetched, bool* start) {
    std::lock_guard<std::mutex> l(mu_);
    if (!ahead_.empty()) {
      std::vector<aheadRow>& chunk = ahead_.front();
      aheadRow& r = chunk[frontAt_];
      step st{std::move(r.batch), Error()};
      aheadBytes_ -= r.bytes;
      --aheadRows_;
      if (++frontAt_ == chunk.size()) {
        ahead_.pop_front();
        frontAt_ = 0;
      }
      if (open_ && !fetching_ && !aheadErr_ && aheadRows_ < kRefillBelow &&
          aheadBytes_ < kRefillBelowBytes) {
        *start = beginFetchLocked();
      }
      return st;
    }
    if (aheadErr_) return step{std::nullopt, std::exchange(aheadErr_, Error())};
    if (!db_ && !open_) return step{std::nullopt, component::ErrNotConnected()};
    if (!open_) return step{std::nullopt, component::ErrTypeClosed()};
    if (!fetching_) *start = beginFetchLocked();
    *fetched = fetched_;
    return step{};
  }

  bool beginFetchLocked() {
    fetching_ = true;
    fetched_ = vt::core::Event();
    return true;
  }

  // Reads chunks of up to kChunk rows (within kChunkBytes) into the rows ahead, handing over
  // each, until the rows ahead reach the read-ahead mark. Only the rows that have arrived are
  // waited for beyond the first of a chunk, so a slow result hands out each row as it comes. A
  // failure comes after the rows read before it.
  void fetch() {
    for (;;) {
      std::vector<aheadRow> got;
      size_t chunkBytes = 0;
      Error failed;
      bool ended = false;
      {
        std::lock_guard<std::mutex> rl(rowsMu_);
        if (!rows_ || stop_.hardStop.IsSet()) {
          ended = true;
        } else {
          got.reserve(kChunk);
          while (got.size() < kChunk && chunkBytes < kChunkBytes) {
            Result<bool> more = rows_->Next(Context::Background());
            if (!more.ok()) {
              failed = more.error();
              break;
            }
            if (!*more) {
              ended = true;
              break;
            }
            Value row = rows_->RowObject();
            size_t n = ApproxSize(row);
            chunkBytes += n;
            got.push_back(aheadRow{messageOf(std::move(row)), n});
            if (stop_.hardStop.IsSet() || !rows_->Ready()) break;
          }
        }
      }
      if (failed || ended) setRows(nullptr);
      std::shared_ptr<DB> dropped;
      vt::core::Event done;
      bool goOn = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!got.empty()) {
          aheadRows_ += got.size();
          aheadBytes_ += chunkBytes;
          ahead_.push_back(std::move(got));
        }
        if (failed) {
          // A failed result is not the end of the table: drop the pool so that the next Connect
          // reads the rows again rather than the stream ending with part of them.
          log_.Errorf("failed reading rows: %v", failed.message());
          aheadErr_ = failed;
          dropped = std::move(db_);
        }
        if (failed || ended) open_ = false;
        // Until the rows ahead reach the read-ahead mark, this fetch goes on with the next
        // chunk in the same turn of the pool; the reads waiting now are woken for the rows
        // handed over so far. Filling up to a mark well above the refill mark keeps a fetch
        // running for thousands of rows rather than one for each few the stream takes: each
        // fetch costs the stream's loop a hand-over from the pool's thread, and an early refill
        // starts while the stream still has rows to take, so it rarely has to wait.
        goOn = open_ && !stop_.hardStop.IsSet() && aheadRows_ < kAheadRows &&
               aheadBytes_ + kChunkBytes <= kReadAheadBytes;
        done = fetched_;
        if (goOn) {
          fetched_ = vt::core::Event();
        } else {
          fetching_ = false;
        }
      }
      if (dropped) dropped->Close();
      done.Set();
      if (!goOn) return;
    }
  }

  config c_;
  service::Logger log_;
  service::BlockingPool pool_{1};
  // A fetch hands over chunks of up to kChunk rows (kChunkBytes) until kAheadRows rows (or
  // kReadAheadBytes) are ahead; the next starts once fewer than kRefillBelow rows (and less
  // than kRefillBelowBytes) are left.
  static constexpr size_t kChunk = 256;
  static constexpr size_t kAheadRows = 4096;
  static constexpr size_t kRefillBelow = 1024;
  static constexpr size_t kChunkBytes = 1 << 20;
  static constexpr size_t kReadAheadBytes = 2 << 20;
  static constexpr size_t kRefillBelowBytes = kReadAheadBytes / 4;
  std::mutex connectMu_;
  std::mutex mu_;  // guards what follows up to rowsMu_
  std::shared_ptr<DB> db_;
  bool open_ = false;  // rows_ holds a result with rows still to come
  bool fetching_ = false;
  vt::core::Event fetched_;  // set when the fetch in flight has ended
  // The rows ahead, in the chunks the fetch handed over; the front chunk's rows before frontAt_
  // have been taken.
  std::deque<std::vector<aheadRow>> ahead_;
  size_t frontAt_ = 0;
  size_t aheadRows_ = 0;
  size_t aheadBytes_ = 0;
  Error aheadErr_;
  bool everConnected_ = false;
  std::mutex rowsMu_;  // held by a fetch while it reads rows_
  std::unique_ptr<ResultSet> rows_;
  std::mutex cancelMu_;
  ResultSet* reading_ = nullptr;
  StopSignal stop_;
  std::atomic<bool> closing_{false};
};

}  // namespace

Result<component::input::AsyncPtr> newSQLSelectInputFromConfig(const service::ParsedConfig& conf,
                                                               const service::Resources& res) {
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
  return component::input::AsyncPtr(std::make_shared<rowsInput>(std::move(c), LoggerOf(res)));
}

Result<component::input::AsyncPtr> newSQLRawInputFromConfig(const service::ParsedConfig& conf,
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
  return component::input::AsyncPtr(std::make_shared<rowsInput>(std::move(c), LoggerOf(res)));
}

}  // namespace morva::impl::sql
