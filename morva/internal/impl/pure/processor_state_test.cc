/*
 * Tests the processors that keep state or wait (cache, dedupe, cached, rate limit, sleep) and the
 * cache output, mostly against a mock manager whose caches and rate limits the tests edit
 * directly. Outcome turns a result into rows of plain text, so that contents, flagged errors and
 * batch shape are compared in one step. The waiting processors run on a second thread under a fake
 * clock: a test waits for a timer, then advances the clock, closes the processor or cancels the
 * context. One test builds whole streams from YAML instead, with a real memory cache. Steps within
 * a test often build on cache entries left by earlier steps, so their order matters.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "morva/internal/component/output/test_util.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/output_cache.h"
#include "morva/internal/impl/pure/processor_cache.h"
#include "morva/internal/impl/pure/processor_cached.h"
#include "morva/internal/impl/pure/processor_wait.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using namespace std::chrono_literals;
using component::testing::Msgs;
using component::testing::Text;
using testing::Conf;
using vt::core::Duration;
using vt::core::Result;

// Each message's content and error text, batch by batch.
std::vector<std::vector<std::string>> Outcome(const Result<std::vector<message::Batch>>& got) {
  std::vector<std::vector<std::string>> out;
  EXPECT_TRUE(got.ok()) << got.error().message();
  // A failed result has been reported by the line above; the empty rows just let the test carry
  // on.
  if (!got.ok()) return out;
  for (const message::Batch& b : *got) {
    std::vector<std::string> row;
    for (size_t i = 0; i < b.Len(); ++i) {
      const vt::core::Error& e = b.At(i).ErrorGet();
      // A flagged message reads as its content, " !" and the error, as in "a !cache not found"; an
      // unflagged one is its content alone.
      row.push_back(Text(b.At(i)) + (e ? " !" + e.message() : ""));
    }
    out.push_back(row);
  }
  return out;
}

// Each test gets a fresh manager, log and empty cache "c". The registration is a function-local
// static, so it runs once per process, while its outcome is checked in every test.
class StateProcTest : public ::testing::Test {
 protected:
  StateProcTest() {
    (void)testing::Env();
    // The children of `cached` are built from the registry.
    static const vt::core::Error registered = RegisterPure(*bundle::GlobalEnvironment());
    EXPECT_FALSE(registered) << registered.message();
    mgr->L = component::testing::DebugLogger(log);
    // Indexing creates the entry: constructors refuse a cache name the manager does not know.
    mgr->Caches["c"];
  }
  Result<std::vector<message::Batch>> Run(component::processor::V1& p,
                                          const std::vector<std::string>& texts) {
    return vt::core::RunSync(p.ProcessBatch(vt::core::Context(), Msgs(texts)));
  }
  // For configs that are expected to build. Tests of construction errors call NewCacheProcessor
  // directly, since a failure here is reported as a test failure.
  component::processor::V1Ptr Cache(const std::string& json) {
    auto p = NewCacheProcessor(Conf(CacheProcessorSpec(), json), mgr);
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? *p : nullptr;
  }
  component::processor::V1Ptr Dedupe(const std::string& json) {
    auto p = NewDedupeProcessor(Conf(DedupeProcessorSpec(), json), mgr);
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? *p : nullptr;
  }

  // The manager's logger writes here, so tests can search the text for warnings and errors that do
  // not show in the results.
  std::shared_ptr<log::testing::CaptureOutput> log =
      std::make_shared<log::testing::CaptureOutput>();
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(StateProcTest, CacheOperatorsFlagFailedMessagesAndKeepTheBatch) {
  // The messages cover a plain store, a key that cannot be read because the content is not JSON, a
  // TTL that does not parse, and an entry without a TTL. Each failure stays with its own message;
  // the batch keeps its four messages in order.
  auto set = Cache(R"({"resource":"c","operator":"set","key":"${! json(\"id\") }",)"
                   R"("value":"v-${! json(\"id\") }","ttl":"${! json(\"ttl\") }"})");
  Rows got = Outcome(Run(*set, {R"({"id":"a","ttl":"30s"})", "not json",
                                R"({"id":"b","ttl":"soon"})", R"({"id":"c","ttl":""})"}));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 4u);
  EXPECT_EQ(got[0][0], R"({"id":"a","ttl":"30s"})");
  // rfind with position 0 tests for a prefix. The rest of the text comes from the interpolation,
  // so the next check asks only that there is some.
  EXPECT_EQ(got[0][1].rfind("not json !key interpolation error: ", 0), 0u) << got[0][1];
  EXPECT_GT(got[0][1].size(), std::string("not json !key interpolation error: ").size());
  EXPECT_EQ(got[0][2],
            R"({"id":"b","ttl":"soon"} !ttl must be a duration: time: invalid duration "soon")");
  EXPECT_EQ(got[0][3], R"({"id":"c","ttl":""})");
  EXPECT_EQ(mgr->Caches["c"]["a"].Value, "v-a");
  EXPECT_EQ(mgr->Caches["c"]["a"].TTL, std::optional<Duration>(30s));
  EXPECT_EQ(mgr->Caches["c"]["c"].TTL, std::nullopt);
  // The TTL is found to be bad before anything is stored.
  EXPECT_FALSE(mgr->Caches["c"].contains("b"));

  // "a" is still there from the `set` step, so `add` refuses it, and the other message of the same
  // batch is stored all the same.
  auto add = Cache(R"({"resource":"c","operator":"add","key":"${! content() }"})");
  EXPECT_EQ(Outcome(Run(*add, {"a", "new"})), (Rows{{"a !key already exists: a", "new"}}));
  EXPECT_EQ(mgr->Caches["c"]["new"].Value, "");  // no value: zero bytes

  auto get = Cache(R"({"resource":"c","operator":"get","key":"${! json(\"k\") }"})");
  EXPECT_EQ(Outcome(Run(*get, {R"({"k":"a"})", R"({"k":"zz"})"})),
            (Rows{{"v-a", R"({"k":"zz"} !operator failed for key 'zz': key does not exist)"}}));

  // Deleting a key that is not there is not an error.
  auto del = Cache(R"({"resource":"c","operator":"delete","key":"${! content() }"})");
  EXPECT_EQ(Outcome(Run(*del, {"a", "missing"})), (Rows{{"a", "missing"}}));
  EXPECT_FALSE(mgr->Caches["c"].contains("a"));

  // The processors already exist at this point, so a cache that disappears shows up as an error on
  // the message, not as a construction error.
  mgr->Caches.erase("c");
  EXPECT_EQ(Outcome(Run(*set, {R"({"id":"x","ttl":""})"})),
            (Rows{{R"({"id":"x","ttl":""} !operator failed for key 'x': cache not found)"}}));
}

TEST_F(StateProcTest, CacheConstructionErrors) {
  // The second case differs from a valid operator in its capital letter alone, so it pins the
  // names as case-sensitive.
  struct Case {
    const char* conf;
    const char* want;
  } cases[] = {
      {R"({"resource":"","operator":"set","key":"k"})", "cache name must be specified"},
      {R"({"resource":"c","operator":"Set","key":"k"})", "operator not recognised: Set"},
      {R"({"resource":"nope","operator":"get","key":"k"})", "cache resource 'nope' was not found"},
  };
  for (const Case& tc : cases) {
    auto p = NewCacheProcessor(Conf(CacheProcessorSpec(), tc.conf), mgr);
    ASSERT_FALSE(p.ok()) << tc.conf;
    EXPECT_EQ(p.error().message(), tc.want);
  }
  auto bad = NewCacheProcessor(
      Conf(CacheProcessorSpec(), R"({"resource":"c","operator":"get","key":"${! json( }"})"), mgr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("failed to parse key expression: ", 0), 0u)
      << bad.error().message();
}

TEST_F(StateProcTest, DedupeDropsRepeatedKeys) {
  auto d = Dedupe(R"({"cache":"c","key":"${! json(\"k\") }"})");
  // The third message repeats key 1 within the same batch and is dropped. "bad" has no readable
  // key and is dropped too, which leaves two of four.
  EXPECT_EQ(Outcome(Run(*d, {R"({"k":1,"n":1})", R"({"k":2})", R"({"k":1,"n":2})", "bad"})),
            (Rows{{R"({"k":1,"n":1})", R"({"k":2})"}}));
  // The entry's value is a fixed marker; the key being present is what makes a message a
  // duplicate.
  EXPECT_EQ(mgr->Caches["c"]["1"].Value, "t");
  EXPECT_EQ(mgr->Caches["c"]["1"].TTL, std::nullopt);
  // A batch of duplicates only gives no batch at all.
  EXPECT_EQ(Outcome(Run(*d, {R"({"k":1})", R"({"k":2})"})), Rows{});
  // A key seen again once the cache has forgotten it passes.
  mgr->Caches["c"].erase("1");
  EXPECT_EQ(Outcome(Run(*d, {R"({"k":1})"})), (Rows{{R"({"k":1})"}}));
}

TEST_F(StateProcTest, DedupeOnCacheErrors) {
  // The two differ in `drop_on_err` alone, and the first shows that dropping is the default.
  auto drop = Dedupe(R"({"cache":"c","key":"${! content() }"})");
  auto keep = Dedupe(R"({"cache":"c","key":"${! content() }","drop_on_err":false})");
  mgr->Caches.erase("c");
  // A dropped message leaves no trace in the result, so the log is where the cache error must be
  // found.
  EXPECT_EQ(Outcome(Run(*drop, {"a"})), Rows{});
  EXPECT_NE(log->Text().find("level=error msg=\"Cache error: cache not found\""), std::string::npos)
      << log->Text();
  // With dropping turned off the same message passes on, flagged with the cache's error.
  EXPECT_EQ(Outcome(Run(*keep, {"a"})), (Rows{{"a !cache not found"}}));
  auto empty = NewDedupeProcessor(Conf(DedupeProcessorSpec(), R"({"cache":"c","key":""})"), mgr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "dedupe key must not be empty");
  auto missing = NewDedupeProcessor(Conf(DedupeProcessorSpec(), R"({"cache":"x","key":"k"})"), mgr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cache resource 'x' was not found");
}

// A stream built from YAML: generated batches repeat keys within a batch and across batches,
// and `dedupe` over a sharded `memory` cache lets each key through once, in the order first
// seen.
TEST(DedupeInAStream, EachKeyOnceOverAShardedMemoryCache) {
  (void)testing::Env();
  // A registry of its own keeps the test plugins out of the global one that the fixture fills.
  bundle::EnvironmentPtr reg = bundle::Environment::New();
  auto env = std::make_shared<pub::service::Environment>(pub::service::EnvironmentOver(*reg));
  ASSERT_FALSE(RegisterPure(*env));
  ASSERT_FALSE(pub::service::testplugins::RegisterAll(*env));
  for (const char* shards : {"1", "4"}) {
    SCOPED_TRACE(shards);
    // The record and the mapping's counter are kept by the process: names of this run alone
    // make a repeated run start clean.
    static int runs = 0;
    // The counter goes up on each pass of the loop, so the first two names are
    // "dedupe_shards_1_run1" and "dedupe_shards_4_run2".
    const std::string record =
        std::string("dedupe_shards_") + shards + "_run" + std::to_string(++runs);
    pub::service::StreamBuilder b(env);
    // Batches hold eight messages but the mapping makes five different keys, so a full batch has
    // repeats within itself, and later batches repeat the earlier ones.
    const std::string yaml =
        "input:\n"
        "  generate:\n"
        "    count: 40\n"
        "    batch_size: 8\n"
        "    interval: ''\n"
        "    mapping: 'root = \"key-\" + (count(\"RECORD\") % 5).string()'\n"
        "pipeline:\n"
        "  processors:\n"
        "    - dedupe:\n"
        "        cache: seen\n"
        "        key: '${! content() }'\n"
        "output:\n"
        "  test_collect:\n"
        "    record: RECORD\n"
        "cache_resources:\n"
        "  - label: seen\n"
        "    memory:\n"
        "      shards: SHARDS\n";
    // RECORD stands in two places, the mapping's counter and the collecting output, and one
    // replacement gives both the same name.
    ASSERT_FALSE(b.SetYAML(
        absl::StrReplaceAll(yaml, {{"RECORD", record}, {"SHARDS", std::string(shards)}})));
    auto s = vt::core::RunSync(b.Build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(vt::core::RunSync((*s)->Run(vt::core::Context::Background())));
    // The counter starts at 1, so "key-0" first appears with the fifth message and comes last.
    EXPECT_EQ(pub::service::testplugins::RecordFor(record)->written,
              (std::vector<std::string>{"key-1", "key-2", "key-3", "key-4", "key-0"}));
  }
}

// Runs the processor on a thread of its own, so the test can step the fake clock.
class Pending {
 public:
  Pending(component::processor::V1Ptr p, std::vector<std::string> texts, vt::core::Context ctx)
      : th_([this, p, texts, ctx] {
          result_ = vt::core::RunSync(p->ProcessBatch(ctx, Msgs(texts)));
          done_ = true;
        }) {}
  // Covers tests that leave early without calling Get: destroying a thread that is still joinable
  // would end the process. The join blocks until the processor returns.
  ~Pending() {
    if (th_.joinable()) th_.join();
  }
  Result<std::vector<message::Batch>> Get() {
    // The join also orders the memory accesses, so `result_` can be read without a lock.
    th_.join();
    return result_;
  }
  bool Done() const { return done_; }

 private:
  Result<std::vector<message::Batch>> result_ = vt::core::Error("not run");
  // Atomic because the test thread reads it while the processor's thread may be writing it.
  std::atomic<bool> done_{false};
  // Declared last on purpose: members are initialised in this order, and the thread writes to the
  // two above as soon as it starts.
  std::thread th_;
};

// Waits until the clock holds a timer (the processor is waiting on it).
void AwaitTimer(const vt::core::FakeClock& clock) {
  while (clock.PendingTimers() == 0) std::this_thread::yield();
}

TEST_F(StateProcTest, RateLimitWaitsAsToldAndEndsOnClose) {
  vt::core::FakeClock clock;
  std::atomic<int> calls{0};
  // The second call asks for 200ms and the others let the message through. So "a" takes call 1,
  // and "b" takes call 2, waits and asks again with call 3, which gives the total of 3 checked
  // below.
  mgr->RateLimits["r"] = std::make_shared<manager::mock::RateLimit>(
      [&calls](const vt::core::Context&) -> Result<Duration> {
        return ++calls == 2 ? Duration(200ms) : Duration::zero();
      });
  auto p = NewRateLimitProcessor(Conf(RateLimitProcessorSpec(), R"({"resource":"r"})"), mgr, clock);
  ASSERT_TRUE(p.ok()) << p.error().message();
  {
    Pending run(*p, {"a", "b"}, vt::core::Context());
    // Advancing before the timer exists would not wake the processor, and the test would hang.
    AwaitTimer(clock);
    EXPECT_FALSE(run.Done());
    clock.Advance(200ms);
    EXPECT_EQ(Outcome(run.Get()), (Rows{{"a", "b"}}));
  }
  EXPECT_EQ(calls.load(), 3);

  // A failing resource is retried every second until the processor closes.
  mgr->RateLimits.erase("r");
  Pending run(*p, {"a"}, vt::core::Context());
  // The failed access leads to a timer. One second later the access fails again and a second timer
  // is set, which proves the retry before Close ends the wait.
  AwaitTimer(clock);
  clock.Advance(1s);
  AwaitTimer(clock);
  EXPECT_FALSE(vt::core::RunSync((*p)->Close(vt::core::Context())));
  // Closing a second time has to succeed as well.
  EXPECT_FALSE(vt::core::RunSync((*p)->Close(vt::core::Context())));
  EXPECT_EQ(Outcome(run.Get()), (Rows{{"a !type was closed"}}));
  size_t first = log->Text().find("Failed to access rate limit: rate limit not found");
  ASSERT_NE(first, std::string::npos) << log->Text();
  // The search starts past the first hit, so it takes two logged failures to pass.
  EXPECT_NE(log->Text().find("Failed to access rate limit", first + 1), std::string::npos);
  auto none = NewRateLimitProcessor(Conf(RateLimitProcessorSpec(), R"({"resource":"x"})"), mgr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "rate limit resource 'x' was not found");
}

TEST_F(StateProcTest, RateLimitReturnsTheContextsError) {
  vt::core::FakeClock clock;
  // An hour is never reached on the fake clock, so the cancel is the one thing that can end this
  // wait.
  mgr->RateLimits["r"] = std::make_shared<manager::mock::RateLimit>(
      [](const vt::core::Context&) -> Result<Duration> { return Duration(1h); });
  auto p = NewRateLimitProcessor(Conf(RateLimitProcessorSpec(), R"({"resource":"r"})"), mgr, clock);
  ASSERT_TRUE(p.ok());
  auto [ctx, cancel] = vt::core::WithCancel(vt::core::Context());
  Pending run(*p, {"a"}, ctx);
  AwaitTimer(clock);
  cancel();
  EXPECT_EQ(Outcome(run.Get()), (Rows{{"a !context canceled"}}));
  // Ended before the access: the message is flagged, never silently dropped.
  auto res = vt::core::RunSync((*p)->ProcessBatch(ctx, Msgs({"b"})));
  EXPECT_EQ(Outcome(res), (Rows{{"b !context canceled"}}));
}

TEST_F(StateProcTest, SleepAddsUpAndEndsOnClose) {
  vt::core::FakeClock clock;
  auto p = NewSleepProcessor(Conf(SleepProcessorSpec(), R"({"duration":"${! content() }"})"), mgr,
                             clock);
  ASSERT_TRUE(p.ok()) << p.error().message();
  {
    // The middle text is not a duration: it adds no wait, is logged and passes unflagged. Two
    // timers of 100ms are therefore all that the loop has to step through.
    Pending run(*p, {"100ms", "nonsense", "100ms"}, vt::core::Context());
    for (int i = 0; i < 2; ++i) {
      AwaitTimer(clock);
      EXPECT_FALSE(run.Done());
      clock.Advance(100ms);
    }
    EXPECT_EQ(Outcome(run.Get()), (Rows{{"100ms", "nonsense", "100ms"}}));
  }
  EXPECT_NE(log->Text().find("Failed to parse duration: "), std::string::npos) << log->Text();
  Pending run(*p, {"1h", "1h"}, vt::core::Context());
  // Close comes during the first message's hour. The second message is flagged as well and does
  // not begin an hour of its own.
  AwaitTimer(clock);
  EXPECT_FALSE(vt::core::RunSync((*p)->Close(vt::core::Context())));
  EXPECT_EQ(Outcome(run.Get()), (Rows{{"1h !processor stopped", "1h !processor stopped"}}));
}

TEST_F(StateProcTest, CacheOutputStoresEachMessage) {
  auto out = NewCacheOutput(Conf(CacheOutputSpec(), R"({"target":"c","key":"${! json(\"k\") }",)"
                                                    R"("ttl":"${! json(\"ttl\") }"})"),
                            mgr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto q = std::make_shared<component::TransactionQueue>(0);
  ASSERT_FALSE((*out)->Consume(q));
  component::output::testing::AckRecorder acks;
  component::testing::Harness h;
  h.Send(q, acks.Make("one", {R"({"k":"a","ttl":"5m"})"}));
  // Key "b" comes twice in one batch. The later message must win, with both its value and its TTL
  // of 1s.
  h.Send(q, acks.Make("two", {R"({"k":"b","ttl":"","n":1})", R"({"k":"b","ttl":"1s","n":2})",
                              R"({"k":"c","ttl":""})"}));
  // The second message's TTL is bad, which must fail the transaction as a whole, the good message
  // "d" included.
  h.Send(q, acks.Make("bad", {R"({"k":"d","ttl":""})", R"({"k":"e","ttl":"soon"})"}));
  ASSERT_TRUE(component::testing::Eventually([&] { return acks.Count() == 3; }));
  std::vector<std::string> got = acks.Acks();
  // Sorted because the test does not fix the order in which the three transactions are
  // acknowledged.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bad:ttl field: time: invalid duration \"soon\"",
                                           "one:ok", "two:ok"}));
  EXPECT_EQ(mgr->Caches["c"]["a"].TTL, std::optional<Duration>(5min));
  EXPECT_EQ(mgr->Caches["c"]["b"].Value, R"({"k":"b","ttl":"1s","n":2})");
  EXPECT_EQ(mgr->Caches["c"]["b"].TTL, std::optional<Duration>(1s));
  EXPECT_EQ(mgr->Caches["c"]["c"].TTL, std::nullopt);
  EXPECT_FALSE(mgr->Caches["c"].contains("d"));  // nothing of a failed batch is stored
  // Closing the queue tells the output that no more is coming; it must then shut down without an
  // error.
  q->Close();
  EXPECT_FALSE(component::testing::WaitClosed(**out));

  struct Case {
    const char* conf;
    const char* want;
  } cases[] = {
      {R"({"target":"c","max_in_flight":0})", "max_in_flight must be at least 1, got 0"},
      {R"({"target":"nope"})", "cache resource 'nope' was not found"},
  };
  for (const Case& tc : cases) {
    auto bad = NewCacheOutput(Conf(CacheOutputSpec(), tc.conf), mgr);
    ASSERT_FALSE(bad.ok()) << tc.conf;
    EXPECT_EQ(bad.error().message(), tc.want);
  }
}

TEST(CachedFormat, BytesAndBrokenEntries) {
  message::Part in(value::Bytes("in"));
  // Lengths are given to std::string because the text holds zero bytes, at which the plain
  // constructor would stop. An empty batch still takes 8 bytes, the version and the count.
  EXPECT_EQ(*cachedProcSerialiseBatch({}), std::string("\0\0\0\1\0\0\0\0", 8));
  // Each message adds a 4-byte length and then its content: 8 + 4 + 3 = 15 bytes.
  EXPECT_EQ(*cachedProcSerialiseBatch({message::Part(value::Bytes("abc"))}),
            std::string("\0\0\0\1\0\0\0\1\0\0\0\3abc", 15));
  // Goes out and back again; a message without content must return as a message and not vanish
  // from the count.
  auto two = cachedProcResultToBatch(
      in, *cachedProcSerialiseBatch({message::Part(value::Bytes("x")), message::Part()}));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->Len(), 2u);
  EXPECT_EQ(Text(two->At(0)), "x");
  EXPECT_EQ(Text(two->At(1)), "");
  // Each entry breaks off at a later point or lies about a size, and the wanted text names the
  // step that noticed. Messages are counted from 0: the fourth case promises two and holds one, so
  // "message 1" is the missing one.
  struct Case {
    std::string stored;
    const char* want;
  } cases[] = {
      {std::string("\0\0\0\2\0\0\0\0", 8), "invalid format version: 2"},
      {std::string("\0\0\0", 3),
       "failed to extract serialisation format version: message is too small to extract number"},
      {std::string("\0\0\0\1\0\0", 6),
       "failed to extract batch size: message is too small to extract number"},
      {std::string("\0\0\0\1\0\0\0\2\0\0\0\1a", 13),
       "failed to extract message 1 size: message is too small to extract number"},
      {std::string("\0\0\0\1\0\0\0\1\0\0\0\5ab", 14),
       "failed to extract message 0 size: input data ended unexpectedly"},
      // A count far beyond the bytes given reserves nothing of that size.
      {std::string("\0\0\0\1\xff\xff\xff\xff", 8),
       "failed to extract message 0 size: message is too small to extract number"},
  };
  for (const Case& tc : cases) {
    auto got = cachedProcResultToBatch(in, tc.stored);
    ASSERT_FALSE(got.ok()) << tc.want;
    EXPECT_EQ(got.error().message(), tc.want);
  }
}

TEST_F(StateProcTest, CachedRunsTheChildrenOncePerKey) {
  auto p = NewCachedProcessor(
      Conf(CachedProcessorSpec(),
           R"({"cache":"c","key":"${! json(\"k\") }",)"
           R"("processors":[{"mutation":"root.n = this.n * 10\nmeta seen = \"yes\""}]})"),
      mgr);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto got = vt::core::RunSync(
      (*p)->ProcessBatch(vt::core::Context(),
                         Msgs({R"({"k":"a","n":1})", R"({"k":"a","n":2})", R"({"k":"b","n":3})"})));
  // The second message has n 2 but comes out with 10, not 20: it took the stored result of the
  // first, so the children did not run for it.
  EXPECT_EQ(Outcome(got),
            (Rows{{R"({"k":"a","n":10})", R"({"k":"a","n":10})", R"({"k":"b","n":30})"}}));
  ASSERT_TRUE(got.ok());
  EXPECT_NE(got->at(0).At(0).MetaGet("seen"), nullptr);
  EXPECT_EQ(got->at(0).At(1).MetaGet("seen"), nullptr);  // a hit carries the incoming metadata
  // The 12 bytes in front are version, count and length; the length 0x10 is 16, the size of the
  // JSON text that follows.
  EXPECT_EQ(mgr->Caches["c"]["a"].Value,
            std::string("\0\0\0\1\0\0\0\1\0\0\0\x10", 12) + R"({"k":"a","n":10})");
  // An entry this processor did not write fails the message, which passes on unchanged.
  mgr->Caches["c"]["x"] = manager::mock::CacheItem{std::string("\0\0\0\2", 4), std::nullopt};
  EXPECT_EQ(Outcome(Run(**p, {R"({"k":"x"})"})),
            (Rows{{R"({"k":"x"} !failed to parse cached result, this indicates the data was not )"
                   R"(set by this processor: invalid format version: 2)"}}));
  auto missing = NewCachedProcessor(
      Conf(CachedProcessorSpec(), R"({"cache":"nope","key":"k","processors":[]})"), mgr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cache named nope not found");
}

TEST_F(StateProcTest, CachedSkipOn) {
  // The raw strings use the delimiter j because the text itself contains a parenthesis followed by
  // a quote, which would end a plain raw string.
  auto p =
      NewCachedProcessor(Conf(CachedProcessorSpec(),
                              R"j({"cache":"c","key":"${! content() }","skip_on":"errored()",)j"
                              R"j("processors":[{"mapping":"root = this.missing.number()"}]})j"),
                         mgr);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The child's mapping fails on the missing field, so the result is flagged. `skip_on` then
  // holds, and the message passes on without being stored.
  auto got = Outcome(Run(**p, {"{}"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0][0].find(" !"), std::string::npos) << got[0][0];
  EXPECT_FALSE(mgr->Caches["c"].contains("{}"));
  // Here `skip_on` gives a number instead of a boolean. The message must pass unflagged, nothing
  // may be stored, and the reason goes to the log.
  auto number = NewCachedProcessor(
      Conf(CachedProcessorSpec(), R"({"cache":"c","key":"k","skip_on":"root = 5",)"
                                  R"("processors":[]})"),
      mgr);
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(Outcome(Run(**number, {"m"})), (Rows{{"m"}}));
  EXPECT_FALSE(mgr->Caches["c"].contains("k"));
  EXPECT_NE(log->Text().find("skip_on check failed: skip_on did return boolean result: 5, caching "
                             "will be skipped as a precaution"),
            std::string::npos)
      << log->Text();
}

}  // namespace
}  // namespace morva::impl::pure
