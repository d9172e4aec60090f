#pragma once

// Rate limits written as plug-ins, and the rate-limit resources a plug-in reaches by name.

#include "morva/public/service/component.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

class RateLimit {
 public:
  virtual ~RateLimit() = default;
  // Zero when the caller may proceed now, otherwise how long to wait before asking again.
  virtual vt::core::Task<vt::core::Result<vt::core::Duration>> Access(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
};

// A base for rate limits whose client library blocks (a shared limit kept in a server): the calls
// run on a pool of threads of the limit's own, as many as may call it at once (at least 1).
class BlockingRateLimit : public RateLimit {
 public:
  explicit BlockingRateLimit(int threads = 1) : pool_(threads) {}
  virtual vt::core::Result<vt::core::Duration> AccessBlocking(vt::core::Context ctx) = 0;
  virtual vt::core::Error CloseBlocking(vt::core::Context ctx) = 0;

  vt::core::Task<vt::core::Result<vt::core::Duration>> Access(vt::core::Context ctx) final;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) final;
  BlockingPool& Pool() { return pool_; }

 private:
  BlockingPool pool_;
};

}  // namespace morva::pub::service
