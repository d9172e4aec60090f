/*
 * Stores message batches as rows of a SQLite table and hands them out with ack functions that
 * delete the row on success or stamp it for another read on error. A write runs the
 * pre-processors, encodes the batches, inserts them in one statement, acks its caller and then
 * wakes waiting readers. A read serves the in-memory queue first; when that is empty it fetches
 * one row, decodes it, runs the post-processors and queues the resulting parts. SQL steps run on a
 * one-thread pool, which owns the handle and read cursors, while a mutex guards the queue, the two
 * state flags and the wake event.
 */
#include "morva/internal/impl/sql/sqlite_buffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/sql/batch_v0.h"
#include "morva/internal/impl/sql/components.h"
#include "morva/public/service/errors.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::sql {

using pub::service::AckFunc;
using pub::service::BatchReadResult;
using pub::service::MessageBatch;
using pub::service::OwnedProcessor;
using vt::core::Clock;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Marks a row that was never requeued. As the largest possible value it sorts after real requeue
// times, so requeued rows are read ahead of fresh ones.
constexpr int64_t maxRequeue = std::numeric_limits<int64_t>::max();

// Each statement gets a fresh back-off: 1 ms first, growing by 1.5 up to 50 ms, each wait drawn
// within ±50 %, given up once a further wait would pass 1 s since the first attempt.
class busyBackOff {
 public:
  explicit busyBackOff(Clock& clock) : clock_(clock), start_(clock.Now()) {}
  // Growth applies to the undrawn interval, so the bases run 1, 1.5, 2.25 ms and so on whatever
  // was drawn. The cap also applies to the base, so a single wait can come close to 75 ms.
  std::optional<Duration> Next() {
    std::uniform_real_distribution<double> d(0.5, 1.5);
    Duration wait = std::chrono::duration_cast<Duration>(interval_ * d(rng()));
    if (clock_.Since(start_) + wait > std::chrono::seconds(1)) return std::nullopt;
    interval_ = std::min(std::chrono::duration_cast<Duration>(interval_ * 1.5),
                         Duration(std::chrono::milliseconds(50)));
    return wait;
  }

 private:
  // The generator has no lock of its own, so each thread seeds and keeps one.
  static std::mt19937_64& rng() {
    thread_local std::mt19937_64 r{std::random_device{}()};
    return r;
  }
  Clock& clock_;
  vt::core::TimePoint start_;
  Duration interval_ = std::chrono::milliseconds(1);
};

// Relies on the marker that liteErr appends; changing that text there would stop retries.
bool retryableErr(const Error& err) {
  return err.message().find("SQLITE_BUSY") != std::string::npos;
}

Error liteErr(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte holds the primary code, so extended busy codes match too: 517 & 0xff is 5,
  // SQLITE_BUSY.
  if ((rc & 0xff) == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return Error("sqlite: " + text);
}

const Error& errConnClosed() {
  static const Error e("connection closed");
  return e;
}

// A fetch that finds no row is a success with found false, which keeps an empty table apart from a
// failure.
struct fetched {
  bool found = false;
  int64_t id = 0;
  std::string content;
};

// Must be owned by a shared_ptr: queued steps and ack functions capture shared_from_this(), so the
// buffer lives until the last of them is gone.
class sqliteBuffer final : public pub::service::BatchBuffer,
                           public std::enable_shared_from_this<sqliteBuffer> {
 public:
  sqliteBuffer(sqlite3* db, std::vector<OwnedProcessor> pre, std::vector<OwnedProcessor> post,
               Clock& clock, int64_t lastRequeue)
      : db_(db),
        pre_(std::move(pre)),
        post_(std::move(post)),
        clock_(clock),
        lastRequeue_(lastRequeue) {}
  ~sqliteBuffer() override {
    // Close sets db_ to null, so the handle is closed here only if Close never got to it.
    if (db_) sqlite3_close_v2(db_);
  }

  Task<Error> WriteBatch(Context ctx, MessageBatch b, AckFunc ack) override {
    if (isClosed()) co_return pub::service::ErrEndOfBuffer();
    std::vector<MessageBatch> batches;
    batches.push_back(std::move(b));
    if (!pre_.empty()) {
      Task<Result<std::vector<MessageBatch>>> t =
          pub::service::ExecuteProcessors(ctx, pre_, std::move(batches));
      Result<std::vector<MessageBatch>> r = co_await std::move(t);
      if (!r.ok()) co_return r.error();
      batches = std::move(*r);
    }
    // A VALUES clause needs at least one group, so a batch the pre-processors dropped entirely is
    // refused before any SQL is built.
    if (batches.empty()) {
      co_return Error("insert statements must have at least one set of values or select clause");
    }
    // Shared rather than copied, because each retry copies the function; the bound blobs also
    // point into these strings while the statement runs.
    auto rows = std::make_shared<std::vector<std::string>>();
    for (const MessageBatch& mb : batches) {
      std::string enc;
      if (Error err = appendBatchV0(mb, &enc)) co_return err;
      rows->push_back(std::move(enc));
    }
    auto self = shared_from_this();
    std::function<Result<int64_t>()> insert = [self, rows] { return self->insertRows(*rows); };
    Task<Result<int64_t>> t = withRetries<int64_t>(ctx, std::move(insert));
    Result<int64_t> r = co_await std::move(t);
    if (!r.ok()) co_return r.error();
    // The ack comes after the insert has succeeded, so a failed insert leaves it uncalled and the
    // caller gets the error instead.
    Task<Error> at = ack(ctx, Error());
    if (Error err = co_await std::move(at)) co_return err;
    broadcast();
    co_return Error();
  }

  Task<Result<BatchReadResult>> ReadBatch(Context ctx) override {
    for (;;) {
      vt::core::Event wake;
      bool eoi = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Parts already queued are handed out before the closed flag is looked at.
        if (!pending_.empty()) {
          BatchReadResult out = std::move(pending_.front());
          pending_.pop_front();
          co_return out;
        }
        if (closed_) co_return pub::service::ErrEndOfBuffer();
        // Taken before the query. A write that lands between an empty result and the wait fires
        // this very event, so the wait ends at once instead of missing the row.
        wake = wake_;
        eoi = endOfInput_;
      }
      if (ctx.IsDone()) co_return ctx.Err();
      auto self = shared_from_this();
      std::function<Result<fetched>()> fetch = [self] { return self->tryGetBatch(); };
      Task<Result<fetched>> ft = withRetries<fetched>(ctx, std::move(fetch));
      Result<fetched> row = co_await std::move(ft);
      if (!row.ok()) {
        // A fetch that failed because the handle was closed meanwhile goes round again and ends
        // with the end-of-buffer error, not a SQL error.
        if (isClosed()) continue;
        co_return row.error();
      }
      if (!row->found) {
        // Uses the flag as it was before the query, so rows stored before the end of input are
        // still found. If the flag was set later, the broadcast wakes this reader for another
        // look.
        if (eoi) co_return pub::service::ErrEndOfBuffer();
        Error err = co_await vt::core::WaitEvent(wake, ctx);
        if (err) co_return err;
        continue;
      }
      Result<MessageBatch> batch = readBatch(row->content);
      if (!batch.ok()) co_return batch.error();
      // A stored batch without messages is left stored; the next row is read.
      if (batch->empty()) continue;
      std::vector<MessageBatch> parts;
      parts.push_back(std::move(*batch));
      if (!post_.empty()) {
        Task<Result<std::vector<MessageBatch>>> t =
            pub::service::ExecuteProcessors(ctx, post_, std::move(parts));
        Result<std::vector<MessageBatch>> r = co_await std::move(t);
        if (!r.ok()) co_return r.error();
        parts = std::move(*r);
      }
      // Queues the parts and loops; the next pass takes the first from the queue, or another
      // reader may take it.
      toAckableBatches(row->id, std::move(parts));
    }
  }

  // Readers go on draining stored rows; the wake-up lets those already waiting see the flag.
  void EndOfInput() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      endOfInput_ = true;
    }
    broadcast();
  }

  Task<Error> Close(Context) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Set before the handle is closed, so a reader whose fetch then fails already sees the
      // buffer as closed.
      closed_ = true;
    }
    auto self = shared_from_this();
    // Runs on the pool thread so that the handle is never closed in the middle of a statement.
    // Later steps find db_ null and return an error, and a second Close finds nothing left to do.
    std::function<Error()> fn = [self] {
      int rc = self->db_ ? sqlite3_close_v2(self->db_) : SQLITE_OK;
      self->db_ = nullptr;
      return rc == SQLITE_OK ? Error() : Error(std::string("sqlite: ") + sqlite3_errstr(rc));
    };
    Task<Error> t = pool_.Run<Error>(std::move(fn));
    Error err = co_await std::move(t);
    // Readers waiting for a row learn of the close now rather than when their context ends.
    broadcast();
    co_return err;
  }

 private:
  bool isClosed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  void broadcast() {
    vt::core::Event fire;
    {
      std::lock_guard<std::mutex> l(mu_);
      fire = wake_;
      // Later readers need an unfired event, or their wait would return immediately. Firing
      // happens after the lock is released, since a woken reader takes the same mutex.
      wake_ = vt::core::Event();
    }
    fire.Set();
  }

  // Runs fn on the buffer's thread, again after a randomised timer wait while SQLite reports
  // the database busy; the thread is free during the waits.
  template <class T>
  Task<Result<T>> withRetries(Context ctx, std::function<Result<T>()> fn) {
    busyBackOff bo(clock_);
    for (;;) {
      // Run consumes its argument, so fn itself is kept for the next attempt.
      std::function<Result<T>()> attempt = fn;
      Task<Result<T>> t = pool_.Run<Result<T>>(std::move(attempt));
      Result<T> r = co_await std::move(t);
      if (r.ok() || !retryableErr(r.error())) co_return r;
      std::optional<Duration> wait = bo.Next();
      // Giving up, or a context that ends during the sleep, returns the last busy error.
      if (!wait) co_return r;
      Error err = co_await vt::core::Sleep(ctx, *wait, clock_);
      if (err) co_return r;
    }
  }

  // Blocking steps, on the buffer's thread.
  Result<int64_t> insertRows(const std::vector<std::string>& rows) {
    if (!db_) return errConnClosed();
    std::string text = "INSERT INTO messages (content,requeue) VALUES ";
    // Three rows give "(?,?),(?,?),(?,?)". Being one statement, the insert stores all rows or
    // none.
    for (size_t i = 0; i < rows.size(); ++i) text += i ? ",(?,?)" : "(?,?)";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return liteErr(db_, rc);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      // Parameters count from 1: row 0 binds 1 and 2, row 1 binds 3 and 4. SQLITE_STATIC makes no
      // copy, so rows must stay unchanged until the statement is finalized.
      sqlite3_bind_blob64(st, static_cast<int>(2 * i + 1), rows[i].data(), rows[i].size(),
                          SQLITE_STATIC);
      sqlite3_bind_int64(st, static_cast<int>(2 * i + 2), maxRequeue);
    }
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return liteErr(db_, rc);
    return static_cast<int64_t>(rows.size());
  }

  // Reads the next row and moves one cursor past it at once, without waiting for the ack, so a row
  // still being processed is not handed out twice. Example: with fresh rows 1 and 2, row 1 is read
  // and nextIndex_ becomes 2. If row 1 is then requeued at time 100, it is read next and
  // requeueFrom_ becomes 100; row 2 follows.
  Result<fetched> tryGetBatch() {
    if (!db_) return errConnClosed();
    // The id condition matches never-requeued rows only, so a requeued row is read through
    // the requeue cursor alone and never moves the id cursor.
    const char* q =
        "SELECT id, content, requeue FROM messages WHERE (id >= ? AND requeue = ?) OR "
        "(requeue > ? AND requeue <> ?) ORDER BY requeue, id LIMIT 1";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, q, -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return liteErr(db_, rc);
    }
    sqlite3_bind_int64(st, 1, nextIndex_);
    sqlite3_bind_int64(st, 2, maxRequeue);
    sqlite3_bind_int64(st, 3, requeueFrom_);
    sqlite3_bind_int64(st, 4, maxRequeue);
    rc = sqlite3_step(st);
    fetched out;
    if (rc == SQLITE_ROW) {
      out.found = true;
      out.id = sqlite3_column_int64(st, 0);
      const void* p = sqlite3_column_blob(st, 1);
      // SQLite returns a null pointer for a zero-length blob, hence the fallback. The bytes are
      // copied because finalizing the statement frees them.
      out.content.assign(static_cast<const char*>(p ? p : ""), sqlite3_column_bytes(st, 1));
      int64_t requeue = sqlite3_column_int64(st, 2);
      if (requeue != maxRequeue) {
        requeueFrom_ = requeue;
      } else {
        nextIndex_ = out.id + 1;
      }
    } else if (rc != SQLITE_DONE) {
      Error err = liteErr(db_, rc);
      sqlite3_finalize(st);
      return err;
    }
    sqlite3_finalize(st);
    return out;
  }

  // Runs a statement that returns no rows; b is bound only when nargs exceeds 1. Matching no row
  // still counts as success, so deleting an absent id is no error.
  Result<int64_t> runOnRow(const char* text, int64_t a, int64_t b, int nargs) {
    if (!db_) return errConnClosed();
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, text, -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return liteErr(db_, rc);
    }
    sqlite3_bind_int64(st, 1, a);
    if (nargs > 1) sqlite3_bind_int64(st, 2, b);
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return liteErr(db_, rc);
    return int64_t{0};
  }

  Result<int64_t> requeueRow(int64_t id) {
    int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch())
            .count();
    // Strictly increasing, since the requeue cursor passes only later times.
    int64_t t = std::max(now, lastRequeue_ + 1);
    Result<int64_t> r = runOnRow("UPDATE messages SET requeue = ? WHERE id = ?", t, id, 2);
    // Moves only on success, so a busy attempt uses up no value.
    if (r.ok()) lastRequeue_ = t;
    return r;
  }

  // Static with self passed by value, so the coroutine frame keeps the buffer alive. Once a
  // requeue is stored the result is success: err selects the path and is not returned.
  static Task<Error> finalAck(std::shared_ptr<sqliteBuffer> self, int64_t id, Context ctx,
                              Error err) {
    if (err) {
      std::function<Result<int64_t>()> fn = [self, id] { return self->requeueRow(id); };
      Task<Result<int64_t>> t = self->withRetries<int64_t>(ctx, std::move(fn));
      Result<int64_t> r = co_await std::move(t);
      // The requeued row is readable again, so waiting readers must look. A delete adds nothing to
      // read and wakes nobody.
      self->broadcast();
      co_return r.ok() ? Error() : r.error();
    }
    std::function<Result<int64_t>()> fn = [self, id] {
      return self->runOnRow("DELETE FROM messages WHERE id = ?", id, 0, 1);
    };
    Task<Result<int64_t>> t = self->withRetries<int64_t>(ctx, std::move(fn));
    Result<int64_t> r = co_await std::move(t);
    co_return r.ok() ? Error() : r.error();
  }

  // Shared by the acks of all parts cut from one row; ran lets only one of them settle the row.
  struct countdown {
    std::atomic<int64_t> left;
    std::atomic<bool> ran{false};
  };

  // Settles the row on the first error or on the last success. With three parts, two successes
  // lower left to 1 and do nothing, and the third deletes the row. If the second fails instead,
  // the whole row is requeued at once, including the part already acked, and the third ack returns
  // success without touching the row.
  static Task<Error> partAck(std::shared_ptr<sqliteBuffer> self, int64_t id,
                             std::shared_ptr<countdown> cd, Context ctx, Error err) {
    int64_t left = cd->left.fetch_sub(1) - 1;
    if (left > 0 && !err) co_return Error();
    // An error and the final success can arrive together on different threads; the exchange picks
    // one winner.
    if (cd->ran.exchange(true)) co_return Error();
    Task<Error> t = finalAck(std::move(self), id, std::move(ctx), std::move(err));
    co_return co_await std::move(t);
  }

  void toAckableBatches(int64_t id, std::vector<MessageBatch> parts) {
    if (parts.empty()) return;
    auto self = shared_from_this();
    // Held across the whole loop, so the parts of one row stay adjacent in the queue and no reader
    // can ack one before the counter is set up.
    std::lock_guard<std::mutex> l(mu_);
    if (parts.size() == 1) {
      AckFunc ack = [self, id](Context ctx, Error err) { return finalAck(self, id, ctx, err); };
      pending_.push_back(BatchReadResult{std::move(parts[0]), std::move(ack)});
      return;
    }
    auto cd = std::make_shared<countdown>();
    cd->left = static_cast<int64_t>(parts.size());
    for (MessageBatch& p : parts) {
      AckFunc ack = [self, id, cd](Context ctx, Error err) {
        return partAck(self, id, cd, ctx, err);
      };
      pending_.push_back(BatchReadResult{std::move(p), std::move(ack)});
    }
  }

  // Null once Close has run.
  sqlite3* db_;
  std::vector<OwnedProcessor> pre_, post_;
  Clock& clock_;
  // One thread: every statement on the handle, and the cursors, belong to it.
  pub::service::BlockingPool pool_{1};
  // Lowest id a fresh row may have to be read. Both cursors start at 0 in a new buffer, so rows
  // left unacked by an earlier run are read again.
  int64_t nextIndex_ = 0;
  int64_t requeueFrom_ = 0;
  // Highest requeue time stored so far, seeded from the table when the buffer is opened.
  int64_t lastRequeue_;

  std::mutex mu_;
  std::deque<BatchReadResult> pending_;
  bool endOfInput_ = false;
  bool closed_ = false;
  // Fired and replaced on every wake-up of waiting readers.
  vt::core::Event wake_;
};

// AUTOINCREMENT matters to the id cursor. Without it, once row 7 was read and deleted, a new row
// could get id 7 again and lie below nextIndex_, unread. The TEXT column keeps bound blobs as they
// are, without conversion.
const char* kOpenStatement =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = FULL;\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "  id       INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  content  TEXT NOT NULL,\n"
    "  requeue  INTEGER NOT NULL\n"
    ")\n";

}  // namespace

// The buffer keeps a reference to clock, which must outlive it.
Result<std::shared_ptr<pub::service::BatchBuffer>> NewSQLiteBuffer(const std::string& path,
                                                                   std::vector<OwnedProcessor> pre,
                                                                   std::vector<OwnedProcessor> post,
                                                                   Clock& clock) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually yields a handle even when opening fails; its message has to be read before
    // the handle is closed.
    Error err = liteErr(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  char* msg = nullptr;
  rc = sqlite3_exec(db, kOpenStatement, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) {
    Error err = liteErr(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  // Requeue times kept from an earlier run must stay below new ones, even if the clock has gone
  // back. MAX over no rows yields one NULL row, which reads as 0.
  int64_t last = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT MAX(requeue) FROM messages WHERE requeue <> ?", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, maxRequeue);
    if (sqlite3_step(st) == SQLITE_ROW) last = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return std::shared_ptr<pub::service::BatchBuffer>(
      std::make_shared<sqliteBuffer>(db, std::move(pre), std::move(post), clock, last));
}

Result<std::shared_ptr<pub::service::BatchBuffer>> newSQLiteBufferFromConfig(
    const pub::service::ParsedConfig& conf, const pub::service::Resources&) {
  VT_ASSIGN_OR_RETURN(std::string path, conf.FieldString({"path"}));
  std::vector<OwnedProcessor> pre, post;
  // Both processor lists are optional; an absent one stays empty and its step is skipped.
  if (conf.Contains({"pre_processors"})) {
    VT_ASSIGN_OR_RETURN(pre, pub::service::FieldProcessorList(conf, {"pre_processors"}));
  }
  if (conf.Contains({"post_processors"})) {
    VT_ASSIGN_OR_RETURN(post, pub::service::FieldProcessorList(conf, {"post_processors"}));
  }
  return NewSQLiteBuffer(path, std::move(pre), std::move(post), vt::core::SystemClock());
}

}  // namespace morva::impl::sql
