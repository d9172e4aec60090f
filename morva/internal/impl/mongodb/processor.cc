// The `mongodb` processor: a lookup that replaces each message, or one write per message sent
// as one bulk write per collection; failures mark the messages they concern.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/mongodb/components.h"
#include "morva/internal/impl/mongodb/extjson.h"

namespace morva::impl::mongodb {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Used twice, as the size of the processor's own blocking pool and as the number given to
// getClient, so a change here moves both together.
constexpr int kThreads = 4;

struct cursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};

class Processor final : public service::BatchProcessor {
 public:
  struct settings {
    service::InterpolatedString collection;
    writeConcern wc;
    Operation operation;
    writeMaps maps;
    std::string marshalMode;
  };
  Processor(service::Logger log, std::shared_ptr<Client> client, settings s)
      : log_(std::move(log)), client_(std::move(client)), s_(std::move(s)), pool_(kThreads) {}

  // The wait ends with the context (runUntilDone): the batch then fails with its error.
  Task<Result<std::vector<service::MessageBatch>>> ProcessBatch(Context ctx,
                                                                service::MessageBatch b) override {
    Task<Result<std::vector<service::MessageBatch>>> t =
        runUntilDone<Result<std::vector<service::MessageBatch>>>(
            pool_, std::move(ctx),
            [this, b = std::move(b)]() -> Result<std::vector<service::MessageBatch>> {
              // process reports failures by marking messages and returns nothing, so this path
              // yields a success: one batch that holds the same messages as the input.
              process(b);
              return std::vector<service::MessageBatch>{b};
            });
    co_return co_await std::move(t);
  }

  // On the pool: dropping the client joins its monitor threads. The close runs even when its
  // caller stops waiting for it.
  Task<Error> Close(Context ctx) override {
    auto call = pendingCall<Error>::Start(pool_, [this] {
      client_->Disconnect();
      return Error();
    });
    Task<Error> wait = call->Wait(std::move(ctx));
    if (Error err = co_await std::move(wait)) co_return err;
    co_return call->Take();
  }

 private:
  // Parallel lists: ws[k] is the write made from the message at batch index msgs[k]. They must
  // grow together, because process turns a position in ws back into the message to mark.
  struct msgsAndModels {
    std::vector<int64_t> msgs;
    std::vector<writeModel> ws;
  };

  // Messages are shared handles: the mark shows in the batch handed on.
  static void mark(const service::MessageBatch& b, int64_t i, const Error& err) {
    service::Message m = b[i];
    m.SetError(err);
  }

  // Works in two passes. The walk runs step on the messages, which either answers a lookup at once
  // or queues a write under its collection name. The queued writes then go out, one BulkWrite per
  // collection. For FindOne nothing is queued, so the second pass has no work.
  void process(const service::MessageBatch& b) {
    std::map<std::string, msgsAndModels> byCollection;
    service::MessageBatchInterpolationExecutor names = b.InterpolationExecutor(s_.collection);
    writeMaps::bound maps = s_.maps.Bind(b);
    (void)service::WalkWithBatchedErrors(b, [&](int64_t i, const service::Message&) {
      Error err = step(b, i, names, maps, byCollection);
      if (err) mark(b, i, err);
      return err;
    });
    // A failed bulk write marks messages of its own group and the loop goes on, so the other
    // collections still get their writes.
    for (auto& [name, group] : byCollection) {
      // The position in the group from which messages are marked after an error. With msgs {0, 2,
      // 5} and applied 1, message 0 stays unmarked while 2 and 5 get the error.
      size_t applied = 0;
      Error err = client_->With([&](mongoc_client_t* c) {
        return BulkWrite(c, client_->Database(), name, &s_.wc, group.ws, &applied);
      });
      if (!err) continue;
      log_.Errorf("Bulk write failed in mongodb processor: %v", err);
      // The writes the server applied before the failing one are done.
      for (size_t k = applied; k < group.msgs.size(); ++k) mark(b, group.msgs[k], err);
    }
  }

  // Handles one message; the error it returns is put on that message by process.
  Error step(const service::MessageBatch& b, int64_t i,
             const service::MessageBatchInterpolationExecutor& names, const writeMaps::bound& maps,
             std::map<std::string, msgsAndModels>& byCollection) {
    VT_ASSIGN_OR_RETURN(writeMaps::extracted e, s_.maps.extractFromMessage(s_.operation, i, maps));
    Result<std::string> name = names.TryString(i);
    if (!name.ok()) return vt::core::Errorf("collection interpolation error: %w", name.error());
    if (s_.operation == Operation::FindOne) return findOne(b[i], *name, e);
    VT_ASSIGN_OR_RETURN(writeModel m, modelFromExtracted(s_.maps, s_.operation, std::move(e)));
    // The group is looked up only after the calls that can fail, so a failed message leaves
    // neither an empty group nor one list longer than the other.
    msgsAndModels& g = byCollection[*name];
    g.msgs.push_back(i);
    g.ws.push_back(std::move(m));
    return Error();
  }

  // Runs the lookup while the walk is still going and writes the document found into the message
  // as extended JSON. On an error the message keeps its old content.
  Error findOne(const service::Message& msg, const std::string& collection,
                const writeMaps::extracted& e) {
    if (!e.filter) return Error("filter_map gave no filter: the message was deleted");
    VT_ASSIGN_OR_RETURN(Bson filter, HeldDocument(*e.filter, "filter_map result"));
    Bson opts = NewBson();
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    bson_iter_t it;
    // The hint value sits in a wrapper document under "v". Copying it through the iterator keeps
    // its BSON type, so a string and a document both pass unchanged.
    if (e.hint && bson_iter_init_find(&it, e.hint.get(), "v")) {
      bson_append_iter(opts.get(), "hint", -1, &it);
    }
    Bson found;
    Error err = client_->With([&](mongoc_client_t* c) -> Error {
      Collection coll(
          mongoc_client_get_collection(c, client_->Database().c_str(), collection.c_str()));
      std::unique_ptr<mongoc_write_concern_t, void (*)(mongoc_write_concern_t*)> wc(
          s_.wc.make(), mongoc_write_concern_destroy);
      mongoc_collection_set_write_concern(coll.get(), wc.get());
      std::unique_ptr<mongoc_cursor_t, cursorFree> cursor(
          mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
      const bson_t* doc = nullptr;
      if (mongoc_cursor_next(cursor.get(), &doc)) {
        // The document belongs to the cursor, which is destroyed when this lambda returns, while
        // found is read after that; hence the copy.
        found.reset(bson_copy(doc));
        return Error();
      }
      bson_error_t berr;
      // mongoc_cursor_next returns false both at the end of the results and on a failure, and only
      // this check tells the two apart.
      if (mongoc_cursor_error(cursor.get(), &berr)) return FromBsonError(berr);
      return ErrNoDocuments();
    });
    if (err) {
      // Finding nothing still marks the message, but it is not logged as a decoding problem.
      if (!err.SameAs(ErrNoDocuments())) {
        Result<std::string> f = MarshalExtJSON(*filter, true);
        log_.Errorf("Error decoding mongo db result, filter = %v: %s", f.ok() ? *f : "?", err);
      }
      return err;
    }
    VT_ASSIGN_OR_RETURN(std::string text, MarshalExtJSON(*found, s_.marshalMode == "canonical"));
    service::Message m = msg;
    m.SetBytes(std::move(text));
    return Error();
  }

  service::Logger log_;
  std::shared_ptr<Client> client_;
  settings s_;
  // Declared last, so it is destroyed first, before the client and the settings that its tasks use
  // through this.
  service::BlockingPool pool_;
};

}  // namespace

Result<std::shared_ptr<service::BatchProcessor>> ProcessorFromParsed(
    const service::ParsedConfig& conf, const service::Resources& res) {
  service::Logger log = loggerOf(res);
  VT_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, getClient(conf, kThreads));
  VT_ASSIGN_OR_RETURN(service::InterpolatedString coll,
                      service::FieldInterpolatedString(conf, {"collection"}));
  VT_ASSIGN_OR_RETURN(writeConcern wc, writeConcernCollectionOptionFromParsed(conf));
  // The operation is parsed before the maps because writeMapsFromParsed takes it as an argument.
  VT_ASSIGN_OR_RETURN(Operation op, operationFromParsed(conf));
  VT_ASSIGN_OR_RETURN(writeMaps maps, writeMapsFromParsed(conf, op));
  VT_ASSIGN_OR_RETURN(std::string mode, conf.FieldString({"json_marshal_mode"}));
  // The ping comes after the fields are parsed, so a bad field is reported without this round trip
  // to the server.
  if (Error err = client->Ping()) {
    client->Disconnect();
    return vt::core::Errorf("ping failed: %v", err);
  }
  Processor::settings s{std::move(coll), std::move(wc), op, std::move(maps), std::move(mode)};
  return std::shared_ptr<service::BatchProcessor>(
      std::make_shared<Processor>(std::move(log), std::move(client), std::move(s)));
}

}  // namespace morva::impl::mongodb
