#include "morva/internal/impl/pure/buffer_memory.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/buffer/config.h"
#include "morva/internal/component/buffer/stream.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/impl/pure/buffer_register.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::pure {

using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

struct measuredBatch {
  message::Batch b;
  int64_t size = 0;
};

// The stored batches one read took: nearly always one.
using takenBatches = absl::InlinedVector<measuredBatch, 1>;

// A read hands out copies of the stored messages, which the pipeline may change and frees. A
// message of up to this many bytes gets a copy of its bytes too: sharing them would have the
// reading side write their count of holders, a line the writer writes for every copy it makes of
// the same bytes (every message, when a mapping or a read buffer gives them all one buffer), so
// that the line would cross cores twice a message. Reading them to copy them leaves the line
// where it is. Longer bytes are shared, their copy costing more than the count.
constexpr size_t kCopiedBytes = 1024;

// A copy of a stored message for a read: its bytes copied when short, else shared.
message::Part ReadCopy(const message::Part& p) {
  const size_t held = p.HeldBytesLen();
  return held != 0 && held <= kCopiedBytes ? p.DeepCopy() : p.ShallowCopy();
}

message::Batch ReadCopy(const message::Batch& b) {
  std::vector<message::Part> out;
  out.reserve(b.Len());
  for (size_t i = 0; i < b.Len(); ++i) out.push_back(ReadCopy(b.At(i)));
  return message::Batch(std::move(out));
}

// The batch handed over to be stored, made the buffer's own, and its size. Each message that
// another handle is also on is replaced by a copy of its own, so that nothing done later through
// a handle the writer kept reaches the stored one; contents are not copied, raw bytes being
// immutable and structured values and metadata copied on write. A message handed over as the
// only handle on it is the buffer's already. The batch's list is reused.
measuredBatch Own(message::Batch b) {
  int64_t n = 0;
  (void)b.Iter([&n](size_t, message::Part& p) -> Error {
    if (!p.SoleHandle()) p = p.ShallowCopy();
    // Bytes already held are measured where they are; only a structured value is serialised.
    const size_t held = p.HeldBytesLen();
    n += static_cast<int64_t>(held != 0 ? held : p.AsBytes().size());
    return Error();
  });
  return measuredBatch{std::move(b), n};
}

// The waiters of one side of the buffer (the reader waiting for batches, or writers waiting for
// room): the event they wait on, made when the first of them parks and taken, to be fired, when
// they are woken.
class parked {
 public:
  vt::core::Event Park() {
    if (!ev_) ev_.emplace();
    return *ev_;
  }
  bool Parked() const { return ev_.has_value(); }
  std::optional<vt::core::Event> Take() { return std::exchange(ev_, std::nullopt); }

 private:
  std::optional<vt::core::Event> ev_;
};

// Events taken under the lock, fired once it is released, each in a turn of its own that any
// free loop thread takes: the reader and the writer are two loops that do not wait for each
// other, and a waiter resumed as a continuation of the waking thread would wait behind that
// thread's own loop for as long as that loop finds work.
struct wakeUps {
  std::optional<vt::core::Event> reader;
  std::optional<vt::core::Event> writers;

  void Fire() {
    for (std::optional<vt::core::Event>* ev : {&reader, &writers}) {
      if (!*ev) continue;
      boost::asio::post(vt::core::Executor::Default().io(),
                        [fired = std::move(**ev)] { fired.Set(); });
      ev->reset();
    }
  }
};

// A reader parked on an empty queue is woken at once only when this much has been stored since
// it parked; short of that, when the writing turn ends. Woken for every write, the reader costs
// the writer a post and another thread's wake-up for each batch, takes that one batch and parks
// again; woken this way, it takes the batches in runs beside the writer, and what the queue
// holds ahead of it stays within these bounds while the writer's turn lasts. Measured with
// 59-byte batches, 512 beat 8 and 64 (generate → memory → drop at 0.55-0.61 against 0.48-0.51 x
// the stream without a buffer).
constexpr int64_t kWakeBatches = 512;
constexpr int64_t kWakeBytes = 1 << 20;

class memoryBuffer final : public component::buffer::ReaderWriter,
                           public std::enable_shared_from_this<memoryBuffer> {
 public:
  // Without batching (enabled false) every read hands out one stored batch as it is, which the
  // count-of-1 batcher would give too, without passing its messages through the batcher; the
  // batches are still counted as that batcher counts them.
  memoryBuffer(int64_t cap, bool batching, batch::policy::Config policy, batch::policy::Deps deps,
               std::unique_ptr<batch::policy::Batcher> batcher)
      : cap_(cap),
        wakeBytes_(std::clamp<int64_t>(cap / 4, 1, kWakeBytes)),
        batching_(batching),
        policy_(std::move(policy)),
        deps_(std::move(deps)),
        batcher_(std::move(batcher)) {
    if (!batching_ && deps_.metrics) {
      byCount_ = deps_.metrics->GetCounterVec("batch_created", {"mechanism"})->With({"count"});
    }
  }

  bool WriteNow(message::Batch& batch) override {
    measuredBatch mb = Own(std::move(batch));
    if (mb.size > cap_) {
      batch = std::move(mb.b);
      return false;
    }
    wakeUps wake;
    bool at_turn_end = false, free_retired = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !RoomLocked(mb.size)) {
        batch = std::move(mb.b);
        return false;
      }
      StoreLocked(std::move(mb), wake, at_turn_end, free_retired);
    }
    Stored(wake, at_turn_end, free_retired);
    return true;
  }

  std::optional<Result<component::buffer::ReadResult>> ReadNow() override {
    if (batching_) return std::nullopt;
    takenBatches sources;
    {
      std::lock_guard read_lock(readMu_);
      if (closed_.load()) return std::nullopt;
      if (ready_.empty()) {
        std::lock_guard lock(mu_);
        if (batches_.empty()) return std::nullopt;
        ready_.swap(batches_);
      }
      // An empty batch queued before the next message is the waiting read's to take along.
      if (ready_.front().b.Len() == 0) return std::nullopt;
      sources.push_back(std::move(ready_.front()));
      ready_.pop_front();
    }
    const int64_t size = sources.front().size;
    return HandOut(std::move(sources), size, true);
  }

  Task<Error> Write(Context, message::Batch batch, component::buffer::AckFunc ack) override {
    measuredBatch mb = Own(std::move(batch));
    if (mb.size > cap_) co_return component::ErrMessageTooLarge();
    bool stored = false;
    bool at_turn_end = false;  // a parked reader is to be woken when this turn ends
    bool free_retired = false;
    while (!stored) {
      wakeUps wake;
      std::optional<vt::core::Event> room;  // made only when the writer parks
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return component::ErrTypeClosed();
        // An acknowledgement frees room without the lock: it adds to freed_ first and then looks
        // for parked writers, and a writer announces itself before it looks at the room again.
        bool room_now = RoomLocked(mb.size);
        if (!room_now) {
          writersParked_.store(true);
          room_now = RoomLocked(mb.size);
        }
        if (room_now) {
          StoreLocked(std::move(mb), wake, at_turn_end, free_retired);
          stored = true;
        } else {
          // Waiting for room ends this turn; a parked reader does not wait for that.
          wake.reader = reader_.Take();
          room = writers_.Park();
        }
      }
      if (stored) {
        Stored(wake, at_turn_end, free_retired);
        break;
      }
      wake.Fire();
      Task<Error> waiting = vt::xsync::AwaitEvent(std::move(*room), Context::Background());
      (void)co_await std::move(waiting);
    }
    // Stored: only now does the input hear that the batch was delivered. Without a function the
    // caller does that itself (StoresOnWrite).
    if (!ack) co_return Error();
    Task<Error> acked = ack(Context::Background(), Error());
    co_return co_await std::move(acked);
  }

  bool StoresOnWrite() const override { return true; }

 private:
  // With mu_ held and room for it: stores mb, taking a parked reader's event into wake once
  // enough has arrived (at_turn_end: it is to be woken when this turn ends instead), and says
  // whether the retired batches are due to be freed.
  void StoreLocked(measuredBatch mb, wakeUps& wake, bool& at_turn_end, bool& free_retired) {
    written_ += mb.size;
    // The count of retired batches moves with every acknowledgement: it is looked at once a run
    // of writes.
    free_retired = ++writesSinceFree_ >= kRetiredRun;
    if (free_retired) writesSinceFree_ = 0;
    parkedBatches_ += 1;
    parkedBytes_ += mb.size;
    batches_.push_back(std::move(mb));
    at_turn_end = ReaderWakeLocked(wake);
  }
  // After a store, with no lock held: the wake-ups it asked for, and the retired batches freed.
  void Stored(wakeUps& wake, bool at_turn_end, bool free_retired) {
    wake.Fire();
    if (at_turn_end) WakeReaderAtTurnEnd();
    if (free_retired) FreeRetired();
  }

 public:
  Task<Result<component::buffer::ReadResult>> Read(Context ctx) override {
    return batching_ ? ReadBatched(std::move(ctx)) : ReadOne(std::move(ctx));
  }

  void EndOfInput() override {
    FreeRetired();
    wakeUps wake;
    {
      std::lock_guard lock(mu_);
      // Announced before the count is read: a last acknowledgement that saw no end of input
      // has already added to freed_.
      end_of_input_.store(true);
      if (HeldLocked() == 0) closed_ = true;
      TakeAllLocked(wake);
    }
    wake.Fire();
  }

  Task<Error> Close(Context) override {
    wakeUps wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      TakeAllLocked(wake);
    }
    wake.Fire();
    co_return Error();
  }

 private:
  // A read through the batcher of the policy.
  Task<Result<component::buffer::ReadResult>> ReadBatched(Context ctx) {
    takenBatches sources;
    int64_t out_size = 0;
    bool timed = false;
    for (;;) {
      std::optional<vt::core::Event> arrived;  // made only when the reader parks
      bool flush = false;
      Duration until = Duration(-1);
      {
        std::lock_guard read_lock(readMu_);
        if (closed_.load() && sources.empty()) co_return component::ErrTypeClosed();
        if (ctx.IsDone()) {
          PutBackLocked(std::move(sources));
          co_return ctx.Err();
        }
        bool ready = timed;
        bool eoi = false;
        while (!ready) {
          if (!TakeStoredLocked(sources.empty(), eoi, arrived)) break;
          measuredBatch mb = std::move(ready_.front());
          ready_.pop_front();
          for (size_t i = 0; i < mb.b.Len(); ++i) {
            if (batcher_->Add(ReadCopy(mb.b.At(i)))) ready = true;
          }
          out_size += mb.size;
          sources.push_back(std::move(mb));
        }
        if (ready || eoi) {
          if (eoi && sources.empty()) co_return component::ErrTypeClosed();
          flush = true;
        } else {
          until = batcher_->UntilNext();
        }
      }
      if (flush) {
        Task<Result<std::optional<message::Batch>>> flushing = batcher_->Flush(ctx);
        Result<std::optional<message::Batch>> flushed = co_await std::move(flushing);
        if (ctx.IsDone()) {
          wakeUps wake;
          {
            std::lock_guard read_lock(readMu_);
            PutBackLocked(std::move(sources));
            std::lock_guard lock(mu_);
            wake.reader = reader_.Take();
          }
          wake.Fire();
          co_return ctx.Err();
        }
        message::Batch out;
        if (flushed.ok() && flushed->has_value()) out = std::move(**flushed);
        if (timed && out.Len() == 0 && sources.empty()) {
          timed = false;
          continue;
        }
        component::buffer::ReadResult res;
        res.batch = std::move(out);
        res.ack = Acker(std::move(sources), out_size);
        co_return res;
      }
      if (until > Duration::zero()) {
        std::pair<Context, vt::core::CancelFunc> bounded =
            vt::core::WithTimeout(ctx, until, *deps_.clock);
        Task<Error> waiting = vt::xsync::AwaitEvent(std::move(*arrived), bounded.first);
        Error werr = co_await std::move(waiting);
        bounded.second();
        if (werr && !ctx.IsDone()) timed = true;
      } else {
        Task<Error> waiting = vt::xsync::AwaitEvent(std::move(*arrived), ctx);
        (void)co_await std::move(waiting);
      }
    }
  }

  // A read without batching: the first stored batch that holds messages (with any empty ones
  // queued before it), as a copy, so the stored one stays intact for a redelivery.
  Task<Result<component::buffer::ReadResult>> ReadOne(Context ctx) {
    takenBatches sources;
    int64_t out_size = 0;
    bool ready = false;
    for (;;) {
      std::optional<vt::core::Event> arrived;  // made only when the reader parks
      {
        std::lock_guard read_lock(readMu_);
        if (closed_.load() && sources.empty()) co_return component::ErrTypeClosed();
        if (ctx.IsDone()) {
          PutBackLocked(std::move(sources));
          co_return ctx.Err();
        }
        bool eoi = false;
        while (!ready) {
          if (!TakeStoredLocked(sources.empty(), eoi, arrived)) break;
          ready = ready_.front().b.Len() > 0;
          out_size += ready_.front().size;
          sources.push_back(std::move(ready_.front()));
          ready_.pop_front();
        }
        if (ready || eoi) {
          if (eoi && sources.empty()) co_return component::ErrTypeClosed();
          break;
        }
      }
      Task<Error> waiting = vt::xsync::AwaitEvent(std::move(*arrived), ctx);
      (void)co_await std::move(waiting);
    }
    // Taken: what is handed out is made outside the lock, which the writer waits on.
    co_return HandOut(std::move(sources), out_size, ready);
  }

  // A read without batching of what was taken (the last of it a batch of messages when ready,
  // else only empty ones): a copy of that batch, counted, and the acknowledgement of them all.
  component::buffer::ReadResult HandOut(takenBatches sources, int64_t out_size, bool ready) {
    component::buffer::ReadResult res;
    if (ready) {
      res.batch = ReadCopy(sources.back().b);
      if (byCount_) byCount_->Incr(1);
    }
    res.ack = Acker(std::move(sources), out_size);
    return res;
  }

  // With readMu_ held: true when ready_ holds a batch, taking every batch stored since the
  // reader last looked there in one go when it is empty. Otherwise false, with eoi set at the end
  // of input and else the reader parked on arrived. At the end of input a reader that holds none
  // ends the buffer (closing it) only once nothing is left unacknowledged: while earlier reads
  // are out, it parks, for a nack puts their batches back to be read again and the last
  // acknowledgement closes the buffer and wakes it. Ending there instead would leave a batch
  // nacked afterwards stored, and its source told it was delivered, with nobody to read it.
  bool TakeStoredLocked(bool holds_none, bool& eoi, std::optional<vt::core::Event>& arrived) {
    if (!ready_.empty()) return true;
    std::lock_guard lock(mu_);
    if (batches_.empty()) {
      eoi = end_of_input_.load();
      if (eoi && holds_none) {
        if (HeldLocked() == 0) {
          closed_.store(true);
        } else {
          eoi = false;
        }
      }
      if (!eoi) arrived = ParkReaderLocked();
      return false;
    }
    ready_.swap(batches_);
    return true;
  }

  // With mu_ held: the bytes stored and not yet acknowledged. freed_ is read first: what it
  // counts was written before.
  int64_t HeldLocked() {
    seenFreed_ = freed_.load();
    return written_ - seenFreed_;
  }

  // With mu_ held: whether size more bytes fit. What was freed is looked at again only when the
  // last look leaves no room, the count being moved by every acknowledgement.
  bool RoomLocked(int64_t size) {
    if (written_ - seenFreed_ + size <= cap_) return true;
    return HeldLocked() + size <= cap_;
  }

  // The event a reader that found nothing to take waits on; counting what arrives starts anew.
  vt::core::Event ParkReaderLocked() {
    parkedBatches_ = 0;
    parkedBytes_ = 0;
    return reader_.Park();
  }

  // After a batch is stored: takes the parked reader's event into wake once enough has arrived
  // since it parked; otherwise true when the reader is parked and nobody has yet asked for it to
  // be woken when the writing turn ends.
  bool ReaderWakeLocked(wakeUps& wake) {
    if (!reader_.Parked()) return false;
    if (parkedBatches_ >= kWakeBatches || parkedBytes_ >= wakeBytes_) {
      wake.reader = reader_.Take();
      return false;
    }
    if (turnEndWake_) return false;
    turnEndWake_ = true;
    return true;
  }

  // Wakes the parked reader once the current turn of this thread ends: a continuation, which
  // the thread runs before it looks for other work, with no other thread woken.
  void WakeReaderAtTurnEnd() {
    std::weak_ptr<memoryBuffer> weak = weak_from_this();
    boost::asio::defer(vt::core::Executor::Default().io(), [weak] {
      std::shared_ptr<memoryBuffer> self = weak.lock();
      if (!self) return;
      std::optional<vt::core::Event> reader;
      {
        std::lock_guard lock(self->mu_);
        self->turnEndWake_ = false;
        reader = self->reader_.Take();
      }
      if (reader) reader->Set();
    });
  }

  // Every waiter, for a change that any of them may need to see.
  void TakeAllLocked(wakeUps& wake) {
    wake.reader = reader_.Take();
    wake.writers = writers_.Take();
    writersParked_.store(false);
  }

  // With readMu_ held: puts taken batches back at the head of the queue, in the order they were
  // taken, and drops what the batcher gathered of them.
  void PutBackLocked(takenBatches sources) {
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
      ready_.push_front(std::move(*it));
    }
    Result<std::unique_ptr<batch::policy::Batcher>> fresh =
        batch::policy::Batcher::New(policy_, deps_);
    if (fresh.ok()) batcher_ = std::move(*fresh);
  }

  // The acknowledgement of a read. The one stored batch of a read without batching travels
  // inside the function itself; only a read of several has them kept apart.
  component::buffer::AckFunc Acker(takenBatches sources, int64_t out_size) {
    std::weak_ptr<memoryBuffer> weak = weak_from_this();
    if (sources.size() == 1) {
      static_assert(sizeof(oneAck) <= component::buffer::AckFunc::kInlineBytes,
                    "kept in place, with no allocation of its own");
      return oneAck{std::move(weak), std::move(sources.front())};
    }
    return manyAck{std::move(weak), std::make_shared<takenBatches>(std::move(sources)), out_size};
  }

  // The acknowledgements answer during the call, without a task. Called once: the one batch
  // moves out of the function.
  struct oneAck {
    std::weak_ptr<memoryBuffer> weak;
    mutable measuredBatch mb;
    message::AckStart Start(const Context&, Error err) const {
      if (std::shared_ptr<memoryBuffer> self = weak.lock()) {
        if (err) {
          self->Requeue(&mb, 1);
        } else {
          self->Retire(std::move(mb.b), mb.size);
          self->Freed(mb.size);
        }
      }
      return {Error(), {}};
    }
  };
  struct manyAck {
    std::weak_ptr<memoryBuffer> weak;
    std::shared_ptr<takenBatches> held;
    int64_t out_size;
    message::AckStart Start(const Context&, Error err) const {
      if (std::shared_ptr<memoryBuffer> self = weak.lock()) {
        if (err) {
          self->Requeue(held->data(), held->size());
        } else {
          held->clear();
          self->Freed(out_size);
        }
      }
      return {Error(), {}};
    }
  };

  // An acknowledged batch, made by the writer's thread, is freed there too, in runs, once every
  // kRetiredRun writes: freed on the acknowledging thread, every message would go back to the
  // writer's allocator arena under its lock while the writer allocates from it. Past the end of
  // input, with the writer waiting for room, or with kRetiredBytes waiting already (the writer
  // may not write again soon), it is freed at once.
  void Retire(message::Batch b, int64_t size) {
    if (end_of_input_.load() || writersParked_.load()) return;
    std::lock_guard lock(retiredMu_);
    if (retiredBytes_ + size > kRetiredBytes) return;
    retiredBytes_ += size;
    retired_.push_back(std::move(b));
    retiredCount_.store(retired_.size(), std::memory_order_relaxed);
  }

  // Frees the retired batches. What waits here was acknowledged since the writer last looked: at
  // most kRetiredBytes of contents, and in a steady stream about kRetiredRun batches.
  void FreeRetired() {
    if (retiredCount_.load(std::memory_order_relaxed) == 0) return;
    std::vector<message::Batch> run;
    {
      std::lock_guard lock(retiredMu_);
      run = std::exchange(retired_, std::move(retiredSpare_));
      retiredBytes_ = 0;
      retiredCount_.store(0, std::memory_order_relaxed);
    }
    run.clear();
    std::lock_guard lock(retiredMu_);
    retiredSpare_ = std::move(run);
  }

  // A nack gives the reader the n batches at taken again, at the head of the queue in the order
  // they were taken; they stay counted, being still stored.
  void Requeue(measuredBatch* taken, size_t n) {
    wakeUps wake;
    {
      std::lock_guard read_lock(readMu_);
      for (size_t i = n; i > 0; --i) ready_.push_front(std::move(taken[i - 1]));
      std::lock_guard lock(mu_);
      wake.reader = reader_.Take();
    }
    wake.Fire();
  }

  // An acknowledgement frees room for the writers and, at the end of input, may close the
  // buffer for the reader. Only parked writers or the end of input take the lock: the reader
  // and the writer meet on it for every batch already.
  void Freed(int64_t out_size) {
    freed_.fetch_add(out_size);
    const bool eoi = end_of_input_.load();
    if (!writersParked_.load() && !eoi) return;
    wakeUps wake;
    {
      std::lock_guard lock(mu_);
      if (eoi && HeldLocked() == 0) {
        closed_ = true;
        wake.reader = reader_.Take();
      }
      wake.writers = writers_.Take();
      writersParked_.store(false);
    }
    wake.Fire();
  }

  static constexpr size_t kRetiredRun = 64;
  static constexpr int64_t kRetiredBytes = 1 << 20;
  static constexpr size_t kLine = 64;

  const int64_t cap_;
  const int64_t wakeBytes_;
  const bool batching_;
  const batch::policy::Config policy_;
  const batch::policy::Deps deps_;
  // What the reader, the writers and the acknowledgements each change for every batch is kept on
  // cache lines of its own, so that none of them pays for the others' writes.
  //
  // The reader's side: batches it took from batches_ in one go, and those put back or nacked, at
  // the head, all ahead of what batches_ holds. Taken before mu_ when both are held.
  alignas(kLine) std::mutex readMu_;
  std::deque<measuredBatch> ready_;
  std::unique_ptr<batch::policy::Batcher> batcher_;
  component::metrics::StatCounterPtr byCount_;  // without batching
  // The writers' side, and the parked reader they wake.
  alignas(kLine) std::mutex mu_;
  std::deque<measuredBatch> batches_;  // stored by the writers since the reader last took them
  parked reader_;                      // the reader, waiting for batches
  parked writers_;                     // writers waiting for room
  int64_t parkedBatches_ = 0;          // stored since the reader last parked
  int64_t parkedBytes_ = 0;
  bool turnEndWake_ = false;  // a wake of the reader at the end of a writing turn is queued
  // Bytes ever stored, changed under mu_; what is stored and not yet acknowledged is that less
  // freed_.
  int64_t written_ = 0;
  int64_t seenFreed_ = 0;       // freed_ as last read under mu_
  size_t writesSinceFree_ = 0;  // writes since the retired batches were last looked at
  // Bytes acknowledged, added to without the lock; on a line of its own, as it moves for every
  // batch.
  alignas(kLine) std::atomic<int64_t> freed_{0};
  // Flags written seldom and read often.
  alignas(kLine) std::atomic<bool> end_of_input_{false};
  std::atomic<bool> closed_{false};         // set under mu_; read under mu_ or readMu_
  std::atomic<bool> writersParked_{false};  // writers_ may hold waiters
  // Acknowledged batches the writer frees; retiredSpare_ keeps the room of the last run.
  alignas(kLine) std::mutex retiredMu_;
  std::vector<message::Batch> retired_;
  std::vector<message::Batch> retiredSpare_;
  int64_t retiredBytes_ = 0;  // guarded by retiredMu_
  std::atomic<size_t> retiredCount_{0};
};

}  // namespace

docs::ComponentSpec MemoryBufferSpec() {
  docs::ComponentSpec s = StablePluginSpec("memory", docs::TypeBuffer, {"Utility"});
  s.Summary =
      "Stores consumed messages in memory and acknowledges them at the input level. During "
      "shutdown morva will make a best attempt at flushing all remaining messages before "
      "exiting cleanly.";
  s.Description =
      "This buffer is appropriate when consuming messages from inputs that do not gracefully "
      "handle back pressure and where delivery guarantees aren't critical.\n\nThis buffer has a "
      "configurable limit, where consumption will be stopped with back pressure upstream if the "
      "total size of messages in the buffer reaches this amount. Since this calculation is only "
      "an estimate, and the real size of messages in RAM is always higher, it is recommended to "
      "set the limit significantly below the amount of RAM available.\n\n## Delivery "
      "Guarantees\n\nThis buffer intentionally weakens the delivery guarantees of the pipeline "
      "and therefore should never be used in places where data loss is unacceptable.\n\n## "
      "Batching\n\nIt is possible to batch up messages sent from this buffer using a batch "
      "policy.";
  docs::FieldSpec policy = batch::policy::FieldSpec();
  policy.Name = "batch_policy";
  policy.Description = "Optionally configure a policy to flush buffered messages in batches.";
  policy.Examples.clear();
  docs::FieldSpecs children = {
      docs::FieldBool("enabled", "Whether to batch messages as they are flushed.")
          .HasDefault(Value::Bool(false))};
  for (const docs::FieldSpec& c : policy.Children) {
    if (c.IsDeprecated) continue;
    children.push_back(c.Name == "count" ? c.HasDefault(Value::Int(0)) : c);
  }
  policy.Children = std::move(children);
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldInt("limit",
                     "The maximum buffer size (in bytes) to allow before applying backpressure "
                     "upstream.")
          .HasDefault(Value::Int(524288000)),
      policy,
  });
  return s;
}

Result<component::buffer::ReaderWriterPtr> NewMemoryBuffer(const docs::ParsedConfig& conf,
                                                           bundle::NewManagementPtr mgr,
                                                           vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(int64_t limit, conf.FieldInt({"limit"}));
  VT_ASSIGN_OR_RETURN(bool enabled, conf.FieldBool({"batch_policy", "enabled"}));
  batch::policy::Config pc;
  pc.Count = 1;
  batch::policy::Deps deps;
  deps.logger = mgr->Logger();
  deps.metrics = mgr->Metrics();
  deps.mapping_env = std::const_pointer_cast<tarquish::Environment>(mgr->TarquEnvironment());
  deps.clock = &clock;
  if (enabled) {
    VT_ASSIGN_OR_RETURN(pc, batch::policy::FromParsed(conf.Namespace({"batch_policy"})));
    for (const Value& v : pc.Processors) {
      VT_ASSIGN_OR_RETURN(component::processor::Config c,
                          component::processor::FromAny(*mgr->Environment(), v));
      VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p, mgr->NewProcessor(c));
      deps.processors.push_back(std::move(p));
    }
  }
  VT_ASSIGN_OR_RETURN(std::unique_ptr<batch::policy::Batcher> b,
                      batch::policy::Batcher::New(pc, deps));
  return component::buffer::ReaderWriterPtr(
      std::make_shared<memoryBuffer>(limit, enabled, std::move(pc), std::move(deps), std::move(b)));
}

Error RegisterMemoryBuffer(bundle::Environment& env) {
  return RegisterBufferOf(env, MemoryBufferSpec(),
                          [](const docs::ParsedConfig& pc, bundle::NewManagementPtr mgr) {
                            return NewMemoryBuffer(pc, std::move(mgr));
                          });
}

}  // namespace morva::impl::pure
