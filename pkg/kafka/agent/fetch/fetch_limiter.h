#pragma once
// The agent-wide budget of decoded fetch bytes, taken without waiting.

#include <cstdint>
#include <memory>
#include <mutex>

#include "pkg/core/context.h"
#include "pkg/xsync/weighted.h"

namespace vt::kafka::agent::fetch {

// One fetch attempt's share of the budget. acquireN never waits; Release gives back everything
// the attempt holds and makes every later acquire fail. Seal makes every later acquire fail but
// keeps what is held: an attempt's answer stays charged until it has been written, while reads
// still running after the attempt take nothing more.
class FetchRequestLimiter {
 public:
  virtual ~FetchRequestLimiter() = default;
  virtual bool AcquireN(const core::Context& ctx, int64_t n) = 0;
  virtual void Release() = 0;
  virtual void Seal() = 0;
};

// Gives a request limiter's charge back when the last holder lets go.
struct FetchBudgetHold {
  explicit FetchBudgetHold(std::shared_ptr<FetchRequestLimiter> l) : limiter(std::move(l)) {}
  ~FetchBudgetHold() { limiter->Release(); }
  FetchBudgetHold(const FetchBudgetHold&) = delete;
  FetchBudgetHold& operator=(const FetchBudgetHold&) = delete;
  std::shared_ptr<FetchRequestLimiter> limiter;
};

class FetchLimiter {
 public:
  virtual ~FetchLimiter() = default;
  virtual std::shared_ptr<FetchRequestLimiter> NewRequestLimiter() = 0;
};

// A budget of max_bytes; 0 or less gives a limiter that grants everything.
std::shared_ptr<FetchLimiter> NewFetchLimiter(int64_t max_bytes);

class SemaphoreBasedFetchRequestLimiter final : public FetchRequestLimiter {
 public:
  explicit SemaphoreBasedFetchRequestLimiter(std::shared_ptr<xsync::WeightedSemaphore> sem)
      : semaphore_(std::move(sem)) {}
  bool AcquireN(const core::Context& ctx, int64_t n) override;
  // A second release stops the process.
  void Release() override;
  void Seal() override;
  int64_t Held() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<xsync::WeightedSemaphore> semaphore_;
  int64_t num_bytes_ = 0;
  bool released_ = false;
  bool sealed_ = false;
};

class SemaphoreBasedFetchLimiter final : public FetchLimiter {
 public:
  explicit SemaphoreBasedFetchLimiter(int64_t size)
      : semaphore_(std::make_shared<xsync::WeightedSemaphore>(size)) {}
  std::shared_ptr<FetchRequestLimiter> NewRequestLimiter() override {
    return std::make_shared<SemaphoreBasedFetchRequestLimiter>(semaphore_);
  }
  int64_t Held() const { return semaphore_->Held(); }

 private:
  std::shared_ptr<xsync::WeightedSemaphore> semaphore_;
};

class NoopFetchLimiter final : public FetchLimiter, public FetchRequestLimiter {
 public:
  std::shared_ptr<FetchRequestLimiter> NewRequestLimiter() override {
    return std::make_shared<NoopFetchLimiter>();
  }
  bool AcquireN(const core::Context&, int64_t) override { return true; }
  void Release() override {}
  void Seal() override {}
};

}  // namespace vt::kafka::agent::fetch
