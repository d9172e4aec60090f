/*
 * Checks a heartbeat's fields in a fixed order, returning at the first failure, and joins a host
 * and port into one string.
 */
#include "ivro/virtual/registry/registry.h"

namespace vt::ivro::registry {

core::Error HeartbeatState::Validate() const {
  if (NumActivatedActors < 0 || UsedMemory < 0) {
    return core::Error("NumActivatedActors must be >= 0", core::Kind::kInvalidArgument);
  }
  if (Address.empty()) return core::Error("Address cannot be empty", core::Kind::kInvalidArgument);
  // Measurements pair with actors by index, so both lists of an entry must match in length; an
  // empty map passes.
  for (const auto& entry : ActorStates) {
    if (entry.second.ActorIDs.size() != entry.second.Measurements.size()) {
      return core::Error("ActorIDs and Measurements arrays must be equal length",
                         core::Kind::kInvalidArgument);
    }
  }
  return {};
}

std::string Address::String() const { return Hostname + ":" + std::to_string(Port); }

}  // namespace vt::ivro::registry
