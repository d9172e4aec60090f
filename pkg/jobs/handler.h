#pragma once

// The job dispatch: one job Handler for all job types. It checks that the job belongs to the
// virtual cluster of the stream client it was given and passes it to the handler of its type,
// adding nothing to the handler's output or error.

#include "pkg/jobs/types/handler.h"

namespace vt::jobs {

// The kyrel handler may be null (an agent without its Kafka request handler).
types::HandlerPtr NewHandler(types::HandlerPtr compaction, types::HandlerPtr dead_scanner,
                             types::HandlerPtr publish_metrics, types::HandlerPtr kyrel);

}  // namespace vt::jobs
