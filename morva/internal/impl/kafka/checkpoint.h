#pragma once

// Trackers of pending positions for at-least-once checkpointing. Each tracked entry covers a
// number of messages and carries a payload (the record to commit after it, for instance);
// entries are released in any order, and the tracker reports the payload of the newest entry
// of the longest fully released prefix: the position that is safe to commit.
//
// Uncapped never waits; Capped bounds the messages pending at once and makes Track wait for
// room. Neither is safe for concurrent use on its own except Capped's Track, Release and
// Pending, which take its lock; callers of Uncapped hold a lock of their own.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::kafka::checkpoint {

template <class T>
class Uncapped {
  struct Entry {
    int64_t end = 0;
    std::optional<T> payload;
    bool released = false;
  };

 public:
  // Releases one tracked entry; calling it again does nothing. Returns the current checkpoint
  // (none while nothing was fully released).
  class Release {
   public:
    Release() = default;
    std::optional<T> operator()() {
      if (!t_) return std::nullopt;
      Uncapped* t = t_;
      t_ = nullptr;
      return t->release(it_);
    }

   private:
    friend class Uncapped;
    Release(Uncapped* t, typename std::list<Entry>::iterator it) : t_(t), it_(it) {}
    Uncapped* t_ = nullptr;
    typename std::list<Entry>::iterator it_;
  };

  Uncapped() = default;
  Uncapped(const Uncapped&) = delete;
  Uncapped& operator=(const Uncapped&) = delete;

  // Tracks an entry of n messages after every entry tracked so far.
  Release Track(T payload, int64_t n) {
    const int64_t base = entries_.empty() ? base_ : entries_.back().end;
    entries_.push_back(Entry{base + n, std::move(payload), false});
    return Release(this, std::prev(entries_.end()));
  }

  // Messages of tracked entries that are not part of the released prefix.
  int64_t Pending() const { return entries_.empty() ? 0 : entries_.back().end - base_; }

  const std::optional<T>& Checkpoint() const { return checkpoint_; }

 private:
  // A released entry hands its end and payload to its predecessor, so that once the oldest
  // entry goes, the checkpoint jumps to the newest entry released while it waited.
  std::optional<T> release(typename std::list<Entry>::iterator it) {
    if (it == entries_.begin()) {
      base_ = it->end;
      checkpoint_ = std::move(it->payload);
      entries_.erase(it);
    } else {
      auto prev = std::prev(it);
      prev->end = it->end;
      prev->payload = std::move(it->payload);
      entries_.erase(it);
    }
    return checkpoint_;
  }

  int64_t base_ = 0;
  std::optional<T> checkpoint_;
  std::list<Entry> entries_;
};

// An Uncapped behind a lock whose Track waits while the new entry would take the pending count
// above the cap. An entry larger than the cap is admitted once nothing else is pending, so it
// cannot wait forever.
template <class T>
class Capped {
 public:
  using ReleaseFn = std::function<std::optional<T>()>;

  explicit Capped(int64_t cap) : cap_(cap) {}
  Capped(const Capped&) = delete;
  Capped& operator=(const Capped&) = delete;

  // The release function of the new entry (callable from any thread, once), or ctx's error.
  vt::core::Task<vt::core::Result<ReleaseFn>> Track(vt::core::Context ctx, T payload, int64_t n) {
    for (;;) {
      vt::core::Event room;
      {
        std::lock_guard lock(mu_);
        const int64_t pending = inner_.Pending();
        if (pending == 0 || pending + n <= cap_) {
          auto release =
              std::make_shared<typename Uncapped<T>::Release>(inner_.Track(std::move(payload), n));
          ReleaseFn fn = [this, release]() -> std::optional<T> {
            std::optional<T> cp;
            vt::core::Event fired;
            {
              std::lock_guard lock(mu_);
              cp = (*release)();
              fired = room_;
              room_ = vt::core::Event();
            }
            fired.Set();
            return cp;
          };
          co_return fn;
        }
        room = room_;
      }
      if (vt::core::Error err = co_await vt::core::WaitEvent(room, ctx)) co_return err;
    }
  }

  int64_t Pending() const {
    std::lock_guard lock(mu_);
    return inner_.Pending();
  }
  int64_t Cap() const { return cap_; }

 private:
  const int64_t cap_;
  mutable std::mutex mu_;
  Uncapped<T> inner_;
  vt::core::Event room_;  // fired and replaced at every release
};

}  // namespace morva::impl::kafka::checkpoint
