#pragma once

// What the MongoDB components share: the connection fields and the client over libmongoc, the
// operation names, the write concern, and the three per-message mappings that make a write.
//
// libmongoc blocks, so every call that reaches the server runs on the component's own bounded
// pool of threads; a client pool of as many clients as that pool has threads serves them.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/impl/mongodb/bson_doc.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/resources.h"
#include "morva/public/tarquish/executor.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::mongodb {

namespace service = morva::pub::service;

// The error libmongoc reported, under its own message.
vt::core::Error FromBsonError(const bson_error_t& e);
// The server's error code carried by err (0 when none).
int32_t ServerCode(const vt::core::Error& err);

// "mongo: no documents in result"
const vt::core::Error& ErrNoDocuments();

// The connection fields: `url`, `database`, `username`, `password`.
std::vector<service::ConfigField> clientFields();

// A connected client pool and the configured database. Clients are taken for one call at a time
// (With) from any thread; Reset replaces the pool by a new one, which is how a component that
// lost its connection recovers.
class Client {
 public:
  // A client of the pool held by one caller until destroyed; the pool outlives it.
  class Lease {
   public:
    Lease(std::shared_ptr<mongoc_client_pool_t> pool, mongoc_client_t* c)
        : pool_(std::move(pool)), c_(c) {}
    Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), c_(std::exchange(o.c_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (c_) mongoc_client_pool_push(pool_.get(), c_);
    }
    mongoc_client_t* get() const { return c_; }

   private:
    std::shared_ptr<mongoc_client_pool_t> pool_;
    mongoc_client_t* c_;
  };

  struct settings {
    std::string url, username, password, database;
    int clients = 1;
  };
  static vt::core::Result<std::shared_ptr<Client>> New(settings s);
  ~Client();

  const std::string& Database() const { return s_.database; }
  // A client of the pool, waiting for one to come back when all are taken; "not connected"
  // after Disconnect.
  vt::core::Result<Lease> Take();
  // Runs fn with a client of the pool; fails with "not connected" after Disconnect.
  vt::core::Error With(const std::function<vt::core::Error(mongoc_client_t*)>& fn);
  vt::core::Error Ping();
  // Drops the pool; later calls fail until Reset.
  void Disconnect();
  // A new pool in place of the old one.
  vt::core::Error Reset();

 private:
  explicit Client(settings s) : s_(std::move(s)) {}
  vt::core::Error open();

  settings s_;
  std::mutex mu_;
  std::shared_ptr<mongoc_client_pool_t> pool_;
};

struct uriFree {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using URI = std::unique_ptr<mongoc_uri_t, uriFree>;
// The client's URI: the time-out defaults under the URL's own options; with both a user name
// and a password, a credential of only those two in place of the URL's.
vt::core::Result<URI> clientURI(const Client::settings& s);

// getClient: reads the connection fields and connects.
vt::core::Result<std::shared_ptr<Client>> getClient(const service::ParsedConfig& conf, int clients);

// The operation of the output and the processor.
enum class Operation { InsertOne, DeleteOne, DeleteMany, ReplaceOne, UpdateOne, FindOne };
std::string_view OperationName(Operation op);
bool isFilterAllowed(Operation op);
bool isDocumentAllowed(Operation op);
bool isHintAllowed(Operation op);
bool isUpsertAllowed(Operation op);

service::ConfigField processorOperationDocs(Operation def);
service::ConfigField outputOperationDocs(Operation def);
vt::core::Result<Operation> operationFromParsed(const service::ParsedConfig& conf);

// The write concern the output and the processor open their collections with.
struct writeConcern {
  std::optional<int32_t> wNumber;
  std::string wText;
  bool j = false;
  vt::core::Duration timeout{0};
  // A new libmongoc write concern of these settings.
  mongoc_write_concern_t* make() const;
};
service::ConfigField writeConcernDocs();
vt::core::Result<writeConcern> writeConcernCollectionOptionFromParsed(
    const service::ParsedConfig& conf);

struct writeMaps {
  std::shared_ptr<pub::tarquish::Executor> filterMap, documentMap, hintMap;
  bool upsert = false;

  // Holder documents (the value under "v"); empty when not wanted or the mapping deleted the
  // message.
  struct extracted {
    Bson document, filter, hint;
  };
  // The mappings bound to one batch; binding once per batch keeps each message's run from
  // converting the whole batch again.
  struct bound {
    std::optional<service::MessageBatchTarquishExecutor> filter, document, hint;
  };
  bound Bind(const service::MessageBatch& b) const;
  // extractFromMessage: the values the operation wants for the message at index.
  vt::core::Result<extracted> extractFromMessage(Operation op, int64_t index,
                                                 const bound& maps) const;
};
std::vector<service::ConfigField> writeMapsFields();
vt::core::Result<writeMaps> writeMapsFromParsed(const service::ParsedConfig& conf, Operation op);

// The mapping's result for the message at index, parsed as Extended JSON into a document
// holding it under the key "v"; empty when the mapping deleted the message.
vt::core::Result<Bson> extJSONFromMap(const service::MessageBatchTarquishExecutor& exec,
                                      int64_t index);
// Extended JSON text of any value into a document holding it under "v".
vt::core::Result<Bson> ParseExtJSONValue(std::string_view text);
// The document under "v" of such a holder, or an error naming what when it is no document.
vt::core::Result<Bson> HeldDocument(const bson_t& holder, std::string_view what);

// One message of a write, ready for a bulk write.
struct writeModel {
  Operation op = Operation::InsertOne;
  Bson document, filter;
  Bson hint;  // a holder document (the hint under "v"); empty for none
  bool upsert = false;
};
// The model of a write from what extractFromMessage gave; op is no find-one.
vt::core::Result<writeModel> modelFromExtracted(const writeMaps& maps, Operation op,
                                                writeMaps::extracted e);
// One ordered bulk write of the models on the collection. On failure, *applied (when given) is
// how many models at the front of the list the server is known to have applied: those before
// the first write error, when the answer carries write errors and no write-concern error;
// otherwise none.
vt::core::Error BulkWrite(mongoc_client_t* c, const std::string& db, const std::string& collection,
                          const writeConcern* wc, const std::vector<writeModel>& models,
                          size_t* applied = nullptr);

// The `json_marshal_mode` field of the input and the processor.
service::ConfigField jsonMarshalModeField();
// The deprecated `max_retries` and `backoff` fields, accepted and never read.
std::vector<service::ConfigField> deprecatedRetryFields();

// Threads of a component's pool (and clients of its client pool) for that many calls at once.
int poolThreads(int calls);

// A collection handle of the client.
struct collectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using Collection = std::unique_ptr<mongoc_collection_t, collectionFree>;

service::Logger loggerOf(const service::Resources& res);

// A call of the driver running on a component's pool. A wait for it ends when the call returns
// or when the waiter's context ends, whichever comes first: the driver cannot cut a call short,
// so the call then runs on to its end (and gives its client back to the client pool), and its
// result stays here for a later wait to take.
template <class R>
class pendingCall {
 public:
  static std::shared_ptr<pendingCall> Start(service::BlockingPool& pool, std::function<R()> fn) {
    auto call = std::make_shared<pendingCall>();
    vt::core::Spawn(run(pool, std::move(fn), call));
    return call;
  }

  // None once the call has returned; the context's error when it ended first.
  vt::core::Task<vt::core::Error> Wait(vt::core::Context ctx) {
    vt::core::Task<vt::core::Error> t = vt::core::WaitEvent(done_, std::move(ctx));
    co_return co_await std::move(t);
  }
  // The call's result, once a wait ended without error; taken once.
  R Take() { return std::move(*result_); }

 private:
  static vt::core::Task<void> run(service::BlockingPool& pool, std::function<R()> fn,
                                  std::shared_ptr<pendingCall> call) {
    // Made apart from the co_await: a temporary in the awaited expression is not safe here.
    vt::core::Task<R> t = pool.Run<R>(std::move(fn));
    R r = co_await std::move(t);
    call->result_.emplace(std::move(r));
    call->done_.Set();
  }

  vt::core::Event done_;
  std::optional<R> result_;  // set before done_ fires
};

// Runs fn on the pool for a caller that gives up when ctx ends (pendingCall); fn does not start
// when ctx has ended before a thread of the pool takes it, so a caller that gave up does not
// leave a write behind it in the pool's queue.
template <class R>
vt::core::Task<R> runUntilDone(service::BlockingPool& pool, vt::core::Context ctx,
                               std::function<R()> fn) {
  auto call = pendingCall<R>::Start(pool, [ctx, fn = std::move(fn)]() -> R {
    if (ctx.IsDone()) return R(ctx.Err());
    return fn();
  });
  vt::core::Task<vt::core::Error> wait = call->Wait(std::move(ctx));
  if (vt::core::Error err = co_await std::move(wait)) co_return R(err);
  co_return call->Take();
}

}  // namespace morva::impl::mongodb
