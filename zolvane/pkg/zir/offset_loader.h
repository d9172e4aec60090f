#pragma once

// Offset loading: resolving where a partition's cursor starts (the partition's start or end, a
// distance from either, the first record at or after a time, or an exact offset) with ListOffsets,
// and checking an exact offset against the leader's log with OffsetForLeaderEpoch. Every resolved
// load positions its cursor and makes it usable for fetching. Loads run inside a consumer session
// as counted workers; a failed load is issued again a second later, for as long as the session
// lives, and the loads pending when the session stops are handed back to its owner.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "zolvane/pkg/zir/records.h"
#include "zolvane/pkg/zir/types.h"

namespace kafkaproto {
class ListOffsetsRequest;
class ListOffsetsResponse;
class OffsetForLeaderEpochRequest;
}  // namespace kafkaproto

namespace zolvane::zir {

struct cursor;
class consumerSession;
class topicsPartitions;

// One request to resolve or check an offset. In a load, offset.at is -2 for the partition's
// start, -1 for its end, a time in milliseconds with afterMilli, or an exact offset; currentEpoch
// is refreshed from the topic state each time the load is sent.
struct offsetLoad {
  int32_t replica = -1;  // the broker to ask; -1: the partition's leader
  Offset offset;

  // With replica -1 the JSON of the offset; else {"Replica":..,"At":..[,"Relative":..],
  // "Epoch":..,"CurrentEpoch":..}.
  std::string MarshalJSON() const;
  bool operator==(const offsetLoad&) const = default;
};

// topic -> partition -> load.
using offsetLoadMap = std::map<std::string, std::map<int32_t, offsetLoad>>;

// The loads of one set: those resolved by ListOffsets and those checked by OffsetForLeaderEpoch.
// A partition is in at most one of the maps, and no topic entry is ever empty.
struct listOrEpochLoads {
  enum loadType : uint8_t { loadTypeList = 0, loadTypeEpoch = 1 };
  offsetLoadMap List;
  offsetLoadMap Epoch;

  // Replaces whatever load the partition had, of either type.
  void addLoad(const std::string& t, int32_t p, loadType typ, offsetLoad load);
  // addLoad of every List load of src, then of every Epoch load.
  void mergeFrom(const listOrEpochLoads& src);
  // Removes the loads for which keep answers false.
  void keepFilter(const std::function<bool(const std::string&, int32_t)>& keep);
  // Every load's topic and partition, List loads first.
  void each(const std::function<void(const std::string&, int32_t)>& fn) const;
  bool isEmpty() const { return List.empty() && Epoch.empty(); }
  // {"List":{"t":{"0":<load>}},"Epoch":{...}}, for logs.
  std::string String() const;

  // Starts a loader task in s for the loads (counting it as one of s's workers), unless there
  // are none. loadWithSession asks for a metadata update only when the last one is older than
  // the minimum metadata age; loadWithSessionNow asks for one at once and waits for it, and
  // answers whether a task was started.
  void loadWithSession(const std::shared_ptr<consumerSession>& s, std::string why) const;
  bool loadWithSessionNow(const std::shared_ptr<consumerSession>& s, std::string why) const;
};

// "list" or "epoch".
std::string String(listOrEpochLoads::loadType t);

// One answered load. cursor is set when the load resolved (a data-loss answer included); request
// is the load as sent, so that a failed one is issued again as it was. A load that must be issued
// anew as another load (an epoch its broker cannot check, or one the leader does not know) names
// that load in reissue and carries no error.
struct loadedOffset {
  std::string topic;
  int32_t partition = 0;
  std::shared_ptr<zir::cursor> cursor;
  int64_t offset = 0;
  int32_t leaderEpoch = -1;
  vt::core::Error err;
  offsetLoad request;
  std::optional<offsetLoad> reissue;  // issued again at once as a List load
};

// The answers of one request to one broker.
struct loadedOffsets {
  int32_t broker = 0;
  std::vector<loadedOffset> loaded;
  listOrEpochLoads::loadType loadType = listOrEpochLoads::loadTypeList;
};

// An EpochOffset with the error that failed its load; for debug logs of failed loads.
struct epochOffsetWhy {
  EpochOffset eo;
  vt::core::Error err;
  std::string String() const { return err ? err.message() : std::string(); }
  bool Less(const epochOffsetWhy& o) const { return eo.Less(o.eo); }
};

// The two ListOffsets requests of a set of List loads: the first asks for what each load needs
// (its time, the start, or the end), the second, present when some load needs both ends of the
// partition, for every end.
std::pair<std::shared_ptr<kafkaproto::ListOffsetsRequest>,
          std::shared_ptr<kafkaproto::ListOffsetsRequest>>
buildListReq(const offsetLoadMap& loads, int8_t isolationLevel);
std::shared_ptr<kafkaproto::OffsetForLeaderEpochRequest> buildEpochReq(const offsetLoadMap& loads);

// The loader task of session s: waits for metadata when needed, sends the loads to their brokers
// and applies the answers; failures are issued again after a second. The caller counted the task
// as a worker of s; the task gives that count back.
Task<void> listOrEpoch(std::shared_ptr<consumerSession> s, listOrEpochLoads waiting, bool immediate,
                       std::string why);

// The loads of each broker: the partition's leader (or the replica a load names) when the
// session's topic state knows the partition, else the first seed broker. Fills in every known
// partition's current leader epoch.
std::map<std::shared_ptr<broker>, listOrEpochLoads> mapLoadsToBrokers(
    Client& cl, const consumerSession& s, const listOrEpochLoads& loads);

// What the loads that still need loading after one broker's answers are.
struct handledLoads {
  listOrEpochLoads reload;  // failed: issued again after a second
  listOrEpochLoads now;     // turned into other loads: issued again at once
};
// Applies one broker's answers under the session's load lock: positions and releases the cursors
// of resolved loads, reports data loss and non-retryable errors as error-only fetches.
handledLoads handleListOrEpochResults(Client& cl, consumerSession& s, const loadedOffsets& lo);

// The per-broker requests; each returns the answer to every load it was given (those the
// response does not answer fail with UNKNOWN_TOPIC_OR_PARTITION).
Task<loadedOffsets> listOffsetsForBrokerLoad(Client& cl, Context ctx, std::shared_ptr<broker> br,
                                             offsetLoadMap load,
                                             std::shared_ptr<topicsPartitions> tps);
Task<loadedOffsets> loadEpochsForBrokerLoad(Client& cl, Context ctx, std::shared_ptr<broker> br,
                                            offsetLoadMap load,
                                            std::shared_ptr<topicsPartitions> tps);

// Resolves List loads from a first (and an optional second) ListOffsets response; the answers
// of loads the responses leave open stay in load, answered by the caller.
std::vector<loadedOffset> resolveListResponses(const topicsPartitions& tps, offsetLoadMap& load,
                                               kafkaproto::ListOffsetsResponse& first,
                                               kafkaproto::ListOffsetsResponse* second);

}  // namespace zolvane::zir
