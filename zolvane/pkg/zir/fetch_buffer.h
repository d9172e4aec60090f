#pragma once

// Taking a source's buffered fetch: everything at once, or at most n records at a time,
// leaving out paused topics and partitions with their positions unchanged so that their data
// is fetched again after resuming; and the hooks and counters of records entering and leaving
// the buffer.

#include <cstdint>

#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/fetch_request.h"
#include "zolvane/pkg/zir/fetches.h"

namespace zolvane::zir {

// The hook calls and buffered counters of records entering (buffered) or leaving the buffer.
void hookFetchRecords(Client& cl, const Fetch& f, bool buffered, bool polled);

}  // namespace zolvane::zir
