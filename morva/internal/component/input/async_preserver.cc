#include "morva/internal/component/input/async_preserver.h"

#include <map>
#include <set>

#include "morva/internal/batch/error.h"
#include "morva/internal/message/collapsed_count.h"
#include "morva/internal/message/sort_group.h"

namespace morva::component::input {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;
using Shifted = autoretry::Shifted<message::Batch>;

// What the list holds of a batch, in bytes, for its gauge: the raw bytes the messages hold.
// Measured under the list's lock for every batch read, so nothing is serialised for it: a
// message holding only a structured value (a generated document) counts nothing. The messages
// are looked at in place: a handle of each would cost two counted references.
int64_t BatchBytes(message::Batch& b) {
  int64_t n = 0;
  (void)b.Iter([&n](size_t, message::Part& p) {
    n += static_cast<int64_t>(p.HeldBytesLen());
    return vt::core::Error();
  });
  return n;
}

}  // namespace

// Tags the batch read, so that a nack's batch error can be traced back to the messages as they
// were read.
Shifted AsyncPreserver::TaggedReads::Take(Read read) {
  Shifted out;
  if (!read.ok()) {
    out.err = read.error();
    return out;
  }
  out.aFn = std::move(read->ack);
  // A batch of one message needs no tags: whatever a nack names, it replays that message.
  if (read->batch.Len() == 1) {
    out.t = std::move(read->batch);
    return out;
  }
  std::pair<message::SortGroup, message::Batch> tagged = message::NewSortGroup(read->batch);
  out.t = std::move(tagged.second);
  return out;
}

std::pair<message::Batch*, message::AckFunc*> AsyncPreserver::TaggedReads::InPlace(Read& read) {
  if (!read.ok() || read->batch.Len() != 1) return {nullptr, nullptr};
  return {&read->batch, &read->ack};
}

message::Batch ReduceToFailed(message::Batch stored, const Error& err) {
  if (stored.empty()) return stored;
  const batch::Error* be = vt::core::As<batch::Error>(err);
  if (!be || be->IndexedErrors() == 0) return stored;
  std::optional<message::SortGroup> group = message::TopLevelSortGroup(stored.Get(0));
  if (!group) return stored;
  // The group's indexes are positions in the batch as first read; once a nack has reduced it,
  // they no longer match positions in what is stored, so each is looked up by its index.
  std::map<int64_t, size_t> at;
  for (size_t i = 0; i < stored.Len(); ++i) {
    const int64_t index = group->GetIndex(stored.At(i));
    if (index >= 0) at.emplace(index, i);
  }
  std::set<size_t> seen;
  std::vector<message::Part> failed;
  // A failed message packed from several (an archive) carries the tag of the first of them
  // only: which others it holds is unknown, so everything is read again.
  bool packed = false;
  be->WalkPartsNaively([&](size_t, message::Part& part, const Error& e) {
    if (!e) return true;
    auto it = at.find(group->GetIndex(part));
    if (it == at.end()) return true;
    if (message::PackedBeyond(part, stored.At(it->second))) {
      packed = true;
      return false;
    }
    if (seen.insert(it->second).second) failed.push_back(stored.Get(it->second));
    return true;
  });
  if (packed || failed.empty()) return stored;
  return message::Batch(std::move(failed));
}

std::shared_ptr<AsyncPreserver> AsyncPreserver::New(AsyncPtr r, metrics::NamespacedPtr stats,
                                                    vt::core::Clock& clock) {
  std::shared_ptr<AsyncPreserver> p(new AsyncPreserver());
  p->r_ = r;
  autoretry::ListObserver<message::Batch> obs;
  if (stats) {
    obs.replays = stats->GetCounter("retry_list_replayed");
    obs.items = stats->GetGauge("retry_list_items");
    obs.bytes = stats->GetGauge("retry_list_bytes");
    obs.size = BatchBytes;
  }
  p->retry_list_ = autoretry::List<message::Batch, autoretry::KeepBatchCopies, TaggedReads>::New(
      [r](Context ctx) { return r->ReadBatch(std::move(ctx)); }, ReduceToFailed, std::move(obs),
      clock, [r](const Context& ctx) { return r->ReadBatchNow(ctx); });
  return p;
}

Task<Error> AsyncPreserver::Connect(Context ctx) {
  Error err = co_await r_->Connect(ctx);
  if (err && vt::core::Is(err, ErrTypeClosed()) && !retry_list_->Exhausted()) {
    input_closed_.store(1);
    source_ended_.Set();
    co_return Error();
  }
  co_return err;
}

std::optional<vt::core::Result<ReadResult>> AsyncPreserver::ReadOf(Shifted& s) {
  if (s.err) {
    if (vt::core::Is(s.err, autoretry::ErrExhausted())) return ErrTypeClosed();
    if (vt::core::Is(s.err, ErrTypeClosed())) {
      input_closed_.store(1);
      source_ended_.Set();
      return std::nullopt;
    }
    return s.err;
  }
  if (s.t.empty()) {
    // Nothing to deliver: an empty read is done at once, so that it never holds the list open
    // (the reader above never hands an empty batch on, so it would never be answered).
    ReadResult empty;
    empty.ack = message::NoopAck;
    return empty;
  }
  ReadResult out;
  out.batch = std::move(s.t);  // the list's copy: what it keeps for a replay is not shared
  out.ack = std::move(s.aFn);
  return out;
}

std::optional<vt::core::Result<ReadResult>> AsyncPreserver::ReadBatchNow(const Context& ctx) {
  for (;;) {
    if (has_held_.load()) return std::nullopt;
    // A read of one message goes out as the source gave it, with the list's acknowledgement.
    std::optional<Shifted> s;
    std::optional<vt::core::Result<ReadResult>> as_read =
        retry_list_->ShiftNowAsRead(ctx, input_closed_.load() == 0, s);
    if (as_read) return as_read;
    if (!s) return std::nullopt;
    if (!s->err && s->t.empty() && s->aFn && !s->aFn.IsNoop()) {
      std::lock_guard lock(held_mu_);
      held_ = std::move(*s);
      has_held_.store(true);
      return std::nullopt;
    }
    std::optional<vt::core::Result<ReadResult>> read = ReadOf(*s);
    if (read) return read;
  }
}

Task<vt::core::Result<ReadResult>> AsyncPreserver::ReadBatch(Context ctx) {
  for (;;) {
    std::optional<Shifted> s;
    if (has_held_.load()) {
      std::lock_guard lock(held_mu_);
      s = std::move(held_);
      held_.reset();
      has_held_.store(false);
    }
    if (!s) s.emplace(co_await retry_list_->Shift(ctx, input_closed_.load() == 0));
    const bool ack_empty = !s->err && s->t.empty() && s->aFn;
    std::optional<vt::core::Result<ReadResult>> read = ReadOf(*s);
    if (!read) continue;
    if (ack_empty) (void)co_await s->aFn(ctx, Error());
    co_return std::move(*read);
  }
}

Task<Error> AsyncPreserver::Close(Context ctx) {
  (void)retry_list_->Close(ctx);
  co_return co_await r_->Close(ctx);
}

}  // namespace morva::component::input
