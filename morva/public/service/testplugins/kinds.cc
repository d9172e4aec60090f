/*
 * Registers small in-memory plug-ins under `test_` names, so that a configuration can exercise a
 * cache, rate limit, buffer, scanner, input, processor, metrics exporter and tracer without
 * outside services. RegisterKinds adds them to an environment in three groups, and each
 * registration's constructor turns the parsed fields into a component. Several components note
 * what happened to them in a record found by name; a test that asks for the same name gets the
 * same object and reads it back. Those records live in process-wide registries guarded by a mutex,
 * and each record has its own mutex for its contents. ResetKindsRecords must run before a test
 * fetches its records, since it makes the names start afresh.
 */
#include "morva/public/service/testplugins/kinds.h"

#include <deque>
#include <utility>

#include "morva/public/service/errors.h"

namespace morva::pub::service::testplugins {

namespace {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Lets a plain callback return a finished, successful task without being a coroutine itself, whose
// captures would have to outlive the call.
Task<Error> Done() { co_return Error(); }

// Components whose configuration names no record all share the one called "default".
ConfigField RecordField() { return NewStringField("record").Default("default"); }

Result<std::shared_ptr<KindsRecord>> RecordOf(const ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"record"}));
  return KindsRecordFor(name);
}

// An absent TTL reads "none", which keeps it apart from a zero one, "0ms". Fractions of a
// millisecond are cut off: 1500 microseconds gives "1ms".
std::string TTLText(const std::optional<Duration>& ttl) {
  if (!ttl) return "none";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*ttl).count()) + "ms";
}

// The values belong to this instance and are guarded by mu_; closes and TTLs go to the shared
// record under its own mutex. A TTL is only written down, so entries do not expire.
class MemoryCache : public Cache {
 public:
  MemoryCache(std::shared_ptr<KindsRecord> rec, std::string fail_key)
      : rec_(std::move(rec)), failKey_(std::move(fail_key)) {}

  Task<Error> Add(Context, std::string key, std::string value,
                  std::optional<Duration> ttl) override {
    co_return Store(key, std::move(value), ttl, true);
  }
  Task<Error> Close(Context) override {
    std::lock_guard lock(rec_->mu);
    rec_->closes++;
    co_return Error();
  }
  // Deleting a key that is not there succeeds too.
  Task<Error> Delete(Context, std::string key) override {
    std::lock_guard lock(mu_);
    values_.erase(key);
    co_return Error();
  }
  Task<Result<std::string>> Get(Context, std::string key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) co_return vt::core::Errorf("get %v: %w", key, ErrKeyNotFound());
    co_return it->second;
  }
  Task<Error> Set(Context, std::string key, std::string value,
                  std::optional<Duration> ttl) override {
    co_return Store(key, std::move(value), ttl, false);
  }

 protected:
  // Shared by Add, Set and SetMulti. A refused or already existing key returns before the record
  // is touched, so ttls names only keys that were written. The cache's lock is released before the
  // record's is taken: the two are never nested, and no lock order has to be kept between them.
  Error Store(const std::string& key, std::string value, const std::optional<Duration>& ttl,
              bool add) {
    // An empty failKey_ switches the refusal off; without the first test, the default
    // configuration would refuse writes to the empty key.
    if (!failKey_.empty() && key == failKey_) return Error("refused key");
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock as the write, so that of two concurrent Adds of one key
      // exactly one succeeds. The error is returned unwrapped, as CountIn compares it with SameAs.
      if (add && values_.count(key)) return ErrKeyAlreadyExists();
      values_[key] = std::move(value);
    }
    std::lock_guard lock(rec_->mu);
    rec_->ttls[key] = TTLText(ttl);
    return Error();
  }

  std::shared_ptr<KindsRecord> rec_;

 private:
  std::string failKey_;
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

class BatchedMemoryCache final : public MemoryCache, public BatchedCache {
 public:
  using MemoryCache::MemoryCache;
  // The call is counted before anything is stored, so a failing one counts as well. Items are
  // written in order up to the first failure, and earlier ones stay: with fail_key "b", the items
  // a, b, c leave a stored and c untried.
  Task<Error> SetMulti(Context, std::vector<CacheItem> items) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->setMultiCalls++;
    }
    for (CacheItem& item : items) {
      Error err = Store(item.Key, std::move(item.Value), item.TTL, false);
      if (err) co_return err;
    }
    co_return Error();
  }
};

// Answers successive calls from the letters of the pattern, starting over at its end: 'e' fails,
// 'w' asks for a 5ms wait and anything else lets the call through. "owe" thus gives 0, 5ms, an
// error, then 0 again.
class PatternLimit final : public RateLimit {
 public:
  explicit PatternLimit(std::string pattern) : pattern_(std::move(pattern)) {}
  Task<Result<Duration>> Access(Context) override {
    char c = 'o';
    {
      std::lock_guard lock(mu_);
      // The position moves under the lock, so concurrent calls each take their own letter. An
      // empty pattern lets every call through and must skip this line, where it would mean a
      // modulo by zero.
      if (!pattern_.empty()) c = pattern_[next_++ % pattern_.size()];
    }
    if (c == 'e') co_return Error("limit broken");
    if (c == 'w') co_return Duration(std::chrono::milliseconds(5));
    co_return Duration(0);
  }
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::mutex mu_;
  std::string pattern_;
  size_t next_ = 0;
};

// A batch travels with its writer's ack function, which the buffer never calls itself: ReadBatch
// hands it to the reader, so the upstream is acknowledged only through whoever read the batch.
struct Stored {
  MessageBatch batch;
  AckFunc upstream;
};

// Waiters wait on the current event, which is replaced each time it fires.
class Fifo final : public BatchBuffer {
 public:
  // The capacity counts batches, not messages. It must be at least 1, which RegisterStorage
  // checks, since with 0 no write could ever find room.
  explicit Fifo(size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full. The batch and ack are moved from only in the branch that stores
  // them, so they are still whole on the next round. If ctx ends first, the batch was not stored.
  Task<Error> WriteBatch(Context ctx, MessageBatch b, AckFunc ack) override {
    for (;;) {
      vt::core::Event wait;
      bool stored = false;
      {
        std::lock_guard lock(mu_);
        // Looked at on each round, so a writer already waiting for room when the input ends also
        // wakes and gets this error.
        if (ended_) co_return Error("buffer has ended");
        if (q_.size() < capacity_) {
          Stored s;
          s.batch = std::move(b);
          s.upstream = std::move(ack);
          q_.push_back(std::move(s));
          // One event serves readers waiting for a batch and writers waiting for room; each change
          // wakes both, and those it does not help wait again.
          wait = Swap();
          stored = true;
        } else {
          // Copied while the lock is held: a change made between the unlock and the wait sets this
          // very event, so the wake-up cannot be missed.
          wait = changed_;
        }
      }
      if (stored) {
        wait.Set();
        co_return Error();
      }
      if (Error err = co_await vt::core::WaitEvent(wait, ctx)) co_return err;
    }
  }

  Task<Result<BatchReadResult>> ReadBatch(Context ctx) override {
    for (;;) {
      vt::core::Event wait;
      BatchReadResult r;
      bool taken = false;
      {
        std::lock_guard lock(mu_);
        // The queue comes before ended_, so batches stored before EndOfInput are still read out,
        // and the end is reported only once the queue is empty.
        if (!q_.empty()) {
          r.batch = std::move(q_.front().batch);
          r.ack = std::move(q_.front().upstream);
          q_.pop_front();
          wait = Swap();
          taken = true;
        } else if (ended_) {
          co_return ErrEndOfBuffer();
        } else {
          wait = changed_;
        }
      }
      if (taken) {
        wait.Set();
        co_return r;
      }
      if (Error err = co_await vt::core::WaitEvent(wait, ctx)) co_return err;
    }
  }

  void EndOfInput() override {
    vt::core::Event fired;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      fired = Swap();
    }
    fired.Set();
  }
  // Leaves the queue and any waiters as they are; it is EndOfInput that wakes them for good.
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  // Under mu_: the event the current waiters wait on, replaced by a fresh one for later waiters.
  // The caller sets it once the lock is released, and the woken waiters look again.
  vt::core::Event Swap() {
    vt::core::Event fired = changed_;
    changed_ = vt::core::Event();
    return fired;
  }

  std::mutex mu_;
  size_t capacity_;
  std::deque<Stored> q_;
  bool ended_ = false;
  vt::core::Event changed_;
};

// Reads the stream whole, then hands out one message per comma-separated piece.
class CommaScanner final : public SimpleBatchScanner {
 public:
  explicit CommaScanner(ReadCloserPtr r) : r_(std::move(r)) {}

  // Each call cuts one piece and moves at_ past its comma. With "a,b" the first call finds the
  // comma at 1, returns "a" and sets at_ to 2; the second finds none, returns "b" and sets at_ to
  // 4; the third sees 4 > 3 and reports the end.
  Task<Result<MessageBatch>> NextBatch(Context) override {
    if (!read_) {
      char buf[256];
      for (;;) {
        Result<size_t> n = co_await r_->Read(buf, sizeof buf);
        // read_ is still false here, so a later call carries on reading and appends to the text
        // gathered so far.
        if (!n.ok()) co_return n.error();
        // A read of zero bytes marks the end of the stream.
        if (*n == 0) break;
        text_.append(buf, *n);
      }
      read_ = true;
    }
    // An at_ equal to the size is not yet the end: it stands for a last, empty piece. "a," gives
    // "a" and then an empty message, and an empty text gives one empty message.
    if (at_ > text_.size()) co_return ErrEndOfInput();
    size_t comma = text_.find(',', at_);
    if (comma == std::string::npos) comma = text_.size();
    MessageBatch b;
    b.emplace_back(text_.substr(at_, comma - at_));
    at_ = comma + 1;
    co_return b;
  }
  Task<Error> Close(Context) override { co_return co_await r_->Close(); }

 private:
  ReadCloserPtr r_;
  bool read_ = false;
  std::string text_;
  size_t at_ = 0;
};

class CommaCreator final : public BatchScannerCreator {
 public:
  // CommaScanner returns batches without ack functions, so the source's single ack goes to the
  // wrapper, which adapts the scanner to the batch scanner interface.
  Result<BatchScannerPtr> Create(ReadCloserPtr stream, AckFunc ack, ScannerSourceDetails) override {
    return AutoAggregateBatchScannerAcks(std::make_unique<CommaScanner>(std::move(stream)),
                                         std::move(ack));
  }
  Task<Error> Close(Context) override { co_return Error(); }
};

class TextReader final : public ReadCloser {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  Task<Result<size_t>> Read(char* buf, size_t n) override {
    // at_ never passes the end, so the subtraction cannot wrap. A 300-byte text read through a
    // 256-byte buffer comes as 256, 44 and then 0, which the reader takes as the end.
    size_t k = std::min(n, text_.size() - at_);
    text_.copy(buf, k, at_);
    at_ += k;
    co_return k;
  }
  Task<Error> Close() override { co_return Error(); }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Feeds the configured text through whichever scanner the configuration names. scanner_ is null
// until a Connect succeeds, and that is the only sign of being connected.
class ScanInput final : public BatchInput {
 public:
  ScanInput(std::string text, std::string name, OwnedScannerCreator creator,
            std::shared_ptr<KindsRecord> rec)
      : text_(std::move(text)),
        name_(std::move(name)),
        creator_(std::move(creator)),
        rec_(std::move(rec)) {}

  Task<Error> Connect(Context) override {
    // A repeated Connect keeps the scanner and its position instead of starting the text over.
    if (scanner_) co_return Error();
    std::shared_ptr<KindsRecord> rec = rec_;
    // Holds the record rather than the input, so the ack may still run after the input is gone. A
    // success is recorded as "source:", a failure with message boom as "source:boom".
    AckFunc source = [rec](Context, Error err) {
      rec->Add("source:" + (err ? err.message() : std::string()));
      return Done();
    };
    ScannerSourceDetails details = NewScannerSourceDetails();
    details.SetName(name_);
    // The reader gets a copy of text_, which leaves the input able to try again when the scanner
    // cannot be created.
    Result<OwnedScanner> s =
        creator_.Create(std::make_unique<TextReader>(text_), std::move(source), &details);
    if (!s.ok()) co_return s.error();
    scanner_ = std::make_unique<OwnedScanner>(std::move(*s));
    co_return Error();
  }
  Task<Result<BatchReadResult>> ReadBatch(Context ctx) override {
    if (!scanner_) co_return ErrNotConnected();
    co_return co_await scanner_->NextBatch(ctx);
  }
  // The scanner is closed before the creator it came from; an input that never connected has only
  // the creator to close.
  Task<Error> Close(Context ctx) override {
    if (scanner_) {
      Error err = co_await scanner_->Close(ctx);
      if (err) co_return err;
    }
    co_return co_await creator_.Close(ctx);
  }

 private:
  std::string text_;
  std::string name_;
  OwnedScannerCreator creator_;
  std::shared_ptr<KindsRecord> rec_;
  std::unique_ptr<OwnedScanner> scanner_;
};

// What one message's count leaves behind: the new count, or the failure.
struct Counted {
  int64_t count = 0;
  Error err;
};

// Counts one sighting of a key: the first Add stores "1", and the next call finds the key, reads
// "1" and sets "2". The result goes through the shared out, because a cache access callback
// returns only an error. An existing entry must hold a decimal number, as the ones written here
// do.
Task<Error> CountIn(Cache* c, Context ctx, std::string key, std::optional<Duration> ttl,
                    std::shared_ptr<Counted> out) {
  Error added = co_await c->Add(ctx, key, "1", ttl);
  if (!added) {
    out->count = 1;
    co_return Error();
  }
  // Only "already exists" means there is a count to raise; any other failure, such as a refused
  // key, ends the attempt.
  if (!added.SameAs(ErrKeyAlreadyExists())) co_return added;
  Result<std::string> got = co_await c->Get(ctx, key);
  if (!got.ok()) co_return got.error();
  out->count = std::stoll(*got) + 1;
  co_return co_await c->Set(ctx, key, std::to_string(out->count), ttl);
}

// The wait goes out through the shared pointer, as the access callback can return only an error.
Task<Error> AskLimit(RateLimit* r, Context ctx, std::shared_ptr<Duration> wait) {
  Result<Duration> d = co_await r->Access(ctx);
  if (!d.ok()) co_return d.error();
  *wait = *d;
  co_return Error();
}

// Replaces each message's text with the text and the number of times the cache has counted it: two
// messages "a" come out as "a:1" and "a:2". The counts live in the named cache resource, so
// processors that name the same one share them.
class CacheCount final : public Processor {
 public:
  CacheCount(Resources res, std::string cache, std::string limit, std::optional<Duration> ttl)
      : res_(std::move(res)), cache_(std::move(cache)), limit_(std::move(limit)), ttl_(ttl) {}

  Task<Result<MessageBatch>> Process(Context ctx, Message m) override {
    if (!limit_.empty()) {
      // Asks again after each wait, since having slept does not itself grant access: a limit with
      // pattern "wwo" costs two sleeps of 5ms and passes on the third call. ctx ends the sleep,
      // and so bounds a limit that keeps asking for waits.
      for (;;) {
        auto wait = std::make_shared<Duration>(0);
        // A plain lambda handing its captures to AskLimit by value: the coroutine owns what it
        // uses and does not depend on the lambda staying alive.
        RateLimitAccessFn ask = [ctx, wait](RateLimit& r) { return AskLimit(&r, ctx, wait); };
        Error err = co_await res_.AccessRateLimit(ctx, limit_, std::move(ask));
        if (err) co_return err;
        if (*wait <= Duration(0)) break;
        Error slept = co_await vt::core::Sleep(ctx, *wait);
        if (slept) co_return slept;
      }
    }
    auto counted = std::make_shared<Counted>();
    // Copied out first, because the message's content is overwritten below and the key is needed
    // for the new text.
    std::string key(m.AsBytes());
    std::optional<Duration> ttl = ttl_;
    CacheAccessFn count = [ctx, key, ttl, counted](Cache& c) {
      return CountIn(&c, ctx, key, ttl, counted);
    };
    Error err = co_await res_.AccessCache(ctx, cache_, std::move(count));
    if (err) co_return err;
    m.SetBytes(key + ":" + std::to_string(counted->count));
    MessageBatch out;
    out.push_back(m);
    co_return out;
  }
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  Resources res_;
  std::string cache_;
  std::string limit_;
  std::optional<Duration> ttl_;
};

// Builds the key under which a test finds a metric, with labels in declared order: name "hits",
// labels path and kind, values a and b give "hits{path=a,kind=b}". Without labels it is "hits{}".
// Names or values beyond the shorter of the two lists are left out.
std::string MetricKey(const std::string& name, const std::vector<std::string>& labels,
                      const std::vector<std::string>& values) {
  std::string key = name + "{";
  for (size_t i = 0; i < labels.size() && i < values.size(); i++) {
    key += (i ? "," : "") + labels[i] + "=" + values[i];
  }
  return key + "}";
}

// One class serves the three kinds, as each comes down to a number in the record. Metrics with
// equal keys write to the same number, whichever object they go through.
class RecordedMetric final : public MetricsExporterCounter,
                             public MetricsExporterGauge,
                             public MetricsExporterTimer {
 public:
  RecordedMetric(std::shared_ptr<ExporterRecord> rec, std::string key)
      : rec_(std::move(rec)), key_(std::move(key)) {}
  void Incr(int64_t n) override {
    std::lock_guard lock(rec_->mu);
    rec_->values[key_] += n;
  }
  void Set(int64_t v) override {
    std::lock_guard lock(rec_->mu);
    rec_->values[key_] = v;
  }
  // Counts the timings and drops their length, so a test can expect an exact number whatever the
  // speed of the run.
  void Timing(int64_t) override { Incr(1); }

 private:
  std::shared_ptr<ExporterRecord> rec_;
  std::string key_;
};

class Exporter final : public MetricsExporter {
 public:
  explicit Exporter(std::shared_ptr<ExporterRecord> rec) : rec_(std::move(rec)) {}

  MetricsExporterCounterCtor NewCounterCtor(const std::string& name,
                                            const std::vector<std::string>& labels) override {
    return Ctor<MetricsExporterCounter>(name, labels);
  }
  MetricsExporterGaugeCtor NewGaugeCtor(const std::string& name,
                                        const std::vector<std::string>& labels) override {
    return Ctor<MetricsExporterGauge>(name, labels);
  }
  MetricsExporterTimerCtor NewTimerCtor(const std::string& name,
                                        const std::vector<std::string>& labels) override {
    return Ctor<MetricsExporterTimer>(name, labels);
  }
  Error Close(Context) override {
    std::lock_guard lock(rec_->mu);
    rec_->closes++;
    return Error();
  }

 private:
  // The returned function holds copies of the record, name and labels, so it depends neither on
  // the exporter's lifetime nor on the caller's references.
  template <class M>
  std::function<std::shared_ptr<M>(const std::vector<std::string>&)> Ctor(
      const std::string& name, const std::vector<std::string>& labels) {
    // A local copy, because capturing the member would capture this instead.
    std::shared_ptr<ExporterRecord> rec = rec_;
    return [rec, name, labels](const std::vector<std::string>& values) {
      return std::make_shared<RecordedMetric>(rec, MetricKey(name, labels, values));
    };
  }
  std::shared_ptr<ExporterRecord> rec_;
};

namespace trace = vt::instrumentation::trace;

// Counts spans by name when they start, whether or not they end, and leaves the making of the span
// to the inner tracer. The lock is released before that call.
class CountingTracer final : public trace::Tracer {
 public:
  CountingTracer(std::shared_ptr<trace::Tracer> inner, std::shared_ptr<KindsRecord> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  std::pair<Context, trace::SpanPtr> Start(const Context& ctx, std::string_view name,
                                           std::vector<vt::logging::Attr> attrs,
                                           std::vector<trace::Link> links) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->spans[std::string(name)]++;
    }
    return inner_->Start(ctx, name, std::move(attrs), std::move(links));
  }

 private:
  std::shared_ptr<trace::Tracer> inner_;
  std::shared_ptr<KindsRecord> rec_;
};

class CountingProvider final : public trace::TracerProvider {
 public:
  explicit CountingProvider(std::shared_ptr<KindsRecord> rec)
      : inner_(std::make_shared<trace::RecordingTracerProvider>(trace::RecordingTracerConfig{})),
        rec_(std::move(rec)) {}
  // A new wrapper each time loses nothing, as the counts are in the shared record; spans of one
  // name are added up across tracers.
  std::shared_ptr<trace::Tracer> GetTracer(std::string_view name) override {
    return std::make_shared<CountingTracer>(inner_->GetTracer(name), rec_);
  }

 private:
  std::shared_ptr<trace::RecordingTracerProvider> inner_;
  std::shared_ptr<KindsRecord> rec_;
};

template <class R>
struct NamedRecords {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<R>> byName;
};

// One registry for each record type. It is allocated once and never destroyed, so components still
// alive during process exit can use it.
template <class R>
NamedRecords<R>& AllNamed() {
  static NamedRecords<R>* records = new NamedRecords<R>();
  return *records;
}

// Creates the record on first request, so the test and the component may ask in either order and
// still meet at the same object.
template <class R>
std::shared_ptr<R> Named(const std::string& name) {
  NamedRecords<R>& all = AllNamed<R>();
  std::lock_guard lock(all.mu);
  // A reference to the map's slot: a new name starts as null, and the assignment below fills it in
  // place.
  std::shared_ptr<R>& r = all.byName[name];
  if (!r) r = std::make_shared<R>();
  return r;
}

// Drops only the registry's hold. A component or test that has a record keeps it, while the next
// request for that name gets a new, empty one.
template <class R>
void ForgetNamed() {
  NamedRecords<R>& all = AllNamed<R>();
  std::lock_guard lock(all.mu);
  all.byName.clear();
}

Error RegisterStorage(Environment& env) {
  ConfigSpec cache_spec;
  cache_spec.Field(RecordField())
      .Field(NewBoolField("batched").Default(false))
      .Field(NewStringField("fail_key").Default(""));
  VT_RETURN_IF_ERROR(env.RegisterCache(
      "test_memory_cache", cache_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<Cache>> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<KindsRecord> rec, RecordOf(conf));
        VT_ASSIGN_OR_RETURN(bool batched, conf.FieldBool({"batched"}));
        VT_ASSIGN_OR_RETURN(std::string fail, conf.FieldString({"fail_key"}));
        if (batched) return std::shared_ptr<Cache>(std::make_shared<BatchedMemoryCache>(rec, fail));
        return std::shared_ptr<Cache>(std::make_shared<MemoryCache>(rec, fail));
      }));
  ConfigSpec limit_spec;
  limit_spec.Field(NewStringField("pattern").Default("o"));
  VT_RETURN_IF_ERROR(env.RegisterRateLimit(
      "test_pattern_limit", limit_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<RateLimit>> {
        VT_ASSIGN_OR_RETURN(std::string pattern, conf.FieldString({"pattern"}));
        return std::shared_ptr<RateLimit>(std::make_shared<PatternLimit>(std::move(pattern)));
      }));
  ConfigSpec fifo_spec;
  fifo_spec.Field(NewIntField("capacity").Default(int64_t{16}));
  return env.RegisterBatchBuffer(
      "test_fifo", fifo_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<BatchBuffer>> {
        VT_ASSIGN_OR_RETURN(int64_t capacity, conf.FieldInt({"capacity"}));
        // With 0, every write would wait until the input ended or its context did.
        if (capacity < 1) return Error("capacity must be at least 1");
        return std::shared_ptr<BatchBuffer>(std::make_shared<Fifo>(static_cast<size_t>(capacity)));
      });
}

Error RegisterScanning(Environment& env) {
  VT_RETURN_IF_ERROR(env.RegisterBatchScannerCreator(
      "test_comma", ConfigSpec(),
      [](const ParsedConfig&, Resources) -> Result<std::shared_ptr<BatchScannerCreator>> {
        return std::shared_ptr<BatchScannerCreator>(std::make_shared<CommaCreator>());
      }));
  ConfigSpec scan_spec;
  scan_spec.Field(NewStringField("text"))
      .Field(NewStringField("name").Default(""))
      .Field(NewScannerField("scanner"))
      .Field(RecordField());
  VT_RETURN_IF_ERROR(env.RegisterBatchInput(
      "test_scan", scan_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<BatchInput>> {
        VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({"text"}));
        VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"name"}));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<KindsRecord> rec, RecordOf(conf));
        // The scanner is the configuration's choice; `test_comma`, registered above, is one that
        // fits.
        VT_ASSIGN_OR_RETURN(OwnedScannerCreator creator, FieldScanner(conf, {"scanner"}));
        return std::shared_ptr<BatchInput>(std::make_shared<ScanInput>(
            std::move(text), std::move(name), std::move(creator), std::move(rec)));
      }));
  ConfigSpec count_spec;
  count_spec.Field(NewStringField("cache"))
      .Field(NewStringField("rate_limit").Default(""))
      .Field(NewStringField("ttl").Default(""));
  return env.RegisterProcessor(
      "test_cache_count", count_spec,
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<Processor>> {
        VT_ASSIGN_OR_RETURN(std::string cache, conf.FieldString({"cache"}));
        VT_ASSIGN_OR_RETURN(std::string limit, conf.FieldString({"rate_limit"}));
        VT_ASSIGN_OR_RETURN(std::string ttl_text, conf.FieldString({"ttl"}));
        std::optional<Duration> ttl;
        // The field is read as text first, so that an empty one means no TTL and is not parsed as
        // a duration. The cache then records "none" for the key.
        if (!ttl_text.empty()) {
          VT_ASSIGN_OR_RETURN(Duration d, conf.FieldDuration({"ttl"}));
          ttl = d;
        }
        return std::shared_ptr<Processor>(
            std::make_shared<CacheCount>(res, std::move(cache), std::move(limit), ttl));
      });
}

// The exporter and the tracer use different record types: with the same `record` name they still
// write to two separate objects.
Error RegisterObservability(Environment& env) {
  ConfigSpec exporter_spec;
  exporter_spec.Field(RecordField());
  VT_RETURN_IF_ERROR(env.RegisterMetricsExporter(
      "test_exporter", exporter_spec,
      [](const ParsedConfig& conf, Logger) -> Result<std::shared_ptr<MetricsExporter>> {
        VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"record"}));
        return std::shared_ptr<MetricsExporter>(
            std::make_shared<Exporter>(ExporterRecordFor(name)));
      }));
  ConfigSpec tracer_spec;
  tracer_spec.Field(RecordField());
  return env.RegisterOtelTracerProvider(
      "test_tracer", tracer_spec,
      [](const ParsedConfig& conf) -> Result<std::shared_ptr<trace::TracerProvider>> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<KindsRecord> rec, RecordOf(conf));
        return std::shared_ptr<trace::TracerProvider>(std::make_shared<CountingProvider>(rec));
      });
}

}  // namespace

std::shared_ptr<KindsRecord> KindsRecordFor(const std::string& name) {
  return Named<KindsRecord>(name);
}

std::shared_ptr<ExporterRecord> ExporterRecordFor(const std::string& name) {
  return Named<ExporterRecord>(name);
}

// Components built earlier go on writing to their old records, which later lookups by name no
// longer find.
void ResetKindsRecords() {
  ForgetNamed<KindsRecord>();
  ForgetNamed<ExporterRecord>();
}

// Stops at the first registration that fails; kinds registered before it are not taken back.
Error RegisterKinds(Environment& env) {
  VT_RETURN_IF_ERROR(RegisterStorage(env));
  VT_RETURN_IF_ERROR(RegisterScanning(env));
  return RegisterObservability(env);
}

}  // namespace morva::pub::service::testplugins
