#pragma once

// The retry list: sits between a consumer and a read function, remembers every item it hands out
// until that item is acknowledged without error, queues nacked items (optionally reduced by a
// mutator) for re-delivery, serves re-deliveries before new reads, and acknowledges the source
// only on success. It reads ahead by at most one item.
//
// Re-deliveries come in the order the nacks arrived. An item is re-delivered twice at once;
// from its third re-delivery on, each waits first (about 1 ms, growing by 10 % up to 1 s, ± 50 %).
// No wait and no acknowledgement of the source runs under the list's lock, so acknowledgements
// never stall behind a re-delivery's wait and a source acknowledgement may call back into it. A
// success takes no lock at all: it is often answered on another thread than the one reading, once
// for every item, and would meet the reader at the lock each time.

#include <atomic>
#include <boost/asio/defer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/message/transaction.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/handle_copies.h"
#include "pkg/xretry/exponential.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/wait.h"

namespace morva::autoretry {

using AckFunc = message::AckFunc;

// "retry list is exhausted"
const vt::core::Error& ErrExhausted();

// An item with the acknowledgement to use for it, or the error that came instead (with whatever
// item and acknowledgement the read returned along with it).
template <class T>
struct Shifted {
  T t{};
  AckFunc aFn;
  vt::core::Error err;
};

// What the list reports about itself; every field may be left empty.
template <class T>
struct ListObserver {
  component::metrics::StatCounterPtr replays;  // re-deliveries
  component::metrics::StatGaugePtr items;  // items handed out and not yet acknowledged successfully
  component::metrics::StatGaugePtr bytes;  // their size, by `size`
  // Given the item in place, so that it may look at its parts without handles of their own.
  std::function<int64_t(T&)> size;
};

// How the list keeps the items it hands out, and what it hands out of them: the item itself,
// handed out as plain copies.
template <class T>
struct KeepAsRead {
  using Stored = T;
  // What to keep of an item read; `read` is then handed out.
  static Stored Keep(T& read) { return read; }
  // What a re-delivery hands out.
  static T HandOut(const Stored& s) { return s; }
  // The item as kept, and back, for the mutator.
  static T Take(Stored s) { return s; }
  static Stored Put(T t) { return t; }
};

// For batches whose receivers may change their messages in place: every delivery hands out
// messages of its own, and what is kept is the messages as read, so that a re-delivery sends them
// as they were read. A read goes out as read (no copy of it is made) and is kept as the snapshots
// of its messages: a batch of one message, the common read, inside the list's own record of it,
// a larger one as one array of them rather than a message record each. A re-delivery, which is
// rare, makes the messages again from them; what a mutator leaves of a larger batch is kept as
// that batch, which is the list's own. A message holding nothing but a structured value (a
// generated document) is kept smaller still, as that value and its context.
struct KeepBatchCopies {
  using Stored =
      std::variant<message::PartSnapshot, message::Batch, std::vector<message::PartSnapshot>>;
  struct Small {
    message::Value value;
    vt::core::Context ctx;
  };
  static Stored Keep(message::Batch& read) {
    if (read.Len() == 1) return read.Get(0).Snapshot();
    std::vector<message::PartSnapshot> kept;
    kept.reserve(read.Len());
    (void)read.Iter([&kept](size_t, message::Part& p) {
      kept.push_back(p.Snapshot());
      return vt::core::Error();
    });
    return kept;
  }
  // The smaller form of what Keep would keep, when the read fits it.
  static std::optional<Small> KeepSmall(message::Batch& read) {
    std::optional<Small> small;
    if (read.Len() != 1) return small;
    // The message in place: a handle of its own would cost two counted references.
    (void)read.Iter([&small](size_t, message::Part& p) {
      // No raw bytes, error or metadata beside the value, which is then there without a parse.
      if (p.HeldBytesLen() != 0 || p.IsEmpty() || p.ErrorGet() || p.HasMetadata()) {
        return vt::core::Error();
      }
      vt::core::Result<const message::Value*> v = p.AsStructured();
      if (v.ok()) small.emplace(Small{**v, p.GetContext()});
      return vt::core::Error();
    });
    return small;
  }
  static message::Batch HandOut(const Stored& s) {
    if (const auto* p = std::get_if<message::PartSnapshot>(&s)) return Of(p->Make());
    if (const auto* v = std::get_if<std::vector<message::PartSnapshot>>(&s)) return Made(*v);
    return std::get<message::Batch>(s).ShallowCopy();
  }
  static message::Batch HandOut(const Small& s) {
    message::Part p;
    p.SetStructured(s.value);
    return Of(p.WithContext(s.ctx));
  }
  static message::Batch Take(Stored s) {
    if (const auto* p = std::get_if<message::PartSnapshot>(&s)) return Of(p->Make());
    if (const auto* v = std::get_if<std::vector<message::PartSnapshot>>(&s)) return Made(*v);
    return std::get<message::Batch>(std::move(s));
  }
  static message::Batch Take(const Small& s) { return HandOut(s); }
  static Stored Put(message::Batch b) {
    if (b.Len() == 1) return b.Get(0).Snapshot();
    return b;
  }

 private:
  static message::Batch Made(const std::vector<message::PartSnapshot>& kept) {
    std::vector<message::Part> parts;
    parts.reserve(kept.size());
    for (const message::PartSnapshot& p : kept) parts.push_back(p.Make());
    return message::Batch(std::move(parts));
  }
  static message::Batch Of(message::Part p) {
    std::vector<message::Part> one;
    one.push_back(std::move(p));
    return message::Batch(std::move(one));
  }
};

// What the read function gives and how the list takes it: by default the item with its
// acknowledgement, as the list keeps it.
template <class T>
struct ReadsShifted {
  using Read = Shifted<T>;
  static Shifted<T> Take(Read r) { return r; }
  static std::pair<T*, AckFunc*> InPlace(Read& r) {
    if (r.err) return {nullptr, nullptr};
    return {&r.t, &r.aFn};
  }
};

template <class T, class Keeping = KeepAsRead<T>, class Source = ReadsShifted<T>>
class List : public std::enable_shared_from_this<List<T, Keeping, Source>> {
 public:
  // Source::Take turns what it gives into what the list keeps, in the background read's own
  // frame: a read that needs converting takes no coroutine of its own for it.
  using ReadFunc = std::function<vt::core::Task<typename Source::Read>(vt::core::Context)>;
  using MutatorFunc = std::function<T(T, const vt::core::Error&)>;
  // The read the read function would give next, when it is there without waiting; nothing
  // otherwise (the read function then gives it).
  using ReadNowFunc = std::function<std::optional<typename Source::Read>(const vt::core::Context&)>;

  // Nothing runs before the first Shift. No mutator keeps nacked items as they are. With
  // `read_now`, a read that is there at once is taken on the shifting thread, without resuming
  // the background reads (it is never called while one of theirs is in flight).
  static std::shared_ptr<List> New(ReadFunc reader, MutatorFunc mutator = nullptr,
                                   ListObserver<T> obs = {},
                                   vt::core::Clock& clock = vt::core::SystemClock(),
                                   ReadNowFunc read_now = nullptr) {
    std::shared_ptr<List> l(new List(clock));
    l->reads_ = std::make_shared<Reads>();
    l->reads_->reader = std::move(reader);
    l->read_now_ = std::move(read_now);
    l->reads_->ctx = l->read_ctx_;
    l->mutator_ = mutator ? std::move(mutator) : [](T t, const vt::core::Error&) { return t; };
    l->obs_ = std::move(obs);
    l->weak_selves_ = vt::core::HandleCopies<std::weak_ptr<List>>(l);
    return l;
  }

  ~List() {
    read_done_();
    StopReads();
  }

  // The next item to hand on: a queued re-delivery first, else a completed read (started here
  // when reading is enabled and none runs). The context's error when it ends first; a read's own
  // error unchanged; ErrExhausted when reading is disabled and nothing is left.
  vt::core::Task<Shifted<T>> Shift(vt::core::Context ctx, bool enable_read) {
    std::optional<Shifted<T>> now = ShiftNow(ctx, enable_read);
    if (now) co_return std::move(*now);
    std::shared_ptr<List> self = this->shared_from_this();
    // Counted before the first look under the lock, so that the success that empties the list
    // either is seen by that look or sees this Shift waiting (Release).
    DryWait dry(enable_read ? nullptr : &dry_waiting_);
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<Shifted<T>> ready = TakeReadyLocked(ctx, enable_read);
      if (ready) co_return std::move(*ready);
      if (!replaying_ && !pending_retry_.empty()) {
        // The head is due a wait before its re-delivery (TakeReadyLocked hands out the others).
        const vt::core::Duration wait = NextWaitLocked(*pending_retry_.front());
        std::optional<vt::core::Event> wake;
        if (wait > vt::core::Duration(0)) {
          // The entry stays at the head of the queue while it waits, so that nothing overtakes
          // it and a cancelled wait loses nothing.
          replaying_ = true;
          lock.unlock();
          vt::core::Error slept = co_await vt::xsync::AwaitSleep(ctx, wait, clock_);
          lock.lock();
          replaying_ = false;
          wake = TakeWakeLocked();
          if (slept) {
            lock.unlock();
            Fire(wake);
            co_return Failed(slept);
          }
        }
        Shifted<T> out = HandOutHeadLocked();
        lock.unlock();
        Fire(wake);
        co_return out;
      }
      vt::core::Event changed = changed_;
      ++shift_waiting_;
      lock.unlock();
      (void)co_await vt::xsync::AwaitEvent(changed, ctx);
      lock.lock();
      --shift_waiting_;
    }
  }

  // What Shift gives when it would give it without waiting (a read that completes on this
  // thread included); nothing when it would wait. After nothing, Shift waits for the read this
  // call asked for, asking for none of its own, so the list has one consumer: calls of Shift and
  // ShiftNow never overlap.
  std::optional<Shifted<T>> ShiftNow(const vt::core::Context& ctx, bool enable_read) {
    std::unique_lock lock(mu_);
    std::optional<vt::core::Event> wake;
    if (enable_read && read_in_flight_ == 0 && !pending_read_) {
      std::optional<Shifted<T>> now = ReadNowLocked(lock, wake);
      return EndReadNowLocked(lock, ctx, std::move(now), wake);
    }
    std::optional<Shifted<T>> out = TakeReadyLocked(ctx, enable_read);
    lock.unlock();
    Fire(wake);
    return out;
  }

  // ShiftNow for a source whose reads may go out in the form the source gives them
  // (Source::InPlace gives their item and acknowledgement): a read there at once that nothing is
  // to go before is handed out as it came, the list's acknowledgement put in place of the
  // source's, and no Shifted is made of it. Anything else is what ShiftNow would give, in
  // `shifted`, and nothing is returned.
  std::optional<typename Source::Read> ShiftNowAsRead(const vt::core::Context& ctx,
                                                      bool enable_read,
                                                      std::optional<Shifted<T>>& shifted) {
    if (enable_read && QuietForReadNow()) {
      // Nobody waits for the read's start, so it takes no fence; its end is released after the
      // entry is counted, which Exhausted reads after it.
      read_in_flight_.store(1, std::memory_order_relaxed);
      std::optional<typename Source::Read> got = read_now_(reads_->ctx);
      if (got) {
        std::pair<T*, AckFunc*> in_place = Source::InPlace(*got);
        if (in_place.first != nullptr && !ctx.IsDone() && retries_queued_.load() == 0) {
          AdoptItem(*in_place.first, *in_place.second);
          read_in_flight_.store(0, std::memory_order_release);
          return got;
        }
      }
      // Any other read ends as ShiftNow's does.
      std::optional<Shifted<T>> now;
      if (got) now.emplace(Source::Take(std::move(*got)));
      std::unique_lock lock(mu_);
      read_in_flight_ = 0;
      std::optional<vt::core::Event> wake;
      if (now) wake = TakeWakeLocked();
      shifted = EndReadNowLocked(lock, ctx, std::move(now), wake);
      return std::nullopt;
    }
    shifted = ShiftNow(ctx, enable_read);
    return std::nullopt;
  }

  // No read in flight, nothing handed out awaiting success, no re-delivery queued (a completed
  // read not yet handed out does not count).
  bool Exhausted() const {
    std::lock_guard lock(mu_);
    // The read in flight first: a read handed out without the lock is counted in flight until
    // its entry is.
    return read_in_flight_.load() == 0 && InFlight() == 0 && pending_retry_.empty();
  }

  // Asks a read in flight to stop; waits for nothing. What is queued or handed out is not
  // acknowledged to the source.
  vt::core::Error Close(const vt::core::Context&) {
    read_done_();
    StopReads();
    return vt::core::Error();
  }

 private:
  using Stored = typename Keeping::Stored;

  // What Keeping keeps of the reads that fit its smaller form (Keeping::Small), when it has one.
  struct NoSmall {};
  static auto SmallType() {
    if constexpr (requires { typename Keeping::Small; }) {
      return std::type_identity<typename Keeping::Small>();
    } else {
      return std::type_identity<NoSmall>();
    }
  }
  using Small = typename decltype(SmallType())::type;
  static constexpr bool kKeepsSmall = !std::is_same_v<Small, NoSmall>;
  // A small entry keeps what a nack leaves of its item in the smaller form when it fits, else
  // out of line.
  using SmallKept = std::variant<Small, std::unique_ptr<Stored>>;

  // An item handed out and not yet acknowledged successfully; one is held for every message in
  // flight, so it is one allocation of its own counting its references itself, of the shape the
  // item needs (EntryOf). The list it belongs to is held by its acknowledgement (BoundAck), not
  // here, and the source's acknowledgement only by the entries of reads that have one to answer:
  // a generated message has nothing to answer.
  struct Entry {
    // Changed under the list's lock, and cleared by a success without it.
    std::atomic<int64_t> size{0};
    std::atomic<uint32_t> refs{1};
    // The deliveries so far in the low bits and the waits before them above (both changed under
    // the list's lock, each stopping at its largest value), the shape (kAcked, kSmall; set at its
    // start), and kDone once a success has been answered (set without the lock).
    std::atomic<uint32_t> state{0};
    static constexpr uint32_t kDeliveries = (1u << 16) - 1;
    static constexpr int kWaitsShift = 16;
    static constexpr uint32_t kWaits = 0xffu << kWaitsShift;
    static constexpr uint32_t kSmall = 1u << 29;
    static constexpr uint32_t kAcked = 1u << 30;
    static constexpr uint32_t kDone = 1u << 31;

    // An entry of the shape its item and acknowledgement need.
    static Entry* New(T& read, AckFunc&& ack) {
      const bool acked = ack && !ack.IsNoop();
      if constexpr (kKeepsSmall) {
        if (std::optional<Small> small = Keeping::KeepSmall(read)) {
          SmallKept kept(std::in_place_index<0>, std::move(*small));
          if (acked) return new EntryOf<SmallKept, true>(std::move(kept), std::move(ack));
          return new EntryOf<SmallKept, false>(std::move(kept));
        }
      }
      if (acked) return new EntryOf<Stored, true>(Keeping::Keep(read), std::move(ack));
      return new EntryOf<Stored, false>(Keeping::Keep(read));
    }
    // Calls f with the entry as its own shape.
    template <class F>
    static decltype(auto) Visit(Entry& e, F&& f) {
      const uint32_t shape = e.state.load(std::memory_order_relaxed);
      if constexpr (kKeepsSmall) {
        if ((shape & kSmall) != 0) {
          if ((shape & kAcked) != 0) return f(static_cast<EntryOf<SmallKept, true>&>(e));
          return f(static_cast<EntryOf<SmallKept, false>&>(e));
        }
      }
      if ((shape & kAcked) != 0) return f(static_cast<EntryOf<Stored, true>&>(e));
      return f(static_cast<EntryOf<Stored, false>&>(e));
    }
    static void Delete(Entry* e) {
      Visit(*e, [](auto& of) { delete &of; });
    }
    // The source's acknowledgement, or nothing when there is none to answer.
    const AckFunc* SourceAck() {
      return Visit(*this, [](auto& of) -> const AckFunc* {
        if constexpr (std::is_same_v<decltype(of.aFn), AckFunc>) {
          return &of.aFn;
        } else {
          return nullptr;
        }
      });
    }
    // What a re-delivery hands out.
    T HandOut() {
      return Visit(*this, [](auto& of) { return HandOutOf(of.t); });
    }
    // The item as kept, for the mutator.
    T Take() {
      return Visit(*this, [](auto& of) { return TakeOf(of.t); });
    }
    // Keeps `t` in place of the item, in the form the entry's shape takes.
    void Put(T t) {
      Visit(*this, [&t](auto& of) { PutOf(of.t, std::move(t)); });
    }

    int64_t Attempts() const { return state.load(std::memory_order_relaxed) & kDeliveries; }
    void CountAttempt() {
      if ((state.load(std::memory_order_relaxed) & kDeliveries) != kDeliveries) {
        state.fetch_add(1, std::memory_order_relaxed);
      }
    }
    int Waits() const {
      return static_cast<int>((state.load(std::memory_order_relaxed) & kWaits) >> kWaitsShift);
    }
    // Up to `most`, which fits the waits' bits.
    void CountWait(int most) {
      if (Waits() < most) state.fetch_add(1u << kWaitsShift, std::memory_order_relaxed);
    }
    bool Done() const { return (state.load() & kDone) != 0; }
    // Whether this call made it done.
    bool MarkDone() { return (state.fetch_or(kDone) & kDone) == 0; }

   protected:
    explicit Entry(uint32_t shape) : state(shape) {}

   private:
    static T HandOutOf(const Stored& s) { return Keeping::HandOut(s); }
    static T HandOutOf(const SmallKept& s) {
      if (const Small* small = std::get_if<0>(&s)) return Keeping::HandOut(*small);
      return Keeping::HandOut(*std::get<1>(s));
    }
    static T TakeOf(const Stored& s) { return Keeping::Take(s); }
    static T TakeOf(const SmallKept& s) {
      if (const Small* small = std::get_if<0>(&s)) return Keeping::Take(*small);
      return Keeping::Take(*std::get<1>(s));
    }
    static void PutOf(Stored& s, T t) { s = Keeping::Put(std::move(t)); }
    static void PutOf(SmallKept& s, T t) {
      if constexpr (kKeepsSmall) {
        if (std::optional<Small> small = Keeping::KeepSmall(t)) {
          s.template emplace<0>(std::move(*small));
          return;
        }
      }
      s.template emplace<1>(std::make_unique<Stored>(Keeping::Put(std::move(t))));
    }
  };
  struct NoAck {};
  template <class Kept, bool kAcked>
  struct EntryOf final : Entry {
    static constexpr uint32_t kShape =
        (std::is_same_v<Kept, SmallKept> ? Entry::kSmall : 0) | (kAcked ? Entry::kAcked : 0);
    explicit EntryOf(Kept&& item) : Entry(kShape), t(std::move(item)) {}
    EntryOf(Kept&& item, AckFunc&& ack) : Entry(kShape), aFn(std::move(ack)), t(std::move(item)) {}
    [[no_unique_address]] std::conditional_t<kAcked, AckFunc, NoAck> aFn;
    Kept t;
  };

  // A counted reference to an entry.
  class EntryRef {
   public:
    explicit EntryRef(Entry* adopted) noexcept : e_(adopted) {}
    EntryRef(const EntryRef& o) noexcept : e_(o.e_) {
      if (e_ != nullptr) e_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    EntryRef(EntryRef&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
    EntryRef& operator=(EntryRef o) noexcept {
      std::swap(e_, o.e_);
      return *this;
    }
    // The last reference needs no read-modify-write: nobody else holds one to copy from.
    ~EntryRef() {
      if (e_ == nullptr) return;
      if (e_->refs.load(std::memory_order_acquire) == 1 ||
          e_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Entry::Delete(e_);
      }
    }
    Entry* operator->() const noexcept { return e_; }
    Entry& operator*() const noexcept { return *e_; }

   private:
    Entry* e_;
  };

  explicit List(vt::core::Clock& clock) : clock_(clock) {
    std::pair<vt::core::Context, vt::core::CancelFunc> rc =
        vt::core::WithCancel(vt::core::Context());
    read_ctx_ = rc.first;
    read_done_ = rc.second;
  }

  // With mu_ held: the wait before the next delivery of `e` (one of the late ones), as a back-off
  // of its own would give it after the waits `e` had before. The entries share one back-off, made
  // at the first late delivery, that gives the wait after a count of waits, so that an entry keeps
  // only its count (a back-off carries a random generator of a few KiB).
  vt::core::Duration NextWaitLocked(Entry& e) {
    if (!boff_) boff_.emplace(EntrySettings(), clock_);
    const int before = e.Waits();
    e.CountWait(kMaxWaitSteps);
    return boff_->WaitAfter(static_cast<uint64_t>(before));
  }
  // The interval has grown to its maximum after this many waits (1 ms × 1.1^73 > 1 s), so no
  // count beyond it changes a wait.
  static constexpr int kMaxWaitSteps = 73;
  static_assert(kMaxWaitSteps <= (Entry::kWaits >> Entry::kWaitsShift));

  static vt::xretry::ExponentialSettings EntrySettings() {
    vt::xretry::ExponentialSettings s;
    s.initial_interval = std::chrono::milliseconds(1);
    s.multiplier = 1.1;
    s.max_interval = std::chrono::seconds(1);
    s.max_elapsed_time = vt::core::Duration(0);
    return s;
  }

  static Shifted<T> Failed(vt::core::Error err) {
    Shifted<T> s;
    s.err = std::move(err);
    return s;
  }

  // Starts the background reads, or resumes them parked, for one read; with mu_ held, which it
  // lets go meanwhile: the read may run on this very thread before the hand-over returns.
  void RequestReadLocked(std::unique_lock<std::mutex>& lock) {
    if (reads_->stopped.load()) {
      // The list is closed: the read is refused as a read with the closed context would be.
      vt::core::Error closed = read_ctx_.Err();
      pending_read_.emplace(Failed(closed ? closed : vt::core::ErrCanceled()));
      return;
    }
    read_in_flight_ = 1;
    const bool start = !reads_started_;
    reads_started_ = true;
    std::optional<ParkedHandler> resume;
    vt::core::asio::any_io_executor resume_ex;
    if (!start) {
      if (parked_) {
        resume.emplace(std::move(*parked_));
        parked_.reset();
        reads_->resume_to_read.store(true, std::memory_order_relaxed);
        resume_ex = std::move(parked_ex_);
      } else {
        asked_ = true;
      }
    }
    lock.unlock();
    if (start) vt::core::Executor::Default().Spawn(ReadLoop(reads_, this->weak_from_this()));
    if (resume) {
      // Run here when this thread runs the loop's executor, as a dispatch would, within the
      // bound on nested inline resumptions that the hand-over queues share.
      vt::xsync::detail::Resume(std::move(*resume), resume_ex,
                                vt::xsync::detail::Resumption::kInline);
    }
    lock.lock();
  }

  // With mu_ held, which it lets go meanwhile, and only while no read is in flight (the background
  // reads are parked between reads, or not started): the read the source has without waiting,
  // or nothing. The read is counted in flight while it runs, so that no other read is asked for
  // meanwhile and a source's reads never overlap; the caller hands it out, or stores it as the
  // background reads store theirs, by the same rules as a background read.
  std::optional<Shifted<T>> ReadNowLocked(std::unique_lock<std::mutex>& lock,
                                          std::optional<vt::core::Event>& wake) {
    std::optional<Shifted<T>> r;
    if (!read_now_ || reads_->stopped.load()) return r;
    read_in_flight_ = 1;
    lock.unlock();
    std::optional<typename Source::Read> got = read_now_(reads_->ctx);
    if (got) r.emplace(Source::Take(std::move(*got)));
    lock.lock();
    read_in_flight_ = 0;
    if (r) wake = TakeWakeLocked();
    return r;
  }

  // Whether the read the source has without waiting may be taken without the lock: no read in
  // flight, nothing stored or queued to go before it, reading not stopped. Only the consumer
  // starts reads and stores or takes what they give, and the background reads store theirs before
  // they stop counting in flight, so once none is in flight what is stored changes only here; a
  // nack queued meanwhile is looked for again after the read.
  bool QuietForReadNow() const {
    return read_now_ && read_in_flight_.load() == 0 && !pending_read_ && !replaying_ &&
           retries_queued_.load() == 0 && !reads_->stopped.load();
  }

  // With mu_ held, after a read there at once (`now`; nothing when the source had none): the read
  // handed out straight when nothing is to go before it, as TakeReadyLocked would, else stored
  // (or a background read asked for) and what is ready handed out. Lets go of the lock.
  std::optional<Shifted<T>> EndReadNowLocked(std::unique_lock<std::mutex>& lock,
                                             const vt::core::Context& ctx,
                                             std::optional<Shifted<T>> now,
                                             std::optional<vt::core::Event>& wake) {
    std::optional<Shifted<T>> out;
    if (now && !ctx.IsDone() && !replaying_ && pending_retry_.empty() && !now->err) {
      out.emplace(Adopt(std::move(*now)));
    } else {
      if (now) {
        pending_read_.emplace(std::move(*now));
      } else {
        RequestReadLocked(lock);
      }
      out = TakeReadyLocked(ctx, true);
    }
    lock.unlock();
    Fire(wake);
    return out;
  }

  // With mu_ held: what Shift gives without waiting, or nothing (also when the head of the
  // re-deliveries is due a wait first, which Shift then takes).
  std::optional<Shifted<T>> TakeReadyLocked(const vt::core::Context& ctx, bool enable_read) {
    if (!enable_read && read_in_flight_ == 0 && InFlight() == 0 && pending_retry_.empty()) {
      return Failed(ErrExhausted());
    }
    if (ctx.IsDone()) return Failed(ctx.Err());
    if (replaying_) return std::nullopt;
    if (!pending_retry_.empty()) {
      if (pending_retry_.front()->Attempts() + 1 > 2) return std::nullopt;
      return HandOutHeadLocked();
    }
    if (!pending_read_) return std::nullopt;
    Shifted<T> r = std::move(*pending_read_);
    pending_read_.reset();
    if (r.err) return r;
    return Adopt(std::move(r));
  }

  // With mu_ held: the head of the re-deliveries, handed out again.
  Shifted<T> HandOutHeadLocked() {
    EntryRef e = std::move(pending_retry_.front());
    pending_retry_.pop_front();
    retries_queued_.fetch_sub(1);
    e->CountAttempt();
    if (obs_.replays) obs_.replays->Incr(1);
    ShowCounts();
    Shifted<T> out;
    out.t = e->HandOut();
    out.aFn = BoundAck(std::move(e), WeakSelf());
    return out;
  }

  // Replaces the change event, returning the old one to fire once the lock is released.
  // Nothing when no Shift waits: most changes (a read stored, an acknowledgement) find nobody
  // waiting, and a new event is an allocation.
  std::optional<vt::core::Event> TakeWakeLocked() {
    if (shift_waiting_ == 0) return std::nullopt;
    std::optional<vt::core::Event> old = std::move(changed_);
    changed_ = vt::core::Event();
    return old;
  }
  static void Fire(const std::optional<vt::core::Event>& wake) {
    if (wake) wake->Set();
  }

  // Without a size function every entry counts nothing. Called on the answering side (a success
  // or a nack), whose changes of the size count as taken away.
  void NoteSize(Entry& e, int64_t new_size) {
    if (!obs_.size) return;
    // Most entries count nothing from start to end (a message holding no raw bytes): no
    // read-modify-write for them. A success clearing the size and a nack setting it both write
    // before they look at the other's mark (MarkDone, Done), so one of them sees what to clear.
    if (new_size == 0 && e.size.load() == 0) return;
    bytes_taken_.fetch_sub(new_size - e.size.exchange(new_size));
  }

  // Items handed out and not yet answered with success: what the consumer added less what the
  // successes took away. The successes are read first: they never pass the additions, so the
  // difference is never below the count as it stood at that first read, and 0 only when it was 0.
  int64_t InFlight() const {
    const int64_t taken = taken_.load();
    return added_.load() - taken;
  }
  int64_t HeldBytes() const {
    const int64_t taken = bytes_taken_.load();
    return bytes_added_.load() - taken;
  }

  // Sets the gauges to the counts as they stand. Changes come from both sides without a common
  // lock, so a gauge may be set from an older value after a newer one: each setter looks again
  // after its set and sets once more when the count moved meanwhile.
  void ShowCounts() const {
    Show(obs_.items, [this] { return InFlight(); });
    Show(obs_.bytes, [this] { return HeldBytes(); });
  }
  template <class Count>
  static void Show(const component::metrics::StatGaugePtr& g, Count count) {
    if (!g) return;
    for (int64_t now = count();;) {
      g->Set(now);
      const int64_t again = count();
      if (again == now) return;
      now = again;
    }
  }
  // The successes show the counts every this many, and whenever one leaves the list empty; the
  // consumer shows them at every item it hands out, re-deliveries included. Reading both sides'
  // counts for every success would take the consumer's line from it each time; this keeps the
  // gauges with the consumer while both sides run, and still shows the list as it stands once it
  // has run dry (while successes drain a list that is not read, they lag by fewer than this many).
  static constexpr int64_t kShowEvery = 64;

  // Counts a Shift with reading off for its life.
  class DryWait {
   public:
    explicit DryWait(std::atomic<int64_t>* n) : n_(n) {
      if (n_ != nullptr) n_->fetch_add(1);
    }
    DryWait(const DryWait&) = delete;
    DryWait& operator=(const DryWait&) = delete;
    ~DryWait() {
      if (n_ != nullptr) n_->fetch_sub(1);
    }

   private:
    std::atomic<int64_t>* n_;
  };

  // The background reads: one task for the list's life, started by the first read and ended
  // by Close or the list's end. Between reads it is parked, holding no reference to the list;
  // asking for a read resumes it on the asking thread (when that thread runs its executor): a
  // read that completes at once costs no trip through the scheduler, and one that waits goes on
  // in the background. Only one read is asked for at a time (read_in_flight_), so a request
  // never meets a running read. A read's result is stored and the loop parked under one lock.
  using ParkedHandler =
      typename vt::core::asio::async_result<std::decay_t<decltype(vt::core::asio::use_awaitable)>,
                                            void()>::handler_type;
  struct Reads {
    ReadFunc reader;
    vt::core::Context ctx;
    std::atomic<bool> stopped{false};  // no more reads
    // Set by whoever resumes the parked loop: true for a request (which is then served even
    // when the list closes meanwhile, so that its Shift hears the read's end), false to end it.
    std::atomic<bool> resume_to_read{false};
  };

  void StopReads() {
    reads_->stopped.store(true);
    std::unique_lock lock(mu_);
    if (!parked_) return;
    ParkedHandler h = std::move(*parked_);
    parked_.reset();
    vt::core::asio::any_io_executor ex = std::move(parked_ex_);
    lock.unlock();
    vt::core::asio::defer(ex, std::move(h));
  }

  static vt::core::Task<void> ReadLoop(std::shared_ptr<Reads> reads, std::weak_ptr<List> list) {
    for (;;) {
      Shifted<T> r = Source::Take(co_await reads->reader(reads->ctx));
      std::shared_ptr<List> self = list.lock();
      if (!self) break;
      // Stores the result and parks the loop; the list is let go before the loop sleeps, so
      // that a parked loop never keeps it alive. Once the handler is parked, a Shift on another
      // thread may resume the loop and end this frame: from the unlock on, only locals are used.
      auto store_and_park = [&self, &r, &reads](auto handler) {
        std::shared_ptr<List> keep = std::move(self);
        List& l = *keep;
        vt::core::asio::any_io_executor ex = vt::core::asio::get_associated_executor(handler);
        std::unique_lock lock(l.mu_);
        l.pending_read_.emplace(std::move(r));
        --l.read_in_flight_;
        std::optional<vt::core::Event> wake = l.TakeWakeLocked();
        std::optional<decltype(handler)> now;
        if (l.asked_ || reads->stopped.load()) {
          reads->resume_to_read.store(l.asked_, std::memory_order_relaxed);
          l.asked_ = false;
          now.emplace(std::move(handler));
        } else {
          l.parked_.emplace(std::move(handler));
          l.parked_ex_ = std::move(ex);
        }
        lock.unlock();
        Fire(wake);
        keep.reset();
        if (now) vt::core::asio::defer(ex, std::move(*now));
      };
      co_await vt::core::asio::async_initiate<decltype(vt::core::asio::use_awaitable), void()>(
          store_and_park, vt::core::asio::use_awaitable);
      if (!reads->resume_to_read.exchange(false, std::memory_order_relaxed)) break;
    }
  }

  // Called with mu_ held. The item read is kept as it came and handed out as its copy.
  Shifted<T> Adopt(Shifted<T>&& r) {
    AdoptItem(r.t, r.aFn);
    return std::move(r);
  }
  // Adopt in place: the entry takes what it keeps of `item` and the source's acknowledgement,
  // whose place the entry's takes. Only the list's atomic counts change, so the lock may be held
  // or not.
  void AdoptItem(T& item, AckFunc& ack) {
    // Written by the consumer alone: a plain store, no read-modify-write (whose fence would wait
    // for every store before it).
    added_.store(added_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const int64_t size = obs_.size ? obs_.size(item) : 0;
    EntryRef e(Entry::New(item, std::move(ack)));
    if (size != 0) {
      // Nobody else sees the new entry before it is handed out: no exchange for its size.
      e->size.store(size, std::memory_order_relaxed);
      bytes_added_.store(bytes_added_.load(std::memory_order_relaxed) + size,
                         std::memory_order_relaxed);
    }
    ShowCounts();
    ack = BoundAck(std::move(e), WeakSelf());
  }

  // The list, for an acknowledgement the consumer hands out: its successes let go of it on other
  // threads.
  std::weak_ptr<List> WeakSelf() { return weak_selves_.Take(); }

  // Holds the entry and its list, which fit the acknowledgement's own storage (no allocation).
  // The list is not kept alive by what it handed out: an answer that comes after the list has
  // gone still reaches the source on success (a nack then has nobody to replay it).
  struct BoundAckFn {
    EntryRef e;
    std::weak_ptr<List> list;
    message::AckStart Start(const vt::core::Context& ctx, vt::core::Error err) const {
      return AckEntry(e, list, ctx, std::move(err));
    }
  };
  static AckFunc BoundAck(EntryRef e, std::weak_ptr<List> list) {
    return message::ForwardingAck(BoundAckFn{std::move(e), std::move(list)});
  }

  // A nack, a success whose source keeps nothing to answer (a generated message) and one whose
  // source answers without a wait (most of a scanner's messages) are done with during the call,
  // which then needs no task; only a source's acknowledgement that waits is awaited in one
  // (PassOn).
  static message::AckStart AckEntry(const EntryRef& e, const std::weak_ptr<List>& list,
                                    const vt::core::Context& ctx, vt::core::Error err) {
    std::shared_ptr<List> self = list.lock();
    if (err) {
      if (self) self->Requeue(e, err);
      return {vt::core::Error(), {}};
    }
    // A success is answered once: a nack pushes the entry back only while it is not done, and
    // it is never done while queued (a queued entry is handed out again before it is answered).
    if (!e->MarkDone()) return {vt::core::Error(), {}};
    if (const AckFunc* source = e->SourceAck()) {
      message::AckStart answer = source->Start(ctx, vt::core::Error());
      if (!answer.now) return {std::nullopt, PassOn(e, std::move(self), std::move(answer.task))};
      if (self) self->Release(*e);
      return answer;
    }
    if (self) self->Release(*e);
    return {vt::core::Error(), {}};
  }

  // The entry is held until the source's answer completes: its task may refer to the entry's
  // acknowledgement.
  static vt::core::Task<vt::core::Error> PassOn(EntryRef e, std::shared_ptr<List> self,
                                                vt::core::Task<vt::core::Error> answering) {
    vt::core::Error res = co_await std::move(answering);
    if (self) self->Release(*e);
    co_return res;
  }

  // Queues a nacked entry for re-delivery, unless a success answered it first.
  void Requeue(const EntryRef& e, const vt::core::Error& err) {
    std::unique_lock lock(mu_);
    if (e->Done()) return;
    // From a copy: a mutator that fails leaves the entry as it was.
    T t = mutator_(e->Take(), err);
    NoteSize(*e, obs_.size ? obs_.size(t) : 0);
    // A success racing this nack may have cleared the size before it was set.
    if (e->Done()) NoteSize(*e, 0);
    e->Put(std::move(t));
    pending_retry_.push_back(e);
    retries_queued_.fetch_add(1);
    std::optional<vt::core::Event> wake = TakeWakeLocked();
    lock.unlock();
    ShowCounts();
    Fire(wake);
  }

  // Forgets an entry answered with success, without the lock: a success changes nothing that a
  // Shift reading on waits for, so only the last one, when a Shift waits for the list to run dry,
  // takes the lock to wake it.
  void Release(Entry& e) {
    NoteSize(e, 0);
    const int64_t taken = taken_.fetch_add(1) + 1;
    // After the count: a Shift waiting for the list to run dry is counted before it looks at the
    // list, so either it sees this success or this success sees it.
    const bool dry = dry_waiting_.load() != 0;
    const bool shows = obs_.items || obs_.bytes;
    if (!dry && !shows) return;
    // The list may have run empty only when the successes reach what was added: while they are
    // below an earlier count of the additions they need not read the consumer's line.
    bool emptied = false;
    if (taken >= added_seen_.load(std::memory_order_relaxed)) {
      const int64_t now_taken = taken_.load();
      const int64_t added = added_.load();
      added_seen_.store(added, std::memory_order_relaxed);
      emptied = added == now_taken;
    }
    if (shows && (emptied || taken % kShowEvery == 0)) ShowCounts();
    if (!emptied || !dry) return;
    std::unique_lock lock(mu_);
    std::optional<vt::core::Event> wake = TakeWakeLocked();
    lock.unlock();
    Fire(wake);
  }

  vt::core::Clock& clock_;
  std::shared_ptr<Reads> reads_;
  ReadNowFunc read_now_;
  MutatorFunc mutator_;
  ListObserver<T> obs_;
  vt::core::Context read_ctx_;
  vt::core::CancelFunc read_done_;

  mutable std::mutex mu_;
  std::optional<Shifted<T>> pending_read_;
  std::deque<EntryRef> pending_retry_;
  // pending_retry_'s length, for QuietForReadNow.
  std::atomic<size_t> retries_queued_{0};
  bool reads_started_ = false;
  std::optional<ParkedHandler> parked_;  // the read loop waiting for a request
  vt::core::asio::any_io_executor parked_ex_;
  bool asked_ = false;  // a request made while the loop was not parked
  // Shift calls waiting for changed_ (a re-delivery's back-off wait does not count: it looks
  // again when it ends).
  int64_t shift_waiting_ = 0;
  // Shift calls with reading off: the success that empties the list wakes them.
  std::atomic<int64_t> dry_waiting_{0};
  bool replaying_ = false;
  std::optional<vt::xretry::ExponentialBackOff> boff_;  // see NextWaitLocked
  vt::core::Event changed_;
  // The fields changed for every item sit on cache lines of their own, apart from those the
  // successes only read (obs_, dry_waiting_): successes are mostly answered on another thread
  // than the consumer's, while it reads on.
  // Changed by the consumer, and lowered by a background read as it stores its result; read
  // without the lock by QuietForReadNow.
  alignas(64) std::atomic<int64_t> read_in_flight_{0};
  // The consumer's handles on the list, for the acknowledgements it hands out.
  // (Set by New, once the list has an owner.)
  vt::core::HandleCopies<std::weak_ptr<List>> weak_selves_{std::weak_ptr<List>()};
  // Items handed out and their size, counted by the consumer (InFlight, HeldBytes)...
  alignas(64) std::atomic<int64_t> added_{0};
  std::atomic<int64_t> bytes_added_{0};
  // ... and what the answers took away of them: a success an item and its size, a nack the
  // change of size its mutator made.
  alignas(64) std::atomic<int64_t> taken_{0};
  std::atomic<int64_t> bytes_taken_{0};
  // A count of the additions as a success last read it (never above added_).
  std::atomic<int64_t> added_seen_{0};
};

}  // namespace morva::autoretry
