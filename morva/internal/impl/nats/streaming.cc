/*
 * Opens NATS Streaming connections and draws random IDs. ConnectStreaming turns the connection
 * details into NATS options, hands them to the streaming options and returns a shared StanConn,
 * whose destructor closes before it destroys. RandomClientID and RandomUUID format 16 bytes from
 * OpenSSL's generator and pass its failure on.
 */
#include "morva/internal/impl/nats/streaming.h"

#include <openssl/rand.h>

#include "pkg/core/sprintf.h"

namespace morva::impl::nats {

using vt::core::Error;
using vt::core::Result;

StanConn::~StanConn() {
  Close();
  if (sc != nullptr) stanConnection_Destroy(sc);
}

// Marks itself closed before the call, so a close that fails is not tried again; a second call, or
// one without a connection, returns no error.
Error StanConn::Close() {
  if (closed_ || sc == nullptr) return Error();
  closed_ = true;
  return StatusError(stanConnection_Close(sc));
}

Result<StanPtr> ConnectStreaming(const ConnectionDetails& d, const std::string& cluster,
                                 const std::string& client, stanConnectionLostHandler lost,
                                 void* closure) {
  VT_ASSIGN_OR_RETURN(NatsOptions nopts, BuildOptions(d));
  stanConnOptions* raw = nullptr;
  natsStatus s = stanConnOptions_Create(&raw);
  if (s != NATS_OK) return StatusError(s);
  std::unique_ptr<stanConnOptions, void (*)(stanConnOptions*)> opts(raw, stanConnOptions_Destroy);
  if ((s = stanConnOptions_SetNATSOptions(raw, nopts.opts.get())) != NATS_OK) {
    return StatusError(s);
  }
  if (lost != nullptr) {
    if ((s = stanConnOptions_SetConnectionLostHandler(raw, lost, closure)) != NATS_OK) {
      return StatusError(s);
    }
  }
  auto out = std::make_shared<StanConn>();
  // The handle keeps the callbacks' state alive, because nopts ends with this function while the
  // connection goes on.
  out->state = nopts.state;
  s = stanConnection_Connect(&out->sc, cluster.c_str(), client.c_str(), raw);
  if (s != NATS_OK) {
    Error err = StatusError(s);
    return err;
  }
  return out;
}

namespace {
Result<std::string> RandomHex(size_t n, unsigned char out[16]) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error("unable to draw random bytes");
  return std::string();
}
}  // namespace

Result<std::string> RandomClientID() {
  unsigned char b[16];
  VT_ASSIGN_OR_RETURN(std::string unused, RandomHex(16, b));
  std::string id = "client-";
  for (unsigned char c : b) id += vt::core::Sprintf("%02x", static_cast<int>(c));
  return id;
}

Result<std::string> RandomUUID() {
  unsigned char b[16];
  VT_ASSIGN_OR_RETURN(std::string unused, RandomHex(16, b));
  // Sets the version and variant bits and keeps the other random ones: 0xab in byte 6 becomes
  // 0x4b, 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += "-";
    id += vt::core::Sprintf("%02x", static_cast<int>(b[i]));
  }
  return id;
}

}  // namespace morva::impl::nats
