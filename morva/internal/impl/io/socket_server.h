#pragma once

// The `socket_server` input: listens on a tcp, tls, unix or udp socket and cuts the bytes of every
// connection (or of all datagrams together) into messages with a scanner. Each stream connection
// is read by a task of its own; all of them hand their batches to one short queue.

#include <memory>
#include <optional>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/codec/deprecated.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/tls/key_pair.h"

namespace morva::impl::io {

docs::ComponentSpec SocketServerInputSpec();

class socketServerInput final : public component::input::Async {
 public:
  struct State;

  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<component::input::ReadResult>> ReadBatch(
      vt::core::Context ctx) override;
  // A batch the connections have queued already; nothing when none is queued (the end of the
  // input, too, is left to ReadBatch).
  std::optional<vt::core::Result<component::input::ReadResult>> ReadBatchNow(
      const vt::core::Context& ctx) override;
  // Stops accepting, closes every connection, and waits until the serving loop has ended.
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  friend vt::core::Result<std::shared_ptr<socketServerInput>> newSocketServerInputFromParsed(
      const docs::ParsedConfig&, bundle::NewManagementPtr);
  std::shared_ptr<State> state_;
};

vt::core::Result<std::shared_ptr<socketServerInput>> newSocketServerInputFromParsed(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr);

// A certificate signed by its own freshly made P-521 key: a random positive serial, the subject
// and issuer CN=localhost, valid from an hour ago for one year.
vt::core::Result<tls::KeyPair> createSelfSignedCertificate();

// The pair from the two files when both paths are set, else a self-signed one when asked for.
vt::core::Result<tls::KeyPair> loadOrCreateCertificate(const bundle::NewManagement& mgr,
                                                       const std::string& cert_file,
                                                       const std::string& key_file,
                                                       bool self_signed);

// The registered constructor: the input with the nack replay `auto_replay_nacks` asks for.
vt::core::Result<component::input::StreamedPtr> NewSocketServerInput(const docs::ParsedConfig& conf,
                                                                     bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
