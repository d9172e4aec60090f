#pragma once

// The listener's view of the request handler, and the discovery source of load balancing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/authenticate/auth_state.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/futures/future.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/common/client_id_features.h"
#include "pkg/kafka/protocol/request.h"
#include "pkg/kafka/protocol/response.h"
#include "pkg/stream/pb/service_discovery.pb.h"

namespace vt::kafka::server {

// Resolved once a Produce request's records are in the produce batcher, and again when its task
// ends.
using ProceedFuture = futures::Future<bool>;

// A handler's answer: a response to write (with instructions), or an error that closes the
// connection.
struct HandlerResult {
  protocol::CloseableResponsePtr Response;
  protocol::ResponseControl Control;
  core::Error Err;
};

class Throttleable {
 public:
  virtual ~Throttleable() = default;
  // A positive duration asks the server to delay accepting and reading; the reason names why.
  virtual std::pair<std::string, core::Duration> ShouldThrottle() = 0;
};

class KafkaHandler : public Throttleable {
 public:
  // Called once when a connection has ended.
  virtual void HandleConnectionClosure(const core::Context& ctx,
                                       const instrumentation::Scope& scope,
                                       const std::shared_ptr<authenticate::AuthState>& auth) = 0;
  // One request as read from the wire. Parameters are taken by value: the task may outlive the
  // caller's frame.
  virtual core::Task<HandlerResult> HandleRequest(core::Context ctx, instrumentation::Scope scope,
                                                  protocol::KafkaClientEncodedRequest req,
                                                  std::shared_ptr<authenticate::AuthState> auth,
                                                  std::optional<ProceedFuture> proceed) = 0;
};

struct ConnectionInfo {
  std::string RemoteAddress;
};
using HandlerCtor =
    std::function<std::shared_ptr<KafkaHandler>(const core::Context&, const ConnectionInfo&)>;

// The agents that discovery lists in a client's zone, for the interzone check.
class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual bool Enabled() const = 0;
  virtual core::Task<core::Result<servicediscoverypb::DiscoverResponse>> GetDiscoverResponse(
      core::Context ctx, common::KafkaClientIDFeatures features) = 0;
};

// The request's client ID, attached to the context of every request the server hands to the
// handler; the stream client copies it into the envelopes it sends within that context.
inline const core::ContextKey<std::string> ClientIDContextKey;
// In a Produce request's context: fires once every earlier Produce of the same connection has
// handed its records to the batcher. The request decodes meanwhile and submits only after it, so
// that a connection's records reach the batcher in request order.
inline const core::ContextKey<core::Event> PriorProduceHandoverKey;

// "response control from Kafka Handler: CloseAfterSendingResponse".
const core::Error& ErrSignalClose();

// Whether an error is an expected end of a connection: a rebalancing close, end of input, a
// closed or reset socket, or an ended context.
bool IsErrorCausedByLoadBalancing(const core::Context& ctx, const core::Error& err);

}  // namespace vt::kafka::server
