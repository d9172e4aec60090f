#pragma once

// The hosted account's client: the JSON account-management calls (sign-up and the listing of
// virtual clusters here), the logout of a browser-style session, and the agent's three protobuf
// calls (log shipping and the two steps of a profile upload) under the control-plane retry
// policy.

#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/ids/ids.h"
#include "pkg/rsmy/entities/virtual_cluster_type.h"
#include "pkg/stream/pb/rsm.pb.h"
#include "pkg/streamclient/retry_policy.h"
#include "pkg/xhttp/client.h"

namespace vt::tavix::client {

struct HTTPSignupRequest {
  std::string TenantName;
  std::string PrimaryUserFirstName;
  std::string PrimaryUserLastName;
  std::string PrimaryUserEmail;
  std::string PrimaryUserPassword;
  bool IsDemo = false;
};

struct HTTPSignupResponse {
  ids::TenantID ID;
  ids::APIKeySecret DefaultAPIKey;
  ids::SessionKeySecret DefaultSessionKey;
  ids::AgentPoolID DefaultAgentPoolID;
  ids::AgentPoolName DefaultAgentPoolName;
  ids::VirtualClusterID DefaultVirtualClusterID;
  ids::APIKeySecret DefaultVirtualClusterAgentKeySecret;
};

struct HttpVirtualCluster {
  ids::VirtualClusterID ID;
  ids::AgentPoolID AgentPoolID;
  ids::AgentPoolName AgentPoolName;
  ids::VirtualClusterName Name;
  std::string CreatedAt;  // RFC 3339
  rsmy::entities::VirtualClusterType Type;
  std::string Region;
  std::string CloudProvider;
  std::optional<std::string> BootstrapURL;
};

struct HTTPListClustersResponse {
  std::vector<HttpVirtualCluster> VirtualClusters;
};

// The JSON operations of the account API, by the path and error text of each.
enum class AccountOperation {
  kSignup,
  kCreateVirtualCluster,
  kListVirtualClusters,
  kGetVirtualClusterAndDeletedAt,
  kDeleteVirtualCluster,
  kUpdateVirtualClusterConfiguration,
  kDescribeVirtualClusterConfiguration,
  kCreateClusterCredentials,
  kDescribeCluster,
  kListClusterCredentials,
  kDeleteClusterCredentials,
  kCreatePipeline,
  kListPipelines,
  kCreatePipelineConfiguration,
  kChangePipelineState,
  kDescribePipeline,
  kDeletePipeline,
  kListAPIKeys,
};

struct AccountOperationInfo {
  const char* path;
  const char* error_format;
};
const AccountOperationInfo& InfoOf(AccountOperation op);

class Client {
 public:
  // A client for the account calls only: no key, no pool, no cluster, no protobuf targets.
  static core::Result<std::shared_ptr<Client>> NewClient(const std::string& url,
                                                         core::Clock& clock = core::SystemClock());
  // The agent's client; an empty API key fails first with "api key cannot be empty".
  static core::Result<std::shared_ptr<Client>> New(const std::string& url,
                                                   ids::APIKeySecret api_key,
                                                   ids::AgentPoolName agent_pool_name,
                                                   ids::VirtualClusterID virtual_cluster_id,
                                                   core::Clock& clock = core::SystemClock());

  // Stores the new account's session and API keys for every later call.
  core::Task<core::Result<HTTPSignupResponse>> Signup(core::Context ctx, HTTPSignupRequest req);
  core::Task<core::Result<HTTPListClustersResponse>> ListVirtualClusters(core::Context ctx);
  core::Task<core::Error> Logout(core::Context ctx, ids::SessionKeySecret session);

  // One JSON POST to base URL + path (joined with one slash) under a 15 s budget; failures
  // come back wrapped as error_format ("error signing up: %w").
  core::Task<core::Result<boost::json::value>> CallJSON(core::Context ctx, std::string path,
                                                        boost::json::value body,
                                                        std::string error_format);

  // One account operation with a JSON body built by the caller (null for the two list
  // operations without fields); the decoded answer, any JSON object or null for the operations
  // whose answers are empty.
  core::Task<core::Result<boost::json::value>> Call(core::Context ctx, AccountOperation op,
                                                    boost::json::value body);

  core::Task<core::Result<rsmpb::SendLogsResponse>> SendLogs(core::Context ctx,
                                                             const rsmpb::SendLogsRequest& req);
  core::Task<core::Result<rsmpb::InitiateProfileUploadResponse>> InitiateProfileUpload(
      core::Context ctx, const rsmpb::InitiateProfileUploadRequest& req);
  core::Task<core::Result<rsmpb::CompleteProfileUploadResponse>> CompleteProfileUpload(
      core::Context ctx, const rsmpb::CompleteProfileUploadRequest& req);

  const std::string& SendLogsURL() const { return send_logs_url_; }
  std::string JoinPath(std::string_view path) const;

 private:
  Client() = default;
  struct ExchangeArgs {
    const google::protobuf::Message* req;
    const google::protobuf::Message* answer_prototype;
    std::string url;
    std::string decode_name;
  };
  static core::Task<streamclient::ExchangeResult> Exchange(Client* self, core::Context ctx,
                                                           ExchangeArgs args);
  template <class Resp>
  core::Task<core::Result<Resp>> CallProto(core::Context ctx, const google::protobuf::Message& req,
                                           std::string url, const char* decode_name);

  std::mutex mu_;
  ids::SessionKeySecret current_session_;
  ids::APIKeySecret current_api_key_;
  std::string base_;
  std::string send_logs_url_;
  std::string initiate_profile_upload_url_;
  std::string complete_profile_upload_url_;
  std::shared_ptr<xhttp::Client> client_;
  ids::AgentPoolName agent_pool_name_;
  ids::VirtualClusterID virtual_cluster_id_;
  core::Clock* clock_ = &core::SystemClock();
};

}  // namespace vt::tavix::client
