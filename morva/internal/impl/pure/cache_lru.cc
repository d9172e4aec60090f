/*
 * Provides fixed-size in-memory caches under several eviction policies, plus the specs and the
 * builders that read their settings. The policies share one small synchronous interface, and a
 * single adapter turns whichever was chosen into the asynchronous cache the service uses. Two
 * policies are built here from ordered key lists, with ghost lists that remember evicted keys,
 * while the plain and the expiring one wrap a shared list. The expiring one also queues its writes
 * for a repeating timer, which must be stopped when the cache closes. Builders validate the
 * settings before anything is created, then insert the initial values.
 */
#include "morva/internal/impl/pure/cache_lru.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <list>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "morva/internal/impl/pure/cache_memory.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "morva/public/service/errors.h"
#include "pkg/cache/lru_list.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

using value::Value;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::TimePoint;

namespace {

// Keys in use order, most recent first, with an optional value each (ghost lists keep none).
class orderedKeys {
 public:
  bool Contains(const std::string& k) const { return index_.contains(k); }
  size_t Len() const { return order_.size(); }
  // The pointer leads into the list node, so it stays valid while keys move to the front but not
  // once this key is removed.
  std::string* Find(const std::string& k) {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The key must not be present already: a second node would take over the index entry and leave
  // the old node in the list with nothing pointing to it. Callers remove the key or check for it
  // first.
  void PushFront(const std::string& k, std::string v) {
    order_.emplace_front(k, std::move(v));
    index_[k] = order_.begin();
  }
  // splice relinks the node without copying it, so the iterator in index_ stays valid. The key
  // must be present, as at() throws otherwise.
  void MoveFront(const std::string& k) { order_.splice(order_.begin(), order_, index_.at(k)); }
  bool Remove(const std::string& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }
  // Drops the least recently used key and returns it.
  std::string PopBack() {
    // Needs a non-empty list. The key is moved out first because it is still needed for the index
    // after its node is gone.
    std::string k = std::move(order_.back().first);
    index_.erase(k);
    order_.pop_back();
    return k;
  }

 private:
  std::list<std::pair<std::string, std::string>> order_;
  // Holds exactly one iterator per node of order_, which is why each change to one is paired with
  // a change to the other.
  absl::flat_hash_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

// The plain policy: the shared least-recently-used list.
class standardLRU final : public lruCache {
 public:
  // Calls are forwarded without a lock here, unlike arcLRU and twoQueueLRU, which guard their
  // several lists with a mutex of their own.
  explicit standardLRU(std::unique_ptr<vt::cache::LRUList<std::string, std::string>> l)
      : l_(std::move(l)) {}
  void Add(const std::string& key, std::string value) override { l_->Add(key, std::move(value)); }
  std::optional<std::string> Get(const std::string& key) override { return l_->Get(key); }
  std::optional<std::string> Peek(const std::string& key) override { return l_->Peek(key); }
  void Remove(const std::string& key) override { l_->Remove(key); }

 private:
  std::unique_ptr<vt::cache::LRUList<std::string, std::string>> l_;
};

// Adaptive replacement: t1 holds keys seen once lately, t2 keys seen at least twice; b1 and b2
// remember keys evicted from each, and a hit on them moves the target size p of t1.
class arcLRU final : public lruCache {
 public:
  explicit arcLRU(size_t size) : size_(size) {}

  // A key is in at most one of the four lists, and the cases follow from where it is. In t1 or t2
  // the value is replaced and the key ends at the front of t2. In b1 or b2 it was evicted earlier,
  // so p_ is adjusted and the key returns straight to t2. An unknown key enters t1.
  void Add(const std::string& key, std::string value) override {
    std::lock_guard lock(mu_);
    if (t1_.Contains(key)) {
      t1_.Remove(key);
      t2_.PushFront(key, std::move(value));
      return;
    }
    if (std::string* v = t2_.Find(key)) {
      *v = std::move(value);
      t2_.MoveFront(key);
      return;
    }
    if (b1_.Contains(key)) {
      // The step grows with the imbalance of the ghost lists: with 2 keys in b1 and 6 in b2 it is
      // 3, and with b1 the longer it is 1. A hit in b1 means t1 was cut too early, so its target
      // rises, up to size_.
      size_t delta = b1_.Len() > 0 ? std::max<size_t>(1, b2_.Len() / b1_.Len()) : 1;
      p_ = std::min(p_ + delta, size_);
      if (t1_.Len() + t2_.Len() >= size_) Replace(false);
      b1_.Remove(key);
      t2_.PushFront(key, std::move(value));
      return;
    }
    if (b2_.Contains(key)) {
      size_t delta = b2_.Len() > 0 ? std::max<size_t>(1, b1_.Len() / b2_.Len()) : 1;
      // p_ is unsigned, so the comparison keeps a large step from wrapping: p_ = 2 with a step of
      // 3 becomes 0.
      p_ = delta > p_ ? 0 : p_ - delta;
      if (t1_.Len() + t2_.Len() >= size_) Replace(true);
      b2_.Remove(key);
      t2_.PushFront(key, std::move(value));
      return;
    }
    if (t1_.Len() + t2_.Len() >= size_) Replace(false);
    // The ghost lists share the size between them: with size 4 and p_ = 1, b1 is trimmed once it
    // exceeds 3 keys and b2 once it exceeds 1. One key at most leaves each list per call.
    if (b1_.Len() > size_ - p_) b1_.PopBack();
    if (b2_.Len() > p_) b2_.PopBack();
    t1_.PushFront(key, std::move(value));
  }

  std::optional<std::string> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (std::string* v = t1_.Find(key)) {
      // Copied before Remove, which destroys the node that v points into. The read counts as the
      // second use, hence the move to t2.
      std::string copy = *v;
      t1_.Remove(key);
      t2_.PushFront(key, copy);
      return copy;
    }
    if (std::string* v = t2_.Find(key)) {
      t2_.MoveFront(key);
      return *v;
    }
    return std::nullopt;
  }

  // Leaves the lists and p_ as they are, so a peek does not count as a use.
  std::optional<std::string> Peek(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (std::string* v = t1_.Find(key)) return *v;
    if (std::string* v = t2_.Find(key)) return *v;
    return std::nullopt;
  }

  // Ghost lists are cleared too; a deleted key that is added again later starts in t1 like a new
  // one.
  void Remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (t1_.Remove(key) || t2_.Remove(key)) return;
    if (b1_.Remove(key)) return;
    b2_.Remove(key);
  }

 private:
  // Picks t1 when it is above its target, or exactly at it while the key being added comes from
  // b2. With p_ = 2 and two keys in each of t1 and t2, a b2 hit evicts from t1, and a b1 hit or a
  // new key evicts from t2. The evicted key goes to the matching ghost list with an empty value,
  // which is never read.
  void Replace(bool b2_has_key) {
    size_t t1 = t1_.Len();
    if (t1 > 0 && (t1 > p_ || (t1 == p_ && b2_has_key))) {
      b1_.PushFront(t1_.PopBack(), "");
    } else if (t2_.Len() > 0) {
      b2_.PushFront(t2_.PopBack(), "");
    }
  }

  const size_t size_;
  std::mutex mu_;
  // The target length of t1, kept between 0 and size_. At 0, any key in t1 is evicted before those
  // in t2.
  size_t p_ = 0;
  orderedKeys t1_, t2_, b1_, b2_;
};

// Two queues: new keys enter `recent`; a second use moves them to `frequent`; keys evicted from
// `recent` are remembered in `ghost`, and a write of a remembered key goes to `frequent`.
class twoQueueLRU final : public lruCache {
 public:
  // The ratios are cut down to whole entries: size 1000 with 0.25 and 0.5 gives 250 recent and 500
  // ghost keys, while size 3 with 0.25 gives a recent share of 0.
  twoQueueLRU(size_t size, double recent_ratio, double ghost_ratio)
      : size_(size),
        recent_size_(static_cast<size_t>(static_cast<double>(size) * recent_ratio)),
        ghost_size_(static_cast<size_t>(static_cast<double>(size) * ghost_ratio)) {}

  void Add(const std::string& key, std::string value) override {
    std::lock_guard lock(mu_);
    if (std::string* v = frequent_.Find(key)) {
      *v = std::move(value);
      frequent_.MoveFront(key);
      return;
    }
    // Remove doubles as the test. The total does not change when a key only switches queues, so no
    // space is made on this path.
    if (recent_.Remove(key)) {
      frequent_.PushFront(key, std::move(value));
      return;
    }
    if (ghost_.Contains(key)) {
      // Makes room while the key is still in the ghost list. That may push another key into the
      // list and drop this one off its end, in which case the Remove below simply finds nothing.
      EnsureSpace(true);
      ghost_.Remove(key);
      frequent_.PushFront(key, std::move(value));
      return;
    }
    EnsureSpace(false);
    recent_.PushFront(key, std::move(value));
  }

  std::optional<std::string> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (std::string* v = frequent_.Find(key)) {
      frequent_.MoveFront(key);
      return *v;
    }
    if (std::string* v = recent_.Find(key)) {
      // The copy must come before Remove frees the node behind v.
      std::string copy = *v;
      recent_.Remove(key);
      frequent_.PushFront(key, copy);
      return copy;
    }
    return std::nullopt;
  }

  std::optional<std::string> Peek(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (std::string* v = frequent_.Find(key)) return *v;
    if (std::string* v = recent_.Find(key)) return *v;
    return std::nullopt;
  }

  void Remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (frequent_.Remove(key) || recent_.Remove(key)) return;
    ghost_.Remove(key);
  }

 private:
  // Does nothing while there is room for one more entry. Take size 4 with a recent share of 1, and
  // one recent and three frequent keys: a new key evicts the recent one, while a key coming back
  // from the ghost list evicts the oldest frequent one.
  void EnsureSpace(bool ghost_hit) {
    size_t r = recent_.Len();
    if (r + frequent_.Len() < size_) return;
    // With no frequent key to give way, a recent one does, or the cache would outgrow its size.
    if (r > 0 && (r > recent_size_ || (r == recent_size_ && !ghost_hit) || frequent_.Len() == 0)) {
      ghost_.PushFront(recent_.PopBack(), "");
      // One key was added, so dropping one restores the limit; with a ghost size of 0 the key just
      // added is the one dropped.
      if (ghost_.Len() > ghost_size_) ghost_.PopBack();
      return;
    }
    // Frequent keys leave no ghost behind, so such a key starts again in recent when it is next
    // written.
    if (frequent_.Len() > 0) frequent_.PopBack();
  }

  const size_t size_, recent_size_, ghost_size_;
  std::mutex mu_;
  orderedKeys recent_, frequent_, ghost_;
};

// Presents any of the policies as a service cache. Per-call TTLs are ignored, since an entry's
// lifetime is up to the policy, and deleting an absent key succeeds.
class lruCacheAdapter final : public pub::service::Cache {
 public:
  lruCacheAdapter(std::shared_ptr<lruCache> inner, bool optimistic)
      : inner_(std::move(inner)), optimistic_(optimistic) {}
  // Stop may already have run through Close, so a policy has to accept a second call.
  ~lruCacheAdapter() override { inner_->Stop(); }

  vt::core::Task<Result<std::string>> Get(vt::core::Context, std::string key) override {
    std::optional<std::string> v = inner_->Get(key);
    if (!v) co_return pub::service::ErrKeyNotFound();
    co_return std::move(*v);
  }
  vt::core::Task<Error> Set(vt::core::Context, std::string key, std::string value,
                            std::optional<Duration>) override {
    inner_->Add(key, std::move(value));
    co_return Error();
  }
  vt::core::Task<Error> Add(vt::core::Context, std::string key, std::string value,
                            std::optional<Duration>) override {
    co_return AddNow(key, std::move(value));
  }
  vt::core::Task<Error> Delete(vt::core::Context, std::string key) override {
    inner_->Remove(key);
    co_return Error();
  }
  // Stops what runs in the background; the entries stay readable.
  vt::core::Task<Error> Close(vt::core::Context) override {
    inner_->Stop();
    co_return Error();
  }

 private:
  // Peek and Add on the policy are two separate steps; mu_ joins them so that of two concurrent
  // Adds of one key only the first succeeds. optimistic_ leaves the lock out, and then both may.
  // Set and Delete do not take mu_.
  Error AddNow(const std::string& key, std::string value) {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (!optimistic_) lock.lock();
    // Peek instead of Get, so that a refused Add does not count as a use of the key. In the
    // expiring cache an entry past its TTL peeks as absent, so Add may replace it before the purge
    // has run.
    if (inner_->Peek(key)) return pub::service::ErrKeyAlreadyExists();
    inner_->Add(key, std::move(value));
    return Error();
  }

  std::shared_ptr<lruCache> inner_;
  const bool optimistic_;
  std::mutex mu_;
};

// Least recently used entries with one time-to-live for all: an entry counts as absent once
// the clock is past its last write plus the TTL. Writes are queued in write order (with one TTL
// that is expiry order), and the purge timer, every hundredth of the TTL, drops the queued
// writes that have expired and whose entry was not written again since.
class expiringLRU final : public lruCache, public std::enable_shared_from_this<expiringLRU> {
 public:
  // expires also identifies the write: the purge and the compaction compare it with a queued time
  // to tell whether the entry still stems from that write.
  struct entry {
    std::string value;
    TimePoint expires;
  };

  // The queue may grow to twice the capacity plus 64 before it is compacted, so capacity 1024
  // gives 2112. For a capacity so large that the sum could overflow, the limit is the largest
  // size_t, which in effect turns compaction off.
  expiringLRU(std::unique_ptr<vt::cache::LRUList<std::string, entry>> l, size_t capacity,
              Duration ttl, vt::core::Clock& clock)
      : l_(std::move(l)),
        compactAt_(capacity > kNoCompaction / 4 ? kNoCompaction : 2 * capacity + 64),
        ttl_(ttl),
        clock_(clock) {}

  // Separate from the constructor because Schedule calls weak_from_this, which yields an empty
  // pointer until a shared_ptr owns the object.
  void StartPurge() {
    std::lock_guard lock(mu_);
    Schedule();
  }

  // The timer is stopped outside the lock: a purge running now takes the lock to re-arm.
  void Stop() override {
    std::shared_ptr<vt::core::Timer> timer;
    {
      std::lock_guard lock(mu_);
      // Tells a purge already under way not to arm a new timer. Moving timer_ out leaves it null,
      // so a second Stop does nothing.
      stopped_ = true;
      timer = std::move(timer_);
    }
    if (timer) timer->Stop();
  }

  // Stores the entry first and queues the write afterwards, both with the same expiry. Rewriting a
  // key leaves its older write in the queue until a purge or a compaction drops it.
  void Add(const std::string& key, std::string value) override {
    TimePoint expires = clock_.Now() + ttl_;
    l_->Add(key, entry{std::move(value), expires});
    std::lock_guard lock(mu_);
    writes_.emplace_back(expires, key);
    if (writes_.size() > compactAt_) CompactWrites();
  }
  std::optional<std::string> Get(const std::string& key) override {
    std::optional<entry> e = l_->Get(key);
    // An entry read exactly at its expiry still counts as present; one tick later it is a miss.
    // Reading does not extend the lifetime or remove an expired entry.
    if (!e || clock_.Now() > e->expires) return std::nullopt;
    return std::move(e->value);
  }
  std::optional<std::string> Peek(const std::string& key) override {
    std::optional<entry> e = l_->Peek(key);
    if (!e || clock_.Now() > e->expires) return std::nullopt;
    return std::move(e->value);
  }
  // The queued write stays behind; once due it finds no entry, or one with a later expiry, and is
  // dropped without effect.
  void Remove(const std::string& key) override { l_->Remove(key); }

 private:
  // Called with mu_ held.
  void Schedule() {
    if (stopped_) return;
    // A TTL of 5 minutes is purged every 3 s. A TTL of 50 ms would give 0.5 ms, which is raised to
    // 1 ms; without this floor a tiny TTL would divide down to a zero interval.
    Duration every = std::max<Duration>(ttl_ / 100, std::chrono::milliseconds(1));
    // Holding a shared_ptr here would let the timer keep the cache alive. With a weak one, a timer
    // that fires after the cache is gone does nothing.
    std::weak_ptr<expiringLRU> weak = weak_from_this();
    timer_ = clock_.AfterFunc(every, [weak] {
      if (std::shared_ptr<expiringLRU> self = weak.lock()) self->Purge();
    });
  }

  static constexpr size_t kNoCompaction = std::numeric_limits<size_t>::max();

  // Called with mu_ held. Keeps only the queued writes that still name their entry, the last one
  // of each key: rewritten keys and keys the capacity evicted leave nothing behind, so the queue
  // holds at most one write per entry after it, and compactAt_ - capacity writes come before the
  // next compaction.
  void CompactWrites() {
    std::vector<bool> keep(writes_.size(), false);
    absl::flat_hash_set<std::string_view> kept;
    // Runs from the newest write to the oldest, so the first live write met for a key is its last
    // one and older ones are skipped. kept holds views into the strings of writes_, so nothing may
    // be moved out of the queue until this loop has ended.
    for (size_t i = writes_.size(); i > 0; --i) {
      const std::pair<TimePoint, std::string>& w = writes_[i - 1];
      if (kept.contains(w.second)) continue;
      bool live = false;
      // Looks at the entry under the list's lock without copying its value; removes nothing.
      (void)l_->RemoveIf(w.second, [&w, &live](const entry& e) {
        live = e.expires == w.first;
        return false;
      });
      if (!live) continue;
      keep[i - 1] = true;
      kept.insert(w.second);
    }
    std::deque<std::pair<TimePoint, std::string>> out;
    // Runs forwards, so the surviving writes keep their order, on which Purge relies when it stops
    // at the first one not yet due.
    for (size_t i = 0; i < writes_.size(); ++i) {
      if (keep[i]) out.push_back(std::move(writes_[i]));
    }
    writes_ = std::move(out);
  }

  // Takes the due writes off the queue under mu_, then removes their entries with mu_ released,
  // and finally arms the timer again. Each timer runs once, so without that last step purging
  // would end after the first round.
  void Purge() {
    TimePoint now = clock_.Now();
    std::deque<std::pair<TimePoint, std::string>> due;
    {
      std::lock_guard lock(mu_);
      // Strictly before now, matching Get, which still returns an entry at its exact expiry.
      while (!writes_.empty() && writes_.front().first < now) {
        due.push_back(std::move(writes_.front()));
        writes_.pop_front();
      }
    }
    for (const auto& [expires, key] : due) {
      std::optional<entry> e = l_->Peek(key);
      // With a TTL of 60 s, a key written at 0 s and again at 10 s has writes queued for 60 s and
      // 70 s. The first finds an entry that expires at 70 s and leaves it alone.
      if (e && e->expires == expires) l_->Remove(key);
    }
    std::lock_guard lock(mu_);
    Schedule();
  }

  std::unique_ptr<vt::cache::LRUList<std::string, entry>> l_;
  const size_t compactAt_;  // the length of writes_ that has it compacted
  const Duration ttl_;
  // Held by reference, so the clock must outlive the cache and its timer.
  vt::core::Clock& clock_;
  std::mutex mu_;
  std::deque<std::pair<TimePoint, std::string>> writes_;
  std::shared_ptr<vt::core::Timer> timer_;
  bool stopped_ = false;
};

}  // namespace

docs::ComponentSpec LRUCacheSpec() {
  docs::ComponentSpec s = StablePluginSpec("lru", docs::TypeCache);
  s.Summary =
      "Stores key/value pairs in a lru in-memory cache. This cache is therefore reset every time "
      "the service restarts.";
  s.Description =
      "This provides the lru package which implements a fixed-size thread safe LRU "
      "cache.\n\nIt uses the package `lru`\n\nThe field init_values can be used to pre-populate "
      "the memory cache with any number of key/value pairs:\n\n```yaml\ncache_resources:\n  - "
      "label: foocache\n    lru:\n      cap: 1024\n      init_values:\n        foo: bar\n```\n\n"
      "These values can be overridden during execution.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldInt("cap", "The cache maximum capacity (number of entries)")
          .HasDefault(Value::Int(1000)),
      CacheInitValuesField(),
      docs::FieldString("algorithm", "the lru cache implementation")
          .HasAnnotatedOptions(
              {"standard",
               "is a simple LRU cache. It is based on the LRU implementation in "
               "groupcache",
               "arc",
               "is an adaptive replacement cache. It tracks recent evictions as well as recent "
               "usage in both the frequent and recent caches. Its computational overhead is "
               "comparable to two_queues, but the memory overhead is linear with the size of "
               "the cache.",
               "two_queues",
               "tracks frequently used and recently used entries separately. This avoids a "
               "burst of accesses from taking out frequently used entries, at the cost of about "
               "2x computational overhead and some extra bookkeeping."})
          .HasDefault(Value::String("standard"))
          .Advanced(),
      docs::FieldFloat("two_queues_recent_ratio",
                       "is the ratio of the two_queues cache dedicated to recently added entries "
                       "that have only been accessed once.")
          .HasDefault(Value::Float(0.25))
          .Advanced()
          .Optional(),
      docs::FieldFloat("two_queues_ghost_ratio",
                       "is the default ratio of ghost entries kept to track entries recently "
                       "evicted on two_queues cache.")
          .HasDefault(Value::Float(0.5))
          .Advanced()
          .Optional(),
      docs::FieldBool("optimistic",
                      "If true, we do not lock on read/write events. The lru package is "
                      "thread-safe, however the ADD operation is not atomic.")
          .HasDefault(Value::Bool(false))
          .Advanced(),
  });
  return s;
}

docs::ComponentSpec TTLRUCacheSpec() {
  docs::ComponentSpec s = StablePluginSpec("ttlru", docs::TypeCache);
  s.Summary =
      "Stores key/value pairs in a ttlru in-memory cache. This cache is therefore reset every "
      "time the service restarts.";
  s.Description =
      "The cache ttlru provides a simple, goroutine safe, fixed-size cache with a TTL defined "
      "for the whole cache.\n\nThe field init_values can be used to pre-populate the memory "
      "cache with any number of key/value pairs:\n\n```yaml\ncache_resources:\n  - label: "
      "foocache\n    ttlru:\n      default_ttl: '5m'\n      cap: 1024\n      init_values:\n        "
      "foo: bar\n```\n\nThese values can be overridden during execution.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldInt("cap", "The cache maximum capacity (number of entries)")
          .HasDefault(Value::Int(1024)),
      docs::FieldString("default_ttl", "The cache ttl of each element")
          .HasDefault(Value::String("5m0s"))
          .AtVersion("1.0.0"),
      docs::FieldString("ttl", "Deprecated. Please use `default_ttl` field").Optional().Advanced(),
      CacheInitValuesField(),
      docs::FieldBool("optimistic",
                      "If true, we do not lock on read/write events. The ttlru package is "
                      "thread-safe, however the ADD operation is not atomic.")
          .HasDefault(Value::Bool(false))
          .Advanced(),
  });
  return s;
}

// Checks the capacity first because the policies take it as an unsigned size, where a negative
// number would turn into a huge one. The ratios are checked only for two_queues; the other
// algorithms ignore them.
Result<std::shared_ptr<pub::service::Cache>> lruMemCache(
    int64_t capacity, const std::string& algorithm,
    const std::map<std::string, std::string>& init_values, std::optional<double> recent_ratio,
    std::optional<double> ghost_ratio, bool optimistic) {
  if (capacity <= 0) {
    return Error("invalid lru cache parameter capacity: must be bigger than 0");
  }
  std::unique_ptr<lruCache> inner;
  if (algorithm == "standard") {
    VT_ASSIGN_OR_RETURN(auto l, (vt::cache::LRUList<std::string, std::string>::Create(capacity)));
    inner = std::make_unique<standardLRU>(std::move(l));
  } else if (algorithm == "arc") {
    inner = std::make_unique<arcLRU>(static_cast<size_t>(capacity));
  } else if (algorithm == "two_queues") {
    double recent = recent_ratio.value_or(0.25);
    double ghost = ghost_ratio.value_or(0.5);
    if (recent < 0 || recent > 1) return Error("invalid recent ratio");
    if (ghost < 0 || ghost > 1) return Error("invalid ghost ratio");
    inner = std::make_unique<twoQueueLRU>(static_cast<size_t>(capacity), recent, ghost);
  } else {
    return Error(
        vt::core::Sprintf("algorithm %q not supported. the supported values are %q, %q "
                          "and %q",
                          algorithm, "standard", "arc", "two_queues"));
  }
  // The map is walked in key order, so when there are more values than capacity the earliest keys
  // are the first to be evicted.
  for (const auto& [k, v] : init_values) inner->Add(k, v);
  return std::shared_ptr<pub::service::Cache>(
      std::make_shared<lruCacheAdapter>(std::move(inner), optimistic));
}

Result<std::shared_ptr<pub::service::Cache>> lruMemCacheFromConfig(const docs::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(int64_t cap, conf.FieldInt({"cap"}));
  VT_ASSIGN_OR_RETURN(auto init, conf.FieldStringMap({"init_values"}));
  VT_ASSIGN_OR_RETURN(std::string algorithm, conf.FieldString({"algorithm"}));
  std::optional<double> recent, ghost;
  // If either ratio is present both are read. Otherwise both stay empty and lruMemCache falls back
  // to 0.25 and 0.5, the same values as the defaults in the spec.
  if (conf.Contains({"two_queues_recent_ratio"}) || conf.Contains({"two_queues_ghost_ratio"})) {
    VT_ASSIGN_OR_RETURN(recent, conf.FieldFloat({"two_queues_recent_ratio"}));
    VT_ASSIGN_OR_RETURN(ghost, conf.FieldFloat({"two_queues_ghost_ratio"}));
  }
  VT_ASSIGN_OR_RETURN(bool optimistic, conf.FieldBool({"optimistic"}));
  return lruMemCache(cap, algorithm, init, recent, ghost, optimistic);
}

// The expiring list must be held by a shared_ptr before StartPurge is called, and it is started
// here before the initial values go in. Those values get the same TTL as later writes, counted
// from this point.
Result<std::shared_ptr<pub::service::Cache>> ttlruMemCache(
    int64_t capacity, Duration ttl, const std::map<std::string, std::string>& init_values,
    bool optimistic, vt::core::Clock& clock) {
  if (capacity <= 0) {
    return Error("invalid ttlru cache parameter capacity: must be bigger than 0");
  }
  if (ttl <= Duration::zero()) {
    return Error("invalid ttlru cache parameter default_ttl: must be bigger than 0s");
  }
  VT_ASSIGN_OR_RETURN(auto l,
                      (vt::cache::LRUList<std::string, expiringLRU::entry>::Create(capacity)));
  auto inner =
      std::make_shared<expiringLRU>(std::move(l), static_cast<size_t>(capacity), ttl, clock);
  inner->StartPurge();
  for (const auto& [k, v] : init_values) inner->Add(k, v);
  return std::shared_ptr<pub::service::Cache>(
      std::make_shared<lruCacheAdapter>(std::move(inner), optimistic));
}

Result<std::shared_ptr<pub::service::Cache>> ttlruMemCacheFromConfig(
    const docs::ParsedConfig& conf, const pub::service::Logger& log, vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(int64_t cap, conf.FieldInt({"cap"}));
  Result<Duration> ttl = Duration::zero();
  // The old field wins when both are set. The result is kept whole and checked after the branch,
  // so the warning is logged even if the duration turns out to be invalid.
  if (conf.Contains({"ttl"})) {
    ttl = conf.FieldDuration({"ttl"});
    log.Warnf("field %q is deprecated, please use %q", "ttl", "default_ttl");
  } else {
    ttl = conf.FieldDuration({"default_ttl"});
  }
  if (!ttl.ok()) return ttl.error();
  // The spec above does not declare this field, so a failure to read it is passed over instead of
  // being returned like the others.
  Result<bool> without_reset = conf.FieldBool({"without_reset"});
  if (without_reset.ok() && *without_reset) {
    log.Warnf("field %q is deprecated, ignoring", "without_reset");
  }
  VT_ASSIGN_OR_RETURN(auto init, conf.FieldStringMap({"init_values"}));
  VT_ASSIGN_OR_RETURN(bool optimistic, conf.FieldBool({"optimistic"}));
  return ttlruMemCache(cap, *ttl, init, optimistic, clock);
}

}  // namespace morva::impl::pure
