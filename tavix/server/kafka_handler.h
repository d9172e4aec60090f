#pragma once

// Kafka requests that agents forward undecoded: decoded with the codec, answered from the store,
// and encoded back as a response body at the request's version.

#include <string>

#include "pkg/stream/pb/stream.pb.h"
#include "tavix/server/control_plane.h"

namespace tavix::server {

class KafkaHandler {
 public:
  explicit KafkaHandler(ControlPlane& cp) : cp_(cp) {}

  // The encoded response body (no header) for one forwarded request. An error means the request
  // cannot be answered in Kafka terms at all (unknown key or version, undecodable body).
  Result<std::string> Handle(const std::string& vci, const streampb::KafkaRequest& req);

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
