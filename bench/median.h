#pragma once
// The median of a benchmark's repeated figures.

#include <algorithm>
#include <vector>

namespace vt::bench {

// The middle value, or the mean of the two middle ones for an even count; 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace vt::bench
