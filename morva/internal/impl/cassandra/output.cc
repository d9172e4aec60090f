// The `cassandra` output: one statement per message with values from `args_mapping`; a batch
// of several messages is one CQL batch.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "morva/internal/impl/cassandra/client.h"
#include "morva/internal/impl/cassandra/components.h"
#include "morva/internal/impl/cassandra/session.h"
#include "morva/internal/value/type.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::cassandra {

using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

// Writes message batches through one shared session. WriteBatch may overlap with Connect and
// Close: connLock_ guards session_, and each call works on its own shared_ptr copy once the lock
// is released.
class cassandraWriter final : public service::BatchOutput {
 public:
  cassandraWriter(service::Logger log, std::string query, clientConf conf,
                  std::shared_ptr<pub::tarquish::Executor> args, BatchType batchType,
                  Consistency consistency)
      : log_(std::move(log)),
        query_(std::move(query)),
        clientConf_(std::move(conf)),
        argsMapping_(std::move(args)),
        batchType_(batchType),
        consistency_(consistency) {}

  // Works in three steps: look for a session under the shared lock, open one with no lock held,
  // then store it under the exclusive lock. With a session already in place it succeeds at once.
  Task<Error> Connect(Context ctx) override {
    {
      std::shared_lock<std::shared_mutex> l(connLock_);
      if (session_) co_return Error();
    }
    ClusterConfig cfg = clientConf_.Create();
    // Replaces whatever level Create chose with the output's own. The same level is also passed
    // along with each statement and batch below.
    cfg.consistency = consistency_;
    // The lock is not held across the wait; a session opened meanwhile by another Connect wins.
    Result<std::shared_ptr<Session>> s = co_await Session::Open(ctx, std::move(cfg));
    if (!s.ok()) co_return Errorf("creating Cassandra session: %w", s.error());
    std::unique_lock<std::shared_mutex> l(connLock_);
    // The first check went stale during the wait, so it is repeated here. If two Connects both saw
    // null and both opened a session, the second to arrive closes its own and still reports
    // success; overwriting session_ would drop the first session without closing it.
    if (session_) {
      (*s)->Close();
    } else {
      session_ = *s;
    }
    co_return Error();
  }

  Task<Error> WriteBatch(Context ctx, service::MessageBatch b) override {
    std::shared_ptr<Session> s;
    {
      // The lock covers just the pointer copy. A shared_mutex must be released by the thread that
      // took it, and a coroutine may resume on another thread after co_await, so no lock may be
      // held across the waits below.
      std::shared_lock<std::shared_mutex> l(connLock_);
      s = session_;
    }
    if (!s) co_return service::ErrNotConnected();
    // A lone message goes out as a plain statement, without the batch wrapping. Any other size,
    // zero included, takes the batch path.
    if (b.size() == 1) co_return co_await writeRow(ctx, s, b);
    co_return co_await writeBatch(ctx, s, b);
  }

  // Takes the session out under the lock and closes it after the lock is released. Moving from the
  // shared_ptr leaves session_ null, so a second Close does nothing and later writes report not
  // connected. A write already under way keeps the object alive through its own copy, though the
  // session is closed beneath it.
  Task<Error> Close(Context) override {
    std::shared_ptr<Session> s;
    {
      std::unique_lock<std::shared_mutex> l(connLock_);
      s = std::move(session_);
    }
    if (s) s->Close();
    co_return Error();
  }

 private:
  // The batch and session are taken by value so that they live in the coroutine's frame for as
  // long as Exec is awaited.
  Task<Error> writeRow(Context ctx, std::shared_ptr<Session> s, service::MessageBatch b) {
    Result<std::vector<value::Value>> args = mapArgs(b, 0);
    if (!args.ok()) co_return Errorf("parsing args: %w", args.error());
    co_return co_await s->Exec(ctx, query_, std::move(*args), consistency_);
  }

  // Maps the arguments of the whole batch before sending anything. If message 1 of 3 fails to map,
  // the call returns an error naming part 1, counted from zero, and no row of the batch is sent.
  Task<Error> writeBatch(Context ctx, std::shared_ptr<Session> s, service::MessageBatch b) {
    std::vector<std::vector<value::Value>> all;
    all.reserve(b.size());
    for (size_t i = 0; i < b.size(); ++i) {
      Result<std::vector<value::Value>> args = mapArgs(b, i);
      if (!args.ok()) co_return Errorf("parsing args for part: %d: %w", i, args.error());
      all.push_back(std::move(*args));
    }
    co_return co_await s->Batch(ctx, batchType_, query_, std::move(all), consistency_);
  }

  // Runs the mapping for message i with the whole batch as its context and returns the resulting
  // array as the bound values, in order. Without a mapping the list is empty, which suits a query
  // that has no placeholders.
  Result<std::vector<value::Value>> mapArgs(const service::MessageBatch& b, size_t i) const {
    std::vector<value::Value> out;
    if (!argsMapping_) return out;
    service::MessageBatchTarquishExecutor exec = b.TarquishExecutor(*argsMapping_);
    Result<std::optional<service::Message>> m = exec.Query(static_cast<int64_t>(i));
    if (!m.ok()) return Errorf("executing tarquish mapping: %w", m.error());
    // A mapping that deletes its message is an error here, not a way to skip the row.
    if (!*m) return Error("executing tarquish mapping: the mapping deleted the message");
    Result<service::Value> v = (*m)->AsStructured();
    if (!v.ok()) return Errorf("parsing tarquish mapping result as json: %w", v.error());
    const value::Value& inner = service::ValueOf(*v);
    // The result must be an array even for one argument: `root = [ this.id ]` gives one value,
    // while `root = this.id` is refused when the id is a string or a number. The number of
    // elements is not compared with the query's placeholders here.
    if (!inner.is(value::Kind::kArray)) {
      return Errorf("expected tarquish mapping result to be array but was %s",
                    value::ValueTypeName(inner));
    }
    // The values are copied out because inner refers into v, which is gone once this method
    // returns.
    out = inner.array();
    return out;
  }

  service::Logger log_;
  std::string query_;
  clientConf clientConf_;
  // Null when `args_mapping` is absent or empty; mapArgs then binds nothing.
  std::shared_ptr<pub::tarquish::Executor> argsMapping_;
  BatchType batchType_;
  Consistency consistency_;
  // Guards session_ alone. The query, mapping, batch type and consistency are set in the
  // constructor and not reassigned afterwards.
  std::shared_mutex connLock_;
  // Null until Connect succeeds and again after Close.
  std::shared_ptr<Session> session_;
};

}  // namespace

// Declares the fields under the names that newCassandraWriter looks up, so a rename has to be made
// in both places. `max_in_flight` and `batching` are declared here but not read by that function.
service::ConfigSpec outputSpec() {
  service::ConfigSpec s;
  s.Beta()
      .Summary(
          "Runs a query against a Cassandra database for each message in order to insert "
          "data.")
      .Description(
          "Query arguments can be set using a tarquish array in `args_mapping`.\n\nWhen "
          "populating timestamp columns the value must either be a string in ISO 8601 format "
          "(RFC3339) or an integer representing unix time in seconds.\n\n## Performance\n\n"
          "This output benefits from sending multiple messages in flight in parallel for "
          "improved performance. You can tune the max number of in flight messages (or message "
          "batches) with the field `max_in_flight`.\n\nThis output benefits from sending "
          "messages as a batch for improved performance. Batches can be formed at both the "
          "input and output level.");
  s.Fields(clientFields());
  s.Field(service::NewStringField("query").Description("A query to execute for each message."));
  s.Field(service::NewTarquishField("args_mapping")
              .Description("A tarquish mapping that can be used to provide arguments to "
                           "Cassandra queries. The result of the query must be an array "
                           "containing a matching number of elements to the query arguments.")
              .Version("1.0.0")
              .Optional());
  // These names go through ParseConsistency when the output is built. That function also knows
  // SERIAL and LOCAL_SERIAL, which are not offered here.
  s.Field(service::NewStringEnumField("consistency", {"ANY", "ONE", "TWO", "THREE", "QUORUM", "ALL",
                                                      "LOCAL_QUORUM", "EACH_QUORUM", "LOCAL_ONE"})
              .Description("The consistency level to use.")
              .Default("QUORUM")
              .Advanced());
  s.Field(service::NewBoolField("logged_batch")
              .Description("If enabled the driver will perform a logged batch. Disabling this "
                           "prompts unlogged batches to be used instead, which are less "
                           "efficient but necessary for alternative storages that do not "
                           "support logged batches.")
              .Default(true)
              .Advanced());
  s.Field(service::NewOutputMaxInFlightField());
  s.Field(service::NewBatchPolicyField("batching"));
  s.Example("Basic Inserts",
            "If we were to create a table with some basic columns with `CREATE TABLE foo.bar "
            "(id int primary key, content text, created_at timestamp);`, and were processing "
            "JSON documents of the form `{\"id\":\"342354354\",\"content\":\"hello world\","
            "\"timestamp\":1605219406}` using logged batches, we could populate our table with "
            "the following config:",
            "output:\n  cassandra:\n    addresses:\n      - localhost:9042\n    query: 'INSERT "
            "INTO foo.bar (id, content, created_at) VALUES (?, ?, ?)'\n    args_mapping: |\n"
            "      root = [\n        this.id,\n        this.content,\n        this.timestamp\n"
            "      ]\n    batching:\n      count: 500\n      period: 1s\n");
  s.Example("Insert JSON Documents",
            "The following example inserts JSON documents into the table `footable` of the "
            "keyspace `foospace` using INSERT JSON "
            "(https://cassandra.apache.org/doc/latest/cql/json.html#insert-json).",
            "output:\n  cassandra:\n    addresses:\n      - localhost:9042\n    query: 'INSERT "
            "INTO foospace.footable JSON ?'\n    args_mapping: 'root = [ this ]'\n    batching:\n"
            "      count: 500\n      period: 1s\n");
  return s;
}

// Builds the output without contacting the database: a bad mapping, client setting or consistency
// level fails here, while connection errors wait for Connect.
Result<std::shared_ptr<service::BatchOutput>> newCassandraWriter(const service::ParsedConfig& conf,
                                                                 const service::Resources& res) {
  service::Logger log = res.GetLogger();
  VT_ASSIGN_OR_RETURN(std::string query, conf.FieldString({"query"}));
  VT_ASSIGN_OR_RETURN(clientConf c, clientConfFromParsed(conf));
  std::shared_ptr<pub::tarquish::Executor> args;
  // A missing field and an empty string are treated alike: both leave args null and turn the
  // mapping off.
  std::string mapping = conf.FieldString({"args_mapping"}).value_or("");
  if (!mapping.empty()) {
    VT_ASSIGN_OR_RETURN(args, service::FieldTarquish(conf, {"args_mapping"}));
  }
  BatchType type = BatchType::kUnlogged;
  // A failed read of the field counts as false and gives unlogged batches; the default of true is
  // declared in outputSpec.
  if (conf.FieldBool({"logged_batch"}).value_or(false)) type = BatchType::kLogged;
  VT_ASSIGN_OR_RETURN(std::string level, conf.FieldString({"consistency"}));
  Result<Consistency> consistency = ParseConsistency(level);
  if (!consistency.ok()) return Errorf("parsing consistency: %w", consistency.error());
  return std::make_shared<cassandraWriter>(std::move(log), std::move(query), std::move(c),
                                           std::move(args), type, *consistency);
}

}  // namespace morva::impl::cassandra
