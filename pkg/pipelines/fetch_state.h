#pragma once

// Reading the pipeline state item from the control plane, as the agents do on every poll.

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/pipelines/state.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::pipelines {

// Reads the state item through the stream client: found false when none is stored.
struct FetchedState {
  State state;
  bool found = false;
};
core::Task<core::Result<FetchedState>> FetchPipelineState(core::Context ctx,
                                                          streamclient::StreamClient& client);

}  // namespace vt::pipelines
