#pragma once

// The calls of the local control plane, free of HTTP: the stream service and the agent pool
// answer decoded envelopes for an already authenticated virtual cluster. Every method runs
// SQLite work and so belongs on the blocking pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/service_discovery.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/groups/group_coordinator.h"
#include "tavix/server/agent_liveness.h"
#include "tavix/server/record_times.h"
#include "tavix/store/store.h"

namespace tavix::acls {
class AclStore;
}
namespace tavix::sasl {
class SaslService;
}
namespace tavix::schemaregistry {
class SchemaRegistry;
}

namespace tavix::server {

using vt::core::Error;
template <class T>
using Result = vt::core::Result<T>;

struct Options {
  // An agent whose latest heartbeat is older than this drops out of discovery and metadata.
  // Agents beat every second and hold no state, so a few missed beats suffice.
  vt::core::Duration agent_liveness = std::chrono::seconds(3);
  // Partitions of a topic created without a count, or created by a Metadata request.
  uint32_t default_partitions = 1;
  // Whether a Metadata request that allows it creates the topics it names.
  bool auto_create_topics = true;
  // Receives a line for each agent that joins or leaves discovery.
  std::function<void(std::string_view line)> log;
  // Reads the record times of committed batches, so that ListOffsets by time finds the exact
  // record. Unset: a control plane that cannot read the buckets answers with the first batch
  // committed at or after the time.
  BatchTimesReader batch_times;
};

// One Kafka broker as clients see it: a live agent with a Kafka listener.
struct Broker {
  int32_t node_id = 0;
  std::string host;
  int32_t port = 0;
  std::string rack;
};

// Whether an agent that announces `agent` matches every tag of a query's set; an agent announcing
// "proxy-role:proxy-all" serves both "proxy-role:proxy-consume" and "proxy-role:proxy-produce".
bool TagsMatch(const servicediscoverypb::Tags& query, const servicediscoverypb::Heartbeat& agent);
// Whether an agent fits a discovery query (zones and tags).
bool DiscoverMatches(const servicediscoverypb::DiscoverRequest& q,
                     const servicediscoverypb::Heartbeat& agent);

class KafkaHandler;

// The background jobs of the control plane: planning, leases, acknowledgements and dead files.
class JobsBackend {
 public:
  virtual ~JobsBackend() = default;
  virtual Result<agentpoolpb::PollJobsResponse> PollJobs(
      const std::string& vci, const agentpoolpb::PollJobsRequest& req) = 0;
  virtual Result<agentpoolpb::AckJobsResponse> AckJobs(const std::string& vci,
                                                       const agentpoolpb::AckJobsRequest& req) = 0;
  virtual Result<streampb::DeadFilesResponse> DeadFiles(const std::string& vci,
                                                        const streampb::DeadFilesRequest& req) = 0;
};

// The topic defaults in force for one cluster: its own settings over the process's options.
struct TopicDefaults {
  bool auto_create_topics = true;
  uint32_t partitions = 1;
  // Set when the cluster names a retention for new topics; else topics keep the Kafka default.
  std::optional<int64_t> retention_ms;

  // Adds the cluster's retention to a new topic's config unless the config names its own.
  void FillConfig(std::map<std::string, std::string>& config) const {
    if (retention_ms) config.try_emplace("retention.ms", std::to_string(*retention_ms));
  }
};

class ControlPlane {
 public:
  ControlPlane(store::Store& store, vt::core::Clock& clock, Options opts = {});
  ~ControlPlane();

  // Answers one stream-service envelope. Failures travel in the answer's error; the answer
  // always carries the request's type. A deadline that has passed fails the call. A forwarded
  // JoinGroup or SyncGroup that must wait for its group leaves `wait->retry_after` set: the
  // caller asks again with the same request and GroupWait after that long (without `wait` it is
  // answered at once).
  streampb::Response HandleStream(const std::string& vci, const streampb::Request& req,
                                  std::optional<vt::core::TimePoint> deadline = std::nullopt,
                                  groups::GroupWait* wait = nullptr);

  // Answers one agent-pool envelope; an error means the request is refused (the envelope has no
  // error field).
  Result<agentpoolpb::AgentResponse> HandleAgent(const std::string& vci,
                                                 const agentpoolpb::AgentRequest& req);

  Result<TopicDefaults> TopicDefaultsOf(const std::string& vci);

  // The latest heartbeats of the live agents of a cluster, ordered by agent ID. Each call reads
  // the clock once, so the agents it names are one consistent view.
  Result<std::vector<servicediscoverypb::Heartbeat>> LiveAgents(const std::string& vci);
  // The live agents with a Kafka listener, as brokers ordered by node ID.
  Result<std::vector<Broker>> LiveBrokers(const std::string& vci);

  // Opens the ACL store, SASL, the group coordinator and the schema registry, each on a
  // connection of its own to the database file at `db_path` (the store's file). Until this is
  // called their requests are refused as not served.
  Error OpenServices(const std::string& db_path, groups::Options group_opts = {});
  // Runs the group coordinator's time-out pass over every cluster (no-op without services).
  void ExpireGroups();

  // Set once before serving; without it no job is handed out and no file is dead.
  void SetJobs(JobsBackend* jobs) { jobs_ = jobs; }

  store::Store& store() { return store_; }
  acls::AclStore* acl() { return acl_.get(); }
  sasl::SaslService* sasl() { return sasl_.get(); }
  groups::GroupCoordinator* groups() { return groups_.get(); }
  schemaregistry::SchemaRegistry* schema_registry() { return sr_.get(); }
  vt::core::Clock& clock() { return clock_; }
  const Options& options() const { return opts_; }

  // Counts the removals of agent keys (a dropped account takes its keys along), so that those
  // who remember checked keys know to forget them.
  uint64_t agent_key_revocations() const { return agent_key_revocations_.load(); }
  void AgentKeysRevoked() { agent_key_revocations_.fetch_add(1); }

  // Held while a topic's settings are read, changed and written back, so that concurrent
  // changes to one topic each see the other's.
  std::mutex& topic_config_mu() { return topic_config_mu_; }

 private:
  streampb::Error Dispatch(const std::string& vci, const streampb::Request& req,
                           streampb::Response& resp, std::optional<vt::core::TimePoint> deadline,
                           groups::GroupWait* wait);
  void AnswerKafkaBatch(const std::string& vci, const streampb::KafkaBatchRequest& req,
                        streampb::KafkaBatchResponse* out,
                        std::optional<vt::core::TimePoint> deadline);

  store::Store& store_;
  vt::core::Clock& clock_;
  Options opts_;
  AgentLiveness liveness_;
  std::unique_ptr<KafkaHandler> kafka_;
  // One connection per service: a Database is not shared between users.
  std::vector<std::unique_ptr<store::Database>> service_dbs_;
  std::unique_ptr<acls::AclStore> acl_;
  std::unique_ptr<sasl::SaslService> sasl_;
  std::unique_ptr<groups::GroupCoordinator> groups_;
  std::unique_ptr<schemaregistry::SchemaRegistry> sr_;
  JobsBackend* jobs_ = nullptr;
  std::mutex topic_config_mu_;
  std::atomic<uint64_t> agent_key_revocations_{0};
};

}  // namespace tavix::server
