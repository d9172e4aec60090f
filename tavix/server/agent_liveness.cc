/*
 * Holds the latest heartbeat of each agent in a map per virtual cluster. Beat adds or replaces an
 * entry, while Live and Held first sweep out expired ones and then read. One mutex covers the
 * clusters, and the byte total of a cluster changes with each insert, replacement and removal so
 * that it stays the sum of its entries.
 */
#include "tavix/server/agent_liveness.h"

#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace tavix::server {

AgentLiveness::AgentLiveness(vt::core::Clock& clock, vt::core::Duration window, Log log)
    : clock_(clock), window_(window), log_(std::move(log)) {}

// The caller holds mu_. An entry exactly one window old stays: with a window of 3s it survives at
// 3.000s and goes at 3.001s.
void AgentLiveness::PruneLocked(const std::string& vci, Agents& agents, vt::core::TimePoint now) {
  for (auto it = agents.by_id.begin(); it != agents.by_id.end();) {
    if (now - it->second.received <= window_) {
      ++it;
      continue;
    }
    if (log_) {
      log_(vt::core::Sprintf("agent %s of %s left discovery and metadata: no heartbeat for %s",
                             it->first, vci, vt::core::FormatDuration(now - it->second.received)));
    }
    agents.bytes -= it->second.bytes;
    it = agents.by_id.erase(it);
  }
  agents.pruned = now;
}

vt::core::Error AgentLiveness::Beat(const std::string& vci, servicediscoverypb::Heartbeat hb) {
  if (hb.id().empty()) return vt::core::Error("heartbeat without an agent ID");
  const vt::core::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  Agents& agents = clusters_[vci];
  // A beat is one lookup; the sweep over all agents runs a few times per window.
  if (now - agents.pruned >= window_ / 4) PruneLocked(vci, agents, now);
  // Looked up after the sweep, which may have removed this very agent; it then counts as new and
  // is logged as joining.
  auto it = agents.by_id.find(hb.id());
  const size_t bytes = hb.SpaceUsedLong() + hb.id().size();
  // The bytes held once this beat is in, its agent's earlier beat gone.
  auto held_after = [&] {
    // Captures by reference, so a second call sees the totals after a sweep. With 100 bytes held,
    // 30 of them this agent's, a beat of 50 gives 120.
    return agents.bytes - (it == agents.by_id.end() ? 0 : it->second.bytes) + bytes;
  };
  if (held_after() > kMaxHeartbeatBytesPerCluster) {
    PruneLocked(vci, agents, now);
    // The sweep may have erased the entry `it` pointed to.
    it = agents.by_id.find(hb.id());
    if (held_after() > kMaxHeartbeatBytesPerCluster) {
      return vt::core::Error(vt::core::Sprintf(
          "the cluster's live agents hold %d bytes of heartbeats already", agents.bytes));
    }
  }
  if (it == agents.by_id.end()) {
    if (agents.by_id.size() >= kMaxAgentsPerCluster) PruneLocked(vci, agents, now);
    if (agents.by_id.size() >= kMaxAgentsPerCluster) {
      return vt::core::Error(
          vt::core::Sprintf("the cluster has %d live agents already", agents.by_id.size()));
    }
    if (log_) log_(vt::core::Sprintf("agent %s of %s joined discovery and metadata", hb.id(), vci));
    // Copied out first, because hb is moved into the entry in the same call.
    std::string id = hb.id();
    agents.by_id.emplace(std::move(id), Entry{std::move(hb), now, bytes});
    agents.bytes += bytes;
    return {};
  }
  agents.bytes = agents.bytes - it->second.bytes + bytes;
  it->second = Entry{std::move(hb), now, bytes};
  return {};
}

std::vector<servicediscoverypb::Heartbeat> AgentLiveness::Live(const std::string& vci) {
  const vt::core::TimePoint now = clock_.Now();
  std::vector<servicediscoverypb::Heartbeat> out;
  std::lock_guard lock(mu_);
  auto c = clusters_.find(vci);
  if (c == clusters_.end()) return out;
  PruneLocked(vci, c->second, now);
  out.reserve(c->second.by_id.size());
  for (const auto& [id, e] : c->second.by_id) out.push_back(e.heartbeat);
  // An emptied cluster gives up its map slot too.
  if (c->second.by_id.empty()) clusters_.erase(c);
  return out;
}

size_t AgentLiveness::Held(const std::string& vci) {
  const vt::core::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  auto c = clusters_.find(vci);
  if (c == clusters_.end()) return 0;
  PruneLocked(vci, c->second, now);
  return c->second.by_id.size();
}

}  // namespace tavix::server
