/*
 * Talks to the hosted account in two ways. JSON calls go from Call, which looks up path and error
 * text in a table, to CallJSON, which makes one timed POST and decodes the answer; Signup and
 * ListVirtualClusters turn that value into structs. Protobuf calls go from CallProto through the
 * retry policy to Exchange, run once per attempt. Both ways read the API key under mu_, and Signup
 * replaces it together with the session, so a sign-up changes the headers of later requests. The
 * other members are set only while the client is built.
 */
#include "pkg/tavix/client/client.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

#include "pkg/chaos/chaos_async.h"
#include "pkg/core/sprintf.h"
#include "pkg/streamclient/control_plane_url.h"
#include "pkg/streamclient/retry_policy.h"
#include "pkg/streamclient/stream_client.h"
#include "pkg/xerrors/vyre_error.h"
#include "pkg/xhttp/proto_over_http.h"

namespace vt::tavix::client {

namespace json = boost::json;
using core::Error;
using core::Errorf;

namespace {

constexpr core::Duration kCallTimeout = std::chrono::seconds(15);
constexpr const char* kSessionCookie = "vellumtide-session-token";

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The text under key, matched without regard to letter case; empty when absent or not text.
std::string FieldNoCase(const json::object& o, std::string_view key) {
  std::string want = Lower(std::string(key));
  // A matching key that holds something other than text does not end the search, so a later
  // spelling of it can still supply the value. DefaultAPIKey, for example, is found under
  // defaultapikey.
  for (const auto& kv : o) {
    if (Lower(std::string(kv.key())) == want && kv.value().is_string()) {
      return std::string(kv.value().as_string());
    }
  }
  return "";
}

std::string Text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

// "backend error, status code: %d, err: %s" of an answer other than 200: its body as text, or
// the reason the body could not be read (an answer over its cap among them), kept attached.
Error BackendError(const xhttp::Response& resp) {
  if (resp.body_error) {
    return Errorf("backend error, status code: %d, err: %w", resp.status, resp.body_error);
  }
  return Errorf("backend error, status code: %d, err: %s", resp.status, resp.body);
}

}  // namespace

// The enum value is the index into the table, so rows and enumerators must be added, moved or
// removed together: kListVirtualClusters is 2 and picks the third row. Each format needs its %w,
// which takes the cause. The leading slash of the signup path makes no difference, as JoinPath
// strips it.
const AccountOperationInfo& InfoOf(AccountOperation op) {
  static const AccountOperationInfo kTable[] = {
      {"/api/v1/signup", "error signing up: %w"},
      {"api/v1/create_virtual_cluster", "error creating virtual cluster: %w"},
      {"api/v1/list_virtual_clusters", "error listing virtual clusters: %w"},
      {"api/v1/get_virtual_cluster_and_deleted_at", "error getting virtual cluster: %w"},
      {"api/v1/delete_virtual_cluster", "error deleteting virtual cluster: %w"},
      {"api/v1/update_virtual_cluster_configuration",
       "error setting virtual cluster configuration: %w"},
      {"api/v1/describe_virtual_cluster_configuration",
       "error describing virtual cluster configuration: %w"},
      {"api/v1/create_virtual_cluster_credentials", "error creating cluster credentials: %w"},
      {"api/v1/describe_virtual_cluster", "error describing cluster: %w"},
      {"api/v1/list_virtual_cluster_credentials", "error listing cluster credentials: %w"},
      {"api/v1/delete_virtual_cluster_credentials", "error deleting cluster credentials: %w"},
      {"api/v1/create_pipeline", "error creating pipeline: %w"},
      {"api/v1/list_pipelines", "error listing pipelines: %w"},
      {"api/v1/create_pipeline_configuration", "error creating pipeline configuration: %w"},
      {"api/v1/change_pipeline_state", "error changing pipeline state: %w"},
      {"api/v1/describe_pipeline", "error describing pipeline state: %w"},
      {"api/v1/delete_pipeline", "error deleting pipeline state: %w"},
      {"api/v1/list_api_keys", "error listing API keys: %w"},
  };
  return kTable[static_cast<size_t>(op)];
}

core::Task<core::Result<json::value>> Client::Call(core::Context ctx, AccountOperation op,
                                                   json::value body) {
  const AccountOperationInfo& info = InfoOf(op);
  co_return co_await CallJSON(std::move(ctx), info.path, std::move(body), info.error_format);
}

core::Result<std::shared_ptr<Client>> Client::NewClient(const std::string& url,
                                                        core::Clock& clock) {
  auto base = streamclient::ParseControlPlaneURL(url, "error parsing HTTP Tavix URL: %v, err: %w");
  if (!base.ok()) return base.error();
  std::shared_ptr<Client> c(new Client());
  c->base_ = base->base;
  c->client_ = xhttp::NewDefaultClient();
  // Only the address is kept, so the clock must outlive the client.
  c->clock_ = &clock;
  return c;
}

core::Result<std::shared_ptr<Client>> Client::New(const std::string& url, ids::APIKeySecret api_key,
                                                  ids::AgentPoolName agent_pool_name,
                                                  ids::VirtualClusterID virtual_cluster_id,
                                                  core::Clock& clock) {
  // Comes before the URL is parsed, so when both are bad the key error is the one reported.
  if (api_key.empty()) return Error("api key cannot be empty");
  auto base = streamclient::ParseControlPlaneURL(url, "error parsing HTTP Tavix URL: %v, err: %w");
  if (!base.ok()) return base.error();
  streamclient::WarnIfCleartext(logging::NewDefaultContextLogger(), *base);
  std::shared_ptr<Client> c(new Client());
  c->base_ = base->base;
  c->send_logs_url_ = base->base + "/api/v1/logs";
  c->initiate_profile_upload_url_ = base->base + "/api/v1/profiles/initiate";
  c->complete_profile_upload_url_ = base->base + "/api/v1/profiles/complete";
  c->client_ = xhttp::NewDefaultClient();
  c->current_api_key_ = std::move(api_key);
  c->agent_pool_name_ = std::move(agent_pool_name);
  c->virtual_cluster_id_ = std::move(virtual_cluster_id);
  c->clock_ = &clock;
  return c;
}

// Strips every leading slash and then adds one, so /api/v1/signup and api/v1/signup give the same
// URL.
std::string Client::JoinPath(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base_ + "/" + std::string(path);
}

// Makes a single attempt and wraps any failure once, at the end: a 401 with the body denied, asked
// for by ListVirtualClusters, gives "error listing virtual clusters: backend error, status code:
// 401, err: denied". The strings are taken by value so that the coroutine frame owns them while it
// is suspended.
core::Task<core::Result<json::value>> Client::CallJSON(core::Context ctx, std::string path,
                                                       json::value body, std::string error_format) {
  auto limited = core::WithTimeout(ctx, kCallTimeout, *clock_);
  xhttp::Request req;
  req.method = "POST";
  req.url = JoinPath(path);
  req.body = json::serialize(body);
  req.header.Set("Content-Type", "application/json");
  {
    // Session and key are read under one lock, so they belong together even while a Signup stores
    // new ones. The block ends before the co_await because a coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mu_);
    // Without a session the cookie is left out, whereas the key header is sent even when the key
    // is empty.
    if (!current_session_.empty()) {
      req.header.Set("Cookie",
                     std::string(kSessionCookie) + "=" + current_session_.StringUnredacted());
    }
    req.header.Set("vellumtide-api-key", current_api_key_.StringUnredacted());
  }
  auto resp = co_await client_->Do(limited.first, std::move(req));
  limited.second();
  Error err;
  json::value out;
  // The order matters: resp may be dereferenced only once ok() holds, the status is checked before
  // the body so that an error page is not parsed as JSON, and a body that could not be read is
  // reported as that and not as a syntax error.
  if (!resp.ok()) {
    err = Errorf("error issuing HTTP request: %w", resp.error());
  } else if (resp->status != 200) {
    err = BackendError(*resp);
  } else if (resp->body_error) {
    err = Errorf("error reading entire response from backend: %w", resp->body_error);
  } else {
    boost::system::error_code ec;
    // The error_code overload reports bad input without throwing. An empty body is bad input too,
    // while null is valid and comes back as a null value.
    out = json::parse(resp->body, ec);
    if (ec) err = Errorf("error JSON unmarshaling response: %w", Error(ec.message()));
  }
  if (err) co_return Errorf(error_format, err);
  co_return out;
}

core::Task<core::Result<HTTPSignupResponse>> Client::Signup(core::Context ctx,
                                                            HTTPSignupRequest r) {
  json::object body;
  body["tenant_name"] = r.TenantName;
  body["primary_user_first_name"] = r.PrimaryUserFirstName;
  body["primary_user_last_name"] = r.PrimaryUserLastName;
  body["primary_user_email"] = r.PrimaryUserEmail;
  body["primary_user_password"] = r.PrimaryUserPassword;
  body["is_demo"] = r.IsDemo;
  auto got = co_await Call(ctx, AccountOperation::kSignup, json::value(std::move(body)));
  if (!got.ok()) co_return got.error();
  // CallJSON accepts any valid JSON, so null or an array gets this far. The error is built here in
  // the same shape: "error signing up: error JSON unmarshaling response: not an object".
  if (!got->is_object()) {
    co_return Errorf("error signing up: %w",
                     Errorf("error JSON unmarshaling response: %w", Error("not an object")));
  }
  const json::object& o = got->as_object();
  HTTPSignupResponse out;
  out.ID = ids::TenantID(FieldNoCase(o, "ID"));
  out.DefaultAPIKey = ids::APIKeySecret(FieldNoCase(o, "DefaultAPIKey"));
  out.DefaultSessionKey = ids::SessionKeySecret(FieldNoCase(o, "DefaultSessionKey"));
  out.DefaultAgentPoolID = ids::AgentPoolID(FieldNoCase(o, "DefaultAgentPoolID"));
  out.DefaultAgentPoolName = ids::AgentPoolName(FieldNoCase(o, "DefaultAgentPoolName"));
  out.DefaultVirtualClusterID = ids::VirtualClusterID(FieldNoCase(o, "DefaultVirtualClusterID"));
  out.DefaultVirtualClusterAgentKeySecret =
      ids::APIKeySecret(FieldNoCase(o, "DefaultVirtualClusterAgentKeySecret"));
  {
    // Both change under one lock, so a concurrent JSON call sends either the old pair or the new
    // one. A failed sign-up returns earlier and leaves them as they were.
    std::lock_guard lock(mu_);
    current_session_ = out.DefaultSessionKey;
    current_api_key_ = out.DefaultAPIKey;
  }
  co_return out;
}

core::Task<core::Result<HTTPListClustersResponse>> Client::ListVirtualClusters(core::Context ctx) {
  auto got = co_await Call(ctx, AccountOperation::kListVirtualClusters, json::value(nullptr));
  if (!got.ok()) co_return got.error();
  HTTPListClustersResponse out;
  // An answer without a virtual_clusters array counts as an empty list, not as an error; entries
  // that are not objects are skipped below.
  if (!got->is_object()) co_return out;
  auto* list = got->as_object().if_contains("virtual_clusters");
  if (list == nullptr || !list->is_array()) co_return out;
  for (const auto& v : list->as_array()) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    HttpVirtualCluster vc;
    vc.ID = ids::VirtualClusterID(Text(o, "id"));
    vc.AgentPoolID = ids::AgentPoolID(Text(o, "agent_pool_id"));
    vc.AgentPoolName = ids::AgentPoolName(Text(o, "agent_pool_name"));
    vc.Name = ids::VirtualClusterName(Text(o, "name"));
    vc.CreatedAt = Text(o, "created_at");
    vc.Type = rsmy::entities::VirtualClusterType(Text(o, "type"));
    vc.Region = Text(o, "region");
    vc.CloudProvider = Text(o, "cloud_provider");
    // Keeps a null or missing URL apart from an empty one: only text sets the optional.
    if (auto* b = o.if_contains("bootstrap_url"); b != nullptr && b->is_string()) {
      vc.BootstrapURL = std::string(b->as_string());
    }
    out.VirtualClusters.push_back(std::move(vc));
  }
  co_return out;
}

// Sends the session passed in, not the stored one, so mu_ is not needed. The stored session and
// key stay as they are.
core::Task<core::Error> Client::Logout(core::Context ctx, ids::SessionKeySecret session) {
  auto limited = core::WithTimeout(ctx, kCallTimeout, *clock_);
  xhttp::Request req;
  req.method = "GET";
  req.url = JoinPath("logout");
  req.header.Set("Cookie", std::string(kSessionCookie) + "=" + session.StringUnredacted());
  auto resp = co_await client_->Do(limited.first, std::move(req));
  limited.second();
  if (!resp.ok()) co_return Errorf("error logging out: %w", resp.error());
  if (resp->status != 200) co_return BackendError(*resp);
  co_return Error();
}

// One attempt of a protobuf call; retryable tells the retry policy whether a failure is worth
// another. args is taken by value, so the frame owns its copy of the URL, but self, the request
// and the prototype are bare pointers that must outlive the attempt.
core::Task<streamclient::ExchangeResult> Client::Exchange(Client* self, core::Context ctx,
                                                          ExchangeArgs args) {
  streamclient::ExchangeResult out;
  // A delayed fault point waits like a slow answer: within the caller's context.
  core::Task<Error> before_send =
      chaos::MaybeFaultAsync(chaos::FaultStreamClient, ctx, *self->clock_);
  if (Error fault = co_await std::move(before_send)) {
    out.err = fault;
    out.retryable = true;
    co_return out;
  }
  xhttp::ProtoOverHTTPOptions opts;
  // Log and profile acknowledgements are small; nothing near the stream client's cap.
  opts.MaxAnswerBytes = xhttp::kDefaultMaxResponseBytes;
  {
    // Read anew on each attempt, so a retry that follows a sign-up carries the new key.
    std::lock_guard lock(self->mu_);
    opts.ExtraHeaders[xhttp::VellumtideApiKeyHeader] = self->current_api_key_.StringUnredacted();
  }
  // An empty name sends no header. Both names are fixed once New returns, so they are read without
  // the lock.
  if (!self->agent_pool_name_.empty()) {
    opts.ExtraHeaders["vellumtide-agent-pool-name"] = self->agent_pool_name_.String();
  }
  if (!self->virtual_cluster_id_.empty()) {
    opts.ExtraHeaders["vellumtide-virtual-cluster-id"] = self->virtual_cluster_id_.String();
  }
  xhttp::ProtoOverHTTPResult sent =
      co_await xhttp::ProtoOverHTTP(ctx, *args.req, *self->client_, args.url, opts);
  if (sent.err) {
    // A 503 becomes ErrClusterIsLoading and is retryable whatever errRetryable says; other
    // failures keep their own error and flag.
    out.err = sent.httpStatusCode == 503 ? xerrors::ErrClusterIsLoading() : sent.err;
    out.retryable = sent.httpStatusCode == 503 || sent.errRetryable;
    co_return out;
  }
  // New() on the prototype makes an empty message of the same concrete type, so this function can
  // decode each answer type without being a template.
  std::shared_ptr<google::protobuf::Message> resp(args.answer_prototype->New());
  if (!resp->ParseFromString(sent.respB)) {
    out.err = Errorf("error unmarshaling %s message: %w", args.decode_name,
                     Error("failed to parse protobuf message"));
    co_return out;
  }
  out.resp = std::move(resp);
  co_return out;
}

// Only the address of req goes into args, so the request must stay alive and unchanged until the
// task finishes; every attempt sends that same object.
template <class Resp>
core::Task<core::Result<Resp>> Client::CallProto(core::Context ctx,
                                                 const google::protobuf::Message& req,
                                                 std::string url, const char* decode_name) {
  Client* self = this;
  ExchangeArgs args{&req, &Resp::default_instance(), std::move(url), decode_name};
  streamclient::ExchangeFn exchange = [self, args](core::Context attempt) {
    return Exchange(self, std::move(attempt), args);
  };
  auto r = co_await streamclient::RetryWithPolicy(
      ctx, req.GetDescriptor()->full_name(), std::move(exchange),
      streamclient::RetryBudgets{streamclient::defaultCumulativeTimeout,
                                 streamclient::defaultPerAttemptTimeout,
                                 streamclient::defaultInitialTimeout},
      0, *clock_);
  if (!r.ok()) co_return Errorf("Heartbeat: error: %w", r.error());
  Resp out;
  // Swap takes the decoded contents over without copying them field by field.
  if (auto* typed = dynamic_cast<Resp*>(r->get())) out.Swap(typed);
  co_return out;
}

core::Task<core::Result<rsmpb::SendLogsResponse>> Client::SendLogs(
    core::Context ctx, const rsmpb::SendLogsRequest& req) {
  // This only builds the task and is no coroutine itself, so req must live until the returned task
  // has finished, not merely until this call returns. The same holds for the two calls below.
  return CallProto<rsmpb::SendLogsResponse>(std::move(ctx), req, send_logs_url_,
                                            "rsmpb.SendLogsResponse");
}
core::Task<core::Result<rsmpb::InitiateProfileUploadResponse>> Client::InitiateProfileUpload(
    core::Context ctx, const rsmpb::InitiateProfileUploadRequest& req) {
  return CallProto<rsmpb::InitiateProfileUploadResponse>(
      std::move(ctx), req, initiate_profile_upload_url_, "rsmpb.InitiateProfileUploadResponse");
}
core::Task<core::Result<rsmpb::CompleteProfileUploadResponse>> Client::CompleteProfileUpload(
    core::Context ctx, const rsmpb::CompleteProfileUploadRequest& req) {
  return CallProto<rsmpb::CompleteProfileUploadResponse>(
      std::move(ctx), req, complete_profile_upload_url_, "rsmpb.CompleteProfileUploadResponse");
}

}  // namespace vt::tavix::client
