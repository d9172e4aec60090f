#pragma once

// The `http_server` input: each request on `path` becomes a batch (one message, or one per part
// of a multipart body) handed to the stream as one transaction; the answer waits for its
// acknowledgement and carries what the stream stored as its synchronous response. On `ws_path`
// every message of a websocket connection becomes such a transaction, one at a time, and its
// synchronous responses go back as text messages. The endpoints live on a server of the input's own
// (`address`) or on the stream's service-wide server.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/httpserver/cors.h"
#include "morva/internal/impl/io/http_server_shared.h"
#include "morva/internal/impl/io/websocket_conn.h"
#include "morva/internal/message/transaction.h"
#include "morva/internal/metadata/filter.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/tarquish/field/expression.h"
#include "pkg/core/clock.h"
#include "pkg/core/event.h"
#include "pkg/xhttp/http.h"

namespace morva::impl::io {

docs::ComponentSpec HTTPServerInputSpec();

struct hsiResponseConfig {
  tarquish::field::ExpressionPtr Status;
  std::map<std::string, tarquish::field::ExpressionPtr> Headers;
  metadata::IncludeFilter ExtractMetadata;
};

// Address, AllowedVerbs, CertFile, KeyFile and CORS come from ServerFields.
struct hsiConfig : ServerFields {
  std::string Path;
  std::string WSPath;
  std::string WSWelcomeMessage;
  std::string WSRateLimitMessage;
  vt::core::Duration Timeout{};
  std::string RateLimit;
  hsiResponseConfig Response;
  ServerLimits Limits;
};

vt::core::Result<hsiConfig> hsiConfigFromParsed(const docs::ParsedConfig& conf,
                                                const tarquish::Environment& env);

class httpServerInput final : public component::input::Streamed,
                              public std::enable_shared_from_this<httpServerInput> {
 public:
  component::ConnectionStatuses ConnectionStatus() const override;
  component::TransactionQueuePtr TransactionChan() override { return transactions_; }
  void TriggerStopConsuming() override { shutSig_.TriggerSoftStop(); }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

  // The port of the input's own server (0 without one).
  uint16_t Port() const { return server_ ? server_->Port() : 0; }

  // A request's wait for its acknowledgement: the hard stop closes its queue, which ends the
  // wait, and so does the input's deadline watch once `deadline` has passed (then `timed_out`
  // tells the two apart). Linked into the input's list from Track until Leave.
  struct AckWait {
    std::shared_ptr<message::ResponseQueue> results;
    AckWait* prev = nullptr;
    AckWait* next = nullptr;
    vt::core::TimePoint deadline = vt::core::TimePoint::max();  // guarded by mu_
    std::atomic<bool> timed_out{false};
  };

  // Counts a handler (a request or a websocket connection) in: false once the drain has begun,
  // when the handler must not hand anything on. Every true is paired with one Leave.
  bool Enter();
  // Gives a request that is about to hand its messages on its response queue (one of an earlier
  // request's when one is spare) and links its wait (its queue already closed when the hard
  // stop has come), to be ended at `deadline`. A request refused before that allocates no
  // queue.
  void Track(AckWait& wait, vt::core::TimePoint deadline);
  // Moves the wait's deadline (TimePoint::max(): none).
  void SetAckDeadline(AckWait& wait, vt::core::TimePoint deadline);
  // Counts the handler out, unlinking its wait if it was tracked; a queue that nobody else holds
  // and that holds no late acknowledgement is kept for a later request.
  void Leave(AckWait* wait = nullptr);
  // Counts a handler out; the last one out once the drain has begun ends the drain.
  void countOut();

 private:
  friend vt::core::Result<std::shared_ptr<httpServerInput>> newHTTPServerInput(
      bundle::NewManagementPtr mgr, hsiConfig conf);
  httpServerInput() = default;

  vt::xhttp::Handler PostHandler();
  static vt::core::Task<vt::xhttp::Response> postHandler(std::shared_ptr<httpServerInput> self,
                                                         vt::core::Context ctx,
                                                         const vt::xhttp::Request& req);
  static vt::core::Task<vt::xhttp::Response> wsHandler(std::shared_ptr<httpServerInput> self,
                                                       vt::core::Context ctx,
                                                       const vt::xhttp::Request& req);
  // One websocket connection, from its opening handshake to its close; `admitted` holds the
  // handler's place in the handler counter.
  static vt::core::Task<void> wsSession(std::shared_ptr<httpServerInput> self,
                                        std::shared_ptr<void> admitted,
                                        std::vector<std::pair<std::string, std::string>> meta,
                                        vt::core::Result<WSConnPtr> ws);
  // Waits for the rate limit to grant a websocket payload, sending the rate-limit message at
  // each refusal; false once soft stop ends the wait.
  vt::core::Task<bool> wsAwaitRateLimit(WSConn& ws, vt::core::Error& last);
  // The rate limit's verdict: an answer that refuses the request, or none to go on.
  vt::core::Task<std::optional<vt::xhttp::Response>> checkRateLimit(vt::core::Context ctx);
  vt::core::Result<message::Batch> extractMessageFromRequest(const vt::core::Context& ctx,
                                                             const vt::xhttp::Request& req) const;
  vt::xhttp::Response syncResponse(message::Batch responses) const;
  void registerEndpoints();
  static vt::core::Task<void> loop(std::shared_ptr<httpServerInput> self);
  static vt::core::Task<void> serve(std::shared_ptr<httpServerInput> self);
  static vt::core::Task<void> disableEndpoints(std::shared_ptr<httpServerInput> self);
  // Closes the queues of the requests waiting for their acknowledgement, and of those to come.
  void closeAckWaits();
  // One timer watches the deadlines of all waits: it is armed for the earliest one, and when it
  // fires it ends the waits whose deadline has passed and is armed again for the earliest left.
  // A request that is answered in time costs no timer of its own.
  void watchDeadlineLocked(vt::core::TimePoint deadline);
  void endLateWaits();

  hsiConfig conf_;
  log::ModularPtr log_;
  bundle::NewManagementPtr mgr_;
  std::shared_ptr<OwnServer> server_;
  // Requests hand their transactions on through slots rather than a bare hand-over: a request
  // then need not be woken to learn that the stream took its transaction before it waits for
  // the acknowledgement; with the slots full a request waits for its turn as before. A request
  // that timed out leaves its transaction in a slot (it may still be delivered), so the slots
  // are few: they add at most that many bodies to those of the requests being served.
  static constexpr size_t kHandOverSlots = 64;
  component::TransactionQueuePtr transactions_ =
      std::make_shared<component::TransactionQueue>(kHandOverSlots);
  shutdown::Signaller shutSig_;
  component::metrics::StatCounterPtr mPostRcvd_;
  component::metrics::StatTimerPtr mLatency_;

  std::mutex mu_;
  std::atomic<int> handlers_{0};
  std::atomic<bool> draining_{false};
  bool hard_stopped_ = false;     // guarded by mu_
  AckWait* ack_waits_ = nullptr;  // guarded by mu_
  // When the deadline watch fires next (TimePoint::max(): not armed).
  vt::core::TimePoint watch_at_ = vt::core::TimePoint::max();  // guarded by mu_
  std::shared_ptr<vt::core::Timer> watch_;                      // guarded by mu_
  // Response queues of requests that have been answered, for the requests to come.
  std::vector<std::shared_ptr<message::ResponseQueue>> spare_queues_;  // guarded by mu_
  vt::core::Registration hard_stop_reg_;
  vt::core::Event drained_;
};

// Builds the input with its server or endpoints and starts it.
vt::core::Result<std::shared_ptr<httpServerInput>> newHTTPServerInput(bundle::NewManagementPtr mgr,
                                                                      hsiConfig conf);

vt::core::Result<component::input::StreamedPtr> NewHTTPServerInput(const docs::ParsedConfig& conf,
                                                                   bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
