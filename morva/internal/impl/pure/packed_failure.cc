/*
 * Walks the failed messages of a batch error, traces each into the source batch and stops at the
 * first one found to be packed.
 */
#include "morva/internal/impl/pure/packed_failure.h"

#include "morva/internal/message/collapsed_count.h"

namespace morva::impl::pure {

bool FailsPackedMessage(const batch::Error& be, const message::SortGroup& group,
                        const message::Batch& source) {
  bool packed = false;
  be.WalkPartsNaively([&](size_t, message::Part& part, const vt::core::Error& err) {
    if (!err) return true;
    const int64_t index = group.GetIndex(part);
    // Messages that cannot be traced to a source position are skipped.
    if (index < 0 || static_cast<size_t>(index) >= source.Len()) return true;
    packed = message::PackedBeyond(part, source.At(static_cast<size_t>(index)));
    return !packed;
  });
  return packed;
}

}  // namespace morva::impl::pure
