/*
 * Receives HTTP requests and websocket payloads, turns them into message batches and answers
 * callers once the stream has acknowledged them. Both handlers count themselves in with Enter and
 * send transactions through transactions_; a request also registers an AckWait with Track, and
 * Leave takes both back. The mutex mu_ guards the list of waits, the spare queues and the single
 * deadline timer, while the handler count and drain flag are atomics. At the soft stop, loop
 * closes the transaction channel, turns back what is queued, waits for the handlers to drain and
 * then reports the input as stopped.
 */
#include "morva/internal/impl/io/http_server_input.h"

#include <charconv>
#include <utility>

#include "morva/internal/httpserver/basic_auth.h"
#include "morva/internal/httpserver/config.h"
#include "morva/internal/message/transaction.h"
#include "morva/internal/old/util/throttle/throttle.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tracing/tracing.h"
#include "morva/internal/transaction/result_store.h"
#include "pkg/core/clock.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/mime.h"
#include "pkg/xhttp/url.h"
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

// Describes the component and its config fields. The names and nesting used here must match the
// paths that hsiConfigFromParsed reads, since a field renamed on one side alone would no longer be
// found.
docs::ComponentSpec HTTPServerInputSpec() {
  docs::ComponentSpec s;
  s.Name = "http_server";
  s.Type = std::string(docs::TypeInput);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Network"};
  s.Summary =
      "Receive messages POSTed over HTTP(S). HTTP 2.0 is supported when using TLS, which is "
      "enabled when key and cert files are specified.";
  s.Description =
      "If the `address` config field is left blank the service-wide HTTP server will be used."
      "\n\nThe field `rate_limit` allows you to specify an optional rate limit resource, which "
      "will be applied to each HTTP request made and each websocket payload received. When the "
      "rate limit is breached HTTP requests will have a 429 response returned with a "
      "Retry-After header. Websocket payloads will be dropped and an optional response payload "
      "will be sent as per `ws_rate_limit_message`.\n\n### Responses\n\nIt's possible to "
      "return a response for each message received using synchronous responses. When doing so "
      "you can customise headers with the `sync_response` field `headers`, which can also use "
      "function interpolation in the value based on the response message contents.\n\n"
      "### Endpoints\n\nThe following fields specify endpoints that are registered for "
      "sending messages, and support path parameters of the form `/{foo}`, which are added to "
      "ingested messages as metadata. A path ending in `/` will match against all extensions "
      "of that path:\n\n#### `path` (defaults to `/post`)\n\nThis endpoint expects POST "
      "requests where the entire request body is consumed as a single message.\n\nIf the "
      "request contains a multipart `content-type` header as per RFC1341 then the multiple "
      "parts are consumed as a batch of messages, where each body part is a message of the "
      "batch.\n\n#### `ws_path` (defaults to `/post/ws`)\n\nCreates a websocket connection, "
      "where payloads received on the socket are passed through the pipeline as a batch of one "
      "message.\n\nPlease note that components within a morva config will register their "
      "respective endpoints in a non-deterministic order. This means that establishing "
      "precedence of endpoints that are registered via multiple `http_server` inputs or "
      "outputs (either within brokers or from cohabiting streams) is not possible in a "
      "predictable way.\n\nThis ambiguity makes it difficult to ensure that paths which are "
      "both a subset of a path registered by a separate component, and end in a slash (`/`) "
      "and will therefore match against all extensions of that path, do not prevent the more "
      "specific path from matching against requests.\n\nIt is therefore recommended that you "
      "ensure paths of separate components do not collide unless they are explicitly "
      "non-competing.\n\nFor example, if you were to deploy two separate `http_server` inputs, "
      "one with a path `/foo/` and the other with a path `/foo/bar`, it would not be possible "
      "to ensure that the path `/foo/` does not swallow requests made to `/foo/bar`.\n\nYou "
      "may specify an optional `ws_welcome_message`, which is a static payload to be sent to "
      "all clients once a websocket connection is first established.\n\nIt's also possible to "
      "specify a `ws_rate_limit_message`, which is a static payload to be sent to clients that "
      "have triggered the servers rate limit.\n\n### Metadata\n\nThis input adds the following "
      "metadata fields to each message:\n\n```text\n- http_server_user_agent\n"
      "- http_server_request_path\n- http_server_verb\n- http_server_remote_ip\n"
      "- All headers (only first values are taken)\n- All query parameters\n"
      "- All path parameters\n- All cookies\n```\n\nIf HTTPS is enabled, the following fields "
      "are added as well:\n```text\n- http_server_tls_version\n- http_server_tls_subject\n"
      "- http_server_tls_cipher_suite\n```\n\nYou can access these metadata fields using "
      "function interpolation.";
  docs::FieldSpecs fields = {
      ServerAddressField(),
      docs::FieldString("path", "The endpoint path to listen for POST requests.")
          .HasDefault(Value::String("/post")),
      docs::FieldString("ws_path", "The endpoint path to create websocket connections from.")
          .HasDefault(Value::String("/post/ws")),
      docs::FieldString("ws_welcome_message",
                        "An optional message to deliver to fresh websocket connections.")
          .HasDefault(Value::String(""))
          .Advanced(),
      docs::FieldString("ws_rate_limit_message",
                        "An optional message to delivery to websocket connections that are rate "
                        "limited.")
          .HasDefault(Value::String(""))
          .Advanced(),
      AllowedVerbsField("An array of verbs that are allowed for the `path` endpoint.", "POST")
          .AtVersion("1.0.0"),
      docs::FieldString("timeout",
                        "Timeout for requests. If a consumed messages takes longer than this to "
                        "be delivered the connection is closed, but the message may still be "
                        "delivered.",
                        {Value::String("5s")})
          .HasDefault(Value::String("5s")),
      docs::FieldString("rate_limit", "An optional rate limit to throttle requests by.")
          .HasDefault(Value::String("")),
  };
  for (docs::FieldSpec& f : ServerTLSAndCORSFields()) fields.push_back(std::move(f));
  value::Object default_headers;
  // With this default in the config, a single synchronous response already has a Content-Type when
  // syncResponse looks for one, so detection from the body is the fallback for configs that
  // replace these headers.
  default_headers[value::Bytes("Content-Type")] = Value::String("application/octet-stream");
  fields.push_back(
      docs::FieldObject("sync_response", "Customise messages returned via synchronous responses.")
          .WithChildren({
              docs::FieldString("status",
                                "Specify the status code to return with synchronous responses. "
                                "This is a string value, which allows you to customize it based "
                                "on resulting payloads and their metadata.",
                                {Value::String("${! json(\"status\") }"),
                                 Value::String("${! meta(\"status\") }")})
                  .IsInterpolated()
                  .HasDefault(Value::String("200")),
              docs::FieldString("headers", "Specify headers to return with synchronous responses.")
                  .IsInterpolated()
                  .Map()
                  .HasDefault(Value::MakeObject(std::move(default_headers))),
              docs::FieldObject("metadata_headers",
                                "Specify criteria for which metadata values are added to the "
                                "response as headers.")
                  .WithChildren(metadata::IncludeFilterDocs()),
          })
          .Advanced());
  for (docs::FieldSpec& f : ServerLimitFields()) fields.push_back(std::move(f));
  s.Config = docs::FieldComponent().WithChildren(std::move(fields));
  return s;
}

namespace {

// Parses one interpolated string and, when that fails, names the field by its full dotted path, so
// the error leads to the right place in a nested config.
Result<tarquish::field::ExpressionPtr> Interpolated(const docs::ParsedConfig& conf,
                                                    const docs::Path& path, const std::string& text,
                                                    const tarquish::Environment& env) {
  Result<tarquish::field::ExpressionPtr> expr = env.NewField(text);
  if (!expr.ok()) {
    return vt::core::Errorf("failed to parse interpolated field '%v': %v", conf.FullDotPath(path),
                            expr.error());
  }
  return *expr;
}

}  // namespace

// Reads the parsed config into one struct and returns at the first field that fails.
// Interpolations are parsed here as well, so a syntax error in them stops the input from being
// built instead of surfacing on a request.
Result<hsiConfig> hsiConfigFromParsed(const docs::ParsedConfig& conf,
                                      const tarquish::Environment& env) {
  hsiConfig c;
  VT_ASSIGN_OR_RETURN(ServerFields server, ServerFieldsFromParsed(conf));
  // Assigns only the base part of the struct, which holds the server fields; the members of
  // hsiConfig itself are filled one by one below.
  static_cast<ServerFields&>(c) = std::move(server);
  VT_ASSIGN_OR_RETURN(c.Path, conf.FieldString({"path"}));
  VT_ASSIGN_OR_RETURN(c.WSPath, conf.FieldString({"ws_path"}));
  VT_ASSIGN_OR_RETURN(c.WSWelcomeMessage, conf.FieldString({"ws_welcome_message"}));
  VT_ASSIGN_OR_RETURN(c.WSRateLimitMessage, conf.FieldString({"ws_rate_limit_message"}));
  VT_ASSIGN_OR_RETURN(c.Timeout, conf.FieldDuration({"timeout"}));
  VT_ASSIGN_OR_RETURN(c.RateLimit, conf.FieldString({"rate_limit"}));
  VT_ASSIGN_OR_RETURN(std::string status, conf.FieldString({"sync_response", "status"}));
  VT_ASSIGN_OR_RETURN(c.Response.Status,
                      Interpolated(conf, {"sync_response", "status"}, status, env));
  VT_ASSIGN_OR_RETURN(auto headers, conf.FieldStringMap({"sync_response", "headers"}));
  for (const auto& h : headers) {
    // Keyed by the name as the config spells it; syncResponse puts it in canonical form when it
    // writes the header.
    VT_ASSIGN_OR_RETURN(c.Response.Headers[h.first],
                        Interpolated(conf, {"sync_response", "headers", h.first}, h.second, env));
  }
  metadata::IncludeFilterConfig filter;
  // The filter lists may be absent, so each is read only if present; an absent one stays empty.
  if (conf.Contains({"sync_response", "metadata_headers", "include_prefixes"})) {
    VT_ASSIGN_OR_RETURN(
        filter.IncludePrefixes,
        conf.FieldStringList({"sync_response", "metadata_headers", "include_prefixes"}));
  }
  if (conf.Contains({"sync_response", "metadata_headers", "include_patterns"})) {
    VT_ASSIGN_OR_RETURN(
        filter.IncludePatterns,
        conf.FieldStringList({"sync_response", "metadata_headers", "include_patterns"}));
  }
  VT_ASSIGN_OR_RETURN(c.Response.ExtractMetadata, filter.CreateFilter());
  VT_ASSIGN_OR_RETURN(c.Limits, ServerLimitsFromParsed(conf));
  return c;
}

// Builds the input under a shared pointer from the start, because the endpoint handlers and the
// stop callback take weak pointers to it while it is still being set up.
Result<std::shared_ptr<httpServerInput>> newHTTPServerInput(bundle::NewManagementPtr mgr,
                                                            hsiConfig conf) {
  std::shared_ptr<httpServerInput> in(new httpServerInput());
  in->log_ = mgr->Logger();
  // With an empty address server_ stays null, which registerEndpoints and loop take as the sign to
  // use the service-wide server.
  if (!conf.Address.empty()) {
    VT_ASSIGN_OR_RETURN(in->server_, OwnServer::New(conf.Address, conf.CertFile, conf.KeyFile,
                                                    conf.CORS, conf.Limits, in->log_));
  }
  in->mPostRcvd_ = mgr->Metrics()->GetCounter("input_received");
  in->mLatency_ = mgr->Metrics()->GetTimer("input_latency_ns");
  // Moved only after the server has been made from it, and before registerEndpoints, which reads
  // the paths from conf_.
  in->conf_ = std::move(conf);
  in->mgr_ = std::move(mgr);
  // The input keeps this registration, so the callback holds a weak pointer; a strong one would
  // make the input keep itself alive.
  in->hard_stop_reg_ =
      in->shutSig_.HardStopEvent().OnSet([weak = std::weak_ptr<httpServerInput>(in)] {
        if (std::shared_ptr<httpServerInput> self = weak.lock()) self->closeAckWaits();
      });
  in->registerEndpoints();
  // An empty name turns rate limiting off; any other name must belong to an existing resource.
  if (!in->conf_.RateLimit.empty() && !in->mgr_->ProbeRateLimit(in->conf_.RateLimit)) {
    return vt::core::Errorf("rate limit resource '%v' was not found", in->conf_.RateLimit);
  }
  // The loop takes a strong reference and so keeps the input alive until its stop sequence has
  // ended.
  vt::core::Spawn(httpServerInput::loop(in));
  return in;
}

Result<component::input::StreamedPtr> NewHTTPServerInput(const docs::ParsedConfig& conf,
                                                         bundle::NewManagementPtr mgr) {
  // The config is parsed first, while mgr still owns the environment used for it; the next
  // statement moves mgr away.
  VT_ASSIGN_OR_RETURN(hsiConfig c, hsiConfigFromParsed(conf, *mgr->TarquEnvironment()));
  VT_ASSIGN_OR_RETURN(std::shared_ptr<httpServerInput> in,
                      newHTTPServerInput(std::move(mgr), std::move(c)));
  return component::input::StreamedPtr(std::move(in));
}

// Always reports an active connection: an input that waits for callers has no outgoing connection
// whose state could be reported.
component::ConnectionStatuses httpServerInput::ConnectionStatus() const {
  return component::ConnectionStatuses{{component::ConnectionActive(*mgr_)}};
}

// Ends when loop triggers the stopped signal, which comes after the last handler has left, or with
// an error when ctx ends first.
Task<Error> httpServerInput::WaitForClose(Context ctx) {
  co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
}

// The count and the drain flag are atomics rather than fields under mu_: every request passes
// here, from each of the server's loops at once. Each side writes its own and then reads the
// other's (sequentially consistent), so a handler counted in as the drain begins either sees the
// drain and counts itself out, or is seen by it.
bool httpServerInput::Enter() {
  handlers_.fetch_add(1);
  if (!draining_.load()) return true;
  // A refused handler must take back its own count through countOut rather than by a plain
  // decrement: it may be the last one, and then the drain is waiting for its signal.
  countOut();
  return false;
}

void httpServerInput::countOut() {
  // The count often falls to zero in normal running, whenever no request is under way, so the
  // event is set only once the drain has begun. A previous value of 1 means this was the last
  // handler.
  if (handlers_.fetch_sub(1) == 1 && draining_.load()) drained_.Set();
}

namespace {

// Spare response queues kept at most: as many as requests commonly wait at once.
constexpr size_t kMaxSpareQueues = 256;

}  // namespace

// Gives a request its response queue and links it into the list that the deadline timer and the
// hard stop walk. The wait lives in the handler's own frame and the list holds bare pointers, so
// Leave must unlink it before that frame ends.
void httpServerInput::Track(AckWait& wait, vt::core::TimePoint deadline) {
  std::lock_guard lock(mu_);
  if (!spare_queues_.empty()) {
    wait.results = std::move(spare_queues_.back());
    spare_queues_.pop_back();
  } else {
    // Room for one entry is enough, as a request sends one transaction and gets one
    // acknowledgement. The slot lets that acknowledgement be stored even if the request is no
    // longer receiving.
    wait.results = std::make_shared<message::ResponseQueue>(1);
  }
  // The hard stop walks the list once. A wait added after that would be missed, so its queue is
  // closed here and its receive ends at once.
  if (hard_stopped_) wait.results->Close();
  // Linked in at the head. prev stays null for the head, and Leave uses that to know when to move
  // the list's start.
  wait.next = ack_waits_;
  if (ack_waits_ != nullptr) ack_waits_->prev = &wait;
  ack_waits_ = &wait;
  wait.deadline = deadline;
  watchDeadlineLocked(deadline);
}

// Replaces the deadline of a tracked wait. TimePoint::max() suspends it: no timer is armed for
// that value, and a timer armed earlier finds the wait not yet due when it fires.
void httpServerInput::SetAckDeadline(AckWait& wait, vt::core::TimePoint deadline) {
  std::lock_guard lock(mu_);
  wait.deadline = deadline;
  watchDeadlineLocked(deadline);
}

// Keeps one timer for all the waits, set to the earliest deadline asked for. With the timer at 10
// s, a new deadline of 12 s changes nothing, while one of 7 s replaces it. The caller must hold
// mu_, which guards watch_ and watch_at_.
void httpServerInput::watchDeadlineLocked(vt::core::TimePoint deadline) {
  if (deadline == vt::core::TimePoint::max() || deadline >= watch_at_) return;
  // The old timer is later than the new deadline and can go: when the new one fires, endLateWaits
  // goes through the whole list and arms the next.
  if (watch_) watch_->Stop();
  watch_at_ = deadline;
  vt::core::Clock& clock = vt::core::SystemClock();
  // The system clock runs its timers on a thread of its own, never inside AfterFunc, so the
  // lock held here is not taken again under it.
  watch_ = clock.AfterFunc(deadline - clock.Now(),
                           [weak = std::weak_ptr<httpServerInput>(shared_from_this())] {
                             if (std::shared_ptr<httpServerInput> self = weak.lock()) {
                               self->endLateWaits();
                             }
                           });
}

// Runs when the timer fires: ends the waits that are due and arms the timer for the nearest one
// left. At 6 s, with deadlines of 5 s and 9 s, the first is closed and the timer is set for 9 s.
void httpServerInput::endLateWaits() {
  vt::core::TimePoint now = vt::core::SystemClock().Now();
  std::lock_guard lock(mu_);
  // Must be reset before arming again: watchDeadlineLocked ignores deadlines at or after
  // watch_at_, so with the old value the later ones would be refused and those waits would never
  // end.
  watch_at_ = vt::core::TimePoint::max();
  watch_.reset();
  vt::core::TimePoint next = vt::core::TimePoint::max();
  for (AckWait* w = ack_waits_; w != nullptr; w = w->next) {
    // A wait ended earlier stays in the list until its handler leaves, with its deadline still in
    // the past, so it is passed over here.
    if (w->timed_out.load(std::memory_order_relaxed)) continue;
    if (w->deadline <= now) {
      // Set before the queue is closed. The handler woken by the close reads this flag to tell a
      // time-out (408) from a hard stop (503); the release here pairs with its acquire.
      w->timed_out.store(true, std::memory_order_release);
      // Close wakes the receive without running it here.
      w->results->Close();
    } else if (w->deadline < next) {
      next = w->deadline;
    }
  }
  // If no wait has a deadline left, next is still the maximum and no timer is armed until Track or
  // SetAckDeadline brings one.
  watchDeadlineLocked(next);
}

// Ends a handler's stay: unlinks its wait, keeps the queue if it can serve again, and counts the
// handler out. Websocket handlers pass a null wait, and a request refused before Track has no
// queue yet; for both, just the count changes.
void httpServerInput::Leave(AckWait* wait) {
  // Only this request holds the queue once the transaction that carried it is gone; an
  // acknowledgement that came after the request stopped waiting stays in it, so such a queue
  // is not used again.
  if (wait != nullptr && wait->results) {
    // A queue closed by the time-out or the hard stop would end the next request's receive at
    // once, so a closed one is not kept.
    const bool reusable =
        wait->results.use_count() == 1 && !wait->results->Closed() && wait->results->Len() == 0;
    std::lock_guard lock(mu_);
    // No previous entry means this wait is the head, so the list itself has to move on to the next
    // one.
    if (wait->prev != nullptr) {
      wait->prev->next = wait->next;
    } else {
      ack_waits_ = wait->next;
    }
    if (wait->next != nullptr) wait->next->prev = wait->prev;
    wait->prev = wait->next = nullptr;
    // Beyond the limit the queue is not stored and goes away with the wait, so a burst of requests
    // does not leave its memory behind for good.
    if (reusable && spare_queues_.size() < kMaxSpareQueues) {
      spare_queues_.push_back(std::move(wait->results));
    }
  }
  // Comes last, after the wait is out of the list: this may be the count that lets loop finish the
  // stop.
  countOut();
}

void httpServerInput::closeAckWaits() {
  std::lock_guard lock(mu_);
  // Set under the same lock as the walk below. A wait is therefore either in the list already and
  // closed here, or added later by Track, which sees the flag and closes it there.
  hard_stopped_ = true;
  // Close wakes the receive without running it here.
  for (AckWait* w = ack_waits_; w != nullptr; w = w->next) w->results->Close();
}

// The handler is bound to a weak pointer, so an endpoint that stays registered does not keep the
// input alive.
vt::xhttp::Handler httpServerInput::PostHandler() {
  return WithGzip(BoundHandler(weak_from_this(), &httpServerInput::postHandler, "Server closing"));
}

// The websocket endpoint is registered after the request endpoint, on the same server, so that
// with equal paths the request endpoint wins on the own router.
void httpServerInput::registerEndpoints() {
  // No gzip layer on the websocket endpoint: it has no body to compress, and the handshake must
  // reach the server's connection hand-over.
  vt::xhttp::Handler ws =
      BoundHandler(weak_from_this(), &httpServerInput::wsHandler, "Server closing");
  // The order of the entries is the order of registration, so the request endpoint has to stay
  // first.
  const std::tuple<const std::string*, const char*, vt::xhttp::Handler> routes[] = {
      {&conf_.Path, "Post a message into Morva.", PostHandler()},
      {&conf_.WSPath, "Post messages via websocket into Morva.", ws},
  };
  for (const auto& [path, description, handler] : routes) {
    // An empty path switches its endpoint off; the other one is still registered.
    if (path->empty()) continue;
    if (server_) {
      // A path the server refuses is logged and passed over, so the input still starts with the
      // endpoint that could be registered.
      if (Error err = server_->Handle(*path, handler); err) {
        log_->Error("Failed to register endpoint %v: %v", *path, err);
      }
    } else {
      mgr_->RegisterEndpoint(*path, description, handler);
    }
  }
}

// Runs the input's own server until it is closed. loop spawns it only when server_ is set, and the
// strong reference keeps the server and the logger in place while it serves.
Task<void> httpServerInput::serve(std::shared_ptr<httpServerInput> self) {
  if (self->server_->TLS()) {
    self->log_->Info("Receiving HTTPS messages at: https://%s\n",
                     self->conf_.Address + self->conf_.Path);
  } else {
    self->log_->Info("Receiving HTTP messages at: http://%s\n",
                     self->conf_.Address + self->conf_.Path);
  }
  co_await self->server_->Serve();
}

// Used with the service-wide server, which the input cannot close. Once the input has stopped, its
// paths are registered again with a handler that answers 503.
Task<void> httpServerInput::disableEndpoints(std::shared_ptr<httpServerInput> self) {
  vt::core::Event either;
  // Waits for the hard stop or the completed stop, whichever is first. Until then the real
  // handlers stay in place, and after the soft stop they answer 503 by themselves.
  self->shutSig_.HardStopEvent().OnSet([either] { either.Set(); }).Release();
  self->shutSig_.HasStoppedEvent().OnSet([either] { either.Set(); }).Release();
  (void)co_await vt::xsync::AwaitEvent(either, Context());
  vt::xhttp::Handler disabled = [](const Context&, const Request&) -> Task<Response> {
    return AnswerNow(vt::xhttp::TextResponse(503, "Service unavailable"));
  };
  // Empty paths were never registered, so there is nothing to replace for them.
  for (const std::string* path : {&self->conf_.Path, &self->conf_.WSPath}) {
    if (!path->empty()) self->mgr_->RegisterEndpoint(*path, "Endpoint disabled.", disabled);
  }
}

namespace {

// The acknowledgement of a transaction that the soft stop took back before the stream took it.
const Error& ErrNotHandedOn() {
  // One object for the whole process, never destroyed. postHandler compares against it with
  // SameAs, so the identity matters and not the text.
  static const Error* e = new Error("not handed on: the input is stopping");
  return *e;
}

}  // namespace

// Carries the input through its life: starts the own server, sleeps until the soft stop and then
// winds down in a fixed order. The strong reference it holds keeps the input alive throughout.
Task<void> httpServerInput::loop(std::shared_ptr<httpServerInput> self) {
  if (self->server_) vt::core::Spawn(serve(self));
  (void)co_await vt::xsync::AwaitEvent(self->shutSig_.SoftStopEvent(), Context());
  // From the soft stop nothing more is handed on: transactions the stream has not taken yet go
  // back to their requests, which answer that the server is closing.
  self->transactions_->Close();
  // Closing the channel does not answer the requests whose transactions are still queued. Each of
  // these is acknowledged with the special error, which postHandler turns into a 503 instead of
  // the 502 of a failed delivery.
  for (;;) {
    std::optional<message::Transaction> t = self->transactions_->TryReceive();
    if (!t) break;
    auto ack = std::move(*t).Ack(Context(), ErrNotHandedOn());
    Error ignored = co_await std::move(ack);
    (void)ignored;
  }
  if (self->server_) {
    co_await self->server_->Close();
  } else {
    // Spawned and not awaited: the task waits for the stopped signal that this coroutine itself
    // gives at the end, so after a mere soft stop awaiting it here would never finish.
    vt::core::Spawn(disableEndpoints(self));
  }
  // The flag is set before the count is read, the mirror of Enter. With no handler under way
  // nobody would call countOut, so the event is set here; otherwise the last handler sets it.
  self->draining_.store(true);
  if (self->handlers_.load() == 0) self->drained_.Set();
  (void)co_await vt::xsync::AwaitEvent(self->drained_, Context());
  self->transactions_->Close();
  // Given last, because it releases WaitForClose, whose caller may take the input as finished.
  self->shutSig_.TriggerHasStopped();
}

namespace {

// Counts a handler out on every way out.
class Admission {
 public:
  // A request handler passes its wait as well; a websocket handler leaves it null and is merely
  // counted.
  explicit Admission(httpServerInput* in, httpServerInput::AckWait* wait = nullptr)
      : in_(in), wait_(wait) {}
  // A copy would count the same handler out twice and let the drain end too early.
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { in_->Leave(wait_); }

 private:
  httpServerInput* in_;
  httpServerInput::AckWait* wait_;
};

// Ends the spans of a handed-over batch when the handler returns.
class SpanEnd {
 public:
  // Takes a shallow copy of the batch, because the batch itself is moved into a transaction before
  // the handler returns.
  explicit SpanEnd(message::Batch batch) : batch_(std::move(batch)) {}
  SpanEnd(const SpanEnd&) = delete;
  SpanEnd& operator=(const SpanEnd&) = delete;
  ~SpanEnd() { tracing::FinishSpans(batch_); }

 private:
  message::Batch batch_;
};

// "a=1; b=2" into the map, later names replacing earlier ones.
void ParseCookies(std::string_view header, std::map<std::string, std::string>& out) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    // With a trailing semicolon the rest is an empty view, and the loop ends there.
    header = semi == std::string_view::npos ? "" : header.substr(semi + 1);
    size_t b = pair.find_first_not_of(' ');
    if (b == std::string_view::npos) continue;
    pair = pair.substr(b);
    size_t eq = pair.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    std::string_view value = pair.substr(eq + 1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    // The size check keeps a lone quote as it is: it is both first and last character, and taking
    // two off its length of one would wrap around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out[std::string(pair.substr(0, eq))] = std::string(value);
  }
}

// The query's parameters with their first values, in order of first appearance.
std::vector<std::pair<std::string, std::string>> QueryFirstValues(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? "" : raw.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Names are decoded before they are compared, so two different encodings of one name count as
    // the same parameter.
    std::string name = vt::xhttp::PercentDecode(item.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? "" : vt::xhttp::PercentDecode(item.substr(eq + 1), true);
    if (seen.insert(name).second) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The host of "host:port" or "[v6]:port"; none when it does not split.
std::optional<std::string> RemoteHost(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // This also turns away a lone opening bracket, so the host is at least two characters long
    // when the brackets are cut off.
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(host);
}

void SetStr(message::Part& p, std::string_view key, std::string_view value) {
  p.MetaSetMut(key, Value::String(value));
}

using MetaPairs = std::vector<std::pair<std::string, std::string>>;

// The metadata a request gives its messages, in the order written, so that a later key replaces
// an earlier one: fn(key, value) for each. Websocket messages get neither the request line, the
// remote address nor the TLS state.
template <class Fn>
void ForEachRequestMeta(const Context& ctx, const Request& req, bool websocket, Fn&& fn) {
  const auto& fields = req.header.fields();
  std::string_view agent;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].first == "User-Agent") {
      agent = fields[i].second;
      break;
    }
  }
  // Called even when the request names no agent, so the key is then present with an empty value.
  fn("http_server_user_agent", agent);
  if (!websocket) {
    fn("http_server_request_path", req.path);
    fn("http_server_verb", req.method);
    if (std::optional<std::string> remote = RemoteHost(req.remote_addr)) {
      fn("http_server_remote_ip", *remote);
    }
    if (req.tls) {
      fn("http_server_tls_version", req.tls->version);
      // The subject is left out when it is empty, while version and cipher suite are given for any
      // request over TLS.
      if (!req.tls->peer_subject.empty()) fn("http_server_tls_subject", req.tls->peer_subject);
      fn("http_server_tls_cipher_suite", req.tls->cipher_suite);
    }
  }
  // Names are canonical in the header: a repeated name keeps its first value. Credentials that
  // the service-wide server checked are its own, not the caller's to hand on.
  std::set<std::string_view> seen;
  // Marking the name as seen beforehand makes the loop below skip that header altogether.
  if (httpserver::ServerCredentialsIn(ctx)) seen.insert("Authorization");
  for (const auto& f : fields) {
    if (seen.insert(f.first).second) fn(f.first, f.second);
  }
  // Query values, path parameters and cookies follow the headers in this order, so the later
  // source wins: with `id=1` in the query and a cookie `id=2`, the message ends up with 2.
  if (!req.raw_query.empty()) {
    for (auto& q : QueryFirstValues(req.raw_query)) fn(q.first, q.second);
  }
  for (const auto& v : api::Vars(ctx)) fn(v.first, v.second);
  // All Cookie fields are gathered in one map first, so a repeated cookie is passed on once, with
  // its last value.
  std::map<std::string, std::string> cookies;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].first == "Cookie") ParseCookies(fields[i].second, cookies);
  }
  for (const auto& c : cookies) fn(c.first, c.second);
}

// The same, kept for the messages of a websocket connection.
MetaPairs RequestMetadata(const Context& ctx, const Request& req, bool websocket) {
  MetaPairs out;
  ForEachRequestMeta(ctx, req, websocket, [&out](std::string_view k, std::string_view v) {
    out.emplace_back(std::string(k), std::string(v));
  });
  return out;
}

}  // namespace

// Turns a request into a batch: one message per part of a multipart body, otherwise one message
// with the whole body. An error from here, such as a content type that does not parse, becomes a
// 400 in postHandler.
Result<message::Batch> httpServerInput::extractMessageFromRequest(const Context& ctx,
                                                                  const Request& req) const {
  std::string ct = req.header.Get("Content-Type");
  if (ct.empty()) ct = "application/octet-stream";
  vt::xhttp::MediaType mt;
  VT_RETURN_IF_ERROR(vt::xhttp::ParseMediaType(ct, mt));
  // The metadata is made once and shared by every part (it is copy-on-write), so that a header
  // block is charged once however many parts the body holds.
  message::Part proto = message::NewPart(value::Bytes());
  ForEachRequestMeta(ctx, req, false,
                     [&proto](std::string_view k, std::string_view v) { SetStr(proto, k, v); });
  message::Batch batch;
  if (mt.type.rfind("multipart/", 0) == 0) {
    auto split = vt::xhttp::SplitMultipart(req.body, mt.params["boundary"]);
    if (split.second) return split.second;
    for (std::string& part : split.first) {
      // Shares the metadata of proto and then gets its own bytes, so the body of one part never
      // shows up in another.
      message::Part p = proto.ShallowCopy();
      p.SetBytes(value::Bytes::Adopt(std::move(part)));
      batch.Append(std::move(p));
    }
  } else {
    proto.SetBytes(value::Bytes(req.body));
    batch.Append(std::move(proto));
  }

  // The propagator reads the trace context's two headers only.
  tracing::TextMap carrier;
  // Header names are in canonical form, so comparing the exact spelling is enough.
  for (const auto& f : req.header.fields()) {
    if (f.first == "Traceparent" || f.first == "Tracestate") {
      carrier[f.first] = Value::String(f.second);
    }
  }

  (void)tracing::InitSpansFromParentTextMap(mgr_->Tracer(), "input_http_server_post", carrier,
                                            batch);
  return batch;
}

// Returns an empty optional when the request may go on, otherwise the answer to send: 502 when the
// limiter cannot be asked, 429 when it refuses.
Task<std::optional<Response>> httpServerInput::checkRateLimit(Context ctx) {
  auto verdict = std::make_shared<Result<vt::core::Duration>>(vt::core::Duration(0));
  bundle::RateLimitAccessFn fn = [verdict, ctx](component::ratelimit::V1& rl) -> Task<Error> {
    *verdict = co_await rl.Access(ctx);
    co_return Error();
  };
  Error err = co_await mgr_->AccessRateLimit(ctx, conf_.RateLimit, fn);
  // Two things can fail: reaching the resource, and the limiter's own answer. Both are treated
  // alike, and the verdict is looked at only when the access itself succeeded.
  if (!err && !verdict->ok()) err = verdict->error();
  if (err) {
    log_->Warn("Failed to access rate limit: %v\n", err);
    co_return ErrorResponse(502, "Server error");
  }
  if (**verdict > vt::core::Duration(0)) {
    Response r = ErrorResponse(429, "Too Many Requests");
    // Whole seconds, rounded down: a wait of 2500 ms is announced as 2.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(**verdict).count();
    r.header.Add("Retry-After", std::to_string(secs));
    co_return r;
  }
  co_return std::nullopt;
}

// Checks the handshake and answers with an upgrade whose callback runs the session. Errors found
// here are still ordinary HTTP answers, since the connection has not changed protocol yet.
Task<Response> httpServerInput::wsHandler(std::shared_ptr<httpServerInput> self, Context ctx,
                                          const Request& req) {
  if (self->shutSig_.IsSoftStopSignalled() || !self->Enter()) {
    co_return ErrorResponse(503, "Server closing");
  }
  // Shared with the session callback, because the connection outlives this handler. The input
  // counts it as under way until the last holder is gone, and so the drain waits for open
  // websockets.
  auto admitted = std::make_shared<Admission>(self.get());
  if (std::optional<WSRefusal> refused = CheckWSUpgrade(req)) {
    self->log_->Warn("Websocket request failed: %v\n", refused->err);
    if (refused->status == 400) co_return ErrorResponse(400, "Bad request");
    co_return ErrorResponse(refused->status, vt::xhttp::StatusText(refused->status));
  }
  WSAcceptOptions opts;
  // One websocket message may be as large as a request body, under the same configured limit.
  opts.max_message_bytes = self->conf_.Limits.max_body_bytes;
  MetaPairs meta = RequestMetadata(ctx, req, true);
  co_return WSUpgradeResponse(req, opts,
                              [self, admitted, meta = std::move(meta)](Result<WSConnPtr> ws) {
                                return wsSession(self, admitted, meta, std::move(ws));
                              });
}

// Holds a payload back until the limiter grants it. Returns true when granted and false when the
// soft stop ends the wait; last takes the latest error for the session to log.
Task<bool> httpServerInput::wsAwaitRateLimit(WSConn& ws, Error& last) {
  for (;;) {
    // A fresh context per attempt, ended by the soft stop. Both ways out of the attempt call
    // soft.second() to release it.
    auto soft = shutSig_.SoftStopCtx(Context());
    auto verdict = std::make_shared<Result<vt::core::Duration>>(vt::core::Duration(0));
    bundle::RateLimitAccessFn fn = [verdict,
                                    ctx = soft.first](component::ratelimit::V1& rl) -> Task<Error> {
      *verdict = co_await rl.Access(ctx);
      co_return Error();
    };
    Error err = co_await mgr_->AccessRateLimit(soft.first, conf_.RateLimit, fn);
    if (err) {
      log_->Warn("Failed to access rate limit: %v\n", err);
    } else if (!verdict->ok()) {
      err = verdict->error();
    }
    // Also assigned when there is no error, so a limiter that answers again clears the earlier
    // failure.
    last = err;
    if (err) log_->Warn("Failed to access rate limit: %v\n", err);
    // A failing limiter gives no waiting time, so one second is used; otherwise the wait is what
    // the limiter asked for.
    vt::core::Duration wait = err ? vt::core::Duration(std::chrono::seconds(1)) : **verdict;
    if (!err && wait <= vt::core::Duration(0)) {
      soft.second();
      co_return true;
    }
    // Sent once per refused attempt, so a client may get it several times for one payload. A
    // failed write does not end the wait.
    if (!conf_.WSRateLimitMessage.empty()) {
      if (Error e = co_await ws.Write(WSMessageType::kBinary, conf_.WSRateLimitMessage); e) {
        last = e;
        log_->Error("Failed to send rate limit message: %v\n", e);
      }
    }
    // The refused payload waits for the limiter (a failing one is asked again after a pause)
    // rather than asking again at once.
    Error slept = co_await vt::core::Sleep(soft.first, wait);
    soft.second();
    if (slept || shutSig_.IsSoftStopSignalled()) co_return false;
  }
}

// Serves one connection with one payload at a time: the next is read only after the current one
// has been acknowledged. The admitted parameter is not used, but holding it keeps the connection
// counted until this coroutine ends.
Task<void> httpServerInput::wsSession(std::shared_ptr<httpServerInput> self,
                                      std::shared_ptr<void> admitted, MetaPairs meta,
                                      Result<WSConnPtr> accepted) {
  (void)admitted;
  if (!accepted.ok()) {
    self->log_->Warn("Websocket request failed: %v\n", accepted.error());
    co_return;
  }
  WSConnPtr ws = *accepted;
  // Soft stop ends a connection waiting for its next message; one waiting for an
  // acknowledgement still waits for it.
  vt::core::Registration closer = self->shutSig_.SoftStopEvent().OnSet([ws] { ws->Close(); });
  // Stays empty when the connection ends through the soft stop without trouble, and then nothing
  // is logged at the end.
  Error last;
  if (!self->conf_.WSWelcomeMessage.empty()) {
    if (Error e = co_await ws->Write(WSMessageType::kBinary, self->conf_.WSWelcomeMessage); e) {
      last = e;
      self->log_->Error("Failed to send welcome message: %v\n", e);
    }
  }
  throttle::Options topts;
  // Lets the soft stop cut short a pause between retries, which would otherwise hold up the drain.
  topts.close = self->shutSig_.SoftStopEvent();
  throttle::Type throttle(topts);
  // One queue serves the whole connection, since there is never more than one transaction waiting
  // for its acknowledgement.
  auto results = std::make_shared<message::ResponseQueue>(1);
  vt::core::Clock& clock = vt::core::SystemClock();
  std::optional<std::string> payload;
  for (;;) {
    if (self->shutSig_.IsSoftStopSignalled()) break;
    // A payload is still here when its last attempt was refused; it is then sent again before
    // anything new is read. It is cleared only after a good acknowledgement.
    if (!payload) {
      Result<WSMessage> msg = co_await ws->Read();
      if (!msg.ok()) {
        // A read cut short by soft stop is no failure of the connection.
        if (!self->shutSig_.IsSoftStopSignalled()) last = msg.error();
        break;
      }
      payload = std::move(msg->data);
      self->mPostRcvd_->Incr(1);
    }
    // Asked before every attempt, so a payload sent again needs a new grant as well.
    if (!self->conf_.RateLimit.empty()) {
      bool granted = co_await self->wsAwaitRateLimit(*ws, last);
      if (!granted) break;
    }
    message::Batch batch;
    // The bytes are copied into the message, because the payload may be needed for another
    // attempt.
    batch.Append(message::NewPart(value::Bytes(*payload)));
    vt::core::TimePoint start = clock.Now();
    {
      message::Part p = batch.At(0);
      for (const auto& kv : meta) SetStr(p, kv.first, kv.second);
      batch.Set(0, std::move(p));
    }
    tracing::InitSpans(self->mgr_->Tracer(), "input_http_server_websocket", batch);
    SpanEnd spans(batch.ShallowCopy());
    std::shared_ptr<transaction::ResultStore> store = transaction::NewResultStore();
    // The store travels with the batch and collects the synchronous responses, which are read back
    // from it after the acknowledgement.
    transaction::AddResultStore(batch, store);

    // Handing on is given up at the soft stop, but the wait for the acknowledgement below ends
    // only at the hard stop: what the stream has taken is allowed to finish.
    auto soft = self->shutSig_.SoftStopCtx(Context());
    Error sent = co_await self->transactions_->Send(
        soft.first, message::NewTransaction(std::move(batch), results));
    soft.second();
    if (sent) break;
    vt::xsync::Received<Error> res;
    {
      auto hard = self->shutSig_.HardStopCtx(Context());
      res = co_await results->Receive(hard.first);
      hard.second();
    }
    if (!res.ok()) break;
    // An error means the stream did not deliver the message: the loop pauses, keeps the payload
    // and tries again.
    if (*res) {
      (void)co_await throttle.Retry();
    } else {
      self->mLatency_->Timing(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start).count());
      throttle.Reset();
      payload.reset();
    }
    // Responses are written after a refused attempt too, so a payload that is retried may bring
    // the client more than one set.
    for (message::Batch& b : store->Get()) {
      for (size_t i = 0; i < b.Len(); ++i) {
        if (Error e = co_await ws->Write(WSMessageType::kText, b.At(i).AsBytes().view()); e) {
          self->log_->Error("Failed to send sync response over websocket: %v\n", e);
          // Leaves the inner loop only: the rest of this batch is skipped, and the next batch is
          // still tried.
          break;
        }
      }
    }
  }
  ws->Close();
  if (last) self->log_->Warn("Websocket request failed: %v\n", last);
}

// Takes a request through admission, checks, parsing, hand-over and the wait for the
// acknowledgement, then builds the answer. A client therefore gets a success only after the stream
// has acknowledged its messages.
Task<Response> httpServerInput::postHandler(std::shared_ptr<httpServerInput> self, Context ctx,
                                            const Request& req) {
  // Lives in this frame until Leave unlinks it.
  httpServerInput::AckWait wait;
  // Returning here needs no Leave, because a refused Enter has already taken its count back.
  if (self->shutSig_.IsSoftStopSignalled() || !self->Enter()) {
    co_return ErrorResponse(503, "Server closing");
  }
  // Declared after wait, so it is destroyed first and unlinks wait while that still exists. Locals
  // declared below go before it, among them the transaction, which lets Leave see whether the
  // queue has any other holder.
  Admission admitted(self.get(), &wait);
  // Comes before the rate limiter, so a request with the wrong method uses up none of the
  // allowance.
  if (self->conf_.AllowedVerbs.count(req.method) == 0) {
    co_return ErrorResponse(405, "Incorrect method");
  }
  if (!self->conf_.RateLimit.empty()) {
    std::optional<Response> refused = co_await self->checkRateLimit(ctx);
    if (refused) co_return std::move(*refused);
  }
  if (std::optional<Response> large = RefuseLargeBody(req, self->conf_.Limits.max_body_bytes)) {
    co_return std::move(*large);
  }
  Result<message::Batch> extracted = self->extractMessageFromRequest(ctx, req);
  if (!extracted.ok()) {
    self->log_->Warn("Request read failed: %v\n", extracted.error());
    co_return ErrorResponse(400, "Bad request");
  }
  SpanEnd spans(extracted->ShallowCopy());
  vt::core::Clock& clock = vt::core::SystemClock();
  // Taken after the body has been parsed, so neither the time limit nor the latency includes that
  // work.
  vt::core::TimePoint start = clock.Now();

  std::shared_ptr<transaction::ResultStore> store = transaction::NewResultStore();
  message::Batch batch = std::move(*extracted);
  transaction::AddResultStore(batch, store);
  // Counts messages, not requests: a multipart body of three parts adds 3.
  self->mPostRcvd_->Incr(static_cast<int64_t>(batch.Len()));
  self->log_->Trace("Consumed %v messages from POST to '%v'.\n", batch.Len(), self->conf_.Path);

  // The acknowledgement is waited for at most `timeout` from when the stream took the
  // transaction: the input's deadline watch closes the queue of a wait that runs longer.
  self->Track(wait, start + self->conf_.Timeout);
  const std::shared_ptr<message::ResponseQueue>& results = wait.results;
  message::Transaction t = message::NewTransaction(std::move(batch), results);
  // A stream already waiting for its next transaction takes this one at once; only a request
  // that has to wait for its turn needs the soft stop and the time limit watching it.
  Error offered = self->shutSig_.IsSoftStopSignalled() ? vt::xsync::ErrChannelClosed()
                                                       : self->transactions_->TrySend(std::move(t));
  // Set when the stream did not take the transaction at once. The Send below moves t again, so
  // this path depends on TrySend leaving t untouched when it declines.
  if (offered) {
    // While the request waits its turn, the timed context bounds it, so the acknowledgement
    // deadline is lifted until the stream has taken the transaction.
    self->SetAckDeadline(wait, vt::core::TimePoint::max());
    auto soft = self->shutSig_.SoftStopCtx(ctx);
    auto timed = vt::core::WithTimeout(soft.first, self->conf_.Timeout, clock);
    Error sent = co_await self->transactions_->Send(timed.first, std::move(t));
    timed.second();
    soft.second();
    if (sent) {
      if (self->shutSig_.IsSoftStopSignalled()) co_return ErrorResponse(503, "Server closing");
      co_return ErrorResponse(408, "Request timed out");
    }
    // The full time starts anew: with a timeout of 5 s, a request that waited 4 s for its turn can
    // take up to 9 s in all.
    self->SetAckDeadline(wait, clock.Now() + self->conf_.Timeout);
  }
  // The hard stop closes the queue too (closeAckWaits); the handler's context ends when the
  // client goes away.
  vt::xsync::Received<Error> res = co_await results->Receive(ctx);
  if (!res.ok()) {
    // Checked first, because a queue closed by the deadline looks just like one closed by the hard
    // stop; this flag alone tells them apart.
    if (wait.timed_out.load(std::memory_order_acquire)) {
      co_return ErrorResponse(408, "Request timed out");
    }
    if (self->shutSig_.IsHardStopSignalled() ||
        res.error().message() == vt::xsync::ErrChannelClosed().message()) {
      co_return ErrorResponse(503, "Server closing");
    }
    // What remains is a receive ended by the handler's own context, usually because the client has
    // gone.
    co_return ErrorResponse(408, "Request timed out");
  }
  if (*res) {
    // The stream never had this transaction: loop took it back at the soft stop. The client is
    // told that the server is closing, not that a delivery failed.
    if (res->SameAs(ErrNotHandedOn())) co_return ErrorResponse(503, "Server closing");
    co_return ErrorResponse(502, res->message());
  }
  // Only acknowledged requests are timed; refused and timed-out ones have returned before this.
  self->mLatency_->Timing(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start).count());

  message::Batch responses;
  for (message::Batch& b : store->Get()) {
    for (size_t i = 0; i < b.Len(); ++i) responses.Append(b.At(i));
  }
  // With no synchronous response the answer is an empty 200; the configured status and headers are
  // not used.
  if (responses.empty()) {
    Response ok;
    ok.status = 200;
    co_return ok;
  }
  co_return self->syncResponse(std::move(responses));
}

namespace {

// Why the field cannot go into an answer as it is: a name that is not a token, or a value with a
// line break or NUL, which would start fields (or an answer) of its own. Response headers are made
// from metadata and interpolations, which carry what callers sent.
Error Unwritable(const std::string& name, const std::string& value) {
  // A header holding just this field lets the HTTP library's own check decide, with the same rules
  // for configured headers and for those from metadata.
  vt::xhttp::Header one;
  one.Add(name, value);
  return vt::xhttp::CheckHeaderFields(one);
}

// Sets the headers the filter selects from the message's metadata, replacing earlier values;
// a field that cannot be written is left out.
void MetadataHeaders(const metadata::IncludeFilter& filter, const message::Part& p,
                     vt::xhttp::Header& h, const log::ModularPtr& log) {
  (void)filter.IterStr(p, [&h, &log](std::string_view key, const std::string& value) {
    // Made canonical before it is set, so names that differ only in case replace each other
    // instead of appearing twice.
    std::string name = vt::xhttp::CanonicalHeaderKey(key);
    if (Error bad = Unwritable(name, value)) {
      log->Error("Metadata response header %q left out: %v", name, bad);
    } else {
      h.Set(name, value);
    }
    // Returning no error keeps the iteration going, so one bad field does not cost the others.
    return Error();
  });
}

}  // namespace

// Builds the answer from the collected responses: one becomes the plain body, several become a
// multipart body. A status that cannot be used gives a 502 without a body.
Response httpServerInput::syncResponse(message::Batch responses) const {
  Response r;
  const hsiResponseConfig& rc = conf_.Response;
  for (const auto& h : rc.Headers) {
    // Index 0: headers and status are evaluated once for the whole answer, with the first response
    // as the current message.
    Result<std::string> v = h.second->String(0, &responses);
    const std::string name = vt::xhttp::CanonicalHeaderKey(h.first);
    Error err = v.ok() ? Unwritable(name, *v) : v.error();
    if (err) {
      log_->Error("Interpolation of response header %v error: %v", h.first, err);
      // The header is left out and the answer still goes ahead, unlike a bad status, which
      // replaces it.
      continue;
    }
    r.header.Set(name, *v);
  }
  Result<std::string> status = rc.Status->String(0, &responses);
  if (!status.ok()) {
    log_->Error("Interpolation of response status code error: %v", status.error());
    r.status = 502;
    return r;
  }
  int code = 0;
  auto parsed = std::from_chars(status->data(), status->data() + status->size(), code);
  // The number must fill the whole string: from_chars stops at the first character that does not
  // fit, so `20x` and `200 ` parse to a number but fail the end check.
  if (parsed.ec != std::errc() || parsed.ptr != status->data() + status->size()) {
    log_->Error("Failed to parse sync response status code expression: %v\n",
                vt::core::Errorf("invalid status %q", *status));
    r.status = 502;
    return r;
  }
  if (code < 200 || code > 999) {
    // Beyond what the status line can carry, or informational: a 1xx answer ends no exchange,
    // so the caller would wait on and take the next answer on its connection for this one's.
    log_->Error("Failed to parse sync response status code expression: %v\n",
                vt::core::Errorf("status %d cannot end an exchange", code));
    r.status = 502;
    return r;
  }
  r.status = code;
  if (responses.Len() == 1) {
    message::Part p = responses.At(0);
    // Runs after the configured headers, so a metadata value of the same name replaces the
    // configured one.
    MetadataHeaders(rc.ExtractMetadata, p, r.header, log_);
    r.body = p.AsBytes().str();
    // The type is detected from the body only when neither the config nor the metadata has set
    // one.
    if (!r.header.Has("Content-Type")) {
      r.header.Set("Content-Type", vt::xhttp::DetectContentType(r.body));
    }
    return r;
  }
  vt::xhttp::MultipartWriter w;
  auto part_type = rc.Headers.find("content-type");
  for (size_t i = 0; i < responses.Len(); ++i) {
    message::Part p = responses.At(i);
    // All parts write to the one header block of the answer, so when two messages carry the same
    // selected key, the later one wins.
    MetadataHeaders(rc.ExtractMetadata, p, r.header, log_);
    std::string body = p.AsBytes().str();
    std::string ct;
    if (part_type != rc.Headers.end()) {
      // Evaluated with the part's own index, so each part can have a type of its own.
      Result<std::string> v = part_type->second->String(static_cast<int64_t>(i), &responses);
      if (v.ok()) {
        ct = *v;
      } else {
        log_->Error("Interpolation of content-type header error: %v", v.error());
      }
    }
    // A line break in the type would start another header inside the part. Such a value, like an
    // empty one, gives way to the type detected from the body.
    if (ct.empty() || ct.find_first_of("\r\n") != std::string::npos) {
      ct = vt::xhttp::DetectContentType(body);
    }
    w.Part({{"Content-Type", ct}}, body);
  }
  r.body = w.Close();
  // A configured or metadata Content-Type has to go: the answer must carry the writer's own type,
  // whose boundary the client needs to split the body.
  r.header.Del("Content-Type");
  r.header.Add("Content-Type", w.ContentType());
  return r;
}

}  // namespace morva::impl::io
