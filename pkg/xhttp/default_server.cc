#include "pkg/xhttp/default_server.h"

#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/logging/logger.h"
#include "pkg/runtime/cpu.h"

namespace vt::xhttp {
namespace {

class MuxAdapter : public instrumentation::HandlerMux {
 public:
  explicit MuxAdapter(ServeMux& mux) : mux_(mux) {}
  void Handle(const std::string& path,
              std::function<instrumentation::prom::ExpositionResponse()> handler) override {
    mux_.Handle(path, [handler](const core::Context&, const Request&) -> core::Task<Response> {
      instrumentation::prom::ExpositionResponse e = handler();
      Response r;
      r.status = e.status;
      if (!e.content_type.empty()) r.header.Set("Content-Type", e.content_type);
      r.body = std::move(e.body);
      co_return r;
    });
  }

 private:
  ServeMux& mux_;
};

}  // namespace

ServerConfig DefaultServerConfig(int port) {
  ServerConfig cfg;
  cfg.addr = ":" + std::to_string(port);
  cfg.read_header_timeout = std::chrono::seconds(1);
  cfg.read_timeout = std::chrono::seconds(2);
  cfg.write_timeout = std::chrono::seconds(15);
  cfg.idle_timeout = std::chrono::seconds(300);
  cfg.max_header_bytes = 1 << 20;
  cfg.max_body_bytes = kMaxRequestBodyBytes;
  cfg.max_conns = 2048 * std::max(1, runtime::NumVCPU());
  return cfg;
}

std::unique_ptr<Server> NewDefaultServer(int port, const instrumentation::Scope& scope,
                                         ServerOptions options) {
  ServerConfig cfg = DefaultServerConfig(port);
  if (!options.Host.empty()) cfg.addr = options.Host + ":" + std::to_string(port);
  cfg.tls = std::move(options.TLS);
  logging::StructuredLoggerPtr errors = logging::DefaultLogger();
  cfg.error_log = [errors](std::string_view msg) {
    if (errors) errors->LogAttrs(core::Context::Background(), logging::LevelError, msg, {});
  };
  logging::Logger logger = scope.Logger();
  cfg.conn_state = [logger](const std::string& addr, ConnState state) {
    logger.Debug(core::Context::Background(), "connection changed state", "addr", addr, "state",
                 std::string(ConnStateName(state)));
  };
  instrumentation::MetricsClientPtr metrics = scope.Metrics();
  cfg.emit_acquire_duration = [metrics](core::Duration waited) {
    if (!metrics) return;
    metrics->LatencyRaw("net_http_tcp_limit_listener_acquire_latency", instrumentation::TagSet(),
                        waited, instrumentation::LowLatencyBucketSet());
    metrics->IncCounterRaw("net_http_tcp_limit_listener_acquire_count", instrumentation::TagSet(),
                           1);
  };
  return std::make_unique<Server>(std::move(cfg));
}

void RegisterScopeHandlers(const instrumentation::RootScope& scope, ServeMux& mux) {
  MuxAdapter adapter(mux);
  scope.RegisterHandlers(adapter);
}

}  // namespace vt::xhttp
