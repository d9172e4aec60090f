#pragma once

// Rate limits written as plug-ins, and the rate-limit resources a plug-in reaches by name.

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

}  // namespace morva::pub::service
