#include "pkg/xsync/channel.h"

#include <algorithm>

namespace vt::xsync {

const core::Error& ErrChannelClosed() {
  static const core::Error* e = new core::Error("channel closed");
  return *e;
}

const core::Error& ErrChannelFull() {
  static const core::Error* e = new core::Error("channel full");
  return *e;
}

namespace detail {
namespace {

// How long a woken waiter must run before it waits again for its resumption to leave the waking
// thread. A turn of its own costs the waking side a post and, when a loop thread is idle, that
// thread's wake-up (microseconds on each side); resumed inline, the waiter's work costs the
// waking side all of its time instead. Measured with a producer and consumers that both work
// (bench/xsync_handover): with other receivers idle beside the woken one (a pool), resuming apart
// pays once the receivers work about 10 us an item and loses below it (at 3 us an item a pool of
// 8 fell from 0.90 to 0.64-0.81 x the bare loop); a single receiver and its sender take turns on
// whichever thread they meet, and apart pays only from some 50 us an item (at 20 us it lost).
constexpr int64_t kPoolBusyNs = 10'000;
constexpr int64_t kSingleBusyNs = 50'000;
// A side counts as busy once its score reaches kBusyScore: that many long runs more than short
// ones among the recent ones, so that one run stretched by preemption changes nothing.
constexpr int kBusyScore = 4;
constexpr int kMaxScore = 8;
// Timed runs in a row that leave both scores as they were before a side counts as calm, and how
// often a calm side's runs are timed: a change of the waiters' work shows within kCalmEvery runs,
// after which every run is timed again until the scores settle.
constexpr int kCalmRuns = 16;
constexpr unsigned kCalmEvery = 8;

bool Over(const std::atomic<int>& score) {
  return score.load(std::memory_order_relaxed) >= kBusyScore;
}

// Whether the score moved.
bool Score(std::atomic<int>& score, bool long_run) {
  const int old = score.load(std::memory_order_relaxed);
  const int now = long_run ? std::min(old + 1, kMaxScore) : std::max(old - 1, 0);
  if (now == old) return false;
  score.store(now, std::memory_order_relaxed);
  return true;
}

}  // namespace

Resumption ChooseResumption(const ResumeStats& side, bool others_waiting) {
  return Over(others_waiting ? side.over_pool : side.over_single) ? Resumption::kApart
                                                                  : Resumption::kInline;
}

Resumption ChooseTakenResumption(const ResumeStats& receivers) {
  return Over(receivers.over_pool) ? Resumption::kApart : Resumption::kQueue;
}

bool TimeNextRun(ResumeStats& side) {
  if (side.calm.load(std::memory_order_relaxed) < kCalmRuns) return true;
  const unsigned n = side.untimed.load(std::memory_order_relaxed) + 1;
  side.untimed.store(n < kCalmEvery ? n : 0, std::memory_order_relaxed);
  return n >= kCalmEvery;
}

void RecordRun(ResumeStats& side, int64_t ns) {
  const bool pool_moved = Score(side.over_pool, ns > kPoolBusyNs);
  const bool single_moved = Score(side.over_single, ns > kSingleBusyNs);
  const int calm = side.calm.load(std::memory_order_relaxed);
  if (pool_moved || single_moved) {
    if (calm != 0) side.calm.store(0, std::memory_order_relaxed);
  } else if (calm < kCalmRuns) {
    side.calm.store(calm + 1, std::memory_order_relaxed);
  }
}

}  // namespace detail
}  // namespace vt::xsync
