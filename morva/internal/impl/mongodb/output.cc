// The `mongodb` output: one write per message, one ordered bulk write per collection.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/mongodb/components.h"
#include "morva/public/service/errors.h"

namespace morva::impl::mongodb {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

class outputWriter final : public service::BatchOutput {
 public:
  struct settings {
    std::shared_ptr<service::InterpolatedString> collection;
    writeConcern wc;
    Operation operation;
    writeMaps maps;
  };
  outputWriter(service::Logger log, std::shared_ptr<Client> client, settings s, int threads)
      : log_(std::move(log)),
        client_(std::move(client)),
        collection_(std::move(s.collection)),
        wc_(std::move(s.wc)),
        operation_(s.operation),
        maps_(std::move(s.maps)),
        pool_(threads) {}

  // Each call's wait ends with its context (runUntilDone); a write given up on is not
  // acknowledged, whatever the server makes of it later.
  Task<Error> Connect(Context ctx) override {
    Task<Error> t = runUntilDone<Error>(pool_, std::move(ctx), [this] { return connect(); });
    co_return co_await std::move(t);
  }

  Task<Error> WriteBatch(Context ctx, service::MessageBatch b) override {
    Task<Error> t =
        runUntilDone<Error>(pool_, std::move(ctx), [this, b = std::move(b)] { return write(b); });
    co_return co_await std::move(t);
  }

  // On the pool: dropping a client joins its monitor threads, and mu_ may be held by a ping. The
  // close runs even when its caller stops waiting for it.
  Task<Error> Close(Context ctx) override {
    auto call = pendingCall<Error>::Start(pool_, [this] { return close(); });
    Task<Error> wait = call->Wait(std::move(ctx));
    if (Error err = co_await std::move(wait)) co_return err;
    co_return call->Take();
  }

 private:
  // The writes of one collection and the batch positions of their messages.
  struct group {
    std::vector<int64_t> msgs;
    std::vector<writeModel> models;
  };

  Error connect() {
    std::lock_guard<std::mutex> l(mu_);
    if (!client_) return service::ErrNotConnected();
    // A failed ping dropped the client: start a new one rather than stay broken.
    if (broken_) {
      if (Error err = client_->Reset()) return err;
      broken_ = false;
    }
    if (Error err = client_->Ping()) {
      client_->Disconnect();
      broken_ = true;
      return vt::core::Errorf("ping failed: %v", err);
    }
    return Error();
  }

  Error close() {
    std::lock_guard<std::mutex> l(mu_);
    if (client_) client_->Disconnect();
    client_.reset();
    collection_.reset();
    return Error();
  }

  Error write(const service::MessageBatch& b) {
    std::shared_ptr<service::InterpolatedString> collection;
    std::shared_ptr<Client> client;
    {
      std::lock_guard<std::mutex> l(mu_);
      collection = collection_;
      client = client_;
    }
    if (!collection || !client) return service::ErrNotConnected();
    std::map<std::string, group> byCollection;
    service::MessageBatchInterpolationExecutor names = b.InterpolationExecutor(*collection);
    writeMaps::bound maps = maps_.Bind(b);
    Error walked = service::WalkWithBatchedErrors(b, [&](int64_t i, const service::Message&) {
      Result<std::string> name = names.TryString(i);
      if (!name.ok()) return vt::core::Errorf("collection interpolation error: %w", name.error());
      Result<writeMaps::extracted> e = maps_.extractFromMessage(operation_, i, maps);
      if (!e.ok()) return e.error();
      Result<writeModel> m = modelFromExtracted(maps_, operation_, std::move(*e));
      if (!m.ok()) return m.error();
      group& g = byCollection[*name];
      g.msgs.push_back(i);
      g.models.push_back(std::move(*m));
      return Error();
    });
    if (walked && !service::AsBatchError(walked)) return walked;
    bool anyApplied = false;
    for (auto it = byCollection.begin(); it != byCollection.end(); ++it) {
      size_t applied = 0;
      Error err = client->With([&](mongoc_client_t* c) {
        return BulkWrite(c, client->Database(), it->first, &wc_, it->second.models, &applied);
      });
      if (!err) {
        anyApplied = anyApplied || !it->second.msgs.empty();
        continue;
      }
      // With nothing written the batch fails whole. Otherwise what was written must not be sent
      // again: only the failed write, those after it and the collections not yet written fail.
      if (!anyApplied && applied == 0) return err;
      std::optional<service::BatchError> be = service::AsBatchError(walked);
      if (!be) be.emplace(b, err);
      for (size_t k = applied; k < it->second.msgs.size(); ++k) be->Failed(it->second.msgs[k], err);
      for (auto rest = std::next(it); rest != byCollection.end(); ++rest) {
        for (int64_t i : rest->second.msgs) be->Failed(i, err);
      }
      return be->ToError();
    }
    return walked;
  }

  service::Logger log_;
  std::mutex mu_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<service::InterpolatedString> collection_;
  writeConcern wc_;
  Operation operation_;
  writeMaps maps_;
  bool broken_ = false;
  service::BlockingPool pool_;
};

}  // namespace

Result<std::shared_ptr<service::BatchOutput>> newOutputWriter(const service::ParsedConfig& conf,
                                                              const service::Resources& res,
                                                              int maxInFlight) {
  int threads = poolThreads(maxInFlight);
  VT_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, getClient(conf, threads));
  outputWriter::settings s;
  VT_ASSIGN_OR_RETURN(service::InterpolatedString coll,
                      service::FieldInterpolatedString(conf, {"collection"}));
  s.collection = std::make_shared<service::InterpolatedString>(std::move(coll));
  VT_ASSIGN_OR_RETURN(s.wc, writeConcernCollectionOptionFromParsed(conf));
  VT_ASSIGN_OR_RETURN(s.operation, operationFromParsed(conf));
  // find-one writes nothing: taking it would acknowledge every message unwritten.
  if (s.operation == Operation::FindOne) {
    return Error("mongodb operation 'find-one' is not allowed for the output: it writes nothing");
  }
  VT_ASSIGN_OR_RETURN(s.maps, writeMapsFromParsed(conf, s.operation));
  return std::shared_ptr<service::BatchOutput>(
      std::make_shared<outputWriter>(loggerOf(res), std::move(client), std::move(s), threads));
}

}  // namespace morva::impl::mongodb
