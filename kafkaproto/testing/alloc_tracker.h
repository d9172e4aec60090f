#pragma once

// Counts what the process allocates while an Armed lives: the largest single allocation and the
// sum of all of them. Linking alloc_tracker.cc replaces the global operator new of the test
// binary; outside an Armed scope nothing is counted.

#include <cstddef>

namespace kafkaproto::testing {

class Armed {
 public:
  Armed();
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// Of the latest (or current) Armed scope.
size_t LargestAllocation();
size_t TotalAllocated();

}  // namespace kafkaproto::testing
