#include "morva/internal/component/metrics/timer.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace morva::component::metrics {
namespace {

constexpr auto kRescaleEvery = std::chrono::hours(1);
// How long a bound on the weights serves: the bound exceeds a weight within it by at most
// exp(alpha * window), 1.5 % at the default alpha.
constexpr auto kBoundWindow = std::chrono::seconds(1);

// Orders the heap so that its front holds the lowest priority.
constexpr auto kLowestFirst = [](const auto& a, const auto& b) { return a.priority > b.priority; };

uint64_t Seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

double Timer::Uniform() {
  // splitmix64: a few instructions and eight bytes of state a draw; a reservoir's priorities need
  // no more than evenly spread bits.
  uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // (0, 1]: a zero would give an infinite priority.
  return static_cast<double>((z >> 11) + 1) * 0x1.0p-53;
}

TimerSnapshot::TimerSnapshot(int64_t count, std::vector<int64_t> sample)
    : count_(count), sorted_(std::move(sample)) {
  std::sort(sorted_.begin(), sorted_.end());
}

int64_t TimerSnapshot::Min() const { return sorted_.empty() ? 0 : sorted_.front(); }
int64_t TimerSnapshot::Max() const { return sorted_.empty() ? 0 : sorted_.back(); }

int64_t TimerSnapshot::Sum() const {
  int64_t s = 0;
  for (int64_t v : sorted_) s += v;
  return s;
}

double TimerSnapshot::Mean() const {
  if (sorted_.empty()) return 0;
  double s = 0;
  for (int64_t v : sorted_) s += static_cast<double>(v);
  return s / static_cast<double>(sorted_.size());
}

double TimerSnapshot::StdDev() const {
  if (sorted_.empty()) return 0;
  const double m = Mean();
  double sq = 0;
  for (int64_t v : sorted_) sq += (static_cast<double>(v) - m) * (static_cast<double>(v) - m);
  return std::sqrt(sq / static_cast<double>(sorted_.size()));
}

double TimerSnapshot::Percentile(double q) const {
  const size_t n = sorted_.size();
  if (n == 0) return 0;
  const double pos = q * static_cast<double>(n + 1);
  if (pos < 1) return static_cast<double>(sorted_.front());
  if (pos >= static_cast<double>(n)) return static_cast<double>(sorted_.back());
  const double lower = static_cast<double>(sorted_[static_cast<size_t>(pos) - 1]);
  const double upper = static_cast<double>(sorted_[static_cast<size_t>(pos)]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

std::vector<double> TimerSnapshot::Percentiles(const std::vector<double>& qs) const {
  std::vector<double> out;
  out.reserve(qs.size());
  for (double q : qs) out.push_back(Percentile(q));
  return out;
}

Timer::Timer(vt::core::Clock* clock, size_t size, double alpha)
    : clock_(clock), size_(size == 0 ? 1 : size), alpha_(alpha), rng_(Seed()) {
  start_ = clock_->CoarseNow();
  next_rescale_ = start_ + kRescaleEvery;
  heap_.reserve(size_);
}

void Timer::Update(int64_t ns) {
  if (stopped_) return;
  // The age only weighs the value: a lag of the coarse reading of a few milliseconds changes its
  // weight by a few parts in a hundred thousand.
  const vt::core::TimePoint now = clock_->CoarseNow();
  if (now >= next_rescale_) Rescale(now);
  ++count_;
  const double u = Uniform();
  if (heap_.size() >= size_) {
    // A full sample turns most values away. No weight within the bound's window exceeds the
    // bound's, so a value that the bound's priority does not admit is turned away without its
    // own weight being computed, as that would have turned it away too.
    if (now > bound_until_) NewBound(now);
    if (bound_weight_ / u <= heap_.front().priority) return;
  }
  const double age = std::chrono::duration<double>(now - start_).count();
  const Entry e{std::exp(alpha_ * age) / u, ns};
  if (heap_.size() < size_) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), kLowestFirst);
    return;
  }
  if (e.priority <= heap_.front().priority) return;
  std::pop_heap(heap_.begin(), heap_.end(), kLowestFirst);
  heap_.back() = e;
  std::push_heap(heap_.begin(), heap_.end(), kLowestFirst);
}

void Timer::NewBound(vt::core::TimePoint now) {
  bound_until_ = now + kBoundWindow;
  bound_weight_ = std::exp(alpha_ * std::chrono::duration<double>(bound_until_ - start_).count());
}

void Timer::Rescale(vt::core::TimePoint now) {
  // Landmark moves to now: every priority is divided by exp(alpha * elapsed), which keeps their
  // order and keeps new priorities from overflowing.
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double factor = std::exp(-alpha_ * elapsed);
  for (Entry& e : heap_) e.priority *= factor;
  std::make_heap(heap_.begin(), heap_.end(), kLowestFirst);
  start_ = now;
  next_rescale_ = now + kRescaleEvery;
  bound_until_ = vt::core::TimePoint::min();  // the weights are now from the new start
}

void Timer::AppendSample(std::vector<int64_t>* out) const {
  out->reserve(out->size() + heap_.size());
  for (const Entry& e : heap_) out->push_back(e.value);
}

TimerSnapshot Timer::Snapshot() const {
  std::vector<int64_t> values;
  AppendSample(&values);
  return TimerSnapshot(count_, std::move(values));
}

}  // namespace morva::component::metrics
