#include "ivro/virtual/protocol.h"

#include "ivro/proto/rpcpb/rpc.pb.h"
#include "pkg/core/timefmt.h"
#include "pkg/xsync/fatal.h"

namespace vt::ivro::virtual_ {

namespace {

constexpr int kMaxVarintBytes = 10;
constexpr core::Duration kServerDeadlineSlack = std::chrono::seconds(60);
constexpr core::Duration kDefaultInvocationTimeout = std::chrono::seconds(15);
// A caller cannot hold a server task, its concurrency unit and its buffers for longer.
constexpr core::Duration kMaxInvocationTimeout = std::chrono::seconds(60);

void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// An unsigned LEB128 varint at the front of `in`; none when cut off or longer than 10 bytes.
std::optional<uint64_t> ReadVarint(std::string_view in, size_t* used) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarintBytes; i++) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    if (i == kMaxVarintBytes - 1 && b > 1) return std::nullopt;  // beyond 64 bits
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *used = i + 1;
      return v;
    }
  }
  return std::nullopt;
}

struct BlacklistedPayload final : HTTPStatusPayload {
  explicit BlacklistedPayload(std::vector<std::string> ids)
      : HTTPStatusPayload(410), server_ids(std::move(ids)) {}
  std::vector<std::string> server_ids;
};
struct TooManyRequestsPayload final : HTTPStatusPayload {
  TooManyRequestsPayload() : HTTPStatusPayload(429) {}
};

core::Error BadRequest(std::string text) {
  return core::Error::WithPayload(std::move(text), std::make_shared<BadRequestPayload>(), {},
                                  core::Kind::kInvalidArgument);
}

// The status payload of this error itself, or of the first error below it that has one.
const HTTPStatusPayload* FindStatus(const core::Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const HTTPStatusPayload*>(err.payload())) return p;
  for (const core::Error& c : err.causes()) {
    if (auto* p = FindStatus(c)) return p;
  }
  return nullptr;
}

}  // namespace

core::Result<std::string> EncodeInvokeDirectV2(int64_t version_stamp,
                                               const types::ActorReference& ref,
                                               std::string_view operation, std::string_view payload,
                                               const types::CreateIfNotExist& create) {
  rpcpb::InvokeActorDirectRequest header;
  header.set_version_stamp(version_stamp);
  header.set_server_id(ref.Physical.ServerID);
  header.set_server_version(ref.Physical.ServerVersion);
  header.set_namespace_(ref.Virtual.Namespace);
  header.set_module_id(ref.Virtual.ModuleID);
  header.set_actor_id(ref.Virtual.ActorID);
  header.set_generation(ref.Virtual.Generation);
  header.set_operation(std::string(operation));
  rpcpb::CreateIfNotExist* c = header.mutable_create_if_not_exist();
  c->set_skip_activation(create.SkipActivation);
  c->set_instantiate_payload(create.InstantiatePayload);
  rpcpb::ActorOptions* o = c->mutable_actor_options();
  o->set_extra_replicas(create.Options.ExtraReplicas);
  o->set_replica_selection_strategy(create.Options.ReplicationStrategy);
  rpcpb::RetryPolicy* r = o->mutable_retry_policy();
  r->set_per_attempt_timeout_ms(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(create.Options.Retry.PerAttemptTimeout)
          .count()));
  r->set_per_attempt_timeout_growth_multiplier(
      create.Options.Retry.PerAttemptTimeoutGrowthMultiplier);
  r->set_max_num_retries(create.Options.Retry.MaxNumRetries);

  const size_t size = header.ByteSizeLong();
  std::string body;
  body.reserve(payload.size() + size + kMaxVarintBytes);
  AppendVarint(&body, static_cast<uint64_t>(size) << 1);  // zig-zag of a non-negative length
  const size_t start = body.size();
  body.resize(start + size);
  if (!header.SerializeToArray(body.data() + start, static_cast<int>(size))) {
    core::Error err(
        "HTTPClient: InvokeDirectV2: error marshaling InvokeActorDirectRequest: "
        "serialization failed");
    return core::Error::Wrap("error marshaling request: " + err.message(), err);
  }
  body.append(payload);
  return body;
}

core::Result<DirectInvocation> DecodeInvokeDirectV2(std::string_view body) {
  size_t used = 0;
  std::optional<uint64_t> zigzag = ReadVarint(body, &used);
  if (!zigzag) return BadRequest("varint prefixing missing from invokeDirectV2");
  int64_t length = static_cast<int64_t>(*zigzag >> 1) ^ -static_cast<int64_t>(*zigzag & 1);
  if (length < 0 || static_cast<uint64_t>(length) > body.size() - used) {
    return BadRequest("invalid header length in invokeDirectV2: " + std::to_string(length));
  }
  rpcpb::InvokeActorDirectRequest header;
  if (!header.ParseFromArray(body.data() + used, static_cast<int>(length))) {
    return core::Error("proto: cannot parse invalid wire-format data");
  }
  DirectInvocation out;
  out.VersionStamp = header.version_stamp();
  out.ServerID = header.server_id();
  out.ServerVersion = header.server_version();
  out.Namespace = header.namespace_();
  out.ModuleID = header.module_id();
  out.ActorID = header.actor_id();
  out.Generation = header.generation();
  out.Operation = header.operation();
  // Absent nested messages read as their defaults: all zero.
  const rpcpb::CreateIfNotExist& c = header.create_if_not_exist();
  out.Create.SkipActivation = c.skip_activation();
  out.Create.InstantiatePayload = c.instantiate_payload();
  out.Create.Options.ExtraReplicas = c.actor_options().extra_replicas();
  out.Create.Options.ReplicationStrategy = c.actor_options().replica_selection_strategy();
  const rpcpb::RetryPolicy& r = c.actor_options().retry_policy();
  out.Create.Options.Retry.PerAttemptTimeout =
      std::chrono::milliseconds(static_cast<int64_t>(r.per_attempt_timeout_ms()));
  out.Create.Options.Retry.PerAttemptTimeoutGrowthMultiplier =
      r.per_attempt_timeout_growth_multiplier();
  out.Create.Options.Retry.MaxNumRetries = r.max_num_retries();
  out.Payload = std::string(body.substr(used + static_cast<size_t>(length)));
  return out;
}

core::Error NewBlacklistedActivationError(const core::Error& err,
                                          const std::vector<std::string>& server_ids) {
  if (server_ids.empty()) xsync::Fatal("serverID cannot be empty");
  std::string list = "[";
  for (size_t i = 0; i < server_ids.size(); i++) list += (i ? " " : "") + server_ids[i];
  list += "]";
  // Neither this nor the next error unwraps to the error it wraps.
  return core::Error::WithPayload(
      "BlacklistedActivationError(ServerID:" + list + "): " + err.message(),
      std::make_shared<BlacklistedPayload>(server_ids));
}

core::Error NewTooManyRequestsError(const core::Error& err) {
  return core::Error::WithPayload("TooManyRequestsErr: " + err.message(),
                                  std::make_shared<TooManyRequestsPayload>());
}

bool IsBlacklistedActivationError(const core::Error& err) {
  return core::As<BlacklistedPayload>(err) != nullptr;
}
bool IsTooManyRequestsError(const core::Error& err) {
  return core::As<TooManyRequestsPayload>(err) != nullptr;
}

int StatusCodeForError(const core::Error& err) {
  if (const HTTPStatusPayload* p = FindStatus(err)) return p->IVROHTTPStatusCode();
  if (core::As<BadRequestPayload>(err) != nullptr) return 400;
  return 500;
}

std::optional<core::Duration> InvocationTimeout(const core::Context& request_ctx,
                                                std::optional<std::string_view> header,
                                                core::TimePoint now) {
  std::optional<core::TimePoint> deadline = request_ctx.Deadline();
  if (deadline && *deadline - now < kServerDeadlineSlack) return std::nullopt;
  if (!header) return kDefaultInvocationTimeout;
  core::Result<core::Duration> parsed = core::ParseDuration(*header);
  if (!parsed.ok()) return kDefaultInvocationTimeout;
  return std::min(*parsed, kMaxInvocationTimeout);
}

}  // namespace vt::ivro::virtual_
