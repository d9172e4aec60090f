/*
 * Turns a list of byte ranges into per-region groups and picks a read path for each group.
 * partitionRequests cuts and groups the ranges, and planLoad then judges one group at a time by
 * its contiguity, its total size and the forcing switches.
 */
#include "pkg/filecache/read_plan.h"

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"

namespace vt::filecache {

std::string RegionActorID(std::string_view tenant, std::string_view bucket, std::string_view name,
                          int64_t region_idx) {
  // Tenant "t", bucket "a-b", name "c", region 0 gives "1:t-3:a-b-1:c-0::16777216", while bucket
  // "a" with name "b-c" gives "1:t-1:a-3:b-c-0::16777216".
  return core::Sprintf("%d:%s-%d:%s-%d:%s-%d::%d", tenant.size(), tenant, bucket.size(), bucket,
                       name.size(), name, region_idx, kRegionSize);
}

core::Result<std::vector<actorStreamReqs>> partitionRequests(
    std::string_view tenant, std::string_view bucket, std::string_view name,
    const std::vector<StreamRequest>& reqs) {
  std::vector<partitionedStreamReq> pieces;
  for (const StreamRequest& r : reqs) {
    int64_t off = r.Offset;
    int64_t left = r.Length;
    while (left > 0) {
      // An offset already on a boundary gets the next one, so n is at least 1 and the loop
      // advances: offset 16777216 gives 33554432.
      int64_t boundary = (off / kRegionSize + 1) * kRegionSize;
      int64_t n = std::min(left, boundary - off);
      pieces.push_back({RegionActorID(tenant, bucket, name, off / kRegionSize), {off, n}});
      off += n;
      left -= n;
    }
  }
  std::vector<actorStreamReqs> groups;
  for (partitionedStreamReq& p : pieces) {
    // Only the last group may grow. This keeps the groups' bytes in the order of the request,
    // which the reader's stream depends on.
    if (groups.empty() || groups.back().actorID != p.actorID) {
      for (const actorStreamReqs& g : groups) {
        if (g.actorID == p.actorID) {
          return xerrors::NewInvariantViolation(
              core::Errorf("generated duplicate requests with same actor ID: %s", p.actorID));
        }
      }
      groups.push_back({std::move(p.actorID), {}});
    }
    groups.back().reqs.push_back(p.req);
  }
  return groups;
}

std::optional<StreamRequest> shouldLoadDirect(const actorStreamReqs& group, int64_t threshold) {
  if (group.reqs.empty()) return std::nullopt;
  int64_t total = 0;
  for (size_t i = 0; i < group.reqs.size(); ++i) {
    // A gap and an overlap both rule out a merge: after {0, 10} only offset 10 will do.
    if (i > 0 && group.reqs[i].Offset != group.reqs[i - 1].Offset + group.reqs[i - 1].Length) {
      return std::nullopt;
    }
    total += group.reqs[i].Length;
  }
  if (total < threshold) return std::nullopt;
  const StreamRequest& last = group.reqs.back();
  return StreamRequest{group.reqs[0].Offset, last.Offset + last.Length - group.reqs[0].Offset};
}

LoadPlan planLoad(const actorStreamReqs& group, const LoadSwitches& sw) {
  // The order of the tests is the precedence of the switches. A threshold of 1 lets any
  // contiguous, non-empty group go direct.
  if (sw.ForceLoadDirect) {
    if (auto d = shouldLoadDirect(group, 1)) return {LoadPath::kDirect, *d};
  }
  if (sw.ForceLoadBatchedRemote) return {LoadPath::kRemoteBatched, {}};
  if (sw.ForceLoadRemote) return {LoadPath::kRemote, {}};
  if (auto d = shouldLoadDirect(group, kDirectReadThreshold)) return {LoadPath::kDirect, *d};
  int64_t total = 0;
  for (const StreamRequest& r : group.reqs) total += r.Length;
  if (total < kBatchedRemoteThreshold) return {LoadPath::kRemoteBatched, {}};
  return {LoadPath::kRemote, {}};
}

}  // namespace vt::filecache
