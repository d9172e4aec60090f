#pragma once

// The attribute groups that describe a background job and its result in log lines.

#include "pkg/logging/attr.h"
#include "pkg/stream/pb/agentpool.pb.h"

namespace vt::logging {

// stream_job_input: type, id, priority, and a `compaction` or `offload` group for those jobs.
Attr StreamJobInput(const agentpoolpb::JobInput& job);
// stream_job_output: type, id, priority, the `compaction` or `offload` group of the result, and
// an `error` group when the result carries an error.
Attr StreamJobOutput(const agentpoolpb::JobOutput& result);

}  // namespace vt::logging
