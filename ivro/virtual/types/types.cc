/*
 * Builds and validates actor references and creation options, orders and prints actor IDs, and
 * serializes references to JSON. The factory functions and validators return kInvalidArgument
 * errors for bad input and stop at the first failed check. NewActorReference leaves the virtual
 * half to NewVirtualActorReference, so those fields are checked before the server's.
 */
#include "ivro/virtual/types/types.h"

#include <boost/json.hpp>

namespace vt::ivro::types {

namespace {

// string::compare promises only the sign of its result, so it is reduced here to exactly -1, 0 or
// 1 for Less.
int Compare(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Later fields count only when earlier ones tie: namespace "a" with module "z" gives -1 against
// namespace "b" with module "a".
int NamespacedActorID::Less(const NamespacedActorID& other) const {
  if (int c = Compare(Namespace, other.Namespace); c != 0) return c;
  if (int c = Compare(Module, other.Module); c != 0) return c;
  return Compare(ID, other.ID);
}

std::string NamespacedActorID::String() const { return Namespace + "::" + Module + "::" + ID; }

NamespacedActorID ActorReferenceVirtual::ActorIDWithNamespace() const {
  // Fields are filled by position, and NamespacedActorID declares the actor ID before the module;
  // all are strings, so a swap would still compile.
  return NamespacedActorID{Namespace, ActorID, ModuleID};
}

NamespacedID ActorReferenceVirtual::ModuleIDWithNamespace() const {
  return NamespacedID{Namespace, ModuleID};
}

core::Error ActorOptions::Validate() const {
  // Broadcast without extra replicas passes with no timeout; with ExtraReplicas = 1 the default
  // timeout of 0 is refused.
  if (ReplicationStrategy == kReplicaSelectionStrategyBroadcast && ExtraReplicas > 0 &&
      Retry.PerAttemptTimeout <= core::Duration::zero()) {
    return core::Error("PerAttemptTimeout must be > 0 when using ReplicaSelectionStrategyBroadcast",
                       core::Kind::kInvalidArgument);
  }
  double m = Retry.PerAttemptTimeoutGrowthMultiplier;
  // The default of 0 passes, as does 1, while 0.5 is refused.
  if (m > 0 && m < 1) {
    return core::Error("RetryPolicy.PerAttemptTimeoutGrowthMultiplier must be >= 1",
                       core::Kind::kInvalidArgument);
  }
  return {};
}

core::Error CreateIfNotExist::Validate() const {
  if (Options.Validate()) {
    return core::Error("error validating CreateIfNotExist", core::Kind::kInvalidArgument);
  }
  return {};
}

core::Result<ActorReferenceVirtual> NewVirtualActorReference(std::string ns, std::string module_id,
                                                             std::string actor_id,
                                                             uint64_t generation) {
  if (ns.empty()) return core::Error("namespace cannot be empty", core::Kind::kInvalidArgument);
  if (module_id.empty()) {
    return core::Error("moduleID cannot be empty", core::Kind::kInvalidArgument);
  }
  if (actor_id.empty()) {
    return core::Error("actorID cannot be empty", core::Kind::kInvalidArgument);
  }
  if (generation == 0) return core::Error("generation must be >0", core::Kind::kInvalidArgument);
  return ActorReferenceVirtual{std::move(ns), std::move(module_id), std::move(actor_id),
                               generation};
}

core::Result<ActorReference> NewActorReference(std::string server_id, int64_t server_version,
                                               std::string ns, std::string module_id,
                                               std::string actor_id, uint64_t generation,
                                               std::string address) {
  // The three strings are moved away here and must not be read afterwards; server_id and address
  // stay intact for the checks below.
  auto virt = NewVirtualActorReference(std::move(ns), std::move(module_id), std::move(actor_id),
                                       generation);
  if (!virt.ok()) {
    // Adds context to the message but keeps the inner error's kind, so callers can still branch on
    // it.
    return core::Error::Wrap(
        "NewActorReference: error creating new virtual reference: " + virt.error().message(),
        virt.error(), virt.error().kind());
  }
  if (server_id.empty()) {
    return core::Error("serverID cannot be empty", core::Kind::kInvalidArgument);
  }
  if (address.empty()) return core::Error("address cannot be empty", core::Kind::kInvalidArgument);
  ActorReference ref;
  ref.Type = kReferenceTypeLocal;
  ref.Virtual = std::move(virt).value();
  ref.Physical =
      ActorReferencePhysical{std::move(server_id), server_version, ServerState{std::move(address)}};
  return ref;
}

std::string ActorReferenceToJSON(const ActorReference& ref) {
  boost::json::object virt{{"namespace", ref.Virtual.Namespace},
                           {"module_id", ref.Virtual.ModuleID},
                           {"actor_id", ref.Virtual.ActorID},
                           {"generation", ref.Virtual.Generation}};
  // The extra braces around "address" make server_state an object with one member, not a
  // two-element array.
  boost::json::object phys{{"server_id", ref.Physical.ServerID},
                           {"server_version", ref.Physical.ServerVersion},
                           {"server_state", {{"address", ref.Physical.State.Address}}}};
  boost::json::object out{{"virtual", std::move(virt)}, {"physical", std::move(phys)}};
  return boost::json::serialize(out);
}

}  // namespace vt::ivro::types
