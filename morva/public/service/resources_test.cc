// Plug-in caches, rate limits, buffers, scanners, metrics exporters and tracers: built from YAML
// by a test host, run and stopped; the resources a plug-in reaches by name; the adapters at the
// border in both directions; the plug-in file system.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/message/transaction.h"
#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/owned.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/kinds.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::pub::service {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Clears the plug-in records of both test plug-in sets. Records are looked up by name and outlive
// a single stream, so counts such as closes == 1 hold only if nothing remains from an earlier
// test.
void ResetAllRecords() {
  testplugins::ResetRecords();
  testplugins::ResetKindsRecords();
}
// The constant is never read: initialising it, before main runs the tests, is what registers the
// hook.
[[maybe_unused]] const bool kRecordsReset = ResetBeforeEachTest(ResetAllRecords);

// Success as a ready-made task, for callbacks that are plain lambdas. Such a lambda does its work
// at once and returns this task, so no coroutine frame depends on the lambda's captures.
Task<Error> Ok() { co_return Error(); }

// Builds a registry of its own for each call, so a plug-in that one test adds, such as
// test_unbuildable or guard_probe, stays out of the other tests' environments. The checks are
// EXPECT because ASSERT needs a function returning void.
EnvironmentPtr TestEnvironment() {
  bundle::EnvironmentPtr reg = bundle::Environment::New();
  EXPECT_FALSE(impl::pure::RegisterPure(*reg));
  auto impl = std::make_shared<Environment::Impl>();
  impl->env = reg;
  auto env = std::make_shared<Environment>(impl);
  EXPECT_FALSE(testplugins::RegisterAll(*env));
  EXPECT_FALSE(testplugins::RegisterKinds(*env));
  return env;
}

// The value of the one metric whose key starts with name and holds every part, or none.
std::optional<int64_t> MetricWith(testplugins::ExporterRecord& rec, const std::string& name,
                                  const std::vector<std::string>& parts) {
  // The exporter's mutex is held for the whole scan, so a caller must not hold it already.
  std::lock_guard lock(rec.mu);
  std::optional<int64_t> found;
  // The brace after the name keeps a longer metric name with the same beginning from matching. The
  // parts are plain substrings of the key, in any order. If several keys match, the last one
  // visited gives the result.
  for (const auto& [key, v] : rec.values) {
    if (key.rfind(name + "{", 0) != 0) continue;
    bool all = true;
    for (const std::string& p : parts) all = all && key.find(p) != std::string::npos;
    if (all) found = v;
  }
  return found;
}

// Runs one stream that uses every plug-in kind together, then compares what each kind recorded.
// The expected numbers all follow from the three messages a, b, a.
TEST(PluginKinds, EveryNewKindRunsFromYAMLAndCountsUnderItsPath) {
  EnvironmentPtr env = TestEnvironment();
  StreamBuilder b(env);
  // The text a,b,a is split at its commas and passes the buffer and one processing thread, which
  // keeps the order of the counts fixed. The record names tie each plug-in to the record read
  // below.
  ASSERT_FALSE(
      b.SetYAML("input:\n"
                "  test_scan:\n"
                "    text: a,b,a\n"
                "    name: src.txt\n"
                "    scanner:\n"
                "      test_comma: {}\n"
                "    record: kinds_yaml\n"
                "buffer:\n"
                "  type: test_fifo\n"
                "pipeline:\n"
                "  threads: 1\n"
                "  processors:\n"
                "    - test_cache_count: {cache: counts, rate_limit: slow, ttl: 5s}\n"
                "output:\n"
                "  test_collect: {record: kinds_yaml_out}\n"
                "cache_resources:\n"
                "  - label: counts\n"
                "    test_memory_cache: {record: kinds_yaml}\n"
                "rate_limit_resources:\n"
                "  - label: slow\n"
                "    test_pattern_limit: {pattern: ow}\n"
                "metrics:\n"
                "  test_exporter: {record: kinds_yaml}\n"
                "tracer:\n"
                "  test_tracer: {record: kinds_yaml}\n"));
  // Build only prepares the stream; its failure would leave no stream to run, so this check is an
  // ASSERT.
  Result<std::shared_ptr<Stream>> s = vt::core::RunSync(b.Build());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The scanner runs out, the buffer drains and the stream stops itself.
  Error ran = vt::core::RunSync((*s)->Run(Context::Background()));
  EXPECT_FALSE(ran) << ran.message();

  // The first a and the first b are added with count 1. The second a finds its key taken, reads 1
  // and stores 2, which gives a:2.
  EXPECT_THAT(testplugins::RecordFor("kinds_yaml_out")->written, ElementsAre("a:1", "b:1", "a:2"));
  std::shared_ptr<testplugins::KindsRecord> rec = testplugins::KindsRecordFor("kinds_yaml");
  // The whole stream is acknowledged once, with success, after every batch was.
  EXPECT_THAT(rec->Events(), ElementsAre("source:"));
  {
    // The 5s of the configuration must reach the cache as 5000ms. Indexing a key that was never
    // stored yields an empty text, so a missing entry fails the comparison as a wrong one would.
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->ttls["a"], "5000ms");
    EXPECT_EQ(rec->ttls["b"], "5000ms");
    EXPECT_EQ(rec->closes, 1);
    EXPECT_GT(rec->spans["test_fifo"], 0);
  }

  // The exporter record shares its name with the cache record but is a separate object with its
  // own mutex.
  std::shared_ptr<testplugins::ExporterRecord> m = testplugins::ExporterRecordFor("kinds_yaml");
  const std::vector<std::string> limit = {"label=slow", "path=root.rate_limit_resources"};
  // Pattern "ow" over three messages: granted, refused then granted, refused then granted.
  EXPECT_EQ(MetricWith(*m, "rate_limit_checked", limit), 5);
  // The limiter goes through its pattern again and again: the three messages use up o, w, o, w, o,
  // which is five checks with two refusals.
  EXPECT_EQ(MetricWith(*m, "rate_limit_triggered", limit), 2);
  // No value means that the series was never reported, which is stricter than a count of zero.
  EXPECT_EQ(MetricWith(*m, "rate_limit_error", limit), std::nullopt);
  // Resource metrics carry the resource's label and the path of its section, so these parts select
  // the cache and leave out the rate limit.
  const std::vector<std::string> cache = {"label=counts", "path=root.cache_resources"};
  struct Want {
    std::string name;
    std::string op;
    int64_t n;
  };
  // The cache calls of a, b, a are add, add, then a duplicate add followed by get and set. That
  // makes two successful adds, one duplicate, one get and one set.
  for (const Want& w : std::vector<Want>{{"cache_success", "add", 2},
                                         {"cache_duplicate", "add", 1},
                                         {"cache_success", "get", 1},
                                         {"cache_success", "set", 1}}) {
    std::vector<std::string> parts = cache;
    parts.push_back("operation=" + w.op);
    EXPECT_EQ(MetricWith(*m, w.name, parts), w.n) << w.name << " " << w.op;
  }
  EXPECT_EQ(MetricWith(*m, "cache_error", cache), std::nullopt);
  // Messages are counted on both sides of the buffer; equal numbers show that it drained before
  // the stream stopped.
  EXPECT_EQ(MetricWith(*m, "buffer_received", {"path=root.buffer"}), 3);
  EXPECT_EQ(MetricWith(*m, "buffer_sent", {"path=root.buffer"}), 3);
  // MetricWith locks this same mutex, so the lock is taken only after the last call to it.
  std::lock_guard lock(m->mu);
  EXPECT_EQ(m->closes, 1);
}

// A run whose input fails to build closes what the stream's build made (its cache resource and
// its metrics exporter) and leaves nothing to run again on.
TEST(PluginKinds, ARunThatFailsToBuildClosesTheResources) {
  EnvironmentPtr env = TestEnvironment();
  // The plug-in registers without trouble and fails only when an input is constructed from it.
  ASSERT_FALSE(
      env->RegisterInput("test_unbuildable", NewConfigSpec(),
                         [](const ParsedConfig&, Resources) -> Result<std::shared_ptr<Input>> {
                           return Error("device unavailable");
                         }));
  StreamBuilder b(env);
  ASSERT_FALSE(
      b.SetYAML("input:\n"
                "  test_unbuildable: {}\n"
                "output:\n"
                "  drop: {}\n"
                "cache_resources:\n"
                "  - label: held\n"
                "    test_memory_cache: {record: failed_run}\n"
                "metrics:\n"
                "  test_exporter: {record: failed_run}\n"));
  // Build succeeds although the input cannot be made, because inputs are constructed by Run. By
  // then the cache resource and the exporter exist already, which is why the failing run has to
  // close them.
  Result<std::shared_ptr<Stream>> s = vt::core::RunSync(b.Build());
  ASSERT_TRUE(s.ok()) << s.error().message();
  Error ran = vt::core::RunSync((*s)->Run(Context::Background()));
  EXPECT_THAT(ran.message(), HasSubstr("device unavailable"));

  std::shared_ptr<testplugins::KindsRecord> cache = testplugins::KindsRecordFor("failed_run");
  std::shared_ptr<testplugins::ExporterRecord> metrics =
      testplugins::ExporterRecordFor("failed_run");
  // Takes both counts under their locks, so that the same check can be repeated after the later
  // calls.
  auto closes = [&] {
    std::lock_guard c(cache->mu);
    std::lock_guard m(metrics->mu);
    return std::make_pair(cache->closes, metrics->closes);
  };
  // One close each: zero would be a leak and two a double close.
  EXPECT_EQ(closes(), std::make_pair(1, 1));

  // The closed resources are not run on again, and a stop still finds no stream.
  EXPECT_EQ(vt::core::RunSync((*s)->Run(Context::Background())).message(),
            "stream has already been run");
  // After the same failed run, Run says that the stream was run and Stop says that it was not. The
  // first guards against reuse, the second reports that there is no running stream to stop.
  EXPECT_EQ(vt::core::RunSync((*s)->Stop(Context::Background())).message(),
            "stream has not been run yet");
  // The refused Run and the refused Stop must not have closed anything a second time.
  EXPECT_EQ(closes(), std::make_pair(1, 1));
}

// A simple scanner handing out the given batches, one message each, then the end.
class ListScanner final : public SimpleBatchScanner {
 public:
  // Takes the list over; next_ walks through it once and is not reset.
  explicit ListScanner(std::vector<std::string> items) : items_(std::move(items)) {}
  Task<Result<MessageBatch>> NextBatch(Context) override {
    // The end is wrapped in another error, so a reader has to look through the chain with Is
    // instead of comparing directly. The position stays at the end, so further calls report the
    // end again.
    if (next_ >= items_.size()) co_return vt::core::Errorf("scanning: %w", ErrEndOfInput());
    MessageBatch b;
    // Takes the item and moves on in one step, so each item is handed out once.
    b.emplace_back(items_[next_++]);
    co_return b;
  }
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::vector<std::string> items_;
  size_t next_ = 0;
};

// The source acknowledgement as a list of results ("" for success).
struct SourceAcks {
  // Guards the list, which acknowledgements append to. Got returns a copy, so the comparison
  // itself runs without the lock.
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

// The function shares ownership of the list, so an acknowledgement kept by the scanner can still
// write to it later. It reports success itself, whatever result it was given.
AckFunc RecordingAck(std::shared_ptr<SourceAcks> acks) {
  return [acks](Context, Error err) {
    std::lock_guard lock(acks->mu);
    acks->got.push_back(err ? err.message() : "");
    return Ok();
  };
}

// Checks when the per-batch acknowledgements turn into the single one for the source: which step
// triggers it, with which result, and that no later step adds another.
TEST(Scanners, AggregatedAcknowledgementsReachTheSourceOnce) {
  // Steps: n = next batch, e = next reports the end, aN = acknowledge batch N with success,
  // fN = with an error, c = close; after each step the source's results so far.
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::vector<std::string>> after;
  };
  // Each row needs as many entries in after as in steps. Success needs all batches acknowledged
  // and the end seen: with the end read first it comes at a1, but with the acknowledgements first
  // it waits until c. An error goes to the source at once, and the later success and the close add
  // nothing. Closing before the end gives an error, since the source was not read through.
  const std::vector<Case> cases = {
      {"acks after the end", {"n", "n", "e", "a0", "a1", "c"}, {{}, {}, {}, {}, {""}, {""}}},
      {"acks before the end", {"n", "n", "a0", "a1", "e", "c"}, {{}, {}, {}, {}, {}, {""}}},
      {"a failed batch wins",
       {"n", "n", "f0", "a1", "e", "c"},
       {{}, {}, {"refused"}, {"refused"}, {"refused"}, {"refused"}}},
      {"closed before the end", {"c"}, {{"service shutting down"}}},
  };
  for (const Case& c : cases) {
    auto acks = std::make_shared<SourceAcks>();
    // The wrapper takes ownership of the list scanner and supplies the per-batch acknowledgements
    // that a simple scanner does not have.
    BatchScannerPtr s = AutoAggregateBatchScannerAcks(
        std::make_unique<ListScanner>(std::vector<std::string>{"p", "q"}), RecordingAck(acks));
    // Filled in the order in which batches are handed out, so a1 means the second batch even when
    // it is acknowledged first.
    std::vector<AckFunc> batch_acks;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const std::string& step = c.steps[i];
      if (step == "n") {
        Result<BatchReadResult> r = vt::core::RunSync(s->NextBatch(Context::Background()));
        ASSERT_TRUE(r.ok()) << c.name;
        batch_acks.push_back(r->ack);
      } else if (step == "e") {
        // Is is used because the list scanner wraps its end; the test does not depend on the exact
        // text.
        Result<BatchReadResult> r = vt::core::RunSync(s->NextBatch(Context::Background()));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(vt::core::Is(r.error(), ErrEndOfInput())) << r.error().message();
      } else if (step == "c") {
        EXPECT_FALSE(vt::core::RunSync(s->Close(Context::Background()))) << c.name;
      } else {
        // The step's second character is a single digit: a1 gives '1' - '0' = 1. The at call below
        // throws if that batch was not handed out before.
        size_t at = static_cast<size_t>(step[1] - '0');
        Error err = step[0] == 'f' ? Error("refused") : Error();
        (void)vt::core::RunSync(batch_acks.at(at)(Context::Background(), err));
      }
      // Comparing after every step, not just at the end, catches an acknowledgement that comes too
      // early as well as a repeated one.
      EXPECT_EQ(acks->Got(), c.after[i]) << c.name << " after step " << i << " (" << step << ")";
    }
  }
}

// A runtime scanner creator that remembers the source name it was given.
class NamingCreator final : public component::scanner::Creator {
 public:
  // Starts as a text that no caller passes, so an empty name that was handed over differs from
  // Create not being called.
  std::string name = "unset";
  Task<Error> Close(Context) override { co_return Error(); }
  Result<component::scanner::ScannerPtr> Create(component::scanner::ReadCloserPtr,
                                                component::scanner::AckFn,
                                                component::scanner::SourceDetails d) override {
    // The name is stored before the refusal, so the test needs no working scanner to see it.
    name = d.Name;
    return Error("no scanner here");
  }
};

// The source details are optional for the caller: without them the creator still gets details,
// with an empty name.
TEST(Scanners, OwnedCreatorPassesTheSourceName) {
  auto creator = std::make_shared<NamingCreator>();
  OwnedScannerCreator owned = WrapScannerCreator(creator);
  Result<OwnedScanner> none = owned.Create(nullptr, nullptr);
  EXPECT_EQ(none.error().message(), "no scanner here");
  EXPECT_EQ(creator->name, "");
  // The details go in by pointer and stay with the test; the name set on them must come out in the
  // creator's own type.
  ScannerSourceDetails d = NewScannerSourceDetails();
  d.SetName("in/file.txt");
  (void)owned.Create(nullptr, nullptr, &d);
  EXPECT_EQ(creator->name, "in/file.txt");
}

// A plug-in cache in memory that fails Set of one key and can set many keys at once.
class PluginCache : public Cache {
 public:
  // The plug-in keeps values and TTLs apart, so the tests can see what arrived for each key. An
  // empty optional records that a write carried no TTL.
  std::map<std::string, std::string> values;
  std::map<std::string, std::optional<Duration>> ttls;
  // Set refuses this one key; Add does not look at it.
  std::string failKey;

  Task<Error> Add(Context, std::string k, std::string v, std::optional<Duration> ttl) override {
    // The sentinel is wrapped with the key's name, as a plug-in might do. The adapter has to find
    // it inside the chain to turn it into the runtime's own error. Nothing is changed for a
    // duplicate.
    if (values.count(k)) co_return vt::core::Errorf("add %v: %w", k, ErrKeyAlreadyExists());
    values[k] = v;
    ttls[k] = ttl;
    co_return Error();
  }
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Error> Delete(Context, std::string k) override {
    values.erase(k);
    co_return Error();
  }
  Task<Result<std::string>> Get(Context, std::string k) override {
    // Wrapped like the duplicate error in Add, for the same reason.
    if (!values.count(k)) co_return vt::core::Errorf("get %v: %w", k, ErrKeyNotFound());
    co_return values[k];
  }
  Task<Error> Set(Context, std::string k, std::string v, std::optional<Duration> ttl) override {
    // Refuses before touching either map, so a refused key leaves no trace. Otherwise the value
    // and the TTL are both replaced, even by no TTL.
    if (k == failKey) co_return Error("refused key");
    values[k] = v;
    ttls[k] = ttl;
    co_return Error();
  }
};

// Offers the optional multi-key interface on top of the plain one. The call counter shows which
// way the adapter chose, since the stored values alone would look alike.
class BatchedPluginCache final : public PluginCache, public BatchedCache {
 public:
  int multiCalls = 0;
  Task<Error> SetMulti(Context, std::vector<CacheItem> items) override {
    multiCalls++;
    // Writes the map directly and not through Set, so the refused key and the TTL record play no
    // part here.
    for (CacheItem& i : items) values[i.Key] = i.Value;
    co_return Error();
  }
};

// Looks at plug-in caches from the runtime's side: sentinel errors, TTLs, and both ways of setting
// several keys.
TEST(CacheAdapters, PluginCacheSeenByTheRuntime) {
  auto plugin = std::make_shared<PluginCache>();
  component::cache::V1Ptr c = NewAirGapCache(plugin);
  const Context bg;
  Result<std::string> miss = vt::core::RunSync(c->Get(bg, "k"));
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().SameAs(component::ErrKeyNotFound()));
  // The plug-in said "get k: ..." around its sentinel. The bare text shows that the adapter
  // replaced the whole error and did not pass the wrapping on.
  EXPECT_EQ(miss.error().message(), "key does not exist");

  EXPECT_FALSE(vt::core::RunSync(c->Add(bg, "k", "v", std::chrono::seconds(3))));
  // The TTL arrives unchanged, not filled in or rounded by the adapter.
  EXPECT_EQ(plugin->ttls["k"], Duration(std::chrono::seconds(3)));
  Error dup = vt::core::RunSync(c->Add(bg, "k", "w", std::nullopt));
  EXPECT_TRUE(dup.SameAs(component::ErrKeyAlreadyExists())) << dup.message();
  // The refused Add of "w" must leave the first value in place.
  EXPECT_EQ(plugin->values["k"], "v");
  EXPECT_FALSE(vt::core::RunSync(c->Set(bg, "k", "x", std::nullopt)));
  // The key had a TTL of three seconds from Add, so an empty one here was written by Set.
  EXPECT_EQ(plugin->ttls["k"], std::nullopt);
  EXPECT_EQ(*vt::core::RunSync(c->Get(bg, "k")), "x");

  // Without SetMulti of its own: key by key in order, stopping at the failing one.
  plugin->failKey = "b";
  // A map iterates in key order, so the order of the calls is a, b, c. The value for a is stored,
  // b is refused and c is not tried, so a partial write remains.
  std::map<std::string, component::cache::TTLItem> items = {
      {"a", {"1", std::nullopt}}, {"b", {"2", std::nullopt}}, {"c", {"3", std::nullopt}}};
  EXPECT_EQ(vt::core::RunSync(c->SetMulti(bg, items)).message(), "refused key");
  EXPECT_EQ(plugin->values.count("a"), 1u);
  EXPECT_EQ(plugin->values.count("c"), 0u);

  // With the multi-key interface the three items must arrive in one call; three single calls to
  // Set would leave the counter at zero.
  auto batched = std::make_shared<BatchedPluginCache>();
  component::cache::V1Ptr bc = NewAirGapCache(batched);
  EXPECT_FALSE(vt::core::RunSync(bc->SetMulti(bg, items)));
  EXPECT_EQ(batched->multiCalls, 1);
  EXPECT_EQ(batched->values.size(), 3u);
}

// Runs as a free coroutine: its parameters are copied into the coroutine frame, so the list stays
// alive while it is suspended. The cache comes as a plain pointer and is valid only during the
// AccessCache call that lent it.
Task<Error> UseCache(Cache* c, std::shared_ptr<std::vector<std::string>> seen) {
  const Context bg;
  Result<std::string> miss = co_await c->Get(bg, "nope");
  // The names here are the plug-in side's sentinels, so this checks the translation opposite to
  // the one in CacheAdapters. An untranslated error would show up as "other".
  seen->push_back(miss.ok() ? "found" : (miss.error().SameAs(ErrKeyNotFound()) ? "miss" : "other"));
  Error dup = co_await c->Add(bg, "k", "again", std::nullopt);
  seen->push_back(dup.SameAs(ErrKeyAlreadyExists()) ? "dup" : "other");
  // Reading "v" and not "again" shows that the refused Add changed nothing.
  Result<std::string> hit = co_await c->Get(bg, "k");
  seen->push_back(hit.ok() ? *hit : hit.error().message());
  co_return Error();
}

// Writes down the wait as a bare number of nanoseconds, or the error's text, so that a failure is
// visible in the final list.
Task<Error> UseLimit(RateLimit* r, std::shared_ptr<std::vector<std::string>> seen) {
  Result<Duration> d = co_await r->Access(Context::Background());
  seen->push_back(d.ok() ? std::to_string(d->count()) : d.error().message());
  co_return Error();
}

// Named resources through the stand-alone manager.
TEST(Resources, AccessCachesAndRateLimitsByName) {
  std::shared_ptr<manager::mock::Manager> mgr = manager::mock::NewManager();
  // The key k is there from the start, which makes the later Add a duplicate and the last Get a
  // hit.
  mgr->Caches["c"]["k"] = manager::mock::CacheItem{"v", std::nullopt};
  mgr->RateLimits["r"] = std::make_shared<manager::mock::RateLimit>(
      [](const Context&) -> Result<Duration> { return Duration(7); });
  // The handle wraps the manager itself; unwrapping must return the same pointer, not a copy.
  Resources res = WrapResources(mgr);
  // The runtime's own components get the handle back.
  EXPECT_EQ(UnwrapManagement(res.XUnwrapper()), mgr);
  EXPECT_TRUE(res.HasCache("c"));
  EXPECT_FALSE(res.HasCache("nope"));

  auto seen = std::make_shared<std::vector<std::string>>();
  // Tells whether the callback ran. Capturing it by reference is enough because RunSync returns
  // before the test's locals go away.
  bool called = false;
  CacheAccessFn never = [&called](Cache&) {
    called = true;
    return Ok();
  };
  Error missing = vt::core::RunSync(res.AccessCache(Context::Background(), "nope", never));
  EXPECT_TRUE(missing.SameAs(component::ErrCacheNotFound())) << missing.message();
  EXPECT_FALSE(called);

  // The lambda only passes the address on and returns the task of the free coroutine, so the
  // coroutine does not refer to the lambda's captures.
  CacheAccessFn use = [seen](Cache& c) { return UseCache(&c, seen); };
  EXPECT_FALSE(vt::core::RunSync(res.AccessCache(Context::Background(), "c", use)));
  RateLimitAccessFn limit = [seen](RateLimit& r) { return UseLimit(&r, seen); };
  EXPECT_FALSE(vt::core::RunSync(res.AccessRateLimit(Context::Background(), "r", limit)));
  Error no_limit = vt::core::RunSync(res.AccessRateLimit(Context::Background(), "x", limit));
  EXPECT_TRUE(no_limit.SameAs(component::ErrRateLimitNotFound())) << no_limit.message();
  // One list collects both callbacks in call order; the failed access to "x" must add nothing to
  // it.
  EXPECT_THAT(*seen, ElementsAre("miss", "dup", "v", "7"));
}

// The flag tells whether a value was there before. The first call stores and returns false, while
// the second gets the first pointer back with true and its own value is not stored.
TEST(Resources, GenericValuesAreSharedByKey) {
  Resources res = WrapResources(manager::mock::NewManager());
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::pair<std::shared_ptr<void>, bool> a = res.GetOrSetGeneric("k", first);
  std::pair<std::shared_ptr<void>, bool> b = res.GetOrSetGeneric("k", second);
  EXPECT_EQ(a.first, first);
  EXPECT_FALSE(a.second);
  EXPECT_EQ(b.first, first);
  EXPECT_TRUE(b.second);
  // Unlike GetOrSetGeneric, this replaces the value that is present.
  res.SetGeneric("k", second);
  EXPECT_EQ(res.GetGeneric("k").first, second);
  // Only the flag separates a missing key from a stored null pointer.
  EXPECT_FALSE(res.GetGeneric("other").second);
}

// Turns a guard into text that fits in an error message. Ports keep their order, so {9092, 8080}
// gives "on:9092:8080" and a disabled guard without ports gives "off".
std::string GuardText(const vt::xhttp::AddressGuard& g) {
  std::string out = g.Enabled ? "on" : "off";
  for (uint16_t p : g.RefusedPorts) out += ":" + std::to_string(p);
  return out;
}

// A stream built with an address guard hands it to its components, through their resources and
// their parsed configuration alike; one built without hands them none.
TEST(Resources, ClientAddressGuardIsTheStreamsGuard) {
  EnvironmentPtr env = TestEnvironment();
  // The probe fails its construction with what it was given, so that the stream reports it.
  ASSERT_FALSE(env->RegisterProcessor(
      "guard_probe", ConfigSpec(),
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<Processor>> {
        // Asks through both handles in one message, so a guard that reached only one of them
        // breaks the expected text.
        return Error("resources " + GuardText(ClientAddressGuard(res)) + ", config " +
                     GuardText(ClientAddressGuard(conf)));
      }));
  const std::string yaml =
      "input:\n  test_lines: {lines: [a]}\n"
      "pipeline:\n  processors:\n    - guard_probe: {}\n"
      "output:\n  drop: {}\n";
  struct Case {
    bool guarded;
    std::string want;
  };
  for (const Case& c : {Case{false, "resources off, config off"},
                        Case{true, "resources on:9092:8080, config on:9092:8080"}}) {
    SCOPED_TRACE(c.want);
    StreamBuilder b(env);
    // The guard is set on the builder before Build; without this call the stream has none.
    if (c.guarded) b.SetAddressGuard({9092, 8080});
    ASSERT_FALSE(b.SetYAML(yaml));
    Result<std::shared_ptr<Stream>> s = vt::core::RunSync(b.Build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Processors are made as the pipeline starts: the run ends with the probe's failure.
    Error ran = vt::core::RunSync((*s)->Run(Context::Background()));
    EXPECT_THAT(ran.message(), HasSubstr(c.want));
  }
  // Handles of no stream have no guard.
  EXPECT_FALSE(ClientAddressGuard(WrapResources(manager::mock::NewManager())).Enabled);
  // A handle without an implementation must be answered too, with a disabled guard.
  EXPECT_FALSE(ClientAddressGuard(Resources(nullptr)).Enabled);
}

// Reads the one batch, acknowledges it with an error and reads again to meet the end. A failed
// read or acknowledgement returns at once, so "end" is missing from the list and AccessInput gives
// that error.
Task<Error> ReadTwice(ResourceInput* in, std::shared_ptr<std::vector<std::string>> seen) {
  const Context bg;
  Result<BatchReadResult> r = co_await in->ReadBatch(bg);
  if (!r.ok()) co_return r.error();
  for (const Message& m : r->batch) seen->emplace_back(m.AsBytes());
  // The end-of-input error is wrapped, so its translation has to search the chain. It is the
  // result given to the batch; the error checked on the next line is that of the acknowledgement
  // call itself.
  Error acked = co_await r->ack(bg, vt::core::Errorf("downstream: %w", ErrEndOfInput()));
  if (acked) co_return acked;
  Result<BatchReadResult> end = co_await in->ReadBatch(bg);
  seen->push_back(end.ok() ? "more" : (end.error().SameAs(ErrEndOfInput()) ? "end" : "other"));
  co_return Error();
}

// A lent input resource hands over its transactions and acknowledges them with the plug-in's
// error translated; its end is ErrEndOfInput.
TEST(Resources, AccessInputReadsAndAcknowledges) {
  std::shared_ptr<manager::mock::Manager> mgr = manager::mock::NewManager();
  // Room for one transaction lets the test queue it before there is a reader.
  auto q = std::make_shared<component::TransactionQueue>(1);
  mgr->Inputs["in"] = std::make_shared<manager::mock::Input>(q);
  // Starts with a text that no acknowledgement writes, so success, which is recorded as an empty
  // text, differs from no acknowledgement.
  auto result = std::make_shared<std::string>("unset");
  message::Batch parts;
  parts.Append(message::Part(value::Bytes::Adopt("one")));
  message::Transaction t =
      message::NewTransactionFunc(std::move(parts), [result](Context, Error err) {
        *result = err ? err.message() : "";
        return Ok();
      });
  ASSERT_FALSE(q->TrySend(std::move(t)));
  // Closing after the send lets the queued transaction still be read, and the read after it sees
  // the end.
  q->Close();
  Resources res = WrapResources(mgr);
  auto seen = std::make_shared<std::vector<std::string>>();
  ResourceInputFn read = [seen](ResourceInput& in) { return ReadTwice(&in, seen); };
  Error err = vt::core::RunSync(res.AccessInput(Context::Background(), "in", read));
  EXPECT_FALSE(err) << err.message();
  EXPECT_THAT(*seen, ElementsAre("one", "end"));
  // The plug-in's end-of-input reached the runtime as its own "type was closed".
  EXPECT_EQ(*result, "type was closed");
}

// A batch output of the plug-in's own, written through an async writer.
class KeepingOutput final : public BatchOutput {
 public:
  // Guards the written list, because writes come through the async writer and not straight from
  // the test.
  std::mutex mu;
  std::vector<std::string> written;
  std::atomic<int> closes{0};
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> WriteBatch(Context, MessageBatch b) override {
    // The lock is held in a coroutine, but there is no co_await before it is released, so the task
    // cannot suspend while holding it.
    std::lock_guard lock(mu);
    for (const Message& m : b) written.emplace_back(m.AsBytes());
    co_return Error();
  }
  Task<Error> Close(Context) override {
    closes++;
    co_return Error();
  }
};

// Goes through the plug-in's own output handle, which wraps the batch output in an async writer,
// and looks at what reached the plug-in.
TEST(Resources, ManagedBatchOutputWritesAndCloses) {
  Resources res = WrapResources(manager::mock::NewManager());
  auto plugin = std::make_shared<KeepingOutput>();
  Result<OwnedOutput> out = res.ManagedBatchOutput("keeping", 1, plugin);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The output is passed as a parameter and not captured, so it lives in the coroutine frame. The
  // checks inside are EXPECT because ASSERT contains a plain return, which a coroutine may not
  // have.
  vt::core::RunSync([](OwnedOutput o) -> Task<void> {
    const Context bg;
    Error one = co_await o.Write(bg, Message("one"));
    EXPECT_FALSE(one) << one.message();
    MessageBatch b = {Message("two"), Message("three")};
    Error two = co_await o.WriteBatch(bg, b);
    EXPECT_FALSE(two) << two.message();
    Error closed = co_await o.Close(bg);
    EXPECT_FALSE(closed) << closed.message();
  }(*out));
  // Each write is awaited before the next starts, so the order is fixed: the single message as its
  // own batch, then the pair.
  EXPECT_THAT(plugin->written, ElementsAre("one", "two", "three"));
  EXPECT_EQ(plugin->closes.load(), 1);
}

// A batch policy read from its block, as a component reads it.
BatchPolicy PolicyOf(const std::string& json) {
  // Puts the given block under the field name: {"count": 3} becomes {"batching": {"count": 3}}. A
  // faulty trigger is not reported here but by NewBatcher, which ConstructionFailures relies on.
  // If reading fails, the test is marked failed and goes on with a default policy.
  ConfigSpec spec;
  spec.Field(NewBatchPolicyField("batching"));
  Result<BatchPolicy> p =
      FieldBatchPolicy(ParsedJSON(spec, R"({"batching": )" + json + "}"), {"batching"});
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : BatchPolicy();
}

std::vector<std::string> Contents(const MessageBatch& b) {
  std::vector<std::string> out;
  for (const Message& m : b) out.emplace_back(m.AsBytes());
  return out;
}

// Add returns true when the batch is due, here with the third message. It does not flush by
// itself; the caller has to do that.
TEST(Batchers, FlushAtTheCountInOrder) {
  Resources res = WrapResources(manager::mock::NewManager());
  Result<Batcher> b = PolicyOf(R"({"count": 3})").NewBatcher(res);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_FALSE(b->Add(Message("a")));
  EXPECT_FALSE(b->Add(Message("b")));
  EXPECT_TRUE(b->Add(Message("c")));
  // Without a period there is nothing to wait for.
  EXPECT_EQ(b->UntilNext(), std::make_pair(Duration::zero(), false));
  // The batcher is passed by value, yet Flush returns messages added through the outer handle:
  // copies share one state.
  vt::core::RunSync([](Batcher bt) -> Task<void> {
    const Context bg;
    Result<MessageBatch> first = co_await bt.Flush(bg);
    EXPECT_TRUE(first.ok());
    EXPECT_THAT(Contents(*first), ElementsAre("a", "b", "c"));
    // With nothing pending, a flush succeeds with an empty batch and is no error.
    Result<MessageBatch> none = co_await bt.Flush(bg);
    EXPECT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    Error closed = co_await bt.Close(bg);
    EXPECT_FALSE(closed) << closed.message();
  }(*b));
  EXPECT_NE(b->XUnwrapper().Unwrap(), nullptr);
}

// The flag says whether a period is set at all, the duration how long to wait. A caller can use
// the duration as a timer without meeting zero or a negative value.
TEST(Batchers, UntilNextCountsDownThePeriod) {
  Resources res = WrapResources(manager::mock::NewManager());
  // A period that has passed by the time it is asked: at least one nanosecond, and true.
  Result<Batcher> overdue = PolicyOf(R"({"period": "1ns"})").NewBatcher(res);
  ASSERT_TRUE(overdue.ok()) << overdue.error().message();
  EXPECT_EQ(overdue->UntilNext(), std::make_pair(Duration(1), true));
  Result<Batcher> hour = PolicyOf(R"({"period": "1h"})").NewBatcher(res);
  ASSERT_TRUE(hour.ok());
  // Time passes between construction and this call, so only bounds can be checked: above zero and
  // at most the full hour.
  std::pair<Duration, bool> left = hour->UntilNext();
  EXPECT_TRUE(left.second);
  EXPECT_GT(left.first, Duration::zero());
  EXPECT_LE(left.first, std::chrono::hours(1));
}

TEST(Batchers, ConstructionFailures) {
  // PolicyOf parses with a plain ConfigSpec and no environment of its own, so the test processors
  // must be in the global one. Another test in this file registers them there as well, so
  // repeating it in one process must succeed.
  ASSERT_FALSE(testplugins::RegisterAll(*GlobalEnvironment()));
  Resources res = WrapResources(manager::mock::NewManager());
  struct Case {
    const char* policy;
    const char* error;
    // The record of a processor the policy built before failing, which is then closed.
    const char* built = nullptr;
  };
  // The rows go from a missing trigger and unreadable settings to failures after processors were
  // built. The row with built_all shows the order: its processor exists before the bad period is
  // noticed, so it must be closed again.
  const Case cases[] = {
      {R"({})", "batch policy must have at least one active trigger"},
      {R"({"count": 2, "check": "this.("})", "failed to parse check: "},
      {R"({"period": "soon"})", "failed to parse duration string: "},
      // The policy's processor parses but cannot be built: its own batching has no trigger.
      {R"({"count": 2, "processors": [{"test_regroup": {"batching": {}}}]})",
       "batch policy must have at least one active trigger"},
      {R"({"count": 2, "processors": [{"test_upper": {"record": "built_first"}},
                                     {"test_regroup": {"batching": {}}}]})",
       "batch policy must have at least one active trigger", "built_first"},
      {R"({"period": "soon", "processors": [{"test_upper": {"record": "built_all"}}]})",
       "failed to parse duration string: ", "built_all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    Result<Batcher> b = PolicyOf(c.policy).NewBatcher(res);
    ASSERT_FALSE(b.ok());
    EXPECT_THAT(b.error().message(), HasSubstr(c.error));
    if (c.built == nullptr) continue;
    std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor(c.built);
    // Waits for the count because the close may finish only after NewBatcher has returned its
    // error.
    EXPECT_TRUE(component::testing::Eventually([&] { return rec->processorCloses.load() == 1; }))
        << rec->processorCloses.load();
  }
  // A valid policy with empty resources must give an error and not dereference the null handle.
  EXPECT_EQ(PolicyOf(R"({"count": 2})").NewBatcher(Resources(nullptr)).error().message(),
            "a batcher needs the resources of the component it batches for");
}

// Processors that fail at a flush (here: the flush's context has ended) drop what was kept and
// say so, rather than handing back an empty batch that reads as nothing pending; Close closes
// the policy's processors.
TEST(Batchers, AFailedFlushIsReportedAndDropsTheBatch) {
  ASSERT_FALSE(testplugins::RegisterAll(*GlobalEnvironment()));
  Resources res = WrapResources(manager::mock::NewManager());
  Result<Batcher> b =
      PolicyOf(R"({"count": 2, "processors": [{"test_upper": {"record": "batcher"}}]})")
          .NewBatcher(res);
  ASSERT_TRUE(b.ok()) << b.error().message();
  vt::core::RunSync([](Batcher bt) -> Task<void> {
    const Context bg;
    // One message of the two that the count asks for: Flush is called early and takes whatever is
    // pending.
    bt.Add(Message("a"));
    std::pair<Context, vt::core::CancelFunc> ended = vt::core::WithCancel(Context::Background());
    // Cancelled before the flush starts, so the outcome does not depend on timing.
    ended.second();
    Result<MessageBatch> failed = co_await bt.Flush(ended.first);
    EXPECT_FALSE(failed.ok());
    // The second flush has a live context and still finds nothing, so "a" was dropped with the
    // failure and not kept for another try.
    Result<MessageBatch> after = co_await bt.Flush(bg);
    EXPECT_TRUE(after.ok() && after->empty());
    // The processors run at a flush that succeeds.
    bt.Add(Message("b"));
    // Only "B" comes out: the processor upper-cases the new message, and the earlier "a" does not
    // come back with it.
    Result<MessageBatch> upper = co_await bt.Flush(bg);
    EXPECT_TRUE(upper.ok());
    EXPECT_THAT(Contents(*upper), ElementsAre("B"));
    Error closed = co_await bt.Close(bg);
    EXPECT_FALSE(closed) << closed.message();
  }(*b));
  // The processor is closed once, by Close; neither the failed flush nor the good one may close
  // it.
  EXPECT_EQ(testplugins::RecordFor("batcher")->processorCloses.load(), 1);
}

// Blocking caches and rate limits: their calls run on their own pool, never on the thread of the
// task that awaits them.
class ThreadNoting final : public BlockingCache, public BlockingRateLimit {
 public:
  // The calls may run on several pool threads, so the list of thread ids is locked.
  std::mutex mu;
  std::vector<std::thread::id> ran;
  void Note() {
    std::lock_guard lock(mu);
    ran.push_back(std::this_thread::get_id());
  }
  // Reports a duplicate for every key, to check that the sentinel is also translated on the
  // blocking path.
  Error AddBlocking(Context, const std::string&, const std::string&,
                    std::optional<Duration>) override {
    Note();
    return ErrKeyAlreadyExists();
  }
  Error CloseBlocking(Context) override {
    Note();
    return Error();
  }
  Error DeleteBlocking(Context, const std::string&) override {
    Note();
    return Error();
  }
  Result<std::string> GetBlocking(Context, const std::string& key) override {
    Note();
    return "value of " + key;
  }
  Error SetBlocking(Context, const std::string&, const std::string&,
                    std::optional<Duration>) override {
    Note();
    return Error();
  }
  Result<Duration> AccessBlocking(Context) override {
    Note();
    return Duration(3);
  }
};

// A coroutine can resume on another thread after a co_await, so the thread is noted before the
// first call and after each one. Three calls thus give four entries.
Task<std::vector<std::thread::id>> UseBlocking(component::cache::V1Ptr c,
                                               component::ratelimit::V1Ptr r) {
  const Context bg;
  std::vector<std::thread::id> callers;
  callers.push_back(std::this_thread::get_id());
  Result<std::string> got = co_await c->Get(bg, "k");
  EXPECT_EQ(got.ok() ? *got : got.error().message(), "value of k");
  callers.push_back(std::this_thread::get_id());
  Error dup = co_await c->Add(bg, "k", "v", std::nullopt);
  EXPECT_TRUE(dup.SameAs(component::ErrKeyAlreadyExists())) << dup.message();
  callers.push_back(std::this_thread::get_id());
  Result<Duration> wait = co_await r->Access(bg);
  // An error is replaced by -1, which differs from the expected 3 and so fails the check.
  EXPECT_EQ(wait.ok() ? *wait : Duration(-1), Duration(3));
  callers.push_back(std::this_thread::get_id());
  co_return callers;
}

TEST(BlockingKinds, CallsRunOnTheComponentsOwnPool) {
  auto plugin = std::make_shared<ThreadNoting>();
  // One plug-in object serves as cache and rate limit behind two adapters, so a single list holds
  // the threads of all three calls.
  std::vector<std::thread::id> callers =
      vt::core::RunSync(UseBlocking(NewAirGapCache(plugin), NewAirGapRateLimit(plugin)));
  std::lock_guard lock(plugin->mu);
  ASSERT_EQ(plugin->ran.size(), 3u);
  for (std::thread::id ran : plugin->ran) {
    // Each call's thread is compared with all four noted threads, not just with the one at the
    // time of that call.
    EXPECT_THAT(callers, testing::Not(testing::Contains(ran)));
  }
}

// A plug-in buffer that is already drained.
class DrainedBuffer final : public BatchBuffer {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  void EndOfInput() override {}
  // A buffer signals its end with an error of its own, different from the end of an input. It
  // returns at once, so the test needs no data.
  Task<Result<BatchReadResult>> ReadBatch(Context) override { co_return ErrEndOfBuffer(); }
  Task<Error> WriteBatch(Context, MessageBatch, AckFunc) override { co_return Error(); }
};

// The runtime's stream layers know one error for "finished", so the buffer's end has to reach them
// as that one.
TEST(BufferAdapter, TheEndOfABufferEndsTheLayersReading) {
  component::buffer::ReaderWriterPtr b = NewAirGapBatchBuffer(std::make_shared<DrainedBuffer>());
  Result<component::buffer::ReadResult> r = vt::core::RunSync(b->Read(Context::Background()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "type was closed");
  EXPECT_TRUE(r.error().SameAs(component::ErrTypeClosed()));
}

// An exporter whose counters take whole numbers only and whose gauges remember what they were
// set to.
class IntExporter final : public MetricsExporter {
 public:
  // One object plays counter, gauge and timer, but offers whole-number methods only, so fractions
  // must be converted before they get here. A counter adds to the value; a gauge or timer
  // overwrites it.
  struct Metric final : MetricsExporterCounter, MetricsExporterGauge, MetricsExporterTimer {
    std::atomic<int64_t> v{0};
    void Incr(int64_t n) override { v += n; }
    void Set(int64_t n) override { v = n; }
    void Timing(int64_t n) override { v = n; }
  };
  // In order of creation, one entry per constructor call. The test finds its metrics by position,
  // so creating another one in between would shift the indexes.
  std::vector<std::shared_ptr<Metric>> made;
  template <class M>
  std::function<std::shared_ptr<M>(const std::vector<std::string>&)> Ctor() {
    // The function refers to the exporter by pointer, so the exporter must outlive it. The label
    // values are ignored.
    return [this](const std::vector<std::string>&) {
      made.push_back(std::make_shared<Metric>());
      return made.back();
    };
  }
  MetricsExporterCounterCtor NewCounterCtor(const std::string&,
                                            const std::vector<std::string>&) override {
    return Ctor<MetricsExporterCounter>();
  }
  MetricsExporterGaugeCtor NewGaugeCtor(const std::string&,
                                        const std::vector<std::string>&) override {
    return Ctor<MetricsExporterGauge>();
  }
  MetricsExporterTimerCtor NewTimerCtor(const std::string&,
                                        const std::vector<std::string>&) override {
    return Ctor<MetricsExporterTimer>();
  }
  // Returns an error with its own text, so the test can see that the adapter passes the result on.
  Error Close(Context) override { return Error("closed once"); }
};

TEST(MetricsAdapter, GaugesKeepTheirOwnValueAndFractionsAreTruncated) {
  auto exporter = std::make_shared<IntExporter>();
  component::metrics::TypePtr m = NewAirGapMetrics(exporter);
  // 2.9 is cut to 2, not rounded to 3.
  m->GetCounter("c")->IncrFloat64(2.9);
  EXPECT_EQ(exporter->made.back()->v.load(), 2);
  component::metrics::StatGaugePtr g = m->GetGauge("g");
  // The exporter's gauge has only Set, so the adapter adds up by itself and sends the total: 1,
  // then 1 + 2 = 3 because 2.9 is cut, then 3 - 5 = -2.
  g->Set(1);
  g->IncrFloat64(2.9);
  EXPECT_EQ(exporter->made.back()->v.load(), 3);
  g->Decr(5);
  EXPECT_EQ(exporter->made.back()->v.load(), -2);

  component::metrics::StatGaugeVecPtr vec = m->GetGaugeVec("gv", {"l"});
  // Asking twice for the same labels makes two gauges with separate totals, so the exporter sees 4
  // and 1 and not a sum of 5. They are entries 2 and 3, after the counter and the gauge g.
  component::metrics::StatGaugePtr one = vec->With({"x"});
  component::metrics::StatGaugePtr two = vec->With({"x"});
  one->Incr(4);
  two->Incr(1);
  ASSERT_EQ(exporter->made.size(), 4u);
  EXPECT_EQ(exporter->made[2]->v.load(), 4);
  EXPECT_EQ(exporter->made[3]->v.load(), 1);
  // An exporter that serves no HTTP endpoint yields a null handler, which callers have to test
  // for.
  EXPECT_EQ(m->HandlerFunc(), nullptr);
  EXPECT_EQ(m->Close().message(), "closed once");
}

// A read-only file system of a plug-in: one file, "hello".
class OneFileFS final : public ReadOnlyFS {
 public:
  class HelloFile final : public File {
   public:
    // A regular file with read-only permission bits and the size of the text, 5.
    Result<FileInfo> Stat() override { return FileInfo{"hello", 5, S_IFREG | 0444}; }
    Result<size_t> Read(char* buf, size_t n) override {
      // Copies at most what is left. With an 8-byte buffer the first call returns 5 and the next
      // one 0, which is the end of the file. Since at_ grows only by k, it cannot pass the text's
      // length and the subtraction cannot wrap around.
      size_t k = std::min(n, std::string_view("hello").size() - at_);
      std::string_view("hello").copy(buf, k, at_);
      at_ += k;
      return k;
    }
    Error Close() override { return Error(); }

   private:
    size_t at_ = 0;
  };
  Result<FilePtr> Open(const std::string& name) override {
    if (name != "hello") return Error("no such file: " + name);
    return FilePtr(std::make_unique<HelloFile>());
  }
};

// Reads until a call returns zero bytes. A read error also ends the loop, so it shows up as a
// shorter text in the caller's comparison.
std::string ReadAll(File& f) {
  std::string out;
  char buf[8];
  for (;;) {
    Result<size_t> n = f.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    // Appends just the bytes read; the buffer has no terminating null.
    out.append(buf, *n);
  }
  return out;
}

TEST(PluginFS, AReadOnlyFileSystemRefusesEverythingButOpen) {
  const vt::core::testing::TempDir scratch("h54res_fs");
  // Only a path: the directory is not created here, so its existence later tells whether something
  // reached the disk.
  const std::string dir = scratch.File("fs");
  FS fs(std::make_shared<OneFileFS>());
  Result<FilePtr> hello = fs.Open("hello");
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  EXPECT_EQ(ReadAll(**hello), "hello");
  // HelloFile has no write method of its own, so it must report that it cannot write and must
  // refuse a Write.
  EXPECT_FALSE((*hello)->CanWrite());
  EXPECT_EQ((*hello)->Write("x").error().message(), "failed to open a writable file");

  // Nothing reaches the operating system's files.
  const std::string path = dir + "/made";
  EXPECT_EQ(fs.OpenFile(path, O_WRONLY | O_CREAT, 0644).error().message(),
            "file system is read-only");
  EXPECT_EQ(fs.MkdirAll(dir, 0755).message(), "file system is read-only");
  // The root directory exists on the real disk, so an answer here would mean that the call had
  // fallen through to the operating system.
  EXPECT_EQ(fs.Stat("/").error().message(), "file system is read-only");
  EXPECT_EQ(fs.Remove(path).message(), "file system is read-only");
  // Asks the operating system directly, since the refusals above only prove what the handle
  // returned.
  EXPECT_FALSE(std::filesystem::exists(dir));

  // The resources of no component, and the default handle, use the operating system's.
  FS os = Resources(nullptr).GetFS();
  // The same directory that the read-only handle refused is now really made, which shows that the
  // path itself was usable.
  ASSERT_FALSE(os.MkdirAll(dir, 0755));
  Result<FilePtr> made = os.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE((*made)->CanWrite());
  EXPECT_EQ(*(*made)->Write("written"), 7u);
  // Closed before reading back, so the file is complete when it is opened again.
  EXPECT_FALSE((*made)->Close());
  // A different handle reads the file, which shows that both reach the same file system.
  Result<FilePtr> back = FS().Open(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ReadAll(**back), "written");
  EXPECT_EQ(os.Stat(path)->size, 7);
  EXPECT_FALSE(os.Remove(path));
}

}  // namespace
}  // namespace morva::pub::service
