/*
 * Hands a stream's transactions to HTTP clients that come and ask for them. One dispatch coroutine
 * moves transactions from the queue given to Consume onto the offers_ channel, and the poll,
 * stream and websocket handlers compete for them through Next. Whichever handler receives one puts
 * it in a Delivery, which settles it once with the outcome of the write. Routes are registered
 * during construction, but no batch flows before Consume. The shutdown signaller is shared by all
 * of them: soft stop ends the waiting handlers, hard stop ends dispatch, and has-stopped releases
 * WaitForClose.
 */
#include "morva/internal/impl/io/http_server_output.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "morva/internal/httpserver/config.h"
#include "morva/internal/message/collapsed_count.h"
#include "pkg/core/clock.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/mime.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::io {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using vt::xhttp::ErrorResponse;
using vt::xhttp::Request;
using vt::xhttp::Response;

// The field names declared here are the keys that hsoConfigFromParsed looks up, so a rename has to
// be made in both places.
docs::ComponentSpec HTTPServerOutputSpec() {
  docs::ComponentSpec s;
  s.Name = "http_server";
  s.Type = std::string(docs::TypeOutput);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Network"};
  s.Summary =
      "Sets up an HTTP server that will send messages over HTTP(S) GET requests. HTTP 2.0 is "
      "supported when using TLS, which is enabled when key and cert files are specified.";
  s.Description =
      "Sets up an HTTP server that will send messages over HTTP(S) GET requests. If the "
      "`address` config field is left blank the service-wide HTTP server will be used.\n\n"
      "Three endpoints will be registered at the paths specified by the fields `path`, "
      "`stream_path` and `ws_path`. Which allow you to consume a single message batch, a "
      "continuous stream of line delimited messages, or a websocket of messages for each "
      "request respectively.\n\nWhen messages are batched the `path` endpoint encodes the "
      "batch according to RFC1341. This behaviour can be overridden by archiving your "
      "batches.\n\nPlease note, messages are considered delivered as soon as the data is "
      "written to the client. There is no concept of at least once delivery on this output.\n\n"
      "Please note that components within a morva config will register their respective "
      "endpoints in a non-deterministic order. This means that establishing precedence of "
      "endpoints that are registered via multiple `http_server` inputs or outputs (either "
      "within brokers or from cohabiting streams) is not possible in a predictable way.\n\n"
      "This ambiguity makes it difficult to ensure that paths which are both a subset of a "
      "path registered by a separate component, and end in a slash (`/`) and will therefore "
      "match against all extensions of that path, do not prevent the more specific path from "
      "matching against requests.\n\nIt is therefore recommended that you ensure paths of "
      "separate components do not collide unless they are explicitly non-competing.\n\nFor "
      "example, if you were to deploy two separate `http_server` inputs, one with a path "
      "`/foo/` and the other with a path `/foo/bar`, it would not be possible to ensure that "
      "the path `/foo/` does not swallow requests made to `/foo/bar`.";
  docs::FieldSpecs fields = {
      ServerAddressField(),
      docs::FieldString("path", "The path from which discrete messages can be consumed.")
          .HasDefault(Value::String("/get")),
      docs::FieldString("stream_path",
                        "The path from which a continuous stream of messages can be consumed.")
          .HasDefault(Value::String("/get/stream")),
      docs::FieldString("ws_path", "The path from which websocket connections can be established.")
          .HasDefault(Value::String("/get/ws")),
      AllowedVerbsField(
          "An array of verbs that are allowed for the `path` and `stream_path` HTTP endpoint.",
          "GET"),
      docs::FieldString("timeout",
                        "The maximum time to wait before a blocking, inactive connection is "
                        "dropped: how long a request on the `path` endpoint waits for a "
                        "message, and how long a write to a client that takes none of it may "
                        "last before the client is dropped and its batch rejected (with an "
                        "empty `address`, `path` and `stream_path` have the service-wide "
                        "server's limit instead).")
          .HasDefault(Value::String("5s"))
          .Advanced(),
  };
  for (docs::FieldSpec& f : ServerTLSAndCORSFields()) fields.push_back(std::move(f));
  s.Config = docs::FieldComponent().WithChildren(std::move(fields));
  return s;
}

// Stops at the first field that cannot be read and returns its error, so a caller never sees a
// half-filled config.
Result<hsoConfig> hsoConfigFromParsed(const docs::ParsedConfig& conf) {
  hsoConfig c;
  VT_ASSIGN_OR_RETURN(ServerFields server, ServerFieldsFromParsed(conf));
  // Assigns only the base part of the config; the four fields that belong to this output are read
  // below.
  static_cast<ServerFields&>(c) = std::move(server);
  VT_ASSIGN_OR_RETURN(c.Path, conf.FieldString({"path"}));
  VT_ASSIGN_OR_RETURN(c.StreamPath, conf.FieldString({"stream_path"}));
  VT_ASSIGN_OR_RETURN(c.WSPath, conf.FieldString({"ws_path"}));
  VT_ASSIGN_OR_RETURN(c.Timeout, conf.FieldDuration({"timeout"}));
  return c;
}

// Builds the output in a fixed order: the server is made while conf is still intact, then conf and
// mgr are moved into members, and the routes come last because they need all of these.
Result<std::shared_ptr<httpServerOutput>> newHTTPServerOutput(bundle::NewManagementPtr mgr,
                                                              hsoConfig conf) {
  // Plain new, because the constructor is private and open to this friend function but not to
  // std::make_shared. The shared_ptr must exist before registerEndpoints calls weak_from_this.
  std::shared_ptr<httpServerOutput> out(new httpServerOutput());
  out->log_ = mgr->Logger();
  // With an empty address server_ stays null, which elsewhere means that the routes belong to the
  // manager and there is no server to run or close.
  if (!conf.Address.empty()) {
    ServerLimits limits;
    // A client that stops reading gives its batch back within `timeout` instead of holding it.
    limits.write_progress_timeout = conf.Timeout;
    VT_ASSIGN_OR_RETURN(out->server_, OwnServer::New(conf.Address, conf.CertFile, conf.KeyFile,
                                                     conf.CORS, limits, out->log_));
  }
  out->m_.sent = mgr->Metrics()->GetCounter("output_sent");
  out->m_.batchSent = mgr->Metrics()->GetCounter("output_batch_sent");
  out->m_.error = mgr->Metrics()->GetCounter("output_error");
  out->conf_ = std::move(conf);
  out->mgr_ = std::move(mgr);
  out->registerEndpoints();
  return out;
}

Result<component::output::StreamedPtr> NewHTTPServerOutput(const docs::ParsedConfig& conf,
                                                           bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(hsoConfig c, hsoConfigFromParsed(conf));
  VT_ASSIGN_OR_RETURN(std::shared_ptr<httpServerOutput> out,
                      newHTTPServerOutput(std::move(mgr), std::move(c)));
  return component::output::StreamedPtr(std::move(out));
}

// Reports one active connection whether or not a client is present, since the output waits for
// clients and dials nobody.
component::ConnectionStatuses httpServerOutput::ConnectionStatus() const {
  return component::ConnectionStatuses{{component::ConnectionActive(*mgr_)}};
}

// The atomic exchange lets just one call through, even when two race; later calls get the
// already-started error. Each spawned coroutine holds a shared_ptr, so the output outlives its
// caller's reference while they run.
Error httpServerOutput::Consume(component::TransactionQueuePtr queue) {
  if (started_.exchange(true)) return component::ErrAlreadyStarted();
  vt::core::Spawn(dispatch(shared_from_this(), std::move(queue)));
  if (server_) vt::core::Spawn(serve(shared_from_this()));
  return Error();
}

Task<void> httpServerOutput::dispatch(std::shared_ptr<httpServerOutput> self,
                                      component::TransactionQueuePtr queue) {
  // Derived from an empty context, so only a hard stop interrupts the receive and the send below.
  auto hard = self->shutSig_.HardStopCtx(Context());
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await queue->Receive(hard.first);
    if (!got.ok()) break;
    // The send below moves the transaction away, so this copy is what remains to reject if no
    // handler takes it.
    message::Transaction held = *got;
    if (Error err = co_await self->offers_->Send(hard.first, std::move(*got)); err) {
      // No client took it before the close: rejected, so that the stream keeps it.
      (void)co_await held.Ack(Context(), component::ErrTypeClosed());
      break;
    }
  }
  hard.second();
  // Reached when the queue ends as well as on a hard stop. Closing the channel wakes handlers
  // waiting in Next, and the close that follows takes down the output's own server.
  self->offers_->Close();
  self->TriggerCloseNow();
}

// Runs the output's own server until Serve returns for whatever reason, then signals soft stop so
// that handlers and websocket sessions end, and has-stopped so that WaitForClose returns even if
// nobody called TriggerCloseNow.
Task<void> httpServerOutput::serve(std::shared_ptr<httpServerOutput> self) {
  if (self->server_->TLS()) {
    self->log_->Info("Serving messages through HTTPS GET request at: https://%s\n",
                     self->conf_.Address);
  } else {
    self->log_->Info("Serving messages through HTTP GET request at: http://%s\n",
                     self->conf_.Address);
  }
  co_await self->server_->Serve();
  self->shutSig_.TriggerSoftStop();
  self->shutSig_.TriggerHasStopped();
}

// Can be called repeatedly, by the owner and by dispatch when the stream ends; the once flag keeps
// the server from being closed twice. It returns at once, and WaitForClose is the way to wait for
// the end.
void httpServerOutput::TriggerCloseNow() {
  shutSig_.TriggerHardStop();
  std::call_once(closeServerOnce_, [this] {
    if (!server_) {
      shutSig_.TriggerHasStopped();
      return;
    }
    // The output is passed as a parameter and not captured: parameters live in the coroutine's
    // frame, while captures would die with this temporary lambda at the first suspension.
    vt::core::Spawn([](std::shared_ptr<httpServerOutput> self) -> Task<void> {
      co_await self->server_->Close();
      self->shutSig_.TriggerHasStopped();
    }(shared_from_this()));
  });
}

Task<Error> httpServerOutput::WaitForClose(Context ctx) {
  co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
}

Task<vt::xsync::Received<message::Transaction>> httpServerOutput::Next(Context ctx) {
  co_return co_await offers_->Receive(ctx);
}

namespace {

// Compares message texts, so an error with the same text as the channel's counts as closed.
bool IsClosed(const Error& err) { return err.message() == vt::xsync::ErrChannelClosed().message(); }

// Takes the transaction by value so that the coroutine owns it after the Delivery is gone. The
// result of the acknowledgement itself is dropped.
Task<void> AckWith(message::Transaction t, Error err) { (void)co_await t.Ack(Context(), err); }

// A batch handed to an answer: it is acknowledged with the outcome of the answer's write, or
// rejected when the answer is dropped unwritten.
struct Delivery {
  std::optional<message::Transaction> t;
  // A copy of the counters, so settling does not need the output.
  httpServerOutput::Metrics m;
  int64_t count = 0;
  bool settled = false;

  // The first call wins and later ones do nothing. After a success with count 3, batchSent rises
  // by 1 and sent by 3; a failure adds 1 to error whatever the count. The acknowledgement is
  // spawned because this function also runs from the destructor, where nothing can be awaited.
  void Settle(const Error& err) {
    if (settled) return;
    settled = true;
    if (err) {
      m.error->Incr(1);
    } else {
      m.batchSent->Incr(1);
      m.sent->Incr(count);
    }
    if (t) vt::core::Spawn(AckWith(std::move(*t), err));
  }
  ~Delivery() { Settle(component::ErrFailedSend()); }
};

}  // namespace

// Answers one poll with one batch. The checks come before the wait, so a refused request takes
// nothing from the stream; once a batch is taken, its fate hangs on the written callback of the
// response.
Task<Response> httpServerOutput::getHandler(std::shared_ptr<httpServerOutput> self, Context ctx,
                                            const Request& req) {
  if (self->shutSig_.IsSoftStopSignalled()) co_return ErrorResponse(503, "Server closed");
  if (self->conf_.AllowedVerbs.count(req.method) == 0) {
    co_return ErrorResponse(405, "Incorrect method");
  }
  if (req.method == "HEAD") {
    // Its answer carries no body: a batch it took would be acknowledged unread.
    Response head;
    head.status = 200;
    head.header.Add("Content-Type", "application/octet-stream");
    co_return head;
  }
  vt::xsync::Received<message::Transaction> got;
  {
    // The wait ends on whichever comes first: the end of the request's context, a soft stop or the
    // configured timeout. Both cancel functions run before the answer is built, so neither context
    // outlives the wait.
    auto soft = self->shutSig_.SoftStopCtx(ctx);
    auto timed = vt::core::WithTimeout(soft.first, self->conf_.Timeout);
    got = co_await self->Next(timed.first);
    timed.second();
    soft.second();
  }
  if (!got.ok()) {
    // The output may close while the request waits, and that is told apart from a plain timeout:
    // 503 for closing, 408 otherwise.
    if (IsClosed(got.error()) || self->shutSig_.IsSoftStopSignalled()) {
      co_return ErrorResponse(503, "Server closed");
    }
    co_return ErrorResponse(408, "Timed out waiting for message");
  }
  // A reference into got, so everything read from it must come before got is moved into the
  // delivery below.
  message::Batch& b = got->Payload;
  Response r;
  r.status = 200;
  // An empty batch still gives a 200, with no body. One message is sent as its raw bytes, and
  // three become a multipart body with three parts.
  if (b.Len() <= 1) {
    r.header.Add("Content-Type", "application/octet-stream");
    if (b.Len() == 1) r.body = b.At(0).AsBytes().str();
  } else {
    vt::xhttp::MultipartWriter w;
    for (size_t i = 0; i < b.Len(); ++i) {
      w.Part({{"Content-Type", "application/octet-stream"}}, b.At(i).AsBytes().view());
    }
    r.body = w.Close();
    r.header.Add("Content-Type", w.ContentType());
  }
  // Shared so that the written callback can own it and still be copied. If the response is dropped
  // without the callback running, the last copy destroys the Delivery, which rejects the batch.
  auto delivery = std::make_shared<Delivery>();
  delivery->count = message::MessageCollapsedCount(b);
  delivery->m = self->m_;
  delivery->t.emplace(std::move(*got));
  r.written = [delivery](const Error& err) { delivery->Settle(err); };
  co_return r;
}

namespace {

// The body of a `stream_path` answer: each batch taken from the stream becomes one chunk. A
// batch is acknowledged when the next read shows that its chunk was written, and rejected when
// the answer ends without that.
class StreamBody final : public vt::xhttp::BodyReader {
 public:
  // The context is kept because Read ignores the one it is given; waits for batches are tied to
  // this one.
  StreamBody(std::shared_ptr<httpServerOutput> out, Context ctx)
      : out_(std::move(out)), ctx_(std::move(ctx)) {}
  ~StreamBody() override { Close(); }

  // Serves the rest of the current chunk first, and waits for another batch only when that is used
  // up. With "abc\n" and room for 3 bytes, the first read gives 3, the second gives 1, and the
  // third settles the batch and waits for the next.
  Task<Result<size_t>> Read(Context, char* p, size_t len) override {
    if (at_ < data_.size()) co_return Copy(p, len);
    if (pending_) {
      pending_->Settle(Error());
      pending_.reset();
    }
    // Tested after the previous batch was settled, so a stop does not turn a chunk already written
    // into a rejection.
    if (out_->shutSig().IsSoftStopSignalled()) co_return vt::core::ErrEOF();
    vt::xsync::Received<message::Transaction> got;
    {
      auto soft = out_->shutSig().SoftStopCtx(ctx_);
      // No timeout applies here: an idle stream stays open until its context ends or the output
      // stops.
      got = co_await out_->Next(soft.first);
      soft.second();
    }
    if (!got.ok()) co_return vt::core::ErrEOF();
    message::Batch& b = got->Payload;
    data_.clear();
    at_ = 0;
    // One message "first" becomes "first\n"; two messages "x" and "y" become "x\ny\n\n", the empty
    // line marking the end of the batch. An empty batch gives a lone "\n", so a chunk is never
    // empty.
    if (b.Len() == 1) {
      data_ = b.At(0).AsBytes().str();
    } else {
      for (size_t i = 0; i < b.Len(); ++i) {
        data_ += b.At(i).AsBytes().view();
        data_ += '\n';
      }
    }
    data_ += '\n';
    pending_ = std::make_shared<Delivery>();
    // Counted while b is still valid, since the transaction it refers to is moved two lines below.
    pending_->count = message::MessageCollapsedCount(b);
    pending_->m = out_->metrics();
    pending_->t.emplace(std::move(*got));
    co_return Copy(p, len);
  }

  // Rejects the batch still in flight, even if all its bytes were already copied out, because no
  // later read confirmed the write. Resetting pending_ makes a second call, such as the
  // destructor's, do nothing.
  void Close() override {
    if (pending_) {
      pending_->Settle(vt::xhttp::ErrAnswerNotWritten());
      pending_.reset();
    }
  }

 private:
  size_t Copy(char* p, size_t len) {
    size_t n = std::min(len, data_.size() - at_);
    std::memcpy(p, data_.data() + at_, n);
    at_ += n;
    return n;
  }

  std::shared_ptr<httpServerOutput> out_;
  Context ctx_;
  std::string data_;
  // How much of data_ was handed out. It equals the size when the chunk is used up, and also at
  // the start, when both are zero, so the first read goes straight to waiting.
  size_t at_ = 0;
  // Set from the moment a batch is framed until the next read settles it or Close rejects it.
  std::shared_ptr<Delivery> pending_;
};

}  // namespace

// Does not look at the stop signal itself: during a stop the first read of the body returns end of
// file, so the client gets a 200 with nothing in it.
Task<Response> httpServerOutput::streamHandler(std::shared_ptr<httpServerOutput> self, Context ctx,
                                               const Request& req) {
  if (self->conf_.AllowedVerbs.count(req.method) == 0) {
    co_return ErrorResponse(405, "Incorrect method");
  }
  Response r;
  r.status = 200;
  if (req.method == "HEAD") co_return r;  // no body, so no batch is taken for it
  // Nothing is taken from the stream here; the first batch is fetched when the body is first read.
  r.body_stream = std::make_shared<StreamBody>(self, ctx);
  co_return r;
}

// The allowed verbs are not consulted, since CheckWSUpgrade alone decides whether the request may
// proceed.
Task<Response> httpServerOutput::wsHandler(std::shared_ptr<httpServerOutput> self, Context,
                                           const Request& req) {
  if (std::optional<WSRefusal> refused = CheckWSUpgrade(req)) {
    self->log_->Warn("Websocket request failed: %v\n", refused->err);
    if (refused->status == 400) co_return ErrorResponse(400, "Bad request");
    co_return ErrorResponse(refused->status, vt::xhttp::StatusText(refused->status));
  }
  // The callback holds a strong reference, so the output stays alive until the session has started
  // and taken its own.
  co_return WSUpgradeResponse(req, WSAcceptOptions(), [self](Result<WSConnPtr> ws) {
    return wsSession(self, std::move(ws));
  });
}

namespace {

// The bytes of a websocket message that get `timeout` to be written, the pace asked of each
// chunk of a `stream_path` answer: a client that stops reading is dropped within `timeout`, a
// slow one that reads a large message is not.
constexpr size_t kWSPaceBytes = 16 * 1024;

// Grants one timeout for each started block of kWSPaceBytes. With 5s, 40000 bytes round up to 3
// blocks and get 15s, 16384 bytes get 5s, and an empty message still counts as one block.
vt::core::Duration WSWriteLimit(vt::core::Duration timeout, size_t bytes) {
  int64_t steps =
      static_cast<int64_t>(std::max<size_t>(1, (bytes + kWSPaceBytes - 1) / kWSPaceBytes));
  // Dividing the maximum finds an overflow without causing one; a product that would not fit
  // becomes the longest duration.
  if (timeout.count() > vt::core::Duration::max().count() / steps) return vt::core::Duration::max();
  return timeout * steps;
}

// Writes one message, closing the connection when the write outlasts its limit (none when
// `timeout` is not positive); the write then fails.
Task<Error> WriteWithin(WSConnPtr ws, vt::core::Duration timeout, std::string_view data) {
  std::shared_ptr<vt::core::Timer> cut;
  if (timeout > vt::core::Duration(0)) {
    // The timer holds a weak pointer, so it does not prolong the connection's life and does
    // nothing if it fires after the connection is gone.
    std::weak_ptr<WSConn> weak = ws;
    cut = vt::core::SystemClock().AfterFunc(WSWriteLimit(timeout, data.size()), [weak] {
      if (WSConnPtr c = weak.lock()) c->Close();
    });
  }
  Error err = co_await ws->Write(WSMessageType::kBinary, data);
  // Without this, the timer of a finished write could close the connection in the middle of a
  // later one.
  if (cut) cut->Stop();
  co_return err;
}

// Reads and drops what the client sends, so that its pings and close are answered, until the
// connection fails; then ends `gone`.
Task<void> DiscardIncoming(WSConnPtr ws, vt::core::CancelFunc gone) {
  for (;;) {
    Result<WSMessage> msg = co_await ws->Read();
    if (!msg.ok()) break;
  }
  // Wakes a session that is waiting in Next with nothing to write, which would otherwise not
  // notice that the client left.
  gone();
}

}  // namespace

// Feeds one websocket client until it leaves, a write fails or the output stops. Only one batch is
// held at a time, and it is settled before the next is requested.
Task<void> httpServerOutput::wsSession(std::shared_ptr<httpServerOutput> self,
                                       Result<WSConnPtr> accepted) {
  if (!accepted.ok()) {
    self->log_->Warn("Websocket request failed: %v\n", accepted.error());
    co_return;
  }
  WSConnPtr ws = *accepted;
  // Starts from an empty context and is cancelled by DiscardIncoming, so the session's life
  // follows the connection and not the request that opened it.
  auto session = vt::core::WithCancel(Context());
  Context& alive = session.first;
  vt::core::CancelFunc& gone = session.second;
  vt::core::Spawn(DiscardIncoming(ws, gone));
  while (!self->shutSig_.IsSoftStopSignalled()) {
    vt::xsync::Received<message::Transaction> got;
    {
      auto soft = self->shutSig_.SoftStopCtx(alive);
      got = co_await self->Next(soft.first);
      soft.second();
    }
    if (!got.ok()) break;
    // Lives on the stack of one loop round, so leaving the round without settling rejects the
    // batch.
    Delivery delivery;
    delivery.count = message::MessageCollapsedCount(got->Payload);
    delivery.m = self->m_;
    // The transaction moves into the delivery, so the messages to write are kept in a copy of the
    // batch.
    message::Batch batch = got->Payload.ShallowCopy();
    delivery.t.emplace(std::move(*got));
    Error err;
    // Each message is written as a websocket message of its own. The first error skips the rest
    // and rejects the whole batch, including messages already written; an empty batch writes
    // nothing and counts as delivered.
    for (size_t i = 0; i < batch.Len() && !err; ++i) {
      err = co_await WriteWithin(ws, self->conf_.Timeout, batch.At(i).AsBytes().view());
    }
    delivery.Settle(err);
    if (err) {
      self->log_->Debug("Websocket write failed: %v\n", err);
      break;
    }
  }
  gone();
  // DiscardIncoming runs until a read fails, so the connection is closed here on every way out of
  // the loop.
  ws->Close();
}

// Handlers get a weak pointer to the output. The output owns server_, so strong pointers kept in
// that server's routes would form a cycle and neither would be freed.
void httpServerOutput::registerEndpoints() {
  vt::xhttp::Handler get =
      BoundHandler(weak_from_this(), &httpServerOutput::getHandler, "Server closed");
  vt::xhttp::Handler stream =
      BoundHandler(weak_from_this(), &httpServerOutput::streamHandler, "Server closed");
  vt::xhttp::Handler ws =
      BoundHandler(weak_from_this(), &httpServerOutput::wsHandler, "Server closed");
  const std::pair<const std::string*, std::pair<const char*, vt::xhttp::Handler>> routes[] = {
      {&conf_.Path, {"Read a single message from Morva.", get}},
      {&conf_.StreamPath, {"Read a continuous stream of messages from Morva.", stream}},
      {&conf_.WSPath, {"Read messages from Morva via websockets.", ws}},
  };
  for (const auto& r : routes) {
    // An empty path switches its endpoint off.
    if (r.first->empty()) continue;
    if (server_) {
      // A failed registration is logged and the loop goes on, so the output is still created with
      // its remaining routes.
      if (Error err = server_->Handle(*r.first, r.second.second); err) {
        log_->Error("Failed to register endpoint %v: %v", *r.first, err);
      }
    } else {
      mgr_->RegisterEndpoint(*r.first, r.second.first, r.second.second);
    }
  }
}

}  // namespace morva::impl::io
