// The `mongodb` input: one find or aggregation, each document a message, then the end of input.
//
// The cursor is driven by the find, aggregate and getMore commands themselves, so a batch is
// exactly what the server delivered in one reply, and a failed fetch is an error of the read
// rather than the end of the documents.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/mongodb/components.h"
#include "morva/internal/impl/mongodb/extjson.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interpolated.h"

namespace morva::impl::mongodb {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// unique_ptr skips its deleter for a null pointer, so a cursor without a session needs no special
// case.
struct sessionFree {
  void operator()(mongoc_client_session_t* s) const { mongoc_client_session_destroy(s); }
};

// A server-side cursor pinned to the server (and session) that opened it.
struct openCursor {
  explicit openCursor(Client::Lease l) : lease(std::move(l)) {}
  // Declared before session so that it is destroyed after it: the session must end while its
  // client is still leased.
  Client::Lease lease;
  std::unique_ptr<mongoc_client_session_t, sessionFree> session;
  uint32_t serverId = 0;
  // Zero means that the server has no more batches and holds no cursor, so there is nothing to
  // fetch or kill.
  int64_t id = 0;
  Bson reply;  // holds the current batch
  // Start and length of each document, pointing into reply; valid only as long as that reply is
  // kept. next indexes the first one not yet handed out.
  std::vector<std::pair<const uint8_t*, uint32_t>> batch;
  size_t next = 0;
  bool ended = false;
};

// The documents of the reply's cursor.firstBatch or cursor.nextBatch, and its id. The cursor
// changes only when the whole reply is sound: the documents point into the reply it then keeps.
Error takeBatch(openCursor& c, Bson reply) {
  std::vector<std::pair<const uint8_t*, uint32_t>> batch;
  int64_t id = 0;
  bson_iter_t it, cur;
  if (!bson_iter_init_find(&it, reply.get(), "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &cur)) {
    return Error("invalid cursor reply: no cursor document");
  }
  bool sawId = false, sawBatch = false;
  while (bson_iter_next(&cur)) {
    std::string_view key = bson_iter_key(&cur);
    // Accepts a 32-bit or 64-bit id. Other fields of the cursor document are passed over.
    if (key == "id" && BSON_ITER_HOLDS_INT(&cur)) {
      id = bson_iter_as_int64(&cur);
      sawId = true;
    } else if ((key == "firstBatch" || key == "nextBatch") && BSON_ITER_HOLDS_ARRAY(&cur)) {
      bson_iter_t docs;
      if (!bson_iter_recurse(&cur, &docs)) return Error("invalid cursor reply: bad batch");
      while (bson_iter_next(&docs)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&docs)) return Error("invalid cursor reply: not a document");
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&docs, &len, &data);
        batch.emplace_back(data, len);
      }
      sawBatch = true;
    }
  }
  if (!sawId || !sawBatch) return Error("invalid cursor reply: no id or batch");
  c.batch = std::move(batch);
  c.next = 0;
  c.id = id;
  // The entries of batch point at bytes owned by this reply, so the move has to hand over the same
  // bson_t, not a copy of it.
  c.reply = std::move(reply);
  return Error();
}

// Runs cmd on the cursor's server (and in its session).
Result<Bson> runOn(openCursor& c, const std::string& db, const bson_t& cmd) {
  Bson opts = NewBson();
  // A cursor exists only on the server that opened it, so getMore and killCursors must not go
  // through server selection again.
  BSON_APPEND_INT32(opts.get(), "serverId", static_cast<int32_t>(c.serverId));
  bson_error_t berr;
  if (c.session && !mongoc_client_session_append(c.session.get(), opts.get(), &berr)) {
    return FromBsonError(berr);
  }
  bson_t reply;
  bool ok = mongoc_client_command_with_opts(c.lease.get(), db.c_str(), &cmd, nullptr, opts.get(),
                                            &reply, &berr);
  // The driver sets up reply on failure as well, so it is destroyed on both paths; the copy gives
  // the caller a heap document to own.
  Bson kept(ok ? bson_copy(&reply) : nullptr);
  bson_destroy(&reply);
  if (!ok) return FromBsonError(berr);
  return kept;
}

// The blocking driver calls run on a pool of one thread, so connect, read and close take turns.
// That is why cursor_, broken_ and count_ have no lock; only reading_, which the coroutines touch
// directly, is guarded by readMu_.
class mongoInput final : public service::BatchInput {
 public:
  struct settings {
    Bson query;  // the query under "v"
    std::string collection, operation;
    bool marshalCanon = true;
    // Zero means not configured: the server picks its batch size and read hands out one message at
    // a time.
    int32_t batchSize = 0;
    std::optional<std::map<std::string, int64_t>> sort;
    int64_t limit = 0;
  };
  mongoInput(settings s, std::shared_ptr<Client> client, service::Logger log)
      : s_(std::move(s)), client_(std::move(client)), log_(std::move(log)), pool_(1) {}

  Task<Error> Connect(Context ctx) override {
    Task<Error> t = runUntilDone<Error>(pool_, std::move(ctx), [this] { return connect(); });
    co_return co_await std::move(t);
  }

  // A read whose caller stopped waiting goes on, and the next call takes its batch: the cursor
  // has moved past those documents, so dropping them would lose them.
  Task<Result<service::BatchReadResult>> ReadBatch(Context ctx) override {
    std::shared_ptr<pendingCall<Result<service::BatchReadResult>>> call;
    {
      std::lock_guard<std::mutex> l(readMu_);
      // At most one read is under way. A call that finds one joins it instead of starting another,
      // which would move the cursor again.
      if (!reading_) {
        reading_ =
            pendingCall<Result<service::BatchReadResult>>::Start(pool_, [this] { return read(); });
      }
      call = reading_;
    }
    Task<Error> wait = call->Wait(std::move(ctx));
    // On this early return reading_ stays set, which is how the next call finds the unfinished
    // read. The lock is not held across the wait.
    if (Error err = co_await std::move(wait)) co_return err;
    {
      std::lock_guard<std::mutex> l(readMu_);
      // Two calls may wait on the same read. The first to get the lock clears reading_ and takes
      // the result; the other then sees a different value and fails, so no batch is delivered
      // twice.
      if (reading_ != call) co_return Error("mongodb read taken by another call");
      reading_.reset();
    }
    co_return call->Take();
  }

  // The close runs even when its caller stops waiting for it.
  Task<Error> Close(Context ctx) override {
    // Queued on the same single thread, so a read under way finishes before its cursor is
    // destroyed.
    auto call = pendingCall<Error>::Start(pool_, [this] { return close(); });
    Task<Error> wait = call->Wait(std::move(ctx));
    if (Error err = co_await std::move(wait)) co_return err;
    co_return call->Take();
  }

 private:
  Error connect() {
    // Connecting again with an open cursor keeps its position and does not rerun the query.
    if (cursor_) return Error();
    // A failed query dropped the client: start a new one rather than stay broken.
    if (broken_) {
      if (Error err = client_->Reset()) return err;
      broken_ = false;
    }
    if (Error err = client_->Ping()) return vt::core::Errorf("ping failed: %v", err);
    Bson cmd = NewBson();
    // An unsupported operation fails here, before any query is sent, so the client is kept and
    // broken_ stays false.
    if (Error err = command(*cmd)) return err;
    Result<std::unique_ptr<openCursor>> c = open(*cmd);
    if (!c.ok()) {
      client_->Disconnect();
      broken_ = true;
      return c.error();
    }
    cursor_ = std::move(*c);
    return Error();
  }

  Error command(bson_t& cmd) {
    bson_iter_t q;
    // The query is stored as a named element because a pipeline is an array and BSON values need
    // an enclosing document. bson_append_iter below copies it under a new key with its type
    // intact.
    bson_iter_init_find(&q, s_.query.get(), "v");
    if (s_.operation == "find") {
      // The command name has to be the first key of the document, so this append must stay ahead
      // of the others; the same goes for aggregate and killCursors.
      BSON_APPEND_UTF8(&cmd, "find", s_.collection.c_str());
      bson_append_iter(&cmd, "filter", -1, &q);
      if (s_.sort) {
        bson_t sort;
        BSON_APPEND_DOCUMENT_BEGIN(&cmd, "sort", &sort);
        for (const auto& [k, v] : *s_.sort) bson_append_int64(&sort, k.data(), -1, v);
        bson_append_document_end(&cmd, &sort);
      }
      if (s_.limit > 0) BSON_APPEND_INT64(&cmd, "limit", s_.limit);
      if (s_.batchSize > 0) BSON_APPEND_INT32(&cmd, "batchSize", s_.batchSize);
      return Error();
    }
    if (s_.operation == "aggregate") {
      BSON_APPEND_UTF8(&cmd, "aggregate", s_.collection.c_str());
      bson_append_iter(&cmd, "pipeline", -1, &q);
      bson_t cursor;
      // The server expects the cursor document in an aggregate command, so it is sent even when it
      // stays empty.
      BSON_APPEND_DOCUMENT_BEGIN(&cmd, "cursor", &cursor);
      if (s_.batchSize > 0) BSON_APPEND_INT32(&cursor, "batchSize", s_.batchSize);
      bson_append_document_end(&cmd, &cursor);
      return Error();
    }
    return vt::core::Errorf(
        "operation '%s' not supported. the supported values are 'find' and 'aggregate'",
        s_.operation);
  }

  // The server is selected before the first command so that its id can be pinned. On any failure
  // the half-built openCursor is destroyed on return, taking its session and lease with it.
  Result<std::unique_ptr<openCursor>> open(const bson_t& cmd) {
    VT_ASSIGN_OR_RETURN(Client::Lease lease, client_->Take());
    auto c = std::make_unique<openCursor>(std::move(lease));
    bson_error_t berr;
    mongoc_server_description_t* sd =
        mongoc_client_select_server(c->lease.get(), false, nullptr, &berr);
    if (!sd) return FromBsonError(berr);
    c->serverId = mongoc_server_description_id(sd);
    mongoc_server_description_destroy(sd);
    // Servers without sessions run the cursor outside of one.
    c->session.reset(mongoc_client_start_session(c->lease.get(), nullptr, &berr));
    VT_ASSIGN_OR_RETURN(Bson reply, runOn(*c, client_->Database(), cmd));
    if (Error err = takeBatch(*c, std::move(reply))) return err;
    return c;
  }

  // Fetches batches until one holds documents or the cursor is exhausted.
  Error fill(openCursor& c) {
    // The server may answer with an empty batch and a non-zero id, which is not the end, so this
    // asks again. Nothing is fetched while documents are left.
    while (c.next >= c.batch.size() && c.id != 0) {
      Bson cmd = NewBson();
      BSON_APPEND_INT64(cmd.get(), "getMore", c.id);
      BSON_APPEND_UTF8(cmd.get(), "collection", s_.collection.c_str());
      if (s_.batchSize > 0) BSON_APPEND_INT32(cmd.get(), "batchSize", s_.batchSize);
      Result<Bson> reply = runOn(c, client_->Database(), *cmd);
      // The id and ended are unchanged here, so a later read tries getMore again instead of
      // reporting the end of input.
      if (!reply.ok()) return vt::core::Errorf("failed to fetch documents: %v", reply.error());
      if (Error err = takeBatch(c, std::move(*reply))) return err;
    }
    return Error();
  }

  Result<service::BatchReadResult> read() {
    if (!cursor_) return service::ErrNotConnected();
    openCursor& c = *cursor_;
    if (c.ended) return service::ErrEndOfInput();
    if (Error err = fill(c)) return err;
    // After a successful fill an empty batch can only mean that the id is 0, so this is the true
    // end. ended makes later reads answer without another look.
    if (c.next >= c.batch.size()) {
      c.ended = true;
      return service::ErrEndOfInput();
    }
    // If the server sent 101 documents, an unset batch_size gives 101 reads of one message, all
    // but the first without a fetch. With batch_size set, one read takes everything left in the
    // batch.
    size_t upto = s_.batchSize == 0 ? c.next + 1 : c.batch.size();
    service::MessageBatch b;
    b.reserve(upto - c.next);
    for (; c.next < upto; ++c.next) {
      service::Message m = service::NewMessage("");
      m.MetaSet("mongo_database", client_->Database());
      m.MetaSet("mongo_collection", s_.collection);
      bson_t doc;
      // A document that cannot be converted still becomes a message, carrying the error, so the
      // others in its batch get through.
      Result<std::string> text = Error("malformed BSON document");
      if (bson_init_static(&doc, c.batch[c.next].first, c.batch[c.next].second)) {
        text = MarshalExtJSON(doc, s_.marshalCanon);
      }
      if (text.ok()) {
        m.SetBytes(std::move(*text));
      } else {
        m.SetError(text.error());
      }
      b.push_back(std::move(m));
      ++count_;
    }
    // Acknowledgement does nothing, whatever error it is given: the cursor only moves forward, so
    // a rejected document is not read again.
    service::AckFunc ack = [](Context, Error) -> Task<Error> { co_return Error(); };
    return service::BatchReadResult{std::move(b), std::move(ack)};
  }

  Error close() {
    if (!cursor_) return Error();
    log_.Debugf("Got %d documents from '%s' collection", count_, s_.collection);
    if (cursor_->id != 0) {
      // The server would keep an abandoned cursor until it times out.
      Bson cmd = NewBson();
      BSON_APPEND_UTF8(cmd.get(), "killCursors", s_.collection.c_str());
      bson_t ids;
      BSON_APPEND_ARRAY_BEGIN(cmd.get(), "cursors", &ids);
      BSON_APPEND_INT64(&ids, "0", cursor_->id);
      bson_append_array_end(cmd.get(), &ids);
      (void)runOn(*cursor_, client_->Database(), *cmd);
    }
    // The cursor goes first, so its session and lease are released before the client is
    // disconnected. A failed killCursors does not stop this.
    cursor_.reset();
    client_->Disconnect();
    return Error();
  }

  settings s_;
  std::shared_ptr<Client> client_;
  service::Logger log_;
  std::unique_ptr<openCursor> cursor_;
  bool broken_ = false;
  int64_t count_ = 0;
  std::mutex readMu_;
  // The read under way, until a call takes its result; guarded by readMu_.
  std::shared_ptr<pendingCall<Result<service::BatchReadResult>>> reading_;
  // Declared last and so destroyed first, before the fields its jobs reach through this.
  service::BlockingPool pool_;
};

}  // namespace

Result<std::shared_ptr<service::BatchInput>> newMongoInput(const service::ParsedConfig& conf,
                                                           service::Logger log) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, getClient(conf, 1));
  mongoInput::settings s;
  VT_ASSIGN_OR_RETURN(s.collection, conf.FieldString({"collection"}));
  VT_ASSIGN_OR_RETURN(s.operation, conf.FieldString({"operation"}));
  VT_ASSIGN_OR_RETURN(std::string mode, conf.FieldString({"json_marshal_mode"}));
  VT_ASSIGN_OR_RETURN(std::shared_ptr<pub::tarquish::Executor> exec,
                      service::FieldTarquish(conf, {"query"}));
  // The query mapping runs once, here, on an empty value, so it cannot depend on a message and
  // stays the same across reconnects.
  VT_ASSIGN_OR_RETURN(value::Value q, exec->Query(value::Value()));
  VT_ASSIGN_OR_RETURN(std::string qText, value::EncodeJSON(q));
  // Parsing as Extended JSON turns wrappers such as {"$oid":"..."} in the mapping's result into
  // real BSON types.
  VT_ASSIGN_OR_RETURN(s.query, ParseExtJSONValue(qText));
  if (conf.Contains({"batch_size"})) {
    VT_ASSIGN_OR_RETURN(int64_t n, conf.FieldInt({"batch_size"}));
    if (n <= 0) return Error("batch_size must be >0");
    if (n > INT32_MAX) return Error("batch_size must be at most 2147483647");
    s.batchSize = static_cast<int32_t>(n);
  }
  if (conf.Contains({"sort"})) {
    VT_ASSIGN_OR_RETURN(s.sort, conf.FieldIntMap({"sort"}));
  }
  if (conf.Contains({"limit"})) {
    VT_ASSIGN_OR_RETURN(s.limit, conf.FieldInt({"limit"}));
  }
  // Any mode other than "canonical" selects relaxed output.
  s.marshalCanon = mode == "canonical";
  return std::shared_ptr<service::BatchInput>(
      std::make_shared<mongoInput>(std::move(s), std::move(client), std::move(log)));
}

}  // namespace morva::impl::mongodb
