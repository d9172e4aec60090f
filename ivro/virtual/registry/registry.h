#pragma once

// Where virtual actors are to run: the contract every registry keeps.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ivro/virtual/types/types.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace vt::ivro::registry {

struct EnsureActivationRequest {
  std::string Namespace;
  std::string ModuleID;
  std::string ActorID;
  // Servers wanted beyond the first.
  uint64_t ExtraReplicas = 0;
  // Server IDs of the references the caller already holds for this actor (a hint).
  std::vector<std::string> CachedActivationServerIDs;
};

struct EnsureActivationResult {
  // Where the actor is to run, in order of preference.
  std::vector<types::ActorReference> References;
  int64_t VersionStamp = 0;
  std::string RegistryServerID;
};

using MeasurementType = std::string;
inline constexpr const char* kMeasurementTopNMemoryUsage = "top_n_memory_usage";
inline constexpr const char* kMeasurementBottomNMemoryUsage = "bottom_n_memory_usage";

struct HeartbeatActorsState {
  std::vector<types::NamespacedActorID> ActorIDs;
  // One value per actor, position by position.
  std::vector<int64_t> Measurements;
};

struct HeartbeatState {
  int64_t NumActivatedActors = 0;
  int64_t UsedMemory = 0;
  std::string Address;
  std::map<MeasurementType, HeartbeatActorsState> ActorStates;

  core::Error Validate() const;
};

struct HeartbeatResult {
  int64_t VersionStamp = 0;
  int64_t HeartbeatTTL = 0;
  int64_t ServerVersion = 0;
};

// Answers placement questions. Placement answers come from memory and never wait; Close waits
// for the registry's background work to end.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual core::Task<core::Error> Close(core::Context ctx) = 0;
  virtual core::Result<EnsureActivationResult> EnsureActivation(
      const core::Context& ctx, const EnsureActivationRequest& req) = 0;
  virtual core::Result<int64_t> GetVersionStamp(const core::Context& ctx) = 0;
  virtual core::Result<HeartbeatResult> Heartbeat(const core::Context& ctx,
                                                  const std::string& server_id,
                                                  const HeartbeatState& state) = 0;
  virtual core::Error UnsafeWipeAll() = 0;
};

// A server's host name and port.
struct Address {
  std::string Hostname;
  int Port = 0;
  bool operator==(const Address&) const = default;
  // "<host>:<port>".
  std::string String() const;
};

}  // namespace vt::ivro::registry
