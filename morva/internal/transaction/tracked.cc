#include "morva/internal/transaction/tracked.h"

#include <utility>
#include <vector>

#include "morva/internal/batch/error.h"

namespace morva::transaction {

Tracked::Tracked(message::Batch b, message::AckFunc ack)
    : msg_(std::move(b)), group_(message::TagInPlace(msg_)), ack_(std::move(ack)) {}

vt::core::Error Tracked::Resolve(const vt::core::Error& err) {
  const batch::Error* be = vt::core::As<batch::Error>(err);
  if (!err || be == nullptr) return err;
  std::vector<bool> pending(msg_.Len(), true);
  size_t left = msg_.Len();
  // Own positions that failed, each with its first error, in the order they were met.
  std::vector<std::pair<size_t, vt::core::Error>> failed;
  std::vector<bool> failed_at(msg_.Len(), false);
  be->WalkPartsBySource(group_, msg_,
                        [&](size_t i, message::Part&, const vt::core::Error& part_err) {
                          if (part_err && !failed_at[i]) {
                            failed_at[i] = true;
                            failed.emplace_back(i, part_err);
                          }
                          if (pending[i]) {
                            pending[i] = false;
                            --left;
                          }
                          return true;
                        });
  if (failed.size() == 1) return failed.front().second;
  if (!failed.empty()) {
    // One message's error may itself be a batch error naming only that message (a write of it
    // alone); passed up alone it would tell the upstream that the others were delivered.
    batch::Error own = batch::NewError(msg_, failed.front().second);
    for (const auto& f : failed) own.Failed(static_cast<int64_t>(f.first), f.second);
    return own.ToError();
  }
  return left > 0 ? be->Unwrap() : vt::core::Error();
}

vt::core::Task<vt::core::Error> Tracked::Ack(vt::core::Context ctx, vt::core::Error err) {
  // Resolved now, so that the returned task holds nothing of this object.
  return ack_(std::move(ctx), Resolve(err));
}

message::AckStart Tracked::StartAck(const vt::core::Context& ctx, const vt::core::Error& err) {
  return ack_.Start(ctx, Resolve(err));
}

vt::core::Task<void> AckAll(std::vector<Tracked>& tracked, const vt::core::Context& ctx,
                            const vt::core::Error& err) {
  for (Tracked& t : tracked) {
    message::AckStart started = t.StartAck(ctx, err);
    if (!started.now) (void)co_await std::move(started.task);
  }
}

}  // namespace morva::transaction
