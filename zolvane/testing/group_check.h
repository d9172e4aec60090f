#pragma once

// What group tests compare: the partitions a member holds, by topic, the differences between two
// holdings, and the checks after each member arrives or leaves. Free of any client, so that group
// tests against any broker and with any peer can share it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zolvane::testing {

// Topic -> partitions.
using Owned = std::map<std::string, std::set<int32_t>>;
// Member -> what that member holds.
using Views = std::map<std::string, Owned>;

inline std::string Show(const Owned& o) {
  std::string s;
  for (const auto& [t, ps] : o) {
    s += t + "[";
    for (int32_t p : ps) s += std::to_string(p) + " ";
    s += "] ";
  }
  return s;
}

inline std::string Show(const Views& v) {
  std::string s;
  for (const auto& [id, o] : v) s += id + ": " + Show(o) + "\n";
  return s;
}

inline size_t Count(const Owned& o) {
  size_t n = 0;
  for (const auto& [t, ps] : o) n += ps.size();
  return n;
}

// Partitions in a but not in b.
inline Owned Minus(const Owned& a, const Owned& b) {
  Owned out;
  for (const auto& [t, ps] : a) {
    auto it = b.find(t);
    for (int32_t p : ps) {
      if (it == b.end() || !it->second.count(p)) out[t].insert(p);
    }
  }
  return out;
}

// A partition callback's map as a holding; topics without partitions are dropped.
inline Owned FromMap(const std::map<std::string, std::vector<int32_t>>& m) {
  Owned out;
  for (const auto& [t, ps] : m) {
    if (!ps.empty()) out[t].insert(ps.begin(), ps.end());
  }
  return out;
}

// Why the views are not one balanced plan of topic's partitions 0 to n-1: every partition held
// by exactly one member and counts within one. Empty when they are.
inline std::string Unbalanced(const Views& v, const std::string& topic, int n) {
  std::map<int32_t, int> owners;
  size_t lo = SIZE_MAX, hi = 0;
  for (const auto& [id, o] : v) {
    for (const auto& [t, ps] : o) {
      if (t != topic) return id + " holds topic " + t;
      for (int32_t p : ps) owners[p]++;
    }
    lo = std::min(lo, Count(o));
    hi = std::max(hi, Count(o));
  }
  for (int32_t p = 0; p < n; ++p) {
    auto it = owners.find(p);
    if (it == owners.end()) return "partition " + std::to_string(p) + " has no owner";
    if (it->second > 1) return "partition " + std::to_string(p) + " has two owners";
  }
  if (owners.size() != static_cast<size_t>(n)) return "a partition past the topic is held";
  if (hi > lo + 1) return "counts " + std::to_string(lo) + " to " + std::to_string(hi);
  return "";
}

// A partition callback as a member saw it: '+' assigned, '-' revoked, '!' lost.
struct CallbackEvent {
  char kind;
  Owned partitions;
};

// One member of a group as the checks see it: what it holds; how many partitions it gave back
// so far (empty when its client does not tell); its partition callbacks in order (empty when
// they are not seen).
struct Seat {
  std::function<Owned()> held;
  std::function<int()> revoked;
  std::function<std::vector<CallbackEvent>()> events;
};

// The checks after a member arrived or left, once the group settled on a plan: an arrival only
// took partitions from members that stay and a departure only gave to them, so the moves are
// the fewest that balance needs. Cooperative: each member gave back exactly what moved away from
// it, its revoke callbacks got exactly that, an assignment followed the revoke (the rejoin), and
// it lost nothing. Eager: every assignment finds the member holding nothing.
class RebalanceChecks {
 public:
  explicit RebalanceChecks(bool cooperative) : cooperative_(cooperative) {}

  // After id joined (join) or left; seats are the members now in the group, after their plan.
  void Step(const std::string& id, bool join, const std::map<std::string, Seat>& seats,
            const Views& after) {
    size_t moved = 0;
    for (const auto& [sid, seat] : seats) {
      const Owned none;
      auto b = before_.find(sid);
      const Owned& before = b == before_.end() ? none : b->second;
      const Owned& now = after.count(sid) ? after.at(sid) : none;
      const Owned lost = Minus(before, now);
      const Owned gained = Minus(now, before);
      if (b != before_.end()) {
        EXPECT_EQ(Count(join ? gained : lost), 0u)
            << sid << " lost " << Show(lost) << "gained " << Show(gained);
      }
      moved += Count(lost);
      if (seat.revoked) {
        if (cooperative_) {
          EXPECT_EQ(seat.revoked() - revoked_[sid], static_cast<int>(Count(lost)))
              << sid << " gave back partitions that it kept";
        }
        revoked_[sid] = seat.revoked();
      }
      if (seat.events) {
        CheckCallbacks(sid, seat.events(), lost);
      }
    }
    if (join && !before_.empty() && after.count(id)) {
      EXPECT_EQ(moved, Count(after.at(id)));
    }
    before_ = after;
  }

 private:
  void CheckCallbacks(const std::string& sid, const std::vector<CallbackEvent>& events,
                      const Owned& lost) {
    size_t& seen = seen_[sid];
    Owned revoked;
    std::optional<size_t> lastRevoke, lastAssign;
    for (size_t i = seen; i < events.size(); ++i) {
      const auto& e = events[i];
      EXPECT_NE(e.kind, '!') << sid << " lost " << Show(e.partitions);
      if (e.kind == '-' && Count(e.partitions) > 0) lastRevoke = i;
      if (e.kind == '+') lastAssign = i;
      if (e.kind == '-') {
        for (const auto& [t, ps] : e.partitions) revoked[t].insert(ps.begin(), ps.end());
      }
    }
    if (cooperative_) {
      EXPECT_EQ(revoked, lost) << sid << "'s revoke callbacks";
      if (lastRevoke) {
        EXPECT_TRUE(lastAssign && *lastAssign > *lastRevoke)
            << sid << ": no assignment followed its revoke";
      }
    } else {
      // Replayed from the start: every assignment finds the member holding nothing.
      Owned holding;
      for (const auto& e : events) {
        if (e.kind == '+') {
          EXPECT_EQ(Count(holding), 0u) << sid << " was assigned while holding " << Show(holding);
          holding = e.partitions;
        } else {
          holding = Minus(holding, e.partitions);
        }
      }
    }
    seen = events.size();
  }

  const bool cooperative_;
  Views before_;
  std::map<std::string, int> revoked_;
  std::map<std::string, size_t> seen_;
};

}  // namespace zolvane::testing
