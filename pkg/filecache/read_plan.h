#pragma once
// How a ranged read of a segment file is cut up: the file is made of 16 MiB regions, each a
// virtual actor; every region's part of the read goes straight to object storage (a contiguous
// run of 1 MiB or more), to the region's actor through a micro-batcher (under 256 KiB), or to
// the actor in a call of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/filecache/file_cache.h"

namespace vt::filecache {

inline constexpr int64_t kRegionSize = 16777216;
inline constexpr int64_t kDirectReadThreshold = 1048576;
inline constexpr int64_t kBatchedRemoteThreshold = 262144;

// The region actor's ID. Every text part is prefixed by its length, so that two files whose
// bucket URL and key join alike never share an actor.
std::string RegionActorID(std::string_view tenant, std::string_view bucket, std::string_view name,
                          int64_t region_idx);

struct partitionedStreamReq {
  std::string actorID;
  StreamRequest req;
};

struct actorStreamReqs {
  std::string actorID;
  std::vector<StreamRequest> reqs;
};

// Cuts the requests at region boundaries and groups consecutive pieces of one region. A region
// that comes back after another one (a long request reaching into a later region and a later
// request starting in the earlier one) is an invariant violation.
core::Result<std::vector<actorStreamReqs>> partitionRequests(
    std::string_view tenant, std::string_view bucket, std::string_view name,
    const std::vector<StreamRequest>& reqs);

// The one merged range of a group whose pieces are contiguous and add up to at least
// `threshold` bytes.
std::optional<StreamRequest> shouldLoadDirect(const actorStreamReqs& group, int64_t threshold);

enum class LoadPath { kDirect, kRemoteBatched, kRemote };

struct LoadSwitches {
  bool ForceLoadDirect = false;
  bool ForceLoadBatchedRemote = false;
  bool ForceLoadRemote = false;
};

// The read path of one group, and the merged range when it is read directly. With
// ForceLoadDirect a group that one direct read cannot serve follows the ordinary rules.
struct LoadPlan {
  LoadPath path = LoadPath::kRemote;
  StreamRequest direct;
};
LoadPlan planLoad(const actorStreamReqs& group, const LoadSwitches& sw);

}  // namespace vt::filecache
