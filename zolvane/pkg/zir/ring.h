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
// A dying ring (die) refuses every later push and wakes every waiting pusher; the consumer
// still drains what is queued (dropPeek reports dead), failing each element.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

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
        if (dead_) {
          out.dead = true;
          out.elem = std::move(elem);
          co_return out;
        }
        if (l_ < eight) {
          ++l_;
          out.first = l_ == 1;
          if (out.first) {
            out.elem = std::move(elem);
          } else {
            elems_[tail_] = std::move(elem);
          }
          tail_ = (tail_ + 1) & mask7;
          co_return out;
        }
        wait.emplace();
        waiters_.push_back(*wait);
      }
      co_await detail::AwaitUncancellable(*wait);
    }
  }

  // Called only by the consumer, after it handled the head.
  peeked dropPeek() {
    peeked out;
    std::optional<vt::core::Event> wake;
    {
      std::lock_guard lock(mu_);
      elems_[head_] = T{};
      head_ = (head_ + 1) & mask7;
      --l_;
      if (!waiters_.empty()) {
        wake = std::move(waiters_.front());
        waiters_.pop_front();
      }
      // The next head goes to the consumer; its place stays taken until it is dropped in turn.
      if (l_ > 0) out.next = std::move(elems_[head_]);
      out.more = l_ > 0;
      out.dead = dead_;
    }
    if (wake) wake->Set();
    return out;
  }

  // Stops the ring: later pushes are refused, waiting pushers return dead.
  void die() requires Dieable {
    std::deque<vt::core::Event> wake;
    {
      std::lock_guard lock(mu_);
      dead_ = true;
      wake.swap(waiters_);
    }
    for (auto& ev : wake) ev.Set();
  }

  // Pushers waiting for room; for tests.
  size_t waitingPushers() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mu_;
  std::array<T, eight> elems_{};
  uint8_t head_ = 0;
  uint8_t tail_ = 0;
  uint8_t l_ = 0;
  bool dead_ = false;
  std::deque<vt::core::Event> waiters_;  // empty until a pusher first found the ring full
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
