/*
 * Records metric samples through a lock-free queue and writes them out as aggregated log lines,
 * with adapters that forward the same calls to a metrics client or to several scopes at once.
 * Scopes push tagged samples into the queue from any thread. One loop thread, begun by Start, pops
 * them and folds them into the current ordered map. On a timer tick or at shutdown it swaps in the
 * other map, and a writer thread logs and clears the filled one. The registry must be owned by a
 * shared_ptr, which scopes and the timer rely on.
 */
#include "pkg/instrumentation/cheap_metrics.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/tracing.h"
#include "pkg/logging/stop.h"
#include "pkg/xerrors/invariant.h"

namespace vt::instrumentation {
namespace {

using Record = CheapMetricsLogRegistry::Record;

// Samples of these two kinds are not stored as such: Aggregate splits each into a count, a min and
// a max record.
bool IsComposite(MetricType t) {
  return t == MetricType::kDuration || t == MetricType::kDistribution;
}

// Attaches its tags to every sample and leaves aggregation to the registry, which its shared_ptr
// keeps alive. Derived scopes share that registry, so starting two of them fails the second time.
class CheapScope final : public CheapMetricsScope {
 public:
  CheapScope(TagSet tags, std::shared_ptr<CheapMetricsLogRegistry> reg)
      : tags_(std::move(tags)), reg_(std::move(reg)) {}

  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet&) const override {
    PushFloat(n, t, v, MetricType::kDistribution);
  }
  void DistributionCheap(std::string_view n, double v, const BucketSet&) const override {
    // The kind of LatencyCheap, so both aggregate into one composite.
    PushFloat(n, TagSet(), v, MetricType::kDuration);
  }
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override {
    PushInt(n, t, c);
  }
  void IncCounterCheap(std::string_view n, int64_t c) const override { PushInt(n, TagSet(), c); }
  void Latency(std::string_view n, const TagSet& t, core::Duration d,
               const BucketSet&) const override {
    // Durations are recorded in seconds: 250 ms becomes 0.25.
    PushFloat(n, t, DurationSeconds(d), MetricType::kDuration);
  }
  void LatencyCheap(std::string_view n, core::Duration d, const BucketSet&) const override {
    PushFloat(n, TagSet(), DurationSeconds(d), MetricType::kDuration);
  }
  void SetGauge(std::string_view n, const TagSet& t, double v) const override {
    PushFloat(n, t, v, MetricType::kGauge);
  }
  void SetGaugeCheap(std::string_view n, double v) const override {
    PushFloat(n, TagSet(), v, MetricType::kGauge);
  }
  core::Error Start(const core::Context& shutdown, const logging::Logger& logger) const override {
    return reg_->Start(shutdown, logger);
  }
  TagSet Tags() const override { return tags_; }
  // Returns a new scope on the same registry; this one keeps its tags.
  CheapMetricsScopePtr With(std::vector<logging::Attr> attrs) const override {
    return std::make_shared<CheapScope>(tags_.Merge(types::NewTagSet(std::move(attrs))), reg_);
  }
  CheapMetricsScopePtr WithoutTags() const override {
    return std::make_shared<CheapScope>(TagSet(), reg_);
  }

 private:
  void PushInt(std::string_view n, const TagSet& t, int64_t v) const {
    reg_->Push(tags_, n, t, ValueType::kInt, v, 0, MetricType::kCounter);
  }
  void PushFloat(std::string_view n, const TagSet& t, double v, MetricType kind) const {
    reg_->Push(tags_, n, t, ValueType::kFloat, 0, v, kind);
  }

  TagSet tags_;
  std::shared_ptr<CheapMetricsLogRegistry> reg_;
};

logging::Attr AsValueAttr(const Record& r) {
  std::string key(MetricTypeName(r.type));
  if (r.value_type == ValueType::kInt) return logging::Int64Attr(std::move(key), r.int_value);
  return logging::Float64Attr(std::move(key), r.float_value);
}

void AppendTags(std::vector<logging::Attr>* out, const TagSet& t) {
  for (const auto& a : t.Tags()) out->push_back(a);
}

std::vector<logging::Attr> AsAttrs(const Record& r) {
  std::vector<logging::Attr> out;
  AppendTags(&out, r.metric_tags);
  out.push_back(AsValueAttr(r));
  return out;
}

logging::Attr ValueGroup(const Record& r) {
  std::vector<logging::Attr> g;
  AppendTags(&g, r.scope_tags);
  for (auto& a : AsAttrs(r)) g.push_back(std::move(a));
  return logging::GroupAttr("value", std::move(g));
}

// Checks that three neighbouring records are the count, min and max of one metric, in that order,
// because CompositeValueGroup reads them by position. Tags are compared by hash. An empty error
// means success.
core::Error ValidateComposite(const Record* m, size_t n) {
  if (n != 3)
    return core::Error("distribution metric should be composed of 3 metrics: count,min,max");
  const MetricType kinds[3] = {MetricType::kCounter, MetricType::kMin, MetricType::kMax};
  const uint64_t metric_hash = m[0].metric_tags.Hash(), scope_hash = m[0].scope_tags.Hash();
  for (int i = 0; i < 3; i++) {
    if (m[i].name != m[0].name) {
      return core::Errorf("unexpected metric name at index %d, expected:%s got:%s", i, m[0].name,
                          m[i].name);
    }
    if (m[i].parent_type != m[0].parent_type) {
      return core::Errorf("unexpected parent metric type at index %d, expected:%s got:%s", i,
                          MetricTypeName(m[0].parent_type), MetricTypeName(m[i].parent_type));
    }
    if (m[i].type != kinds[i]) {
      return core::Errorf("unexpected metric type at index %d, expected:%s got:%s", i,
                          MetricTypeName(kinds[i]), MetricTypeName(m[i].type));
    }
    if (m[i].metric_tags.Hash() != metric_hash) {
      return core::Errorf("unexpected metric hash at index %d, expected:%d got:%d", i, metric_hash,
                          m[i].metric_tags.Hash());
    }
    if (m[i].scope_tags.Hash() != scope_hash) {
      return core::Errorf("unexpected scope hash at index %d, expected:%d got:%d", i, scope_hash,
                          m[i].scope_tags.Hash());
    }
  }
  return {};
}

// Expects three records that passed ValidateComposite. Sum and count come from the first, the
// extremes from the other two: samples 2.0 and 5.0 give min 2, max 5, sum 7, count 2 and avg 3.5.
logging::Attr CompositeValueGroup(const Record* m) {
  const Record& counter = m[0];
  std::vector<logging::Attr> g;
  AppendTags(&g, counter.scope_tags);
  AppendTags(&g, counter.metric_tags);
  for (auto& a : AsAttrs(m[1])) g.push_back(std::move(a));
  for (auto& a : AsAttrs(m[2])) g.push_back(std::move(a));
  if (counter.value_type == ValueType::kInt) {
    g.push_back(logging::Int64Attr("sum", counter.int_value));
    g.push_back(logging::Int64Attr("count", counter.count));
    g.push_back(
        logging::Int64Attr("avg", counter.count == 0 ? 0 : counter.int_value / counter.count));
  } else {
    g.push_back(logging::Float64Attr("sum", counter.float_value));
    g.push_back(logging::Int64Attr("count", counter.count));
    // UpdateValue stores a first sample with count 1, so records from the map do not divide by
    // zero here.
    g.push_back(
        logging::Float64Attr("avg", counter.float_value / static_cast<double>(counter.count)));
  }
  return logging::GroupAttr("value", std::move(g));
}

// The objects of a combined line: one map of key to value per entry.
class MapList final : public logging::AnyValue {
 public:
  explicit MapList(std::vector<std::map<std::string, logging::Value>> maps)
      : maps_(std::move(maps)) {}
  void AppendJSON(std::string* out) const override {
    out->push_back('[');
    for (size_t i = 0; i < maps_.size(); i++) {
      if (i > 0) out->push_back(',');
      out->push_back('{');
      bool comma = false;
      // std::map iterates in key order, so attributes come out sorted by name, not in the order
      // they were added.
      for (const auto& [k, v] : maps_[i]) {
        logging::AppendAttrJSON(out, logging::Attr(k, v), &comma);
      }
      out->push_back('}');
    }
    out->push_back(']');
  }
  std::string Text() const override {
    std::string s;
    AppendJSON(&s);
    return s;
  }

 private:
  std::vector<std::map<std::string, logging::Value>> maps_;
};

}  // namespace

// These names become the keys of the logged values, so changing one changes the log format.
std::string_view MetricTypeName(MetricType t) {
  switch (t) {
    case MetricType::kGauge:
      return "value";
    case MetricType::kCounter:
      return "count";
    case MetricType::kMin:
      return "min";
    case MetricType::kMax:
      return "max";
    case MetricType::kDuration:
      return "duration";
    case MetricType::kDistribution:
      return "distr";
  }
  return "unknown";
}

// This order decides which records Tick sees side by side. Type comes last, so the count, min and
// max of one metric with the same tags are neighbours and can be read as a triple.
bool CheapMetricsLogRegistry::Key::operator<(const Key& o) const {
  if (scope_hash != o.scope_hash) return scope_hash < o.scope_hash;
  if (metric_hash != o.metric_hash) return metric_hash < o.metric_hash;
  if (int c = name.compare(o.name); c != 0) return c < 0;
  return type < o.type;
}

CheapMetricsLogRegistry::CheapMetricsLogRegistry(CheapMetricsRegistryOptions opts)
    : opts_(std::move(opts)) {
  // calloc'ed memory needs no initialisation and is touched only as slots get used.
  static_assert(sizeof(Cell) <= 104, "queue slots must stay small");
  // Zeroed memory is already a valid empty queue, because sequence numbers are stored relative to
  // the slot index.
  cells_ = static_cast<Cell*>(std::calloc(kCheapMetricsQueueCapacity, sizeof(Cell)));
  if (cells_ == nullptr) logging::StopProcess("cannot allocate the cheap metrics queue");
}

// The order matters. The shutdown registration goes first, because its callback holds a bare this.
// The loop is joined before the writer, because its last tick may still start a new writer. Only
// after that may this thread act as the consumer.
CheapMetricsLogRegistry::~CheapMetricsLogRegistry() {
  shutdown_reg_ = core::Registration();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    if (timer_) timer_->Stop();
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  if (writer_.joinable()) writer_.join();
  // Slots still filled hold live objects; popping them runs the destructors, which free does not.
  Record ignored;
  while (Pop(&ignored)) {
  }
  std::free(cells_);
}

std::shared_ptr<CheapMetricsLogRegistry> NewCheapMetricsRegistry(CheapMetricsRegistryOptions opts) {
  return std::make_shared<CheapMetricsLogRegistry>(std::move(opts));
}

std::shared_ptr<CheapMetricsLogRegistry> NewDefaultLogsMetricsRegistry() {
  return NewCheapMetricsRegistry(CheapMetricsRegistryOptions{});
}

CheapMetricsScopePtr CheapMetricsLogRegistry::NewScope(TagSet tags) {
  return std::make_shared<CheapScope>(std::move(tags), shared_from_this());
}

// Claims a position by compare-and-swap, builds the sample in its slot and publishes it through
// the sequence number. A full queue drops the sample instead of blocking. Numbers are stored minus
// the slot index: slot 3 holds 0, read as 3, while free for position 3; the push stores 1, read as
// 4, which Pop expects; Pop stores the capacity, read as capacity + 3, the slot's position in the
// next lap.
void CheapMetricsLogRegistry::Push(const TagSet& scope_tags, std::string_view name,
                                   const TagSet& metric_tags, ValueType value_type,
                                   int64_t int_value, double float_value, MetricType kind) {
  // Masking stands in for a modulo, so the capacity must be a power of two.
  constexpr uint64_t kMask = kCheapMetricsQueueCapacity - 1;
  uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  Cell* c;
  for (;;) {
    c = &cells_[pos & kMask];
    const uint64_t seq =
        std::atomic_ref<uint64_t>(c->seq).load(std::memory_order_acquire) + (pos & kMask);
    const auto dif = static_cast<int64_t>(seq - pos);
    if (dif == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (dif < 0) {
      // The slot of the previous lap is still unread: the queue is full.
      channel_full_.store(true, std::memory_order_relaxed);
      return;
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
  // From the successful exchange to the release store below, the slot belongs to this thread
  // alone.
  Queued* q =
      new (c->storage) Queued{scope_tags, metric_tags, nullptr, {0}, 0, value_type, kind, {}};
  if (value_type == ValueType::kInt) {
    q->int_value = int_value;
  } else {
    q->float_value = float_value;
  }
  if (name.size() <= kInlineName) {
    std::memcpy(q->name, name.data(), name.size());
    q->name_len = static_cast<uint8_t>(name.size());
  } else {
    q->long_name = std::make_unique<std::string>(name);
    // 255 marks a name kept on the heap, so inline lengths must stay below it.
    q->name_len = 255;
  }
  // Pairs with the acquire load in Pop: a consumer that sees this number also sees the finished
  // object. Nothing may be written to the slot afterwards.
  std::atomic_ref<uint64_t>(c->seq).store(pos + 1 - (pos & kMask), std::memory_order_release);
}

// Takes the oldest sample, or returns false. dequeue_pos_ advances without an atomic exchange, so
// only one thread at a time may call this: the loop, then the destructor once the loop has ended.
bool CheapMetricsLogRegistry::Pop(Record* out) {
  constexpr uint64_t kMask = kCheapMetricsQueueCapacity - 1;
  const uint64_t pos = dequeue_pos_;
  Cell* c = &cells_[pos & kMask];
  const uint64_t seq =
      std::atomic_ref<uint64_t>(c->seq).load(std::memory_order_acquire) + (pos & kMask);
  if (seq != pos + 1) return false;  // empty, or its writer has not finished
  Queued* q = std::launder(reinterpret_cast<Queued*>(c->storage));
  out->scope_tags = std::move(q->scope_tags);
  out->metric_tags = std::move(q->metric_tags);
  if (q->name_len == 255) {
    out->name = std::move(*q->long_name);
  } else {
    out->name.assign(q->name, q->name_len);
  }
  out->value_type = q->value_type;
  out->int_value = q->value_type == ValueType::kInt ? q->int_value : 0;
  out->float_value = q->value_type == ValueType::kFloat ? q->float_value : 0;
  out->count = 0;
  out->parent_type = out->type = q->kind;
  // Destroy before releasing the slot: after the store, a producer may build a new object in the
  // same storage.
  q->~Queued();
  std::atomic_ref<uint64_t>(c->seq).store(pos + kCheapMetricsQueueCapacity - (pos & kMask),
                                          std::memory_order_release);
  dequeue_pos_ = pos + 1;
  return true;
}

// Works once per registry, since started_ is not reset by shutdown. The logger and both maps are
// set before the loop thread exists, because it uses them without a lock. Samples pushed earlier
// wait in the queue, as far as it has room.
core::Error CheapMetricsLogRegistry::Start(const core::Context& shutdown,
                                           const logging::Logger& logger) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    return core::Error("cannot start registry twice");
  }
  logger_ = logger;
  curr_ = std::make_unique<Tree>();
  prev_ = std::make_unique<Tree>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ScheduleTick();
  }
  loop_ = std::thread([this] { Loop(); });
  // Shutdown only raises the flag and wakes the loop; the last write-out is started there, so the
  // callback does not wait for it.
  shutdown_reg_ = shutdown.OnDone([this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  });
  return {};
}

// Called with mu_ held.
void CheapMetricsLogRegistry::ScheduleTick() {
  if (stop_) return;
  // A weak pointer keeps a pending timer from holding the registry alive. The callback arms the
  // next tick itself, until stop_ ends the chain.
  std::weak_ptr<CheapMetricsLogRegistry> weak = weak_from_this();
  timer_ = opts_.clock->AfterFunc(opts_.TickInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // A flag, not a counter: two ticks that pass before the loop looks are handled as one.
      self->tick_pending_ = true;
      self->ScheduleTick();
    }
    self->cv_.notify_all();
  });
}

// The queue's consumer while the registry runs. Each round drains the queue, reads the flags under
// the lock and, if a tick or stop is due, drains again and writes out. When both are due, one
// write-out covers them.
void CheapMetricsLogRegistry::Loop() {
  for (;;) {
    Record r;
    while (Pop(&r)) Aggregate(std::move(r));
    bool tick = false, stop = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!tick_pending_ && !stop_) {
        // Records do not wake the loop (recording stays lock-free); it drains them often.
        cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
      tick = tick_pending_;
      stop = stop_;
      tick_pending_ = false;
    }
    if (!tick && !stop) continue;
    // Everything offered before the tick belongs to this interval.
    while (Pop(&r)) Aggregate(std::move(r));
    if (stop) {
      logger_.Info(core::Context::Background(),
                   "Cheap metrics registry ticking once then closing.");
      // This last writer may still be running when the loop returns; the destructor joins it.
      TickAndClear();
      std::lock_guard<std::mutex> lock(mu_);
      if (timer_) timer_->Stop();
      return;
    }
    TickAndClear();
  }
}

void CheapMetricsLogRegistry::Aggregate(Record r) {
  // The limit is tested before the key is looked up, so past it even samples for metrics already
  // in the map are dropped until the next swap. A composite adds up to three entries after one
  // test: with a limit of 10, a map of 10 can grow to 13.
  if (curr_->size() > MaxEntries) {
    btree_full_.store(true, std::memory_order_relaxed);
    return;
  }
  if (IsComposite(r.parent_type)) {
    for (MetricType t : {MetricType::kCounter, MetricType::kMin, MetricType::kMax}) {
      // parent_type keeps the original kind, which is how Tick recognises the parts of a
      // composite.
      r.type = t;
      UpdateValue(*curr_, r);
    }
    return;
  }
  UpdateValue(*curr_, r);
}

// Folds one sample into its entry: counters add up, min and max keep the extremes, and other kinds
// keep the latest value. Latencies of 2 s and 5 s leave a count entry with sum 7 and count 2, a
// min entry with 2 and a max entry with 5.
void CheapMetricsLogRegistry::UpdateValue(Tree& tree, const Record& r) {
  Key key{r.scope_tags.Hash(), r.metric_tags.Hash(), r.name, r.type};
  auto it = tree.lower_bound(key);
  if (it == tree.end() || key < it->first) {
    Record stored = r;
    stored.count = 1;
    tree.emplace_hint(it, std::move(key), std::move(stored));
    return;
  }
  Record& e = it->second;
  // The key has type but not parent_type, so a plain counter and the count part of a latency with
  // the same name and tags meet in one entry. The first kind stays and the other sample is
  // reported and dropped. If the counter came first, the latency's min and max are still stored,
  // and Tick rejects them when it writes separate lines.
  if (e.parent_type != r.parent_type) {
    std::string text = xerrors::FormatInvariantViolation("parent_metric_type collision");
    logger_.NonPagingInvariantViolation(
        core::Context::Background(), text,
        logging::Error(core::Errorf("unexpected parentMetricType - expected:%s, got:%s",
                                    MetricTypeName(e.parent_type), MetricTypeName(r.parent_type))));
    return;
  }
  const bool is_int = r.value_type == ValueType::kInt;
  switch (r.type) {
    case MetricType::kCounter:
      if (is_int)
        e.int_value += r.int_value;
      else
        e.float_value += r.float_value;
      break;
    case MetricType::kMin:
      if (is_int)
        e.int_value = std::min(e.int_value, r.int_value);
      else
        e.float_value = std::min(e.float_value, r.float_value);
      break;
    case MetricType::kMax:
      if (is_int)
        e.int_value = std::max(e.int_value, r.int_value);
      else
        e.float_value = std::max(e.float_value, r.float_value);
      break;
    default:
      e.int_value = r.int_value;
      e.float_value = r.float_value;
      break;
  }
  e.value_type = r.value_type;
  e.count++;
}

// Two maps let the loop go on aggregating while the writer logs. If the previous writer is still
// busy, the join holds up the loop; the queue is not drained meanwhile, and samples are dropped
// once it is full.
void CheapMetricsLogRegistry::TickAndClear() {
  const core::Context bg = core::Context::Background();
  // The exchange reads and resets the flag, giving one report per interval however many samples
  // were dropped.
  if (channel_full_.exchange(false)) {
    logger_.NonPagingInvariantViolation(bg, "discarded some metrics because buffer was full");
  }
  if (btree_full_.exchange(false)) {
    logger_.NonPagingInvariantViolation(
        bg, "discarded some metrics because there were too many of them");
  }
  std::swap(curr_, prev_);
  // The map now current was written out one interval ago; wait until it has been emptied.
  if (writer_.joinable()) writer_.join();
  // The write-out owns the filled map until it is cleared; the loop swaps only after joining.
  Tree* filled = prev_.get();
  writer_ = std::thread([this, filled] {
    Tick(*filled);
    filled->clear();
    {
      // The counter is atomic but still raised under the mutex, so a waiter between its test and
      // its sleep cannot miss the notification.
      std::lock_guard<std::mutex> lock(ticks_mu_);
      ticks_done_.fetch_add(1);
    }
    ticks_cv_.notify_all();
  });
}

// n is a total since the registry was made, not a number still to come: after two write-outs,
// waiting for 2 returns true at once. False means the timeout passed first.
bool CheapMetricsLogRegistry::WaitTicksDone(uint64_t n, core::Duration timeout) const {
  std::unique_lock<std::mutex> lock(ticks_mu_);
  return ticks_cv_.wait_for(lock, timeout, [&] { return ticks_done_.load() >= n; });
}

// Walks the map in key order and gathers runs of neighbours with equal name and scope hash,
// logging each run when the next begins. The group holds pointers into the map, which must not
// change until Tick returns.
void CheapMetricsLogRegistry::Tick(Tree& tree) {
  auto [started_ctx, span] =
      Tracer()->Start(core::Context::Background(), "publish-log-metrics",
                      {logging::Int64Attr("num_metrics", static_cast<int64_t>(tree.size()))});
  // A plain reference, because clang 14 cannot capture a structured binding in a lambda.
  const auto& ctx = started_ctx;
  // A negative limit counts as 0 instead of wrapping to a huge unsigned number. With 0, every
  // group becomes one combined line.
  const size_t max_per_group = static_cast<size_t>(std::max(0, opts_.MaxLogsPerGroupPerTick));
  std::vector<const Record*> group;

  auto flush = [&]() {
    if (group.empty()) return;
    std::vector<logging::Attr> base;
    AppendTags(&base, group.front()->scope_tags);
    base.push_back(logging::StringAttr("metric_name", group.front()->name));
    // The limit counts records, not metrics: with a limit of 2, a single latency, being three
    // records, already takes the combined form.
    if (group.size() > max_per_group) {
      std::vector<std::map<std::string, logging::Value>> maps(group.size());
      for (size_t i = 0; i < group.size(); i++) {
        for (auto& a : AsAttrs(*group[i])) maps[i][a.key] = std::move(a.value);
      }
      base.push_back(logging::AnyAttr("value", std::make_shared<MapList>(std::move(maps))));
      logger_.LogAttrs(ctx, logging::LevelLogAnalytics, "cheap_metric", std::move(base));
      return;
    }
    for (size_t i = 0; i < group.size();) {
      const Record& e = *group[i];
      std::vector<logging::Attr> attrs = base;
      if (IsComposite(e.parent_type)) {
        const size_t left = group.size() - i;
        core::Error failure;
        std::vector<Record> parts;
        // Testing this first also keeps group[i + k] below within range.
        if (left < 3) {
          failure = core::Errorf("invalid number of metrics, expected:%d got:%d", 3, left);
        } else {
          for (size_t k = 0; k < 3; k++) parts.push_back(*group[i + k]);
          failure = ValidateComposite(parts.data(), parts.size());
        }
        if (failure) {
          core::Error err = xerrors::NewInvariantViolation(
              core::Errorf("error constructing composite metric (%s): %w", e.name, failure));
          logger_.NonPagingInvariantViolation(core::Context::Background(),
                                              "error constructing composite metric",
                                              logging::Error(err));
          // Skips one record, not three, so a valid triple right after a stray part is still
          // found.
          i++;
          continue;
        }
        attrs.push_back(CompositeValueGroup(parts.data()));
        i += 3;
      } else {
        attrs.push_back(ValueGroup(e));
        i++;
      }
      if (e.metric_tags.Contains(kForwardTagKey)) {
        attrs.push_back(logging::BoolAttr("__vl_silent", true));
        attrs.push_back(logging::BoolAttr("__vl_important", true));
      }
      logger_.LogAttrs(ctx, logging::LevelLogAnalytics, "cheap_metric", std::move(attrs));
    }
  };

  const Record* prev = nullptr;
  for (const auto& [key, rec] : tree) {
    if (prev != nullptr && rec.name == prev->name && key.scope_hash == prev->scope_tags.Hash()) {
      group.push_back(&rec);
    } else {
      flush();
      group.clear();
      group.push_back(&rec);
    }
    prev = &rec;
  }
  // The last run has no successor to trigger its output.
  flush();
  EndSpan(span, core::Error());
}

void PrometheusMetricsCheapClient::Distribution(std::string_view n, const TagSet& t, double v,
                                                const BucketSet& b) const {
  client_->Distribution(n, t, v, b);
}
// The cheap form passes an empty tag set. The sample stays a distribution here, while CheapScope
// records it as a duration.
void PrometheusMetricsCheapClient::DistributionCheap(std::string_view n, double v,
                                                     const BucketSet& b) const {
  client_->Distribution(n, TagSet(), v, b);
}
void PrometheusMetricsCheapClient::IncCounter(std::string_view n, const TagSet& t,
                                              int64_t c) const {
  client_->IncCounter(n, t, c);
}
void PrometheusMetricsCheapClient::IncCounterCheap(std::string_view n, int64_t c) const {
  client_->IncCounter(n, TagSet(), c);
}
void PrometheusMetricsCheapClient::Latency(std::string_view n, const TagSet& t, core::Duration d,
                                           const BucketSet& b) const {
  client_->Latency(n, t, d, b);
}
void PrometheusMetricsCheapClient::LatencyCheap(std::string_view n, core::Duration d,
                                                const BucketSet& b) const {
  client_->Latency(n, TagSet(), d, b);
}
void PrometheusMetricsCheapClient::SetGauge(std::string_view n, const TagSet& t, double v) const {
  client_->SetGauge(n, t, v);
}
void PrometheusMetricsCheapClient::SetGaugeCheap(std::string_view n, double v) const {
  client_->SetGauge(n, TagSet(), v);
}
CheapMetricsScopePtr PrometheusMetricsCheapClient::With(std::vector<logging::Attr> attrs) const {
  return std::make_shared<PrometheusMetricsCheapClient>(client_->With(std::move(attrs)));
}
CheapMetricsScopePtr PrometheusMetricsCheapClient::WithoutTags() const {
  return std::make_shared<PrometheusMetricsCheapClient>(client_->WithoutTags());
}

// The argument is expanded inside a loop and evaluated once per member, so it must not move from
// its values: later members would receive what the first one left.
#define VT_EACH(call)              \
  for (const auto& m : members_) { \
    m->call;                       \
  }
void MultiCheapMetricsClient::Distribution(std::string_view n, const TagSet& t, double v,
                                           const BucketSet& b) const {
  VT_EACH(Distribution(n, t, v, b))
}
void MultiCheapMetricsClient::DistributionCheap(std::string_view n, double v,
                                                const BucketSet& b) const {
  VT_EACH(DistributionCheap(n, v, b))
}
void MultiCheapMetricsClient::IncCounter(std::string_view n, const TagSet& t, int64_t c) const {
  VT_EACH(IncCounter(n, t, c))
}
void MultiCheapMetricsClient::IncCounterCheap(std::string_view n, int64_t c) const {
  VT_EACH(IncCounterCheap(n, c))
}
void MultiCheapMetricsClient::Latency(std::string_view n, const TagSet& t, core::Duration d,
                                      const BucketSet& b) const {
  VT_EACH(Latency(n, t, d, b))
}
void MultiCheapMetricsClient::LatencyCheap(std::string_view n, core::Duration d,
                                           const BucketSet& b) const {
  VT_EACH(LatencyCheap(n, d, b))
}
void MultiCheapMetricsClient::SetGauge(std::string_view n, const TagSet& t, double v) const {
  VT_EACH(SetGauge(n, t, v))
}
void MultiCheapMetricsClient::SetGaugeCheap(std::string_view n,
                                            double v) const {VT_EACH(SetGaugeCheap(n, v))}
#undef VT_EACH

core::Error MultiCheapMetricsClient::Start(const core::Context& shutdown,
                                           const logging::Logger& logger) const {
  std::vector<core::Error> errs;
  for (const auto& m : members_) {
    // A failing member does not keep the rest from starting; the errors are joined at the end.
    if (auto err = m->Start(shutdown, logger)) errs.push_back(err);
  }
  return core::Error::Join(errs);
}

TagSet MultiCheapMetricsClient::Tags() const {
  TagSet t = types::NewTagSet({});
  for (const auto& m : members_) t = t.Merge(m->Tags());
  return t;
}

CheapMetricsScopePtr MultiCheapMetricsClient::With(std::vector<logging::Attr> attrs) const {
  std::vector<CheapMetricsScopePtr> out;
  // attrs is copied for each member; moving it would leave later members without the tags.
  for (const auto& m : members_) out.push_back(m->With(attrs));
  return std::make_shared<MultiCheapMetricsClient>(std::move(out));
}

CheapMetricsScopePtr MultiCheapMetricsClient::WithoutTags() const {
  std::vector<CheapMetricsScopePtr> out;
  for (const auto& m : members_) out.push_back(m->WithoutTags());
  return std::make_shared<MultiCheapMetricsClient>(std::move(out));
}

}  // namespace vt::instrumentation
