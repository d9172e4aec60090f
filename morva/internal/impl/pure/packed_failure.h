#pragma once

// Whether a child's batch error can be traced back message by message. A message packed from
// several (an archive) carries the tag of the first of them only, so an error naming it would
// be taken for that first message's alone, and the others it holds would pass for delivered.

#include "morva/internal/batch/error.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/message/sort_group.h"

namespace morva::impl::pure {

// True when a failed message of `be` that `group` traces into `source` was packed from more
// messages than the source message it traces to: the error then holds for the whole of source.
bool FailsPackedMessage(const batch::Error& be, const message::SortGroup& group,
                        const message::Batch& source);

}  // namespace morva::impl::pure
