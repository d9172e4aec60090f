#pragma once

// The nack preserver: wraps an asynchronous reader so that a batch acknowledged with an error is
// read again (reduced to its failed messages when the error names them) instead of being passed
// to the source, and keeps the input open after the source's end until every batch read has been
// delivered. The source is acknowledged once per batch, and only with success.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "morva/internal/autoretry/list.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/metrics/namespaced.h"

namespace morva::component::input {

class AsyncPreserver final : public Async {
 public:
  // With metrics, counts re-deliveries ("retry_list_replayed") and shows what the list holds
  // ("retry_list_items", and in "retry_list_bytes" the raw bytes of its messages; documents
  // held only in structured form are not serialised to be measured).
  static std::shared_ptr<AsyncPreserver> New(AsyncPtr r, metrics::NamespacedPtr stats = nullptr,
                                             vt::core::Clock& clock = vt::core::SystemClock());

  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<ReadResult>> ReadBatch(vt::core::Context ctx) override;
  std::optional<vt::core::Result<ReadResult>> ReadBatchNow(const vt::core::Context& ctx) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
  // Set once the source has ended; reads then return only re-deliveries.
  vt::core::Event InputEnded() const override { return source_ended_; }

 private:
  AsyncPreserver() = default;

  // The downstream may change messages in place, so it gets copies of its own and a replay
  // sends the messages as they were read.
  // Reads of the source, tagged as the list takes them.
  struct TaggedReads {
    using Read = vt::core::Result<ReadResult>;
    static autoretry::Shifted<message::Batch> Take(Read read);
    // The batch and acknowledgement of a read that goes out as it came (one message, which
    // needs no tags), in place; nulls for any other.
    static std::pair<message::Batch*, message::AckFunc*> InPlace(Read& read);
  };
  std::shared_ptr<autoretry::List<message::Batch, autoretry::KeepBatchCopies, TaggedReads>>
      retry_list_;
  using Shifted = autoretry::Shifted<message::Batch>;
  // The read an item shifted from the list makes; nothing when it tells of the source's end,
  // after which the list is asked again. An empty item's acknowledgement stays in `s`.
  std::optional<vt::core::Result<ReadResult>> ReadOf(Shifted& s);
  // An empty item whose acknowledgement is to be awaited, met by ReadBatchNow, which cannot wait:
  // the next ReadBatch answers it first.
  std::mutex held_mu_;
  std::optional<Shifted> held_;
  std::atomic<bool> has_held_{false};
  std::atomic<int32_t> input_closed_{0};
  vt::core::Event source_ended_;
  AsyncPtr r_;
};

inline std::shared_ptr<AsyncPreserver> NewAsyncPreserver(AsyncPtr r,
                                                         metrics::NamespacedPtr stats = nullptr) {
  return AsyncPreserver::New(std::move(r), std::move(stats));
}

// The nacked batch reduced to the messages the error marks as failed, when it is a batch error
// that names any of them and none of those it marks stands for several (an archive); otherwise
// the batch unchanged.
message::Batch ReduceToFailed(message::Batch stored, const vt::core::Error& err);

}  // namespace morva::component::input
