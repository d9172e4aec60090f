#pragma once

// The agent's budget of request-body bytes, charged as each body's bytes arrive.
//
// A frame announces its size before its bytes come. Charging that size up front would let a
// client that announces a large frame and stops hold the budget from every connection; charging
// only what arrived, without more, would let partly read bodies fill the budget between them and
// wait for each other for good. So a body is granted more bytes only while what is free covers
// the whole rest of it: some body in progress can then always be read to its end, and every
// wait ends when requests give their bodies back or when the waiter's context (its read
// deadline) ends. Waiters are granted in arrival order among those whose rest fits; one that
// does not fit never holds back one that does.

#include <cstdint>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/weighted.h"

namespace vt::kafka::server {

class BodyBudget {
 public:
  explicit BodyBudget(int64_t size);

  // Charges n bytes to a body that still lacks `rest` bytes (n <= rest) once what is free covers
  // `rest`; the context's error when it ends first, with nothing charged. A rest larger than the
  // budget waits until the context ends.
  core::Task<core::Error> Acquire(core::Context ctx, int64_t rest, int64_t n);
  // Charges n bytes at once when what is free covers `rest`.
  bool TryAcquire(int64_t rest, int64_t n) { return bytes_.TryAcquireWhenFree(rest, n); }
  // Gives back n charged bytes; more than are charged stops the process.
  void Release(int64_t n) { bytes_.Release(n); }

  int64_t Size() const { return bytes_.Size(); }
  int64_t Held() const { return bytes_.Held(); }
  // How many acquisitions wait.
  size_t Waiting() const { return bytes_.Waiting(); }

 private:
  xsync::WeightedSemaphore bytes_;
};

}  // namespace vt::kafka::server
