#include "morva/internal/transaction/tracked.h"

#include <vector>

#include "morva/internal/batch/error.h"

namespace morva::transaction {

Tracked::Tracked(message::Batch b, message::AckFunc ack)
    : Tracked(message::NewSortGroup(b), std::move(ack)) {}

Tracked::Tracked(std::pair<message::SortGroup, message::Batch> tagged, message::AckFunc ack)
    : msg_(std::move(tagged.second)), group_(std::move(tagged.first)), ack_(std::move(ack)) {}

vt::core::Error Tracked::Resolve(const vt::core::Error& err) {
  const batch::Error* be = vt::core::As<batch::Error>(err);
  if (!err || be == nullptr) return err;
  std::vector<bool> pending(msg_.Len(), true);
  size_t left = msg_.Len();
  vt::core::Error first;
  be->WalkPartsBySource(group_, msg_,
                        [&](size_t i, message::Part&, const vt::core::Error& part_err) {
                          if (part_err) {
                            first = part_err;
                            return false;
                          }
                          if (pending[i]) {
                            pending[i] = false;
                            --left;
                          }
                          return left > 0;
                        });
  if (first) return first;
  return left > 0 ? be->Unwrap() : vt::core::Error();
}

vt::core::Task<vt::core::Error> Tracked::Ack(vt::core::Context ctx, vt::core::Error err) {
  // Resolved now, so that the returned task holds nothing of this object.
  return ack_(std::move(ctx), Resolve(err));
}

}  // namespace morva::transaction
