#pragma once

// Small first-in-first-out queues that hand work from any number of pushing tasks to exactly one
// consuming task, in arrival order, and start that consumer only while there is work.
//
// Each queue keeps at most eight elements in a fixed ring. The head stays in the ring while the
// consumer handles it and is removed only when the consumer asks for the next one, so the count
// includes the element under handling. The task whose push finds the queue empty (first = true)
// starts the consumer and hands it the element it pushed; the consumer handles it, then calls
// dropPeek, and handles `next` while `more` is true. first and more are decided under the lock
// that changes the count, so a consumer exists exactly while the queue is not empty.
//
// A push into a full waiting ring suspends its coroutine (no thread waits) until the consumer
// drops an element or the ring dies; the wait cannot be cancelled, like a condition variable's.
// A pusher that waits anyway for what its element leads to (an answer) can park the element
// instead (pushOrPark): it waits in line with the suspended pushers and the consumer moves it
// into the ring when its turn comes, so its pusher is woken once, by the answer, not first for
// room. Parked elements are bounded as waiting pushers are: one per waiting caller.
// A dying ring (die) refuses every later push and wakes every waiting pusher; the consumer
// still drains what is queued and parked (dropPeek reports dead), failing each element.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace zolvane::zir {

inline constexpr uint8_t eight = 8;
inline constexpr uint8_t mask7 = 7;

namespace detail {
// Suspends the awaiting coroutine until ev fires; ignores cancellation of the awaiting operation.
vt::core::Task<void> AwaitUncancellable(vt::core::Event ev);
}  // namespace detail

// A ring whose pushers wait while it is full. With Dieable, it can be stopped for good.
template <class T, bool Dieable>
class waitingRing {
 public:
  struct pushed {
    bool first = false;
    bool dead = false;  // not stored: the ring was stopped
    // Parked in line (pushOrPark only): the consumer takes it when room frees.
    bool parked = false;
    // The element pushed, back in the pusher's hands when it is first (for the consumer it
    // starts; its place in the ring stays taken until dropPeek) or dead: no copy of it is made.
    T elem{};
  };
  struct peeked {
    T next{};
    bool more = false;
    bool dead = false;
  };

  vt::core::Task<pushed> push(T elem) {
    for (;;) {
      // Made only when the ring is full: an event is an allocation, and a push rarely waits.
      std::optional<vt::core::Event> wait;
      {
        std::lock_guard lock(mu_);
        pushed out;
        if (storeLocked(elem, out, true)) co_return out;
        wait.emplace();
        waiters_.push_back(waiter{*wait, T{}});
      }
      co_await detail::AwaitUncancellable(*wait);
    }
  }

  // push without waiting: into a full ring, or behind others already in line, the element is
  // parked in line and the consumer takes it in its turn. first and dead as for push.
  pushed pushOrPark(T elem) {
    std::lock_guard lock(mu_);
    pushed out;
    if (storeLocked(elem, out, waiters_.empty())) return out;
    waiters_.push_back(waiter{std::nullopt, std::move(elem)});
    out.parked = true;
    return out;
  }

  // Called only by the consumer, after it handled the head.
  peeked dropPeek() {
    peeked out;
    // Rarely more than one: pushers woken for the room, set once the lock is released.
    std::vector<vt::core::Event> wake;
    {
      std::lock_guard lock(mu_);
      elems_[head_] = T{};
      head_ = (head_ + 1) & mask7;
      --l_;
      // The room goes to the first in line: a parked element moves in, a pusher is woken to
      // push. A consumer that would stop with elements still parked (their pushers woken ahead
      // of them may not push: the ring died) takes them first.
      bool admitted = false;
      while (!waiters_.empty() && !admitted && (wake.empty() || l_ == 0)) {
        waiter& w = waiters_.front();
        if (w.ev) {
          wake.push_back(std::move(*w.ev));
        } else {
          elems_[tail_] = std::move(w.elem);
          tail_ = (tail_ + 1) & mask7;
          ++l_;
          admitted = true;
        }
        waiters_.pop_front();
      }
      // The next head goes to the consumer; its place stays taken until it is dropped in turn.
      if (l_ > 0) out.next = std::move(elems_[head_]);
      out.more = l_ > 0;
      out.dead = dead_;
    }
    for (auto& ev : wake) ev.Set();
    return out;
  }

  // Stops the ring: later pushes are refused, waiting pushers return dead.
  // Parked elements stay in line: the consumer fails them in their turn.
  void die() requires Dieable {
    std::vector<vt::core::Event> wake;
    {
      std::lock_guard lock(mu_);
      dead_ = true;
      std::deque<waiter> parked;
      for (waiter& w : waiters_) {
        if (w.ev) {
          wake.push_back(std::move(*w.ev));
        } else {
          parked.push_back(std::move(w));
        }
      }
      waiters_.swap(parked);
    }
    for (auto& ev : wake) ev.Set();
  }

  // Pushers waiting for room and elements parked; for tests.
  size_t waitingPushers() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  // Under mu_: a dead ring hands elem back; with room (and roomOk) elem is stored, or handed
  // back as the first for the consumer it starts. False when neither: the ring is full.
  bool storeLocked(T& elem, pushed& out, bool roomOk) {
    if (dead_) {
      out.dead = true;
      out.elem = std::move(elem);
      return true;
    }
    if (l_ == eight || !roomOk) return false;
    ++l_;
    out.first = l_ == 1;
    if (out.first) {
      out.elem = std::move(elem);
    } else {
      elems_[tail_] = std::move(elem);
    }
    tail_ = (tail_ + 1) & mask7;
    return true;
  }

  mutable std::mutex mu_;
  std::array<T, eight> elems_{};
  uint8_t head_ = 0;
  uint8_t tail_ = 0;
  uint8_t l_ = 0;
  bool dead_ = false;
  // In line for room, in arrival order: a suspended pusher (ev) or a parked element.
  struct waiter {
    std::optional<vt::core::Event> ev;
    T elem;
  };
  std::deque<waiter> waiters_;  // empty until a pusher first found the ring full
};

// A ring that never makes pushers wait: once full, and for as long as the overflow is not
// empty, elements join an unbounded overflow list, so none overtakes an earlier one.
template <class T>
class overflowRing {
 public:
  // True only when the ring and the overflow were both empty.
  bool push(T elem) {
    std::lock_guard lock(mu_);
    if (l_ == eight || !overflow_.empty()) {
      overflow_.push_back(std::move(elem));
      return false;
    }
    elems_[tail_] = std::move(elem);
    tail_ = (tail_ + 1) & mask7;
    ++l_;
    return l_ == 1;
  }

  // The first element, moved out for the one push named to handle it; its place stays taken
  // until dropPeek removes it.
  T takeHead() {
    std::lock_guard lock(mu_);
    if (l_ > 0) return std::move(elems_[head_]);
    return std::move(overflow_.front());
  }

  // (next, more): removes the element just handled and moves out the next one, whose place
  // stays taken until it is removed in turn.
  std::pair<T, bool> dropPeek() {
    std::lock_guard lock(mu_);
    if (l_ == 0) {
      overflow_.pop_front();
      if (!overflow_.empty()) return {std::move(overflow_.front()), true};
      return {T{}, false};
    }
    elems_[head_] = T{};
    head_ = (head_ + 1) & mask7;
    --l_;
    if (l_ > 0) return {std::move(elems_[head_]), true};
    if (!overflow_.empty()) return {std::move(overflow_.front()), true};
    return {T{}, false};
  }

 private:
  std::mutex mu_;
  std::array<T, eight> elems_{};
  uint8_t head_ = 0;
  uint8_t tail_ = 0;
  uint8_t l_ = 0;
  std::deque<T> overflow_;
};

}  // namespace zolvane::zir
