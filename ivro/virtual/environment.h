#pragma once

// The front door of the virtual-actor framework on one server. Callers invoke an actor by
// namespace, actor ID and module ID without knowing where it lives: the environment asks the
// registry where the actor is placed, picks one or all of the replicas, runs the call here or
// on a peer through its remote client, retries on other replicas with growing time-outs, and
// hands the answer back as a stream whose first byte has already been read.

#include <atomic>
#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>

#include "ivro/virtual/activations.h"
#include "ivro/virtual/activations_cache.h"
#include "ivro/virtual/registry/registry.h"

namespace google::protobuf {
class Message;
}

namespace vt::ivro::virtual_ {

// Runs an actor on the server that the reference's physical part names.
class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  virtual core::Task<core::Result<std::shared_ptr<ReadCloser>>> InvokeActorRemote(
      core::Context ctx, int64_t version_stamp, types::ActorReference reference,
      std::string operation, std::string payload, types::CreateIfNotExist create) = 0;
};

// Refuses every call.
std::shared_ptr<RemoteClient> NewNoopClient();

// "environment is closed".
const core::Error& ErrEnvironmentClosed();

inline constexpr const char* kDiscoveryTypeRemote = "remote";
inline constexpr const char* kDiscoveryTypeLocalhost = "localhost";
inline constexpr const char* kDiscoveryTypeConstant = "constant";

struct DiscoveryOptions {
  std::string DiscoveryType;
  int Port = 0;
  std::string Hostname;
  // Environments of one process call each other without HTTP.
  bool RegisterWithGlobalRouterMap = false;
  bool AllowFailedInitialHeartbeat = false;

  core::Error Validate() const;
};

inline constexpr core::Duration defaultActivationsCacheTTL = std::chrono::seconds(5);
inline constexpr core::Duration DefaultGCActorsAfterDurationWithNoInvocations =
    std::chrono::seconds(60);

struct EnvironmentOptions {
  bool ClientOnlyMode = false;
  core::Duration ActivationCacheTTL{0};
  bool DisableActivationCache = false;
  DiscoveryOptions Discovery;
  bool ForceRemoteProcedureCalls = false;
  core::Duration GCActorsAfterDurationWithNoInvocations{0};
  int64_t MaxNumShutdownWorkers = 0;
  std::optional<logging::Logger> Logger;
  bool DisableActorsLogging = false;
  // Time of the background loop and of idle collection, and where tasks run.
  core::Clock* Clock = &core::SystemClock();
  core::Executor* Executor = &core::Executor::Default();

  core::Error Validate() const;
};

inline constexpr const char* kHeartbeatNamespace = "heartbeat-namespace";
inline constexpr const char* kHeartbeatModule = "heartbeat-module";
inline constexpr const char* kHeartbeatActorID = "local-heartbeat";

class Environment : public std::enable_shared_from_this<Environment> {
 public:
  static core::Task<core::Result<std::shared_ptr<Environment>>> New(
      core::Context ctx, std::string server_id, std::shared_ptr<registry::Registry> registry,
      std::shared_ptr<RemoteClient> client, EnvironmentOptions opts);
  ~Environment();

  // Graceful: keeps serving for 2 x ActivationCacheTTL + 10 s without heartbeats, then closes.
  core::Task<core::Error> Close(core::Context ctx);
  core::Task<core::Error> ForceClose(core::Context ctx);
  core::Task<core::Error> Heartbeat();

  core::Task<core::Result<std::shared_ptr<ReadCloser>>> InvokeActorStream(
      core::Context ctx, std::string ns, std::string actor_id, std::string module_id,
      std::string operation, std::string payload, types::CreateIfNotExist create);
  core::Task<core::Result<std::string>> InvokeActor(core::Context ctx, std::string ns,
                                                    std::string actor_id, std::string module_id,
                                                    std::string operation, std::string payload,
                                                    types::CreateIfNotExist create);
  // `response` may be null: the answer is then ignored.
  core::Task<core::Error> InvokeActorJSON(core::Context ctx, std::string ns, std::string actor_id,
                                          std::string module_id, std::string operation,
                                          boost::json::value payload,
                                          types::CreateIfNotExist create,
                                          boost::json::value* response);
  core::Task<core::Error> InvokeActorProtobuf(core::Context ctx, std::string ns,
                                              std::string actor_id, std::string module_id,
                                              std::string operation,
                                              const google::protobuf::Message& payload,
                                              types::CreateIfNotExist create,
                                              google::protobuf::Message* response);

  // Whether an invocation of the actor now would go to this server first: its activation is
  // looked up as InvokeActorStream does (cached), without invoking it. A caller that serves the
  // operation in-process can then skip the call to itself.
  core::Task<core::Result<bool>> InvokesSelf(core::Context ctx, std::string ns,
                                             std::string actor_id, std::string module_id,
                                             types::CreateIfNotExist create);

  size_t NumActivatedActors() const;
  size_t NumActivatedActorsByPrefix(std::string_view prefix) const;
  core::Error RegisterModule(const types::NamespacedID& id, std::shared_ptr<Module> module);

  // Runs an actor on this server: for peers, for this server's own replicas and for the
  // heartbeat.
  core::Task<core::Result<std::shared_ptr<ReadCloser>>> invokeActorDirectStream(
      core::Context ctx, int64_t version_stamp, std::string server_id, int64_t server_version,
      types::ActorReferenceVirtual reference, std::string operation, std::string payload,
      types::CreateIfNotExist create);

  const std::string& address() const { return address_; }
  const std::string& server_id() const { return server_id_; }

  // The attempt time-out of attempt k (0 for none): PerAttemptTimeout, then
  // (k + 1) x multiplier x PerAttemptTimeout when the multiplier is above 0.
  static core::Duration AttemptTimeout(const types::RetryPolicy& policy, uint64_t attempt);
  // "sorted": walking in order, keep the first and every reference whose server ID sorts after
  // the one just before it; the last kept wins.
  static const types::ActorReference* PickSorted(const std::vector<types::ActorReference>& refs);

 private:
  Environment(std::string server_id, std::shared_ptr<registry::Registry> registry,
              std::shared_ptr<RemoteClient> client, EnvironmentOptions opts, logging::Logger base);

  // Whether the reference names this server.
  bool IsSelf(const types::ActorReference& ref) const;

  struct Attempt {
    core::Result<std::shared_ptr<ReadCloser>> result;
    std::vector<types::ActorReference> tried;
  };
  core::Task<Attempt> invokeReferences(core::Context ctx, int64_t version_stamp,
                                       std::vector<types::ActorReference> refs,
                                       std::string operation, std::string payload,
                                       types::CreateIfNotExist create);
  core::Task<core::Result<std::shared_ptr<ReadCloser>>> invokeBroadcast(
      core::Context ctx, int64_t version_stamp, std::vector<types::ActorReference> refs,
      std::string operation, std::string payload, types::CreateIfNotExist create);
  core::Task<core::Result<std::shared_ptr<ReadCloser>>> invokeSingleReference(
      core::Context ctx, int64_t version_stamp, types::ActorReference ref, std::string operation,
      std::string payload, types::CreateIfNotExist create);
  static core::Task<void> backgroundLoop(std::shared_ptr<Environment> self);
  core::Task<core::Error> close(core::Context ctx, bool graceful);
  void maybeLogHeartbeatState(const core::Context& ctx, int64_t num_actors, int64_t used_memory,
                              const std::vector<actorByMem>& top);
  bool isClosed() const;

  std::string server_id_;
  std::string address_;
  std::shared_ptr<registry::Registry> registry_;
  std::shared_ptr<RemoteClient> client_;
  EnvironmentOptions opts_;
  logging::Logger base_;
  logging::Logger log_;
  std::shared_ptr<activations> activations_;
  std::shared_ptr<activationsCache> activationsCache_;

  mutable std::shared_mutex heartbeat_mu_;
  registry::HeartbeatResult heartbeatState_;
  bool frozen_ = false;
  bool paused_ = false;
  core::TimePoint lastHeartbeatLog_{};
  bool loggedHeartbeat_ = false;

  // Graceful or forced close asked for; the background loop ended.
  std::mutex close_mu_;
  bool closeSignalled_ = false;
  bool graceful_ = false;
  core::Event closeRequested_;
  core::Event closedCh_;
  std::atomic<bool> activationsClosed_{false};

  mutable std::shared_mutex shutdown_mu_;
  bool closed_ = false;

  std::mutex rand_mu_;
  std::mt19937_64 rand_;
};

}  // namespace vt::ivro::virtual_
