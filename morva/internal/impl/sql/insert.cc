// The `sql_insert` output and processor: one row per message, one multi-row INSERT per batch.

#include <algorithm>
#include <iterator>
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

// The statement texts of one component: a batch whose messages all give k arguments reuses the
// text made for the first batch of its size, so a stream of full batches builds it once.
class insertTexts {
 public:
  // The returned text is shared, so a caller may go on using it after the cache has dropped its
  // entry. The key holds only the shape of the batch, not the builder, so one insertTexts must
  // serve a single InsertBuilder.
  Result<std::shared_ptr<const std::string>> Get(const InsertBuilder& b,
                                                 const std::vector<size_t>& groups) {
    // Empty groups count as not uniform, which also keeps the front() calls here and below off an
    // empty vector.
    bool uniform =
        !groups.empty() && std::all_of(groups.begin(), groups.end(),
                                       [&groups](size_t n) { return n == groups.front(); });
    // Groups such as {3, 2} have no single argument count to use as a key, so their text is built
    // anew each time and not kept.
    if (!uniform) {
      VT_ASSIGN_OR_RETURN(std::string text, b.Build(groups));
      return std::make_shared<const std::string>(std::move(text));
    }
    // Message count first, then arguments per message: 100 messages of 3 arguments give (100, 3).
    std::pair<size_t, size_t> shape(groups.size(), groups.front());
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& e : cache_) {
        if (e.first == shape) return e.second;
      }
    }
    // Built with the lock released, so other threads can look up their texts meanwhile. Two
    // threads that miss on the same shape both build it and both add it; the entries are equal and
    // the lookup takes the first.
    VT_ASSIGN_OR_RETURN(std::string text, b.Build(groups));
    auto made = std::make_shared<const std::string>(std::move(text));
    std::lock_guard<std::mutex> l(mu_);
    // Full batches and the few sizes of the last ones: a handful of texts in practice.
    if (cache_.size() >= kKept) cache_.erase(cache_.begin());
    cache_.emplace_back(shape, made);
    return made;
  }

 private:
  // Once eight texts are held, the next one pushes out the entry added longest ago, however often
  // it has been used.
  static constexpr size_t kKept = 8;
  std::mutex mu_;
  std::vector<std::pair<std::pair<size_t, size_t>, std::shared_ptr<const std::string>>> cache_;
};

// The arguments of a batch as one list and the size of each message's value group.
struct batchArgs {
  std::vector<Value> all;
  std::vector<size_t> groups;
  // Two calls with {a, b} and {c, d} leave all as a, b, c, d and groups as 2, 2. An empty list
  // still adds a group of 0, so groups has one entry per call.
  void add(std::vector<Value> args) {
    groups.push_back(args.size());
    all.insert(all.end(), std::make_move_iterator(args.begin()),
               std::make_move_iterator(args.end()));
  }
};

struct insertConfig {
  std::string driver, dsn;
  InsertBuilder builder;
  // Held by pointer because the mutex inside cannot be copied or moved; copies of the config share
  // one cache.
  std::shared_ptr<insertTexts> texts = std::make_shared<insertTexts>();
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
  // Chosen from the driver name, so the driver must have been read by now.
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
  // The base is initialised before c_, so it copies what it needs out of c before c is moved from.
  insertOutput(insertConfig c, service::Logger log, int threads)
      : pooledBatchOutput({c.driver, c.dsn, c.settings}, std::move(log), threads),
        c_(std::move(c)) {}

 private:
  // The first message whose arguments fail ends the write before Exec, so no row of that batch is
  // sent.
  Error write(const Context& ctx, const service::MessageBatch& b) override {
    batchArgs args;
    args.groups.reserve(b.size());
    // Sized for one argument per column; a mapping that gives more only makes the vector grow.
    args.all.reserve(b.size() * c_.builder.columns.size());
    std::optional<service::MessageBatchTarquishExecutor> exec;
    if (c_.args) exec.emplace(b.TarquishExecutor(*c_.args));
    for (size_t i = 0; i < b.size(); ++i) {
      std::vector<Value> one;
      if (exec) {
        VT_ASSIGN_OR_RETURN(one, MessageArgs(*exec, static_cast<int64_t>(i)));
      }
      // Added without a mapping too, as an empty group, so that groups keeps one entry per
      // message.
      args.add(std::move(one));
    }
    VT_ASSIGN_OR_RETURN(std::shared_ptr<const std::string> text,
                        c_.texts->Get(c_.builder, args.groups));
    Result<int64_t> r = db_->Exec(ctx, *text, args.all);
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
    batchArgs args;
    args.groups.reserve(b.size());
    args.all.reserve(b.size() * c_.builder.columns.size());
    std::optional<service::MessageBatchTarquishExecutor> exec;
    if (c_.args) exec.emplace(b.TarquishExecutor(*c_.args));
    for (size_t i = 0; i < b.size(); ++i) {
      std::vector<Value> one;
      if (exec) {
        // Unlike in the output, a message without arguments is left out of the statement and the
        // others go on: if the second of three gives none, groups has two entries. The batch
        // returned at the end still holds all three.
        std::optional<std::vector<Value>> a =
            processorArgs(*exec, static_cast<int64_t>(i), b[i], log());
        if (!a) continue;
        one = std::move(*a);
      }
      args.add(std::move(one));
    }
    // Not returned at once, so that a failed build is logged in the same place as a failed Exec.
    Result<std::shared_ptr<const std::string>> text = c_.texts->Get(c_.builder, args.groups);
    Error err = text.ok() ? Error() : text.error();
    if (!err) {
      Result<int64_t> r = db_->Exec(ctx, **text, args.all);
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
  // The database is opened while the processor is being made, so a failure to open is returned
  // from here and no processor exists. It must come before c is moved below.
  VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, OpenNow(LoggerOf(res), c.driver, c.dsn, c.settings));
  return std::shared_ptr<service::BatchProcessor>(
      std::make_shared<insertProcessor>(std::move(c), LoggerOf(res), std::move(db)));
}

}  // namespace morva::impl::sql
