#pragma once

// The stream-service envelope: every call is one streampb::Request POSTed to the control plane
// and answered by one streampb::Response. The request type names the call and the envelope
// field that carries its sub-message; the sub-message fields are ordinary fields, not a oneof,
// so this table is the only thing that ties a type to its fields.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::stream::pb {

// The client ID sent on behalf of a Kafka request whose header carries a null client ID.
inline constexpr std::string_view kClientIDNotSet = "VELLUMTIDE_CLIENT_ID_NOT_SET";

// The path, under the control-plane URL, to which every envelope is POSTed.
inline constexpr std::string_view kStreamServicePath = "/api/v1/agent/stream";

struct RequestTypeInfo {
  streampb::RequestType type;
  int request_field;   // field number in streampb::Request; 0 for UNKNOWN_REQUEST_TYPE
  int response_field;  // field number in streampb::Response; 0 for UNKNOWN_REQUEST_TYPE
  streampb::RequestCategory category;
  std::string_view operation;  // the client operation (and rpc) name; empty when there is none
};

// Every request type, in code order.
std::span<const RequestTypeInfo> RequestTypes();
// The entry of t, or nullptr for a code that is not a request type.
const RequestTypeInfo* FindRequestType(streampb::RequestType t);
// The circuit-breaker category of t; CATEGORY_UNKNOWN for codes that are not request types.
streampb::RequestCategory CategoryOf(streampb::RequestType t);
// Name of the breaker of a category: "stream_client_" and the value name in lower case.
std::string BreakerName(streampb::RequestCategory c);

// An envelope of type t carrying a copy of sub in the field of t. Fails when t has no field or
// sub is not the message type that field holds.
core::Result<streampb::Request> NewRequest(streampb::RequestType t,
                                           const google::protobuf::Message& sub);
// As above, taking ownership of sub instead of copying it.
core::Result<streampb::Request> NewRequest(streampb::RequestType t,
                                           std::unique_ptr<google::protobuf::Message> sub);

// The sub-message of type t in req, or nullptr when that field is not set.
const google::protobuf::Message* RequestField(const streampb::Request& req,
                                              streampb::RequestType t);
// The sub-message of type t in resp, or nullptr when that field is not set.
const google::protobuf::Message* ResponseField(const streampb::Response& resp,
                                               streampb::RequestType t);

// Decodes a response body; fails with "error unmarshaling streampb.Response message: %w".
core::Result<streampb::Response> DecodeResponse(std::string_view body);

// Marks the failure of a response whose request type differs from the request's; such a
// failure is an invariant violation (the client reports it through
// xerrors::NewInvariantViolation) and is never retried.
const core::Error& ErrRequestTypeMismatch();

// Checks a decoded response to a request of type `sent`, in order:
//   - request_type differs: "sent requestType: %v, but received: %v" (wrapping
//     ErrRequestTypeMismatch);
//   - error set, whatever its code: "error from backend: %s, err: %w", wrapping the
//     xerrors::VyreError that holds the received Error (see FindStreamError);
//   - otherwise the response field of `sent`, which is nullptr when the control plane left it out.
core::Result<const google::protobuf::Message*> CheckResponse(streampb::RequestType sent,
                                                             const streampb::Response& resp);

// Whether a call's outcome counts as a success for its category's circuit breaker: no error,
// or a control-plane error with code GROUP_REBALANCE_IN_PROGRESS or GROUP_MEMBER_ID_REQUIRED.
bool CountsAsBreakerSuccess(const core::Error& err);

}  // namespace vt::stream::pb
