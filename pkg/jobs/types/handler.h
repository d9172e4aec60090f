#pragma once

// The interface of every background job type. The job runners hand each polled job to one
// Handler (the dispatch), which passes it to the handler of its type.

#include <memory>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::jobs::types {

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs one job: ctx carries the job's time-out, client is the control-plane client of the
  // job's virtual cluster. Returns the job's output or an error; either way nothing of the
  // result reaches the control plane but through the job's acknowledgement. The job must stay
  // alive until the task has completed. Handlers accept concurrent calls.
  virtual core::Task<core::Result<agentpoolpb::JobOutput>> HandleStreamJob(
      core::Context ctx, const agentpoolpb::JobInput& job,
      std::shared_ptr<streamclient::StreamClient> client) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace vt::jobs::types
