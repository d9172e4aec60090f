#pragma once

// The single-message adapter: for outputs that write one message at a time. A transaction of one
// message passes through unchanged; a larger one is broken into one transaction per message, and
// their results are gathered into one batch error naming the messages that failed.

#include "morva/internal/component/output/interface.h"

namespace morva::component::output {

// Wraps out (usually an async writer); nothing starts before Consume.
StreamedPtr OnlySinglePayloads(StreamedPtr out);

}  // namespace morva::component::output
