// Assignment changes: positioning cursors, turning positions that must be looked up into offset
// loads, stopping and restarting the consumer session; and the consumer's step after every
// metadata update.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"

namespace zolvane::zir {

using vt::core::Error;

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

void setOffset(cursor& c, int64_t at, int32_t epoch) {
  c.offset = at;
  c.lastConsumedEpoch = epoch;
  c.lastConsumedTime = vt::core::WallTime{};
  c.hwm = 0;
}

void unset(cursor& c) {
  c.use();
  setOffset(c, -1, -1);
}

void allowUsable(const std::shared_ptr<cursor>& c) {
  c->allowUsable();
  if (c->source) c->source->maybeConsume();
}

}  // namespace

Task<Error> consumer::assignPartitions(PartitionOffsets assignments, assignHow how,
                                       std::shared_ptr<topicsPartitions> tps, std::string why) {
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
    loads = std::move(stopped.loads);
    auto named = [&](const std::string& t, int32_t p) {
      auto it = assignments.find(t);
      return it != assignments.end() && it->second.count(p) > 0;
    };
    {
      std::lock_guard lock(mu);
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
        setOffset(*c, part->second.at, part->second.epoch);
        kept.insert(c);
      }
      usingCursors = std::move(kept);
    }
    auto dropIf = [](std::map<std::string, std::map<int32_t, offsetLoad>>& m, auto&& pred) {
      for (auto t = m.begin(); t != m.end();) {
        for (auto p = t->second.begin(); p != t->second.end();) {
          p = pred(t->first, p->first) ? t->second.erase(p) : std::next(p);
        }
        t = t->second.empty() ? m.erase(t) : std::next(t);
      }
    };
    switch (how) {
      case assignHow::assignInvalidateAll:
        loads = listOrEpochLoads{};
        break;
      case assignHow::assignInvalidateMatching:
        dropIf(loads.List, named);
        dropIf(loads.Epoch, named);
        break;
      case assignHow::assignPurgeMatching: {
        auto topicNamed = [&](const std::string& t, int32_t) { return assignments.count(t) > 0; };
        dropIf(loads.List, topicNamed);
        dropIf(loads.Epoch, topicNamed);
        if (tps) {
          std::vector<std::string> names;
          for (const auto& [t, ps] : assignments) names.push_back(t);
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
    std::shared_ptr<const topicsPartitionsData> topics =
        tps ? tps->load() : std::make_shared<const topicsPartitionsData>();
    for (const auto& [t, ps] : assignments) {
      auto known = topics->find(t);
      if (known == topics->end()) {
        cl_->logKV(LogLevelError,
                   "BUG! consumer was assigned topic that we did not ask for in ConsumeTopics nor "
                   "ConsumePartitions, skipping!",
                   "topic", t);
        continue;
      }
      std::shared_ptr<const topicPartitionsData> parts = known->second->load();
      const int32_t have = parts ? static_cast<int32_t>(parts->partitions.size()) : 0;
      for (const auto& [p, given] : ps) {
        Offset o = given;
        offsetLoad load;
        load.replica = -1;
        if (o.afterMilli) {
          load.offset = o;
          loads.addLoad(t, p, listOrEpochLoads::loadTypeList, load);
          continue;
        }
        if (o.at >= 0) {
          o.at = o.at + o.relative < 0 ? 0 : o.at + o.relative;
          o.relative = 0;
        }
        load.offset = o;
        if (o.at >= 0 && o.epoch >= 0) {
          loads.addLoad(t, p, listOrEpochLoads::loadTypeEpoch, load);
        } else if (o.at >= 0 && p >= 0 && p < have && parts->partitions[p]->cursor) {
          std::shared_ptr<cursor> c = parts->partitions[p]->cursor;
          setOffset(*c, o.at, -1);
          {
            std::lock_guard lock(mu);
            usingCursors.insert(c);
          }
          allowUsable(c);
        } else if (o.at == Offset::atCommitted) {
          addFakeReadyForDraining(t, p, errNoCommittedOffset(),
                                  "notification of uncommitted partition");
        } else {
          loads.addLoad(t, p, listOrEpochLoads::loadTypeList, load);
        }
      }
    }
  }

  if (guarded) {
    unguardSessionChange(session);
  } else {
    session = startNewSession(tps);
  }
  loadWithSession(std::move(loads), session, "loading offsets in new session from assign");
  session->decWorker();
  co_return Error();
}

Task<void> consumer::assignInvalidateAll(std::string why) {
  co_await lockAssign();
  (void)co_await assignPartitions({}, assignHow::assignInvalidateAll, nullptr, std::move(why));
  unlockAssign();
}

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
      std::lock_guard lock(mu);
      found = d->findNewAssignments();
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

}  // namespace zolvane::zir
