#pragma once

// The `websocket` input, which dials a websocket server and turns every message it receives into
// a message of the stream, sending an opening message after each connection when configured; and
// the `websocket` output, which dials a websocket server and sends every message of the stream
// as one binary websocket message. Both sign the opening handshake with the request signers and
// dial again through the runtime's connection loop when the connection is lost.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/httpauth/signer.h"
#include "morva/internal/impl/io/websocket_conn.h"

namespace morva::impl::io {

docs::ComponentSpec WebsocketInputSpec();
docs::ComponentSpec WebsocketOutputSpec();

// What both sides dial with.
struct websocketDialer {
  std::string urlStr;
  std::optional<std::string> proxyURL;
  bool tlsEnabled = false;
  tls::ClientContext tlsConf;
  httpauth::RequestSigner reqSigner;
  std::shared_ptr<ifs::FS> fs;

  vt::core::Task<vt::core::Result<WSConnPtr>> Dial() const;
};

// The current connection of a reader or writer, under its own lock; reads and writes on the
// connection happen outside it, so closing never waits for them.
class websocketClient {
 public:
  WSConnPtr Get();
  // Keeps c, unless a connection is kept already: then c is closed.
  void Keep(WSConnPtr c);
  // Forgets c when it is still the current connection, and closes it.
  void Drop(const WSConnPtr& c);
  // Forgets the current connection and closes it.
  void CloseCurrent();

 private:
  std::mutex lock_;
  WSConnPtr client_;  // guarded by lock_
};

class websocketReader final : public component::input::Async {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<component::input::ReadResult>> ReadBatch(
      vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  friend vt::core::Result<std::shared_ptr<websocketReader>> newWebsocketReaderFromParsed(
      const docs::ParsedConfig&, const bundle::NewManagement&);
  log::ModularPtr log_;
  websocketDialer dialer_;
  std::string openMsgType_;
  std::string openMsg_;
  websocketClient client_;
};

vt::core::Result<std::shared_ptr<websocketReader>> newWebsocketReaderFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr);

class websocketWriter final : public component::output::AsyncSink {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch batch) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  friend vt::core::Result<std::shared_ptr<websocketWriter>> newWebsocketWriterFromParsed(
      const docs::ParsedConfig&, const bundle::NewManagement&);
  log::ModularPtr log_;
  websocketDialer dialer_;
  websocketClient client_;
};

vt::core::Result<std::shared_ptr<websocketWriter>> newWebsocketWriterFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr);

// The registered constructors: the input with its `connection` back-off and the nack replay
// `auto_replay_nacks` asks for, the output with one write in flight.
vt::core::Result<component::input::StreamedPtr> NewWebsocketInput(const docs::ParsedConfig& conf,
                                                                  bundle::NewManagementPtr mgr);
vt::core::Result<component::output::StreamedPtr> NewWebsocketOutput(const docs::ParsedConfig& conf,
                                                                    bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
