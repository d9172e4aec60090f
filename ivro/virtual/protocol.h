#pragma once

// The wire forms of direct invocations between peers.
//
// A v2 body (header "ivro-rpc-version: v2") is three parts back to back:
//   length prefix  the header's byte length L as a signed (zig-zag) varint, 1 to 10 bytes
//   header         L bytes: an rpcpb.InvokeActorDirectRequest
//   payload        the rest of the body, raw
// The creation instruction is always written, with its options and retry policy, even when all
// zero (4A 04 0A 02 1A 00); a header without them reads as all zero. Attempt time-outs travel in
// whole milliseconds.
//
// A failed invocation is answered with the status of the first error along its chain that
// carries one (410 for blacklisted activations, 429 for too many requests), else 500, and the
// error's text as the body.
//
// A v1 body (any other "ivro-rpc-version") is a JSON object. Byte fields are standard Base64
// with padding (null when absent), durations whole nanoseconds, absent keys zero values. The
// creation instruction is {"actor_options": {"extra_replicas", "replica_selection_strategy",
// "retry_policy": {"per_attempt_timeout", "per_attempt_timeout_growth_multiplier",
// "max_num_retries"}}, "skip_activation", "InstantiatePayload"}.
//   direct:  "version_stamp", "server_id", "server_version", "namespace", "module_id",
//            "actor_id", "generation", "operation", "payload", "create_if_not_exist"
//   invoke:  "server_id" (ignored), "namespace", "actor_id", "module_id", "operation",
//            "payload", "create_if_not_exist", "payload_json" (any JSON; its encoding is the
//            payload when "payload" is empty)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivro/virtual/types/types.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::ivro::virtual_ {

inline constexpr const char* kRouteInvokeActor = "/api/v1/invoke-actor";
inline constexpr const char* kRouteInvokeActorDirect = "/api/v1/invoke-actor-direct";
inline constexpr const char* kHeaderRPCVersion = "ivro-rpc-version";
inline constexpr const char* kHeaderContextTimeout = "ivro-context-timeout";
// Request bodies are read up to this many bytes.
inline constexpr int64_t kMaxRequestBodyBytes = 16 * 1024 * 1024;

struct DirectInvocation {
  int64_t VersionStamp = 0;
  std::string ServerID;
  int64_t ServerVersion = 0;
  std::string Namespace;
  std::string ModuleID;
  std::string ActorID;
  uint64_t Generation = 0;
  std::string Operation;
  types::CreateIfNotExist Create;
  std::string Payload;
};

// The v2 body of a call to `ref` (its server ID and version go with it).
core::Result<std::string> EncodeInvokeDirectV2(int64_t version_stamp,
                                               const types::ActorReference& ref,
                                               std::string_view operation, std::string_view payload,
                                               const types::CreateIfNotExist& create);

// The v1 body of the same call.
std::string EncodeInvokeDirectV1(int64_t version_stamp, const types::ActorReference& ref,
                                 std::string_view operation, std::string_view payload,
                                 const types::CreateIfNotExist& create);
core::Result<DirectInvocation> DecodeInvokeDirectV1(std::string_view body);

// A call of an actor wherever the receiving server's registry places it.
struct ActorInvocation {
  std::string Namespace;
  std::string ActorID;
  std::string ModuleID;
  std::string Operation;
  types::CreateIfNotExist Create;
  std::string Payload;
};
core::Result<ActorInvocation> DecodeInvokeActorRequest(std::string_view body);

// Errors of a malformed length prefix carry this payload: they are answered 400.
struct BadRequestPayload : core::ErrorPayload {};
core::Result<DirectInvocation> DecodeInvokeDirectV2(std::string_view body);

// Errors that decide the status of a failed answer.
struct HTTPStatusPayload : core::ErrorPayload {
  explicit HTTPStatusPayload(int s) : status(s) {}
  int IVROHTTPStatusCode() const { return status; }
  int status;
};
// "BlacklistedActivationError(ServerID:[a b]): <err>", status 410. An empty list stops the
// process.
core::Error NewBlacklistedActivationError(const core::Error& err,
                                          const std::vector<std::string>& server_ids);
// "TooManyRequestsErr: <err>", status 429.
core::Error NewTooManyRequestsError(const core::Error& err);
bool IsBlacklistedActivationError(const core::Error& err);
bool IsTooManyRequestsError(const core::Error& err);
// The status of the first error along the chain (joined errors included) that carries one;
// 400 for a malformed length prefix; else 500.
int StatusCodeForError(const core::Error& err);

// The invocation's time-out on the serving side: none when the request's context already ends
// within 60 s; else the header's duration capped at 60 s, or 15 s when it is absent or does not
// parse.
std::optional<core::Duration> InvocationTimeout(const core::Context& request_ctx,
                                                std::optional<std::string_view> header,
                                                core::TimePoint now);

}  // namespace vt::ivro::virtual_
