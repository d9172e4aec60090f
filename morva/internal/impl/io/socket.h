#pragma once

// The `socket` input, which dials a tcp or unix server and cuts what it sends into messages with
// a scanner, dialling again whenever the server closes; and the `socket` output, which dials a
// tcp, udp or unix server and writes each message framed by a writer codec.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/codec/deprecated.h"
#include "morva/internal/codec/writer.h"
#include "morva/internal/component/input/auto_replay_field.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/io/socket_conn.h"
#include "pkg/core/clock.h"

namespace morva::impl::io {

docs::ComponentSpec SocketInputSpec();
docs::ComponentSpec SocketOutputSpec();
using component::input::AutoReplayNacksField;

class socketReader final : public component::input::Async {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<component::input::ReadResult>> ReadBatch(
      vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  friend vt::core::Result<std::shared_ptr<socketReader>> newSocketReaderFromParsed(
      const docs::ParsedConfig&, const bundle::NewManagement&, vt::core::Clock&);
  // The scanner over one connection, with the slot through which its reads see the context of
  // the read in progress.
  struct Stream {
    std::shared_ptr<component::scanner::Scanner> scanner;
    std::shared_ptr<SocketSource::Slot> slot;
  };

  log::ModularPtr log_;
  std::string address_;
  std::string network_;
  codec::DeprecatedFallbackCodecPtr codecCtor_;
  vt::core::Clock* clock_ = nullptr;
  std::mutex codecMut_;
  std::shared_ptr<Stream> codec_;  // guarded by codecMut_
};

// `clock` times the dial time-out.
vt::core::Result<std::shared_ptr<socketReader>> newSocketReaderFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

class socketWriter final : public component::output::AsyncSink {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  // Over a stream socket the whole batch, each message followed by its suffix, in one write.
  // Otherwise message by message: over udp its bytes in one datagram, then the codec's suffix in
  // a second; under "all-bytes" each message over a connection of its own.
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch batch) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
  // Whether a batch goes out in one write (a stream socket, and not "all-bytes").
  bool JoinsBatches() const { return appendMode_ && network_ != "udp"; }

 private:
  friend vt::core::Result<std::shared_ptr<socketWriter>> newSocketWriterFromParsed(
      const docs::ParsedConfig&, const bundle::NewManagement&, vt::core::Clock&);
  // One message, then its suffix in a write of its own (over udp, a datagram of its own).
  vt::core::Task<vt::core::Error> writeTo(vt::core::Context ctx, const SocketConnPtr& conn,
                                          std::string_view msg);
  // Forgets conn (closing it) when it is still the current connection.
  void drop(const SocketConnPtr& conn);

  std::string network_;
  std::string address_;
  codec::SuffixFn suffixFn_;
  bool appendMode_ = true;
  log::ModularPtr log_;
  vt::core::Clock* clock_ = nullptr;
  std::mutex writerMut_;
  SocketConnPtr writer_;  // guarded by writerMut_
};

vt::core::Result<std::shared_ptr<socketWriter>> newSocketWriterFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

// The registered constructors: the input with the nack replay `auto_replay_nacks` asks for, and
// the output with one write in flight (over a stream socket carrying every message that arrived
// while the last was busy).
vt::core::Result<component::input::StreamedPtr> NewSocketInput(const docs::ParsedConfig& conf,
                                                               bundle::NewManagementPtr mgr);
vt::core::Result<component::output::StreamedPtr> NewSocketOutput(const docs::ParsedConfig& conf,
                                                                 bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
