#include "zolvane/pkg/zir/record.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>
#include <vector>

#include "pkg/xerrors/invariant.h"

namespace zolvane::zir {

using vt::core::Error;

std::ostream& operator<<(std::ostream& os, const RecordBytes& b) {
  if (!b.has_value()) return os << "(absent)";
  return os << '"' << b.view() << '"';
}

namespace {

// Produced records and their promises come from slabs of a fixed size that each thread carves
// in turn, and a slab goes back to a short list of idle ones (or to the allocator) once the last
// allocation in it ends. A producer makes and frees records at a high rate on a few threads;
// taken from the heap one by one, every few records would grow the calling thread's heap by a
// page, and freeing them on the thread that completed their batch would contend for that heap's
// lock. A slab is faulted in once and reused whole, and freeing into it is one atomic decrement.
// What a slab holds lives as long as its longest-lived allocation, so allocations larger than a
// small part of a slab go to the allocator directly.
constexpr size_t kSlabBytes = size_t{64} << 10;
constexpr size_t kSlabMaxAlloc = size_t{8} << 10;
// Idle slabs kept for the whole process. A slab ends when the last of its records does, and a
// slab's records go to many partitions whose batches complete at different times, so slabs come
// back in bursts (a flush returns every one): those handed to the allocator were made anew right
// after, from heaps the allocator had let go, each page faulted in again. So idle slabs are kept
// up to kMaxIdleSlabs, and those that stayed idle through a whole window (none of them was taken
// meanwhile) go back to the allocator down to kMinIdleSlabs, when the next slab is given back.
constexpr size_t kMinIdleSlabs = 64;    // 4 MiB
constexpr size_t kMaxIdleSlabs = 2048;  // 128 MiB
constexpr auto kIdleWindow = std::chrono::seconds(5);
constexpr size_t kAlign = 16;  // alignment of every allocation, as operator new gives

struct slab {
  // Live allocations, plus one while a thread carves from it.
  std::atomic<int64_t> refs{1};
  size_t used = 0;  // bytes carved from data, by the carving thread only
};
constexpr size_t kSlabHead = (sizeof(slab) + kAlign - 1) / kAlign * kAlign;

// Each allocation is preceded by the slab it came from, null when it came from the allocator.
struct allocHead {
  slab* from;
};
constexpr size_t kAllocHead = (sizeof(allocHead) + kAlign - 1) / kAlign * kAlign;

char* slabData(slab* s) { return reinterpret_cast<char*>(s) + kSlabHead; }

class idleSlabs {
 public:
  slab* take() {
    slab* s = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        s = idle_.back();
        idle_.pop_back();
        low_ = std::min(low_, idle_.size());
      }
    }
    if (s == nullptr) {
      void* mem = ::operator new(kSlabBytes, std::align_val_t(kAlign));
      ASAN_POISON_MEMORY_REGION(static_cast<char*>(mem) + kSlabHead, kSlabBytes - kSlabHead);
      s = new (mem) slab;
    }
    s->refs.store(1, std::memory_order_relaxed);
    s->used = 0;
    return s;
  }
  void give(slab* s) {
    std::vector<slab*> gone;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleSlabs) {
        idle_.push_back(s);
      } else {
        gone.push_back(s);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - windowStart_ >= kIdleWindow) {
        // The coldest go: the front of idle_, which is taken from its back.
        const size_t unneeded = low_ > kMinIdleSlabs ? low_ - kMinIdleSlabs : 0;
        gone.insert(gone.end(), idle_.begin(), idle_.begin() + static_cast<ptrdiff_t>(unneeded));
        idle_.erase(idle_.begin(), idle_.begin() + static_cast<ptrdiff_t>(unneeded));
        windowStart_ = now;
        low_ = idle_.size();
      }
    }
    for (slab* g : gone) {
      g->~slab();
      ::operator delete(g, kSlabBytes, std::align_val_t(kAlign));
    }
  }

 private:
  std::mutex mu_;
  std::vector<slab*> idle_;
  // The fewest idle slabs since windowStart_: that many were not needed in the window.
  size_t low_ = 0;
  std::chrono::steady_clock::time_point windowStart_ = std::chrono::steady_clock::now();
};

// Never destroyed: allocations may end in destructors of other static objects.
idleSlabs& theIdleSlabs() {
  static idleSlabs* const idle = new idleSlabs;
  return *idle;
}

void unref(slab* s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) theIdleSlabs().give(s);
}

// The slab this thread carves from; the thread's share ends with the thread.
struct carver {
  slab* cur = nullptr;
  ~carver() {
    if (cur != nullptr) unref(cur);
  }
};
thread_local carver tlCarver;

// Asks for the line at p in a state this core may write at once. A plain prefetch brings a line
// that another core read last (the sink's copy of a record into its batch) in shared, and the
// store that follows still waits for the other copies to go.
inline void prefetchForWrite(const char* p) {
#if defined(__x86_64__)
  // Executes as a no-op on processors without it.
  asm volatile("prefetchw %0" : : "m"(*p));
#else
  __builtin_prefetch(p, 1);
#endif
}

void* slabAlloc(size_t bytes) {
  const size_t need = kAllocHead + (bytes + kAlign - 1) / kAlign * kAlign;
  if (need > kSlabMaxAlloc) {
    char* p = static_cast<char*>(::operator new(kAllocHead + bytes));
    reinterpret_cast<allocHead*>(p)->from = nullptr;
    return p + kAllocHead;
  }
  carver& c = tlCarver;
  if (c.cur == nullptr || c.cur->used + need > kSlabBytes - kSlabHead) {
    slab* next = theIdleSlabs().take();
    if (c.cur != nullptr) unref(c.cur);
    c.cur = next;
  }
  char* p = slabData(c.cur) + c.cur->used;
  c.cur->used += need;
  c.cur->refs.fetch_add(1, std::memory_order_relaxed);
  // A reused slab is cold by the time it is carved again, and the caller writes what it took
  // at once (a record's value): the lines of the next carve of the same size are asked for
  // now, so that the next record's writes find them on their way instead of missing each one.
  const size_t ahead = std::min(need, kSlabBytes - kSlabHead - c.cur->used);
  for (size_t off = 0; off < ahead; off += 64) prefetchForWrite(p + need + off);
  ASAN_UNPOISON_MEMORY_REGION(p, kAllocHead + bytes);
  reinterpret_cast<allocHead*>(p)->from = c.cur;
  return p + kAllocHead;
}

void slabFree(void* at, size_t bytes) {
  char* p = static_cast<char*>(at) - kAllocHead;
  slab* from = reinterpret_cast<allocHead*>(p)->from;
  if (from == nullptr) {
    ::operator delete(p, kAllocHead + bytes);
    return;
  }
  ASAN_POISON_MEMORY_REGION(p, kAllocHead + bytes);
  unref(from);
}

// Allocates from the slabs what it is asked for with `extra` bytes after it in the same
// block, and reports where they start: a shared record and its control block, then its key
// and value; or a promised record and its control block, with no extra bytes.
template <class T>
struct withTrailing {
  using value_type = T;
  size_t extra = 0;
  char** trailing = nullptr;  // set by allocate

  withTrailing(size_t e, char** t) : extra(e), trailing(t) {}
  template <class U>
  withTrailing(const withTrailing<U>& o) : extra(o.extra), trailing(o.trailing) {}  // NOLINT

  T* allocate(size_t n) {
    const size_t head = n * sizeof(T);
    char* p = static_cast<char*>(slabAlloc(head + extra));
    if (trailing != nullptr) *trailing = p + head;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { slabFree(p, n * sizeof(T) + extra); }
  template <class U>
  bool operator==(const withTrailing<U>& o) const {
    return extra == o.extra;
  }
};

// Topic names longer than a string holds inline are a heap block of their own in every record.
// A producer frees its records long after making them, thousands at a time, and each freed
// name is as cold as its record by then: freeing it and taking a block for the next record's
// name meant several cache misses in the allocator a record. So the names of records let go
// by releaseEach are kept, per thread and bounded, and a record made on that thread takes one
// of them, its name written into the room the block already has.
constexpr size_t kSpareTopicsMax = 16384;   // a producer lets go of 8 MiB of records at once
constexpr size_t kSpareTopicRoomMax = 256;  // longer names are rare: not kept
const size_t kInlineTopic = std::string().capacity();

// Trivially destroyed, so that a record let go by a destructor that runs after this thread's
// own objects have ended (a client ending with the process) finds them gone, not destroyed.
thread_local std::vector<std::string>* tlSpareTopics = nullptr;
thread_local bool tlSpareTopicsEnded = false;
// Made on the thread's first kept name, it holds the spare names (grown as names come) and ends
// them with the thread.
struct spareTopicsOwner {
  std::vector<std::string> names;
  spareTopicsOwner() { tlSpareTopics = &names; }
  ~spareTopicsOwner() {
    tlSpareTopics = nullptr;
    tlSpareTopicsEnded = true;
  }
};
thread_local spareTopicsOwner tlSpareTopicsOwner;

void assignTopic(std::string& to, std::string_view topic) {
  std::vector<std::string>* spare = tlSpareTopics;
  if (topic.size() > kInlineTopic && spare != nullptr) {
    std::vector<std::string>& names = *spare;
    if (!names.empty() && names.back().capacity() >= topic.size()) {
      to.swap(names.back());
      names.pop_back();
      // The next record's, as cold as this one was: fetched while this record is made.
      if (!names.empty()) __builtin_prefetch(names.back().data(), 1);
    }
  }
  to.assign(topic);
}

// Keeps the room of topic for a record made later on this thread, when there is room to keep
// it; the name is left as it is otherwise. Never throws: failing to keep it only frees it.
void keepTopic(std::string& topic) {
  if (topic.capacity() <= kInlineTopic || topic.capacity() > kSpareTopicRoomMax) return;
  if (tlSpareTopics == nullptr && tlSpareTopicsEnded) return;
  // The owner is made at the first use on this thread.
  std::vector<std::string>& names =
      tlSpareTopics != nullptr ? *tlSpareTopics : tlSpareTopicsOwner.names;
  if (names.size() >= kSpareTopicsMax) return;
  try {
    names.emplace_back();
  } catch (const std::bad_alloc&) {
    return;
  }
  names.back().swap(topic);
}

}  // namespace

void releaseEach(std::vector<std::shared_ptr<promisedRec>>& recs) {
  eachPrefetched(recs, [&recs](size_t i) {
    // Only from records nothing else holds: no other thread may be reading the name.
    const std::shared_ptr<promisedRec>& pr = recs[i];
    if (pr && pr.use_count() == 1 && pr->Record && pr->Record.use_count() == 1) {
      // The counts are read relaxed: this pairs with the release of the last other holder's
      // reference, so that its reads of the name happen before the name is reused.
      std::atomic_thread_fence(std::memory_order_acquire);
      keepTopic(pr->Record->Topic);
    }
    recs[i].reset();
  });
}

std::shared_ptr<promisedRec> newPromisedRec() {
  return std::allocate_shared<promisedRec>(withTrailing<promisedRec>(0, nullptr));
}

std::shared_ptr<promisedRec> newPromisedRec(const vt::core::Context& ctx,
                                            std::function<void(Record*, Error)> promise,
                                            std::shared_ptr<Record> rec, int64_t size) {
  return std::allocate_shared<promisedRec>(withTrailing<promisedRec>(0, nullptr), ctx,
                                           std::move(promise), std::move(rec), size);
}

std::shared_ptr<Record> NewRecord(std::string_view topic, std::optional<std::string_view> key,
                                  std::optional<std::string_view> value) {
  const size_t keyLen = key ? key->size() : 0;
  const size_t valueLen = value ? value->size() : 0;
  char* at = nullptr;
  auto r = std::allocate_shared<Record>(withTrailing<Record>(keyLen + valueLen, &at));
  assignTopic(r->Topic, topic);
  auto place = [&at](RecordBytes& b, std::string_view v) {
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    b.view_ = std::string_view(at, v.size());
    b.present_ = true;
    b.beside_ = true;
    at += v.size();
  };
  if (key) place(r->Key, *key);
  if (value) place(r->Value, *value);
  return r;
}

int64_t userSize(const Record& r) {
  int64_t n = 0;
  if (r.Key) n += static_cast<int64_t>(r.Key->size());
  if (r.Value) n += static_cast<int64_t>(r.Value->size());
  for (const RecordHeader& h : r.Headers) {
    n += static_cast<int64_t>(h.Key.size() + h.Value.size());
  }
  return n;
}

void noPromise(Record*, Error) {}

std::optional<vt::core::Context> promisedRec::cancelingCtx() const {
  if (ctx.CanEnd()) return ctx;
  if (Record && Record->Context && Record->Context->CanEnd()) return Record->Context;
  return std::nullopt;
}

std::pair<std::shared_ptr<Record>, Error> ProduceResults::First() const {
  if (empty()) {
    return {nullptr, vt::xerrors::NewInvariantViolation(Error("First of no produce results"))};
  }
  return {front().Record, front().Err};
}

Error ProduceResults::FirstErr() const {
  for (const ProduceResult& r : *this) {
    if (r.Err) return r.Err;
  }
  return Error();
}

}  // namespace zolvane::zir
