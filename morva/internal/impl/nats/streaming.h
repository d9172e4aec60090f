#pragma once

// What the NATS Streaming components share: the streaming connection carried on NATS options
// of the shared connection layer, and client IDs from the secure random source.

#include <nats/nats.h>

#include <memory>
#include <string>

#include "morva/internal/impl/nats/connection.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::nats {

// An open streaming connection; dropping the last handle closes and destroys it.
struct StanConn {
  stanConnection* sc = nullptr;
  std::shared_ptr<void> state;  // what the NATS options' callbacks use
  StanConn() = default;
  StanConn(const StanConn&) = delete;
  StanConn& operator=(const StanConn&) = delete;
  ~StanConn();
  // Closes once; the close's error.
  vt::core::Error Close();

 private:
  bool closed_ = false;
};
using StanPtr = std::shared_ptr<StanConn>;

// Opens the streaming connection on a NATS connection of the details' options. lost is called
// by the client when it declares the connection lost. Blocks.
vt::core::Result<StanPtr> ConnectStreaming(const ConnectionDetails& d, const std::string& cluster,
                                           const std::string& client,
                                           stanConnectionLostHandler lost = nullptr,
                                           void* closure = nullptr);

// "client-" and 32 lower-case hex digits; a random version-4 UUID in canonical form. Both from
// the secure random source.
vt::core::Result<std::string> RandomClientID();
vt::core::Result<std::string> RandomUUID();

}  // namespace morva::impl::nats
