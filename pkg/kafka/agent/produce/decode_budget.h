#pragma once

// The agent-wide budget of decoded produce bytes: what the Produce requests in flight hold once
// their batches are decompressed and decoded (the decompressed bytes and a fixed cost per
// record, the measure of the per-request cap). Requests charge it as they decode, a step at a
// time, and give everything back when they end.

#include <atomic>
#include <cstddef>

namespace vt::kafka::agent::produce {

class DecodeBudget {
 public:
  explicit DecodeBudget(size_t total) : total_(total) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  size_t Total() const { return total_; }
  size_t InUse() const { return used_.load(std::memory_order_acquire); }

  // Takes n bytes for a holder that already has `held` of them. Refused, taking nothing, when
  // the bytes in use would pass the total; a holder that has every byte in use may still take
  // more, so a request alone is bounded by its own cap rather than refused for ever.
  bool TryTake(size_t n, size_t held);
  void Give(size_t n);

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
};

// One request's share of a budget, given back whole when it is destroyed. Used by one task at a
// time (the request's, or the pool thread decoding for it). Without a budget every take
// succeeds.
class DecodeCharge {
 public:
  explicit DecodeCharge(DecodeBudget* budget) : budget_(budget) {}
  ~DecodeCharge() { TrimTo(0); }
  DecodeCharge(const DecodeCharge&) = delete;
  DecodeCharge& operator=(const DecodeCharge&) = delete;

  // Raises what the request holds to `target` bytes; false, holding what it held, when the
  // budget refuses the difference.
  bool TakeTo(size_t target);
  // Gives back what the request holds above `target`.
  void TrimTo(size_t target);
  size_t Held() const { return held_; }

 private:
  DecodeBudget* budget_;
  size_t held_ = 0;
};

}  // namespace vt::kafka::agent::produce
