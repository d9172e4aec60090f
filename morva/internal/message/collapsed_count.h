#pragma once

// Collapsed counts: how many messages a message stands for after a batch was packed into it
// (an archive of five messages stands for five). Kept in the message's context.

#include <cstdint>

#include "morva/internal/message/batch.h"
#include "morva/internal/message/part.h"
#include "pkg/core/context.h"

namespace morva::message {

// The count stored in the context, or 1 when there is none.
int64_t CtxCollapsedCount(const vt::core::Context& ctx);
inline int64_t CollapsedCount(const Part& p) { return CtxCollapsedCount(p.GetContext()); }
// Whether `derived`, which traces back to `source`, was packed from more messages than source
// stands for (an archive carries the tag of the first message it packed only): what else it holds
// cannot be told apart.
inline bool PackedBeyond(const Part& derived, const Part& source) {
  return CollapsedCount(derived) > CollapsedCount(source);
}
// The sum over the batch (an empty slot counts 1).
int64_t MessageCollapsedCount(Batch& b);
// A context whose count is count plus the context's own count minus 1: packing 5 messages whose
// context stood for 3 makes a message standing for 7.
vt::core::Context CtxWithCollapsedCount(const vt::core::Context& ctx, int64_t count);

}  // namespace morva::message
