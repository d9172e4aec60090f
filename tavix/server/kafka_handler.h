#pragma once

// Kafka requests that agents forward undecoded: decoded with the codec, authorized against the
// caller the agent names, answered from the store, and encoded back as a response body at the
// request's version. Each API's answer lives beside its kind: kafka_topics.cc,
// kafka_cluster.cc, and the group, SASL and ACL services.

#include <string>
#include <vector>

#include "pkg/stream/pb/stream.pb.h"
#include "tavix/groups/group_coordinator.h"
#include "tavix/server/control_plane.h"

namespace tavix::server {

class KafkaHandler {
 public:
  explicit KafkaHandler(ControlPlane& cp) : cp_(cp) {}

  // The encoded response body (no header) for one forwarded request. An error means the request
  // cannot be answered in Kafka terms at all: an unknown key or version or an undecodable body
  // (kind kInvalidArgument), or a failing store. JoinGroup and SyncGroup wait for the group
  // through `wait` (see GroupWait); without one they answer from a single poll. Lookups that read
  // buckets end at `deadline`.
  Result<std::string> Handle(const std::string& vci, const streampb::KafkaRequest& req,
                             groups::GroupWait* wait = nullptr,
                             std::optional<vt::core::TimePoint> deadline = std::nullopt);

  // The answer to a forwarded request that Handle failed: the response of its key and version
  // with the error (INVALID_REQUEST for a bad request, else KAFKA_STORAGE_ERROR) wherever the
  // response has an error code. Empty when the key or version is unknown or the request's bytes
  // do not decode.
  static std::string ErrorBody(const streampb::KafkaRequest& req, const Error& why);

 private:
  ControlPlane& cp_;
};

// The Kafka API versions served for this cluster: those the agent serves itself and those this
// control plane answers, as (key, min, max).
struct ApiRange {
  int16_t key, min, max;
};
const std::vector<ApiRange>& SupportedApis();

}  // namespace tavix::server
