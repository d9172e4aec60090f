#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "pkg/core/clock.h"

namespace vt::xsync {

// Recycles objects of one type (T offers Reset()). A returned object is always reset, then
// kept for reuse or, with probability `leakiness`, dropped. The idle set itself is bounded and
// may drop objects too.
template <class T>
class LeakyPool {
 public:
  using Ctor = std::function<std::unique_ptr<T>()>;

  static constexpr size_t kMaxIdle = 4096;

  // Any leakiness is accepted: 0 or less keeps every object, 1 or more drops every one.
  LeakyPool(Ctor ctor, double leakiness)
      : ctor_(std::move(ctor)),
        rng_(static_cast<uint64_t>(core::SystemClock().WallNow().time_since_epoch().count())),
        leakiness_(leakiness) {}

  // An idle object, or a new one.
  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(idle_mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> x = std::move(idle_.back());
        idle_.pop_back();
        return x;
      }
    }
    return ctor_();
  }

  // Resets x and keeps or drops it.
  void Put(std::unique_ptr<T> x) {
    if (!x) return;
    double v;
    {
      std::lock_guard lock(mu_);
      v = Draw();
    }
    x->Reset();
    if (v < leakiness_) return;
    std::lock_guard lock(idle_mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(x));
  }

  size_t Idle() const {
    std::lock_guard lock(idle_mu_);
    return idle_.size();
  }

 private:
  // Uniform in [0, 1): a 63-bit integer scaled by 2^-63, drawn again when it rounds to 1.
  double Draw() {
    for (;;) {
      double v = static_cast<double>(rng_() >> 1) * 0x1p-63;
      if (v < 1) return v;
    }
  }

  Ctor ctor_;
  std::mutex mu_;  // guards rng_
  std::mt19937_64 rng_;
  const double leakiness_;
  mutable std::mutex idle_mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace vt::xsync
