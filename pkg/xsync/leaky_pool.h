#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "pkg/core/clock.h"

namespace vt::xsync {

// Recycles objects of one type (T offers Reset()). A returned object is always reset, then
// kept for reuse or, with probability `leakiness`, dropped. The idle set itself is bounded, in
// objects and optionally in the weight (bytes) of what it keeps, and drops what does not fit.
template <class T>
class LeakyPool {
 public:
  using Ctor = std::function<std::unique_ptr<T>()>;

  static constexpr size_t kMaxIdle = 4096;

  struct Limits {
    size_t max_idle = kMaxIdle;
    // The weight of an idle object (after its Reset), the most one kept object may weigh and
    // the most the idle set may weigh.
    std::function<size_t(const T&)> weight;
    size_t max_object_weight = SIZE_MAX;
    size_t max_idle_weight = SIZE_MAX;
  };

  // Any leakiness is accepted: 0 or less keeps every object, 1 or more drops every one.
  LeakyPool(Ctor ctor, double leakiness) : LeakyPool(std::move(ctor), leakiness, Limits{}) {}
  LeakyPool(Ctor ctor, double leakiness, Limits limits)
      : ctor_(std::move(ctor)),
        rng_(static_cast<uint64_t>(core::SystemClock().WallNow().time_since_epoch().count())),
        leakiness_(leakiness),
        limits_(std::move(limits)) {}

  // An idle object, or a new one.
  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(idle_mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> x = std::move(idle_.back().first);
        idle_weight_ -= idle_.back().second;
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
    const size_t w = limits_.weight ? limits_.weight(*x) : 0;
    std::lock_guard lock(idle_mu_);
    if (w > limits_.max_object_weight) return;
    if (idle_.size() >= limits_.max_idle || w > limits_.max_idle_weight - idle_weight_) return;
    idle_weight_ += w;
    idle_.emplace_back(std::move(x), w);
  }

  size_t Idle() const {
    std::lock_guard lock(idle_mu_);
    return idle_.size();
  }
  size_t IdleWeight() const {
    std::lock_guard lock(idle_mu_);
    return idle_weight_;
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
  const Limits limits_;
  mutable std::mutex idle_mu_;
  std::vector<std::pair<std::unique_ptr<T>, size_t>> idle_;
  size_t idle_weight_ = 0;
};

}  // namespace vt::xsync
