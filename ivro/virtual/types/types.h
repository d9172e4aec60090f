#pragma once

// The value types by which the virtual-actor framework names an actor, points at one activation
// of it on one server, and says how it is to be created and called. Plain values: copy freely.

#include <cstdint>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"

namespace vt::ivro::types {

// An identifier within a namespace (a module ID within its namespace).
struct NamespacedID {
  std::string Namespace;
  std::string ID;

  bool operator==(const NamespacedID&) const = default;
};

// An actor: the same actor ID under another module or namespace is another actor.
struct NamespacedActorID {
  std::string Namespace;
  std::string ID;
  std::string Module;

  bool operator==(const NamespacedActorID&) const = default;
  // Three-way: namespace, then module, then actor ID, byte by byte. -1, 0 or 1.
  int Less(const NamespacedActorID& other) const;
  // "<namespace>::<module>::<actor ID>".
  std::string String() const;
};

using ReferenceType = std::string;
inline constexpr const char* kReferenceTypeLocal = "local";

// Which actor, and which incarnation of it (Generation is at least 1).
struct ActorReferenceVirtual {
  std::string Namespace;
  std::string ModuleID;
  std::string ActorID;
  uint64_t Generation = 0;

  NamespacedActorID ActorIDWithNamespace() const;
  NamespacedID ModuleIDWithNamespace() const;
  bool operator==(const ActorReferenceVirtual&) const = default;
};

struct ServerState {
  // Host and port of the server's peer routes, joined by a colon.
  std::string Address;
  bool operator==(const ServerState&) const = default;
};

// Which server holds the activation.
struct ActorReferencePhysical {
  std::string ServerID;
  int64_t ServerVersion = 0;
  ServerState State;
  bool operator==(const ActorReferencePhysical&) const = default;
};

struct ActorReference {
  ReferenceType Type;
  ActorReferenceVirtual Virtual;
  ActorReferencePhysical Physical;
  bool operator==(const ActorReference&) const = default;
};

using ReplicaSelectionStrategy = std::string;
inline constexpr const char* kReplicaSelectionStrategyRandom = "random";
inline constexpr const char* kReplicaSelectionStrategySorted = "sorted";
inline constexpr const char* kReplicaSelectionStrategyBroadcast = "broadcast";

struct RetryPolicy {
  core::Duration PerAttemptTimeout{0};
  double PerAttemptTimeoutGrowthMultiplier = 0;
  uint64_t MaxNumRetries = 0;
  bool operator==(const RetryPolicy&) const = default;
};

struct ActorOptions {
  // Servers beyond the first that are to hold the actor.
  uint64_t ExtraReplicas = 0;
  ReplicaSelectionStrategy ReplicationStrategy;
  RetryPolicy Retry;

  core::Error Validate() const;
  bool operator==(const ActorOptions&) const = default;
};

// How to create and call an actor.
struct CreateIfNotExist {
  ActorOptions Options;
  // Call only an already running activation; never create one.
  bool SkipActivation = false;
  // Handed to the module when the actor is created and to its start-up operation.
  std::string InstantiatePayload;

  // Any failure is "error validating CreateIfNotExist", without the options' own text.
  core::Error Validate() const;
  bool operator==(const CreateIfNotExist&) const = default;
};

core::Result<ActorReferenceVirtual> NewVirtualActorReference(std::string ns, std::string module_id,
                                                             std::string actor_id,
                                                             uint64_t generation);

core::Result<ActorReference> NewActorReference(std::string server_id, int64_t server_version,
                                               std::string ns, std::string module_id,
                                               std::string actor_id, uint64_t generation,
                                               std::string address);

// The JSON form of a reference: "virtual" {"namespace", "module_id", "actor_id", "generation"}
// and "physical" {"server_id", "server_version", "server_state" {"address"}}. The type and the
// derived keys are never written.
std::string ActorReferenceToJSON(const ActorReference& ref);

}  // namespace vt::ivro::types
