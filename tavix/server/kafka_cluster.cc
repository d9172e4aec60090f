// The forwarded cluster and producer APIs: ApiVersions, DescribeCluster and InitProducerId.

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/describe_cluster_request.h"
#include "kafkaproto/generated/describe_cluster_response.h"
#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "tavix/server/forwarded_call.h"
#include "tavix/server/kafka_handler.h"

namespace tavix::server {

// Takes a plain version and error code rather than a ForwardedCall, because Handle also needs this
// body before it has decoded anything. The API list is filled in even when error_code is set, so a
// client refused at its own version can still pick one from the answer.
Result<std::string> ApiVersionsBody(int16_t version, int16_t error_code) {
  kafkaproto::ApiVersionsResponse resp;
  resp.SetVersion(version);
  resp.ErrorCode = error_code;
  for (const auto& a : SupportedApis()) {
    kafkaproto::ApiVersionsResponse::ApiVersion k;
    k.ApiKey = a.key;
    k.MinVersion = a.min;
    k.MaxVersion = a.max;
    resp.ApiKeys.push_back(k);
  }
  return Encode(resp);
}

Result<std::string> ServeApiVersions(ForwardedCall& c, const kafkaproto::Request&) {
  return ApiVersionsBody(c.version, kNone);
}

Result<std::string> ServeDescribeCluster(ForwardedCall& c, const kafkaproto::Request& request) {
  const auto& req = static_cast<const kafkaproto::DescribeClusterRequest&>(request);
  kafkaproto::DescribeClusterResponse resp;
  resp.SetVersion(c.version);
  // A failed lookup and a denial go different ways: an error leaves the function at once, while
  // visible == false becomes an ordinary response with an error code.
  VT_ASSIGN_OR_RETURN(bool visible, c.Allowed(acls::ResourceType::kCluster, kClusterResource,
                                              acls::Operation::kDescribe));
  if (!visible) {
    resp.ErrorCode = kClusterAuthorizationFailed;
    resp.ErrorMessage = "Cluster authorization failed.";
    return Encode(resp);
  }
  if (req.EndpointType != 1) {
    resp.ErrorCode = kUnsupportedVersion;
    resp.ErrorMessage = "only broker endpoints are described";
    return Encode(resp);
  }
  resp.ClusterId = c.vci;
  // The first broker of the list stands as controller, so a list with node IDs 3 and 7 reports 3,
  // and an empty list reports -1.
  resp.ControllerId = c.brokers.empty() ? -1 : c.brokers.front().node_id;
  for (const auto& b : c.brokers) {
    kafkaproto::DescribeClusterResponse::DescribeClusterBroker db;
    db.BrokerId = b.node_id;
    db.Host = b.host;
    db.Port = b.port;
    if (!b.rack.empty()) db.Rack = b.rack;
    resp.Brokers.push_back(db);
  }
  return Encode(resp);
}

Result<std::string> ServeInitProducerId(ForwardedCall& c, const kafkaproto::Request& request) {
  const auto& req = static_cast<const kafkaproto::InitProducerIdRequest&>(request);
  kafkaproto::InitProducerIdResponse resp;
  resp.SetVersion(c.version);
  // An empty transactional ID counts as none, so that client goes on to get a producer ID.
  if (req.TransactionalId.has_value() && !req.TransactionalId->empty()) {
    resp.ErrorCode = kTransactionalIDNotFound;  // transactions are not served
    return Encode(resp);
  }
  // A store failure ends the call as an error. A refusal is a successful result whose reason is
  // mapped to a Kafka code below, and the response's producer ID and epoch then keep their
  // defaults.
  auto grant = c.cp.store().InitProducerID(c.vci, {"", req.ProducerId, req.ProducerEpoch});
  if (!grant.ok()) return grant.error();
  switch (grant->refused) {
    case store::ProducerIDRefusal::kNone:
      resp.ProducerId = grant->producer_id;
      resp.ProducerEpoch = grant->epoch;
      break;
    case store::ProducerIDRefusal::kInvalid:
      resp.ErrorCode = kInvalidRequest;
      break;
    case store::ProducerIDRefusal::kUnknownID:
    case store::ProducerIDRefusal::kStaleEpoch:
      // Clients before version 4 know the fencing only as an invalid epoch.
      resp.ErrorCode = c.version >= 4 ? kProducerFenced : kInvalidProducerEpoch;
      break;
  }
  return Encode(resp);
}

}  // namespace tavix::server
