#pragma once

// A Kafka request in its two forms: as read from a connection (header parsed, body undecoded)
// and, for the requests the agent serves itself, decoded together with the caller's identity.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kafkaproto/message.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/kafka/common/client_id_features.h"

namespace vt::kafka::protocol {

// The client ID of a request whose header carries a null one.
inline constexpr std::string_view kClientIDNotSet = "VELLUMTIDE_CLIENT_ID_NOT_SET";

// One request as read from a connection. EncodedRequest is the part after the header's client ID
// (for flexible versions it still begins with the header's tagged fields); it points into Owner,
// which keeps the bytes alive for as long as the request or anything decoded from it is in use.
struct KafkaClientEncodedRequest {
  std::string_view EncodedRequest;
  int16_t Key = 0;
  int16_t Version = 0;
  core::WallTime Timestamp{};
  int32_t CorrelationID = 0;
  std::string ClientID;
  uint64_t Sequence = 0;
  std::string ConnectionRemoteAddress;
  std::string ConnectionLocalAddress;
  bool VerboseRequestLogging = false;
  std::optional<std::string> VirtualClusterID;
  std::shared_ptr<const std::string> Owner;
};

// A fresh request of the key with the codec's defaults; "RequestForKey: unhandled key: %d".
core::Result<std::unique_ptr<kafkaproto::Request>> RequestForKey(int16_t key);

// Whether the key uses the flexible encoding at the version.
core::Result<bool> IsFlexible(int16_t key, int16_t version);

// Decodes the body of a request; a flexible version's leading header tagged fields are skipped.
// Byte fields of the result are views into `encoded`.
core::Result<std::shared_ptr<kafkaproto::Request>> DecodeRequest(int16_t key, int16_t version,
                                                                 std::string_view encoded);

// A decoded request served in the agent, with the caller's identity.
template <class T>
struct KafkaClientRequest {
  std::shared_ptr<T> Request;
  core::WallTime Timestamp{};
  int32_t CorrelationID = 0;
  std::string ClientID;
  uint64_t Sequence = 0;
  common::KafkaClientIDFeatures ClientFeatures;
  std::string ConnectionRemoteAddress;
  std::string SASLCredentialsUsername;
  std::string MTLSUsername;
  std::string AclPrincipal;
  std::optional<std::string> VirtualClusterID;

  core::Error Validate() const {
    if (Timestamp == core::WallTime{}) return core::Error("timestamp cannot be empty");
    return {};
  }
};

template <class T>
KafkaClientRequest<T> NewKafkaClientRequest(std::shared_ptr<T> request, core::WallTime timestamp,
                                            int32_t correlation_id, std::string client_id,
                                            uint64_t sequence, std::string remote_address,
                                            std::string sasl_username, std::string mtls_username,
                                            std::optional<std::string> virtual_cluster_id,
                                            std::string acl_principal) {
  KafkaClientRequest<T> r;
  r.Request = std::move(request);
  r.Timestamp = timestamp;
  r.CorrelationID = correlation_id;
  r.ClientFeatures = common::ParseKafkaClientID(client_id);
  r.ClientID = std::move(client_id);
  r.Sequence = sequence;
  r.ConnectionRemoteAddress = std::move(remote_address);
  r.SASLCredentialsUsername = std::move(sasl_username);
  r.MTLSUsername = std::move(mtls_username);
  r.VirtualClusterID = std::move(virtual_cluster_id);
  r.AclPrincipal = std::move(acl_principal);
  return r;
}

}  // namespace vt::kafka::protocol
