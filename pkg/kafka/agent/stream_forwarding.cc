/*
 * Adapts a stream-service client to the ForwardingClient interface. Each forwarded call first
 * copies the client ID from the Kafka server's context key to the stream client's own key, then
 * awaits the matching method of the shared client and returns its result unchanged.
 */
#include "pkg/kafka/agent/stream_forwarding.h"

#include "pkg/kafka/server/kafka_handler.h"

namespace vt::kafka::agent {

namespace {

// The two packages use separate context keys, so without this step the stream client would not
// find the ID under its own. A context that carries no ID is returned as it came.
core::Context WithClientID(const core::Context& ctx) {
  if (const std::string* id = ctx.Value(server::ClientIDContextKey)) {
    return core::WithValue(ctx, streamclient::ClientIDContextKey, *id);
  }
  return ctx;
}

class StreamForwardingClient final : public ForwardingClient {
 public:
  explicit StreamForwardingClient(std::shared_ptr<streamclient::StreamClient> c)
      : c_(std::move(c)) {}

  // The request lives in this frame until the call's task has completed.
  core::Task<core::Result<streampb::KafkaResponse>> Kafka(core::Context ctx,
                                                          streampb::KafkaRequest req) override {
    core::Context cctx = WithClientID(ctx);
    auto call = c_->Kafka(cctx, req);
    co_return co_await std::move(call);
  }
  core::Task<core::Result<streampb::KafkaBatchResponse>> KafkaBatch(
      core::Context ctx, streampb::KafkaBatchRequest req) override {
    // As in Kafka, the context and request stay in this coroutine's frame while the call is
    // suspended.
    core::Context cctx = WithClientID(ctx);
    auto call = c_->KafkaBatch(cctx, req);
    co_return co_await std::move(call);
  }
  core::Task<core::Result<streampb::SaslAuthResponse>> SaslAuth(
      core::Context ctx, streampb::SaslAuthRequest req) override {
    core::Context cctx = WithClientID(ctx);
    auto call = c_->SaslAuth(cctx, req);
    co_return co_await std::move(call);
  }
  std::string VirtualClusterID() const override { return c_->VirtualClusterID().String(); }

 private:
  std::shared_ptr<streamclient::StreamClient> c_;
};

}  // namespace

std::shared_ptr<ForwardingClient> NewStreamForwardingClient(
    std::shared_ptr<streamclient::StreamClient> client) {
  return std::make_shared<StreamForwardingClient>(std::move(client));
}

}  // namespace vt::kafka::agent
