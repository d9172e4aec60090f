/*
 * Translates a direct actor call to and from its two body forms, decides the status of a failed
 * answer and picks the time-out for serving a call. The v2 pair frames a protobuf header with
 * AppendVarint and ReadVarint; the v1 pair uses a JSON object, with the Read helpers checking
 * types key by key. A new field of the call has to be added to the encoder and the decoder of both
 * forms.
 */
#include "ivro/virtual/protocol.h"

#include <boost/json.hpp>

#include "ivro/proto/rpcpb/rpc.pb.h"
#include "pkg/blob/driver_util.h"
#include "pkg/core/timefmt.h"
#include "pkg/xsync/fatal.h"

namespace vt::ivro::virtual_ {

namespace {

// A 64-bit value in groups of 7 bits: nine groups hold 63 bits, the tenth holds the last one.
constexpr int kMaxVarintBytes = 10;
constexpr core::Duration kServerDeadlineSlack = std::chrono::seconds(60);
constexpr core::Duration kDefaultInvocationTimeout = std::chrono::seconds(15);
// A caller cannot hold a server task, its concurrency unit and its buffers for longer.
constexpr core::Duration kMaxInvocationTimeout = std::chrono::seconds(60);

// Writes the lowest 7 bits first and sets the high bit on each byte but the last; the cast to char
// drops the higher bits. 300 becomes AC 02, and 0 takes one byte.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// An unsigned LEB128 varint at the front of `in`; none when cut off or longer than 10 bytes.
std::optional<uint64_t> ReadVarint(std::string_view in, size_t* used) {
  // Each byte adds 7 bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300 with `used` set
  // to 2. On failure `used` is not written. Padded forms are accepted: 80 00 reads as 0.
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarintBytes; i++) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    // The tenth byte is shifted by 63, so just its lowest bit fits. A set continuation bit also
    // makes it larger than 1.
    if (i == kMaxVarintBytes - 1 && b > 1) return std::nullopt;  // beyond 64 bits
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *used = i + 1;
      return v;
    }
  }
  return std::nullopt;
}

// IsBlacklistedActivationError looks for this concrete type, while the base class gives FindStatus
// the 410.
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

// Reading the v1 JSON bodies: an absent key or null is the zero value; a value of another type
// is an error naming the key.
namespace json = boost::json;

core::Error WrongType(std::string_view key, std::string_view want) {
  return core::Error("json: cannot read \"" + std::string(key) + "\" as " + std::string(want));
}

// Folds an absent key and an explicit null into a null pointer. The scalar readers below then
// succeed without touching their target, which keeps the default it had. A non-null result points
// into `o`.
const json::value* Field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

core::Error ReadString(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(key, "string");
  *out = std::string(v->get_string());
  return {};
}

// Decodes into a local first, so a bad Base64 text leaves `out` as it was.
core::Error ReadBytes(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(key, "base64 string");
  core::Result<std::string> raw = blob::Base64Decode(v->get_string());
  if (!raw.ok()) return core::Error::Wrap("json: \"" + std::string(key) + "\"", raw.error());
  *out = std::move(*raw);
  return {};
}

core::Error ReadBool(const json::object& o, std::string_view key, bool* out) {
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return WrongType(key, "bool");
  *out = v->get_bool();
  return {};
}

core::Error ReadDouble(const json::object& o, std::string_view key, double* out) {
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return WrongType(key, "number");
  *out = v->to_number<double>();
  return {};
}

// A whole number that fits T (no fraction, no overflow, no sign for unsigned T).
template <typename T>
core::Error ReadInt(const json::object& o, std::string_view key, T* out) {
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return WrongType(key, "number");
  // With an error code, to_number reports a misfit instead of throwing: 1.5 fails for an integer T
  // and -1 for an unsigned one, while 3.0 is exact and gives 3.
  boost::system::error_code ec;
  T n = v->to_number<T>(ec);
  if (ec) return WrongType(key, std::is_signed_v<T> ? "int64" : "uint64");
  *out = n;
  return {};
}

// An absent key gives a shared empty object, so ReadCreate can go on to nested keys without null
// checks. Otherwise `out` points into `o`, which must outlive its use.
core::Error ReadObject(const json::object& o, std::string_view key, const json::object** out) {
  static const json::object kEmpty;
  *out = &kEmpty;
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return WrongType(key, "object");
  *out = &v->get_object();
  return {};
}

// Each nested object is looked up in the one before, so a missing level makes the keys below it
// absent as well. On an error `out` may be partly filled; the decoders then return the error in
// place of the structure.
core::Error ReadCreate(const json::object& o, types::CreateIfNotExist* out) {
  const json::object *c = nullptr, *opts = nullptr, *retry = nullptr;
  VT_RETURN_IF_ERROR(ReadObject(o, "create_if_not_exist", &c));
  VT_RETURN_IF_ERROR(ReadBool(*c, "skip_activation", &out->SkipActivation));
  VT_RETURN_IF_ERROR(ReadBytes(*c, "InstantiatePayload", &out->InstantiatePayload));
  VT_RETURN_IF_ERROR(ReadObject(*c, "actor_options", &opts));
  VT_RETURN_IF_ERROR(ReadInt(*opts, "extra_replicas", &out->Options.ExtraReplicas));
  VT_RETURN_IF_ERROR(
      ReadString(*opts, "replica_selection_strategy", &out->Options.ReplicationStrategy));
  VT_RETURN_IF_ERROR(ReadObject(*opts, "retry_policy", &retry));
  // The JSON holds a bare count of nanoseconds: 1500000000 becomes 1.5 s. An absent key sets the
  // time-out to zero, whatever `out` held before.
  int64_t ns = 0;
  VT_RETURN_IF_ERROR(ReadInt(*retry, "per_attempt_timeout", &ns));
  out->Options.Retry.PerAttemptTimeout = std::chrono::nanoseconds(ns);
  VT_RETURN_IF_ERROR(ReadDouble(*retry, "per_attempt_timeout_growth_multiplier",
                                &out->Options.Retry.PerAttemptTimeoutGrowthMultiplier));
  VT_RETURN_IF_ERROR(ReadInt(*retry, "max_num_retries", &out->Options.Retry.MaxNumRetries));
  return {};
}

// Empty bytes become null, which Field treats as absent, so a target that starts empty stays empty
// in ReadBytes.
json::value BytesValue(std::string_view raw) {
  if (raw.empty()) return nullptr;
  return json::string(blob::Base64Encode(raw));
}

// The key names and the nanosecond unit must match ReadCreate. Boost.JSON turns a brace list of
// string-and-value pairs into an object, so the inner lists become nested objects, not arrays.
json::object CreateValue(const types::CreateIfNotExist& c) {
  const types::RetryPolicy& r = c.Options.Retry;
  return {{"actor_options",
           {{"extra_replicas", c.Options.ExtraReplicas},
            {"replica_selection_strategy", c.Options.ReplicationStrategy},
            {"retry_policy",
             {{"per_attempt_timeout",
               std::chrono::duration_cast<std::chrono::nanoseconds>(r.PerAttemptTimeout).count()},
              {"per_attempt_timeout_growth_multiplier", r.PerAttemptTimeoutGrowthMultiplier},
              {"max_num_retries", r.MaxNumRetries}}}}},
          {"skip_activation", c.SkipActivation},
          {"InstantiatePayload", BytesValue(c.InstantiatePayload)}};
}

// The error-code form of parse reports malformed input instead of throwing. It expects one
// complete value, so further text after the object is an error too.
core::Result<json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return core::Error("json: " + ec.message());
  if (!v.is_object()) return core::Error("json: the body is not an object");
  return std::move(v.get_object());
}

// The status payload of this error itself, or of the first error below it that has one.
const HTTPStatusPayload* FindStatus(const core::Error& err) {
  // Searches depth first, an error's own payload before its causes and the causes in order: of two
  // joined errors with 429 and 410, the first decides. The result is borrowed from `err`.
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
  // The mutable_ calls mark the nested messages as present, so they are written even when the
  // setters store zeros.
  rpcpb::CreateIfNotExist* c = header.mutable_create_if_not_exist();
  c->set_skip_activation(create.SkipActivation);
  c->set_instantiate_payload(create.InstantiatePayload);
  rpcpb::ActorOptions* o = c->mutable_actor_options();
  o->set_extra_replicas(create.Options.ExtraReplicas);
  o->set_replica_selection_strategy(create.Options.ReplicationStrategy);
  rpcpb::RetryPolicy* r = o->mutable_retry_policy();
  // duration_cast cuts toward zero: 1500 microseconds are sent as 1 ms, and 900 as 0. The v1 form
  // keeps the nanoseconds.
  r->set_per_attempt_timeout_ms(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(create.Options.Retry.PerAttemptTimeout)
          .count()));
  r->set_per_attempt_timeout_growth_multiplier(
      create.Options.Retry.PerAttemptTimeoutGrowthMultiplier);
  r->set_max_num_retries(create.Options.Retry.MaxNumRetries);

  // The length precedes the header, so it is computed before serialization. `header` must not
  // change after this, or the prefix would no longer match.
  const size_t size = header.ByteSizeLong();
  std::string body;
  body.reserve(payload.size() + size + kMaxVarintBytes);
  // A header of 100 bytes gives 200, written as C8 01.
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
  // Undoes the zig-zag: 200 gives 100 ^ 0 = 100, while 1 gives 0 ^ -1 = -1, which the next test
  // rejects.
  int64_t length = static_cast<int64_t>(*zigzag >> 1) ^ -static_cast<int64_t>(*zigzag & 1);
  // Comparing with the bytes left avoids a sum that could overflow, and `used` is at most the
  // body's size, so the subtraction cannot wrap. A header that fills the rest exactly leaves an
  // empty payload.
  if (length < 0 || static_cast<uint64_t>(length) > body.size() - used) {
    return BadRequest("invalid header length in invokeDirectV2: " + std::to_string(length));
  }
  rpcpb::InvokeActorDirectRequest header;
  // This failure carries no payload, so StatusCodeForError gives 500 for it, unlike the 400 of the
  // two prefix failures above.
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

// The decoder skips unknown keys and accepts missing ones, so a key renamed on one side alone is
// lost without an error.
std::string EncodeInvokeDirectV1(int64_t version_stamp, const types::ActorReference& ref,
                                 std::string_view operation, std::string_view payload,
                                 const types::CreateIfNotExist& create) {
  json::object o{{"version_stamp", version_stamp},
                 {"server_id", ref.Physical.ServerID},
                 {"server_version", ref.Physical.ServerVersion},
                 {"namespace", ref.Virtual.Namespace},
                 {"module_id", ref.Virtual.ModuleID},
                 {"actor_id", ref.Virtual.ActorID},
                 {"generation", ref.Virtual.Generation},
                 {"operation", operation},
                 {"payload", BytesValue(payload)},
                 {"create_if_not_exist", CreateValue(create)}};
  return json::serialize(o);
}

core::Result<DirectInvocation> DecodeInvokeDirectV1(std::string_view body) {
  VT_ASSIGN_OR_RETURN(json::object o, ParseObject(body));
  DirectInvocation out;
  VT_RETURN_IF_ERROR(ReadInt(o, "version_stamp", &out.VersionStamp));
  VT_RETURN_IF_ERROR(ReadString(o, "server_id", &out.ServerID));
  VT_RETURN_IF_ERROR(ReadInt(o, "server_version", &out.ServerVersion));
  VT_RETURN_IF_ERROR(ReadString(o, "namespace", &out.Namespace));
  VT_RETURN_IF_ERROR(ReadString(o, "module_id", &out.ModuleID));
  VT_RETURN_IF_ERROR(ReadString(o, "actor_id", &out.ActorID));
  VT_RETURN_IF_ERROR(ReadInt(o, "generation", &out.Generation));
  VT_RETURN_IF_ERROR(ReadString(o, "operation", &out.Operation));
  VT_RETURN_IF_ERROR(ReadBytes(o, "payload", &out.Payload));
  VT_RETURN_IF_ERROR(ReadCreate(o, &out.Create));
  return out;
}

core::Result<ActorInvocation> DecodeInvokeActorRequest(std::string_view body) {
  VT_ASSIGN_OR_RETURN(json::object o, ParseObject(body));
  ActorInvocation out;
  // The value is dropped but its type still counts: a numeric server_id fails the request.
  std::string ignored;
  VT_RETURN_IF_ERROR(ReadString(o, "server_id", &ignored));
  VT_RETURN_IF_ERROR(ReadString(o, "namespace", &out.Namespace));
  VT_RETURN_IF_ERROR(ReadString(o, "actor_id", &out.ActorID));
  VT_RETURN_IF_ERROR(ReadString(o, "module_id", &out.ModuleID));
  VT_RETURN_IF_ERROR(ReadString(o, "operation", &out.Operation));
  VT_RETURN_IF_ERROR(ReadBytes(o, "payload", &out.Payload));
  VT_RETURN_IF_ERROR(ReadCreate(o, &out.Create));
  if (out.Payload.empty()) {
    // Unlike Field, if_contains also finds an explicit null, which gives the four-byte payload
    // `null`. The value is serialized anew, so the request's white space between tokens does not
    // survive.
    if (const json::value* v = o.if_contains("payload_json")) out.Payload = json::serialize(*v);
  }
  return out;
}

// Takes over just the text of `err`, so a status it carried is lost: a too-many-requests error
// wrapped here is answered 410, not 429.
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
  // BadRequestPayload does not derive from HTTPStatusPayload, so FindStatus passes over it. A
  // status found further down therefore wins over a bad request nearer the top.
  if (const HTTPStatusPayload* p = FindStatus(err)) return p->IVROHTTPStatusCode();
  if (core::As<BadRequestPayload>(err) != nullptr) return 400;
  return 500;
}

std::optional<core::Duration> InvocationTimeout(const core::Context& request_ctx,
                                                std::optional<std::string_view> header,
                                                core::TimePoint now) {
  std::optional<core::TimePoint> deadline = request_ctx.Deadline();
  // A deadline already past gives a negative difference and ends here too; one exactly 60 s away
  // goes on to the header.
  if (deadline && *deadline - now < kServerDeadlineSlack) return std::nullopt;
  if (!header) return kDefaultInvocationTimeout;
  core::Result<core::Duration> parsed = core::ParseDuration(*header);
  if (!parsed.ok()) return kDefaultInvocationTimeout;
  // A header of 90 s gives 60 s, and one of 5 s stays 5 s.
  return std::min(*parsed, kMaxInvocationTimeout);
}

}  // namespace vt::ivro::virtual_
