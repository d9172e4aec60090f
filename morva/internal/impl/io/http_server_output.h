#pragma once

// The `http_server` output: HTTP clients pull the stream's batches. Each request on `path`
// takes one batch; a request on `stream_path` takes batch after batch as newline-delimited
// data. Clients compete: each batch reaches one of them, and a batch is acknowledged once its
// data was written to a client that is still there, rejected otherwise.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/httpserver/cors.h"
#include "morva/internal/impl/io/http_server_shared.h"
#include "morva/internal/impl/io/websocket_conn.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/event.h"
#include "pkg/xhttp/http.h"

namespace morva::impl::io {

docs::ComponentSpec HTTPServerOutputSpec();

// Address, AllowedVerbs, CertFile, KeyFile and CORS come from ServerFields.
struct hsoConfig : ServerFields {
  std::string Path;
  std::string StreamPath;
  std::string WSPath;
  vt::core::Duration Timeout{};
};

vt::core::Result<hsoConfig> hsoConfigFromParsed(const docs::ParsedConfig& conf);

class httpServerOutput final : public component::output::Streamed,
                               public std::enable_shared_from_this<httpServerOutput> {
 public:
  component::ConnectionStatuses ConnectionStatus() const override;
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override;
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

  uint16_t Port() const { return server_ ? server_->Port() : 0; }

  // The next transaction the dispatcher offers (none before Consume); ErrChannelClosed once the
  // output is closing, else ctx's error.
  vt::core::Task<vt::xsync::Received<message::Transaction>> Next(vt::core::Context ctx);

  struct Metrics {
    component::metrics::StatCounterPtr sent, batchSent, error;
  };
  const Metrics& metrics() const { return m_; }
  const shutdown::Signaller& shutSig() const { return shutSig_; }

 private:
  friend vt::core::Result<std::shared_ptr<httpServerOutput>> newHTTPServerOutput(
      bundle::NewManagementPtr mgr, hsoConfig conf);
  httpServerOutput() = default;

  static vt::core::Task<vt::xhttp::Response> getHandler(std::shared_ptr<httpServerOutput> self,
                                                        vt::core::Context ctx,
                                                        const vt::xhttp::Request& req);
  static vt::core::Task<vt::xhttp::Response> streamHandler(std::shared_ptr<httpServerOutput> self,
                                                           vt::core::Context ctx,
                                                           const vt::xhttp::Request& req);
  static vt::core::Task<vt::xhttp::Response> wsHandler(std::shared_ptr<httpServerOutput> self,
                                                       vt::core::Context ctx,
                                                       const vt::xhttp::Request& req);
  static vt::core::Task<void> wsSession(std::shared_ptr<httpServerOutput> self,
                                        vt::core::Result<WSConnPtr> ws);
  static vt::core::Task<void> serve(std::shared_ptr<httpServerOutput> self);
  // Takes the stream's transactions one at a time and offers each to the waiting handlers, so
  // that the end of the stream closes the output even while no client waits.
  static vt::core::Task<void> dispatch(std::shared_ptr<httpServerOutput> self,
                                       component::TransactionQueuePtr queue);
  void registerEndpoints();

  hsoConfig conf_;
  log::ModularPtr log_;
  bundle::NewManagementPtr mgr_;
  std::shared_ptr<OwnServer> server_;
  Metrics m_;
  shutdown::Signaller shutSig_;
  std::atomic<bool> started_{false};
  // Hands each transaction to exactly one handler.
  std::shared_ptr<vt::xsync::Channel<message::Transaction>> offers_ =
      std::make_shared<vt::xsync::Channel<message::Transaction>>(0);
  std::once_flag closeServerOnce_;
};

vt::core::Result<std::shared_ptr<httpServerOutput>> newHTTPServerOutput(
    bundle::NewManagementPtr mgr, hsoConfig conf);

vt::core::Result<component::output::StreamedPtr> NewHTTPServerOutput(const docs::ParsedConfig& conf,
                                                                     bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
