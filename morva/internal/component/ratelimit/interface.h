#pragma once

// Rate limits.

#include <memory>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::component::ratelimit {

class V1 {
 public:
  virtual ~V1() = default;
  // Zero grants access now; a positive wait refuses it, to be tried again after that long.
  virtual vt::core::Task<vt::core::Result<vt::core::Duration>> Access(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
};
using V1Ptr = std::shared_ptr<V1>;

}  // namespace morva::component::ratelimit
