// Assignment changes: positioning cursors, turning positions that must be looked up into offset
// loads, stopping and restarting the consumer session; and the consumer's step after every
// metadata update.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/group.h"

namespace zolvane::zir {

using vt::core::Error;

// An enumerator missing from this switch would fall through to the final return and log as an
// empty string.
std::string_view String(assignHow how) {
  switch (how) {
    case assignHow::assignWithoutInvalidating:
      return "assigning everything new, keeping current assignment";
    case assignHow::assignInvalidateAll:
      return "unassigning everything";
    case assignHow::assignInvalidateMatching:
      return "unassigning any currently assigned matching partition that is in the input";
    case assignHow::assignPurgeMatching:
      return "unassigning and purging any partition matching the input topics";
    case assignHow::assignSetMatching:
      return "reassigning any currently assigned matching partition to the input";
  }
  return "";
}

// Each partition number is followed directly by its offset text, with a space between partitions
// and a comma between topics. Testing out for emptiness is enough for the topic separator, because
// each topic leaves at least its name and brackets; partitions need their own flag since out
// already holds text by then.
std::string fmtAssignment(const PartitionOffsets& assignments) {
  std::string out;
  for (const auto& [t, ps] : assignments) {
    if (!out.empty()) out += ", ";
    out += t + "[";
    bool first = true;
    for (const auto& [p, o] : ps) {
      if (!first) out += " ";
      first = false;
      out += vt::core::Sprintf("%d%s", p, o.String());
    }
    out += "]";
  }
  return out;
}

namespace {

// Takes the cursor out of use and wipes both offset and epoch with -1. Both callers then skip the
// insert into kept, so the cursor also drops out of usingCursors.
void unset(cursor& c) {
  c.use();
  c.setOffset(-1, -1);
}

}  // namespace

// The caller must hold the assignment lock for the whole call. Adding new assignments keeps the
// current session and only guards it; the other modes stop the session, edit cursors and pending
// loads while it is down, then start a new one. Both paths end by handing the collected loads to
// the resulting session. An empty why only suppresses the log line.
Task<Error> consumer::assignPartitions(PartitionOffsets assignments, assignHow how,
                                       std::shared_ptr<topicsPartitions> tps, std::string why) {
  // Managing to take the lock proves that nobody held it, so it is given back at once and the call
  // fails before touching any state.
  if (assignLock_.TryAcquire(1)) {
    assignLock_.Release(1);
    co_return vt::xerrors::NewInvariantViolation(
        Error("assignPartitions called without the consumer's assignment lock"));
  }
  if (!why.empty()) {
    cl_->logKV(LogLevelInfo, "assigning partitions", "why", why, "how", std::string(String(how)),
               "input", fmtAssignment(assignments));
  }

  listOrEpochLoads loads;
  std::shared_ptr<consumerSession> session;
  const bool guarded = how == assignHow::assignWithoutInvalidating;
  if (guarded) {
    session = co_await guardSessionChange(tps);
  } else {
    stoppedSession stopped = co_await stopSession();
    // Loads the stopped session had not finished are taken over here, so those that survive the
    // filters below carry on in the new session.
    loads = std::move(stopped.loads);
    auto named = [&](const std::string& t, int32_t p) {
      auto it = assignments.find(t);
      return it != assignments.end() && it->second.count(p) > 0;
    };
    {
      std::lock_guard lock(mu);
      // Cursors that stay assigned are collected here and replace usingCursors in one step, all
      // under mu. A cursor that reaches continue without an insert is thereby unassigned.
      usedCursors kept;
      for (const std::shared_ptr<cursor>& c : usingCursors) {
        if (how == assignHow::assignInvalidateAll) {
          unset(*c);
          continue;
        }
        auto topic = assignments.find(c->topic);
        if (topic == assignments.end()) {
          kept.insert(c);
          continue;
        }
        // Purging matches on topic alone, so the partitions listed under a topic don't matter, and
        // the cursor is detached from its source as well.
        if (how == assignHow::assignPurgeMatching) {
          if (c->source) c->source->removeCursor(c);
          continue;
        }
        auto part = topic->second.find(c->partition);
        if (part == topic->second.end()) {
          kept.insert(c);
          continue;
        }
        if (how == assignHow::assignInvalidateMatching) {
          unset(*c);
          continue;
        }
        // Set matching: the new position, the usable state unchanged.
        c->setOffset(part->second.at, part->second.epoch);
        kept.insert(c);
      }
      usingCursors = std::move(kept);
    }
    switch (how) {
      case assignHow::assignInvalidateAll:
        loads = listOrEpochLoads{};
        break;
      case assignHow::assignInvalidateMatching:
        // keepFilter keeps the loads for which the predicate is true. A pending load for a
        // partition just unassigned must go too, or the new session would look up a position for
        // it.
        loads.keepFilter([&](const std::string& t, int32_t p) { return !named(t, p); });
        break;
      case assignHow::assignPurgeMatching: {
        loads.keepFilter([&](const std::string& t, int32_t) { return assignments.count(t) == 0; });
        if (tps) {
          std::vector<std::string> names;
          for (const auto& assigned : assignments) names.push_back(assigned.first);
          tps->purgeTopics(names);
        }
        break;
      }
      default:
        break;
    }
  }

  if (guarded && !assignments.empty()) {
    cl_->logKV(LogLevelDebug, "assign requires loading offsets");
    // With no topic set the map is empty, so each assigned topic is logged and skipped below.
    std::shared_ptr<const topicsPartitionsData> topics =
        tps ? tps->load() : std::make_shared<const topicsPartitionsData>();
    std::vector<std::shared_ptr<cursor>> usable;
    for (const auto& assigned : assignments) {
      const std::string& t = assigned.first;
      const auto& ps = assigned.second;
      auto known = topics->find(t);
      if (known == topics->end()) {
        cl_->logKV(LogLevelError,
                   "BUG! consumer was assigned topic that we did not ask for in ConsumeTopics nor "
                   "ConsumePartitions, skipping!",
                   "topic", t);
        continue;
      }
      std::shared_ptr<const topicPartitionsData> parts = known->second->load();
      // A topic without loaded partition data counts as zero partitions, which keeps the index
      // check below from ever dereferencing a null parts.
      const int32_t have = parts ? static_cast<int32_t>(parts->partitions.size()) : 0;
      for (const auto& partition : ps) {
        const int32_t& p = partition.first;
        Offset o = partition.second;
        offsetLoad load;
        load.replica = -1;
        // A timestamp position has to be looked up by listing, so it is queued before any
        // arithmetic on at.
        if (o.afterMilli) {
          load.offset = o;
          loads.addLoad(t, p, listOrEpochLoads::loadTypeList, load);
          continue;
        }
        // Folds the relative part into an exact offset and clamps at zero: at 5 with relative 3
        // gives 8, at 5 with relative -10 gives 0. Clearing relative keeps it from being applied a
        // second time. Negative values of at are special positions and keep their relative part
        // for the load.
        if (o.at >= 0) {
          o.at = o.at + o.relative < 0 ? 0 : o.at + o.relative;
          o.relative = 0;
        }
        load.offset = o;
        // An exact offset that comes with an epoch goes through an epoch load first. Without an
        // epoch it is set directly, provided the partition's cursor is already known; if not, it
        // falls through to a list load.
        if (o.at >= 0 && o.epoch >= 0) {
          loads.addLoad(t, p, listOrEpochLoads::loadTypeEpoch, load);
        } else if (o.at >= 0 && p >= 0 && p < have && parts->partitions[p]->cursor) {
          std::shared_ptr<cursor> c = parts->partitions[p]->cursor;
          c->setOffset(o.at, -1);
          {
            std::lock_guard lock(mu);
            usingCursors.insert(c);
          }
          // The cursor is only remembered here and released after the loop together with the
          // others, so that the first fetch can name all of them rather than just the earliest.
          usable.push_back(c);
        } else if (o.at == Offset::atCommitted) {
          // There is nothing to load for this position, so the partition is reported through an
          // injected error instead.
          addFakeReadyForDraining(t, p, errNoCommittedOffset(),
                                  "notification of uncommitted partition");
        } else {
          loads.addLoad(t, p, listOrEpochLoads::loadTypeList, load);
        }
      }
    }
    allowUsableTogether(usable);
  }

  if (guarded) {
    unguardSessionChange(session);
  } else {
    session = startNewSession(tps);
  }
  // The loads are attached before decWorker gives up this call's hold on the session, so the order
  // of these two lines matters.
  loads.loadWithSession(session, "loading offsets in new session from assign");
  session->decWorker();
  co_return Error();
}

// Passes no topics and no partitions: every cursor is unset, pending loads are discarded and an
// empty session takes over.
Task<void> consumer::assignInvalidateAll(std::string why) {
  co_await lockAssign();
  (void)co_await assignPartitions({}, assignHow::assignInvalidateAll, nullptr, std::move(why));
  unlockAssign();
}

// Does nothing when there is neither a direct nor a group consumer. If maybeBegin refuses, no
// second task is spawned; the loop in runMetadataUpdates repeats for as long as maybeFinish
// returns true.
void consumer::doOnMetadataUpdate() {
  if (!d && !g) return;
  if (!outstandingMetadataUpdates_.maybeBegin()) return;
  cl_->spawn(runMetadataUpdates());
}

Task<void> consumer::runMetadataUpdates() {
  // Starting may happen under the caller's locks: the work begins on a later turn.
  co_await vt::core::asio::post(co_await vt::core::asio::this_coro::executor,
                                vt::core::asio::use_awaitable);
  do {
    co_await lockAssign();
    std::optional<PartitionOffsets> found;
    if (d) {
      // mu is released at the end of this block, because assignPartitions locks it again and may
      // suspend.
      std::lock_guard lock(mu);
      found = d->findNewAssignments();
    } else if (g) {
      // The group path hands nothing back, so found stays empty and only the session is told of
      // the update below.
      g->findNewAssignments();
    }
    if (found) {
      (void)co_await assignPartitions(std::move(*found), assignHow::assignWithoutInvalidating,
                                      d->tps, "new assignments from direct consumer");
    }
    // Offset loads waiting for metadata look again.
    currentSession()->doOnMetadataUpdate();
    unlockAssign();
    metadataRuns_.fetch_add(1);
  } while (outstandingMetadataUpdates_.maybeFinish(false));
}

namespace {

// "map[t:[0 2] u:[1]]"
std::string removeText(const std::map<std::string, std::vector<int32_t>>& m) {
  std::string out = "map[";
  bool firstTopic = true;
  for (const auto& [t, ps] : m) {
    if (!firstTopic) out += " ";
    firstTopic = false;
    out += t + ":[";
    for (size_t i = 0; i < ps.size(); ++i) out += (i > 0 ? " " : "") + std::to_string(ps[i]);
    out += "]";
  }
  return out + "]";
}

// The map is taken by value, since the coroutine can outlive the caller's argument.
Task<void> removeConsumePartitions(Client* cl, std::map<std::string, std::vector<int32_t>> m) {
  consumer& c = *cl->consumer;
  PartitionOffsets drop;
  for (const auto& removed : m) {
    // Only the keys matter to assignInvalidateMatching, so a default Offset fills the value.
    for (int32_t p : removed.second) drop[removed.first][p] = Offset{};
  }
  // The lock spans both the unassignment and the bookkeeping below. A metadata pass takes the same
  // lock, so it can't look for new assignments while the direct consumer still lists the removed
  // partitions.
  co_await c.lockAssign();
  (void)co_await c.assignPartitions(drop, assignHow::assignInvalidateMatching, c.d->tps,
                                    "remove of " + removeText(m) + " requested");
  {
    std::lock_guard lock(c.mu);
    directConsumer& d = *c.d;
    for (const auto& removed : m) {
      const std::string& t = removed.first;
      for (int32_t p : removed.second) {
        for (mtmps* set : {&d.using_, &d.m}) {
          auto it = set->find(t);
          if (it == set->end()) continue;
          it->second.erase(p);
          // A topic whose last partition is gone is erased as well, so no empty entries stay
          // behind in these maps.
          if (it->second.empty()) set->erase(it);
        }
        auto known = d.ps.find(t);
        if (known == d.ps.end()) continue;
        known->second.erase(p);
        if (known->second.empty()) d.ps.erase(known);
      }
    }
  }
  c.unlockAssign();
}

// Moves only partitions that have a cursor in usingCursors; other entries in assigns are ignored.
Task<void> setOffsets(Client* cl, PartitionOffsets assigns) {
  consumer& c = *cl->consumer;
  co_await c.lockAssign();
  (void)co_await c.assignPartitions(std::move(assigns), assignHow::assignSetMatching, c.d->tps,
                                    "from manual SetOffsets");
  c.unlockAssign();
}

// A group member tracks the positions it sets, and repositions only what moved.
Task<void> setGroupOffsets(Client* cl, EpochOffsets offsets) {
  consumer& c = *cl->consumer;
  co_await c.lockAssign();
  std::shared_ptr<const topicsPartitionsData> topics = c.g->tps->load();
  std::set<std::string> groupTopics;
  for (const auto& topic : *topics) groupTopics.insert(topic.first);
  std::optional<PartitionOffsets> moved = c.g->member->getSetAssigns(offsets, groupTopics);
  // When nothing moved, the session is not stopped and restarted.
  if (moved) {
    (void)co_await c.assignPartitions(std::move(*moved), assignHow::assignSetMatching, c.g->tps,
                                      "from manual SetOffsets");
  }
  c.unlockAssign();
}

// A task that finishes at once, so the early returns below still give callers something to await.
Task<void> nothing() { co_return; }

}  // namespace

Task<void> Client::RemoveConsumePartitions(
    std::map<std::string, std::vector<int32_t>>& partitions) {
  if (consumer->g || !consumer->d || cfg.regex) return nothing();
  // This edits the caller's own map. With t:[0] and u:[] only t remains, and if nothing remains
  // the session is left running.
  std::erase_if(partitions, [](const auto& entry) { return entry.second.empty(); });
  if (partitions.empty()) return nothing();
  return removeConsumePartitions(this, partitions);
}

Task<void> Client::SetOffsets(std::map<std::string, std::map<int32_t, EpochOffset>> offsets) {
  if (offsets.empty()) return nothing();
  // A group takes precedence here, as its member must record the new positions before cursors
  // move.
  if (consumer->g) return setGroupOffsets(this, std::move(offsets));
  if (!consumer->d) return nothing();
  PartitionOffsets assigns;
  for (const auto& [t, ps] : offsets) {
    for (const auto& [p, eo] : ps) {
      Offset o;
      o.at = eo.Offset;
      o.epoch = eo.Epoch;
      assigns[t][p] = o;
    }
  }
  return setOffsets(this, std::move(assigns));
}

}  // namespace zolvane::zir
