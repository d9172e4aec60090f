// The real layers of a stream in random arrangements, from a scripted reader to a scripted sink,
// on a stepped clock: async reader (with or without the nack preserver), input batching, a
// buffer, a pipeline of processors that split, drop and fail messages on several threads, and an
// async writer with several writes in flight, behind output batching or the single-message
// adapter. Each arrangement runs to the end of its input, or is closed at once in mid-flight.
// Every answer the reader gets is checked as it arrives: no transaction is answered twice, and a
// success comes only once the sink has written every message of it that the processors kept.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/buffer/stream.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/input/batcher/batcher.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/batcher/batcher.h"
#include "morva/internal/component/output/not_batched.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/pipeline/pool.h"
#include "morva/internal/pipeline/processor.h"
#include "morva/internal/pipeline/stress_connectors.h"
#include "morva/internal/tarquish/environment.h"

namespace morva::pipeline::stress {
namespace {

namespace testing = component::testing;
using component::processor::V1Ptr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

bool Dropped(int id) { return id % 7 == 3; }
bool FailsFirst(int id) { return id % 5 == 2; }
bool FlushFailsFirst(int id) { return id % 13 == 0; }

// A batch into its two halves (one batch when it holds a single message).
class Halve final : public component::processor::V1 {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context, message::Batch b) override {
    Batches out;
    const size_t half = (b.Len() + 1) / 2;
    message::Batch first, second;
    for (size_t i = 0; i < b.Len(); ++i) {
      (i < half ? first : second).Append(b.Get(static_cast<int64_t>(i)));
    }
    out.push_back(std::move(first));
    if (second.Len() > 0) out.push_back(std::move(second));
    co_return out;
  }
};

// Drops some messages, and fails others the first time it meets them, so that a re-delivery
// gets through.
class Sieve final : public component::processor::AutoObserved {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<std::vector<message::Part>>> Process(Context, message::Part p) override {
    const int id = Id(p);
    if (FailsFirst(id)) {
      std::lock_guard lock(mu_);
      if (seen_.insert(id).second) co_return Error("first sight of m" + std::to_string(id));
    }
    std::vector<message::Part> out;
    if (!Dropped(id)) out.push_back(p);
    co_return out;
  }

 private:
  std::mutex mu_;
  std::set<int> seen_;
};

// A batch-policy processor: fails the whole flush the first time it meets certain messages.
class FailingFlush final : public component::processor::V1 {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context, message::Batch b) override {
    bool fail = false;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < b.Len(); ++i) {
        const int id = Id(b.At(i));
        if (FlushFailsFirst(id) && seen_.insert(id).second) fail = true;
      }
    }
    if (fail) co_return Error("flush failed");
    co_return Batches{b};
  }

 private:
  std::mutex mu_;
  std::set<int> seen_;
};

enum class Proc { kSplitAll, kHalve, kSieve };
// What a batch policy runs at each flush.
enum class Flush { kNothing, kFailing, kSieve };
enum class Out { kWriter, kBatched, kSingle };

struct Topology {
  bool preserve = false;
  int64_t in_count = 0;  // input batching by count (with a period) when above 0
  Flush in_flush = Flush::kNothing;
  bool buffer = false;
  std::vector<Proc> procs;
  int threads = 1;
  int max_in_flight = 1;
  Out out = Out::kWriter;
  int64_t out_count = 0;  // output batching by count (with a period)
  Flush out_flush = Flush::kNothing;

  bool Sieved() const {
    for (Proc p : procs) {
      if (p == Proc::kSieve) return true;
    }
    return (in_count > 0 && in_flush == Flush::kSieve) ||
           (out == Out::kBatched && out_flush == Flush::kSieve);
  }

  std::string Describe() const {
    std::ostringstream s;
    s << (preserve ? "preserver+" : "") << "reader";
    if (in_count > 0) s << " -> input batch " << in_count << "/1s" << Describe(in_flush);
    if (buffer) s << " -> buffer";
    if (!procs.empty()) {
      s << " -> pipeline(" << threads << " threads:";
      for (Proc p : procs) {
        s << (p == Proc::kSplitAll ? " split" : p == Proc::kHalve ? " halve" : " sieve");
      }
      s << ")";
    }
    if (out == Out::kBatched) s << " -> output batch " << out_count << "/1s" << Describe(out_flush);
    if (out == Out::kSingle) s << " -> single messages";
    s << " -> writer(" << max_in_flight << " in flight)";
    return s.str();
  }
  static const char* Describe(Flush f) {
    return f == Flush::kFailing ? " failing" : f == Flush::kSieve ? " sieve" : "";
  }
};

Topology Draw(std::mt19937& rng) {
  Topology t;
  t.preserve = rng() % 2 == 0;
  if (rng() % 2 == 0) {
    t.in_count = 1 + static_cast<int64_t>(rng() % 5);
    t.in_flush = Flush(rng() % 3);
  }
  t.buffer = rng() % 2 == 0;
  for (int n = static_cast<int>(rng() % 4); n > 0; --n) t.procs.push_back(Proc(rng() % 3));
  t.threads = 1 + static_cast<int>(rng() % 4);
  t.max_in_flight = 1 + static_cast<int>(rng() % 8);
  t.out = Out(rng() % 3);
  if (t.out == Out::kBatched) {
    t.out_count = 1 + static_cast<int64_t>(rng() % 5);
    t.out_flush = Flush(rng() % 3);
  }
  return t;
}

// Clocks live on after their test: layers stopped at once may still have tasks that arm or drop a
// timer on them.
vt::core::FakeClock& NewClock() {
  static std::mutex mu;
  static std::vector<std::unique_ptr<vt::core::FakeClock>> clocks;
  std::lock_guard lock(mu);
  clocks.push_back(std::make_unique<vt::core::FakeClock>());
  return *clocks.back();
}

// Lets every timer armed on the clock pass as soon as it is armed, until stopped.
class Pump {
 public:
  explicit Pump(vt::core::FakeClock& clock)
      : thread_([this, &clock] {
          while (!stop_.load()) {
            std::optional<vt::core::TimePoint> due = clock.NextDue();
            if (due) {
              vt::core::Duration d = *due - clock.Now();
              clock.Advance(d > vt::core::Duration(0) ? d : vt::core::Duration(0));
            } else {
              std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
          }
        }) {}
  ~Pump() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Stack {
  std::shared_ptr<StressSink> sink;
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<StressSource> source;
  component::input::StreamedPtr input;
  std::shared_ptr<component::buffer::Stream> buffer;
  component::processor::PipelinePtr pipe;
  component::output::StreamedPtr output;

  void CloseNow() {
    input->TriggerCloseNow();
    if (buffer) buffer->TriggerCloseNow();
    if (pipe) pipe->TriggerCloseNow();
    output->TriggerCloseNow();
  }
  // Waits for each layer in stream order; the first that does not close in time.
  std::string WaitAll() {
    if (testing::WaitClosed(*input)) return "input";
    if (buffer && testing::WaitClosed(*buffer)) return "buffer";
    if (pipe && testing::WaitClosed(*pipe)) return "pipeline";
    if (testing::WaitClosed(*output)) return "output";
    return "";
  }
};

class StressTest : public ::testing::Test {
 protected:
  std::unique_ptr<batch::policy::Batcher> Policy(int64_t count, Flush flush,
                                                 vt::core::Clock& clock) {
    batch::policy::Config pc;
    pc.Count = count;
    pc.Period = "1s";
    batch::policy::Deps deps;
    deps.logger = logger_;
    deps.metrics = component::metrics::NewNamespaced(component::metrics::NewLocal(&clock));
    deps.mapping_env = tarquish::Environment::GlobalEnvironment();
    deps.clock = &clock;
    if (flush == Flush::kFailing) deps.processors.push_back(std::make_shared<FailingFlush>());
    if (flush == Flush::kSieve) {
      deps.processors.push_back(component::processor::NewAutoObservedProcessor(
          "sieve", std::make_shared<Sieve>(), nullptr));
    }
    auto p = batch::policy::Batcher::New(pc, deps);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  Stack Build(const Topology& t, unsigned seed, int transactions, bool endless,
              StressSink::Odds odds, vt::core::FakeClock& clock) {
    auto obs = std::make_shared<testing::Obs>(logger_, component::metrics::NewLocal(&clock));
    Stack s;
    s.sink = std::make_shared<StressSink>(seed * 2654435761U, odds);
    const bool sieved = t.Sieved();
    s.ledger =
        std::make_shared<Ledger>(s.sink, [sieved](int id) { return !sieved || !Dropped(id); });
    s.source = std::make_shared<StressSource>(seed, transactions, endless, s.ledger);
    component::input::AsyncPtr async = s.source;
    if (t.preserve) async = component::input::AsyncPreserver::New(async, nullptr, clock);
    s.input = component::input::AsyncReader::New("stress", async, obs,
                                                 {component::input::AsyncReaderWithClock(clock)});
    if (t.in_count > 0) {
      s.input = component::input::batcher::Impl::New(Policy(t.in_count, t.in_flush, clock), s.input,
                                                     logger_, clock);
    }
    component::TransactionQueuePtr q = s.input->TransactionChan();
    if (t.buffer) {
      s.buffer =
          component::buffer::Stream::New("memory", std::make_shared<testing::Memory>(), obs, clock);
      EXPECT_FALSE(s.buffer->Consume(q));
      q = s.buffer->TransactionChan();
    }
    if (!t.procs.empty()) {
      // One set of processor instances, shared by every thread.
      std::vector<V1Ptr> procs;
      for (Proc p : t.procs) {
        if (p == Proc::kSplitAll) procs.push_back(std::make_shared<SplitAll>());
        if (p == Proc::kHalve) procs.push_back(std::make_shared<Halve>());
        if (p == Proc::kSieve) {
          procs.push_back(component::processor::NewAutoObservedProcessor(
              "sieve", std::make_shared<Sieve>(), nullptr));
        }
      }
      if (t.threads == 1) {
        s.pipe = NewProcessor(std::move(procs));
      } else {
        s.pipe = NewPool(t.threads, logger_, std::move(procs));
      }
      EXPECT_FALSE(s.pipe->Consume(q));
      q = s.pipe->TransactionChan();
    }
    s.output = component::output::AsyncWriter::New(
        "stress", t.max_in_flight, s.sink, obs, {component::output::AsyncWriterWithClock(clock)});
    if (t.out == Out::kBatched) {
      s.output = component::output::batcher::Impl::New(Policy(t.out_count, t.out_flush, clock),
                                                       s.output, clock);
    } else if (t.out == Out::kSingle) {
      s.output = component::output::OnlySinglePayloads(s.output);
    }
    EXPECT_FALSE(s.output->Consume(q));
    return s;
  }

  log::ModularPtr logger_ = [] {
    log::Config lc;
    lc.LogLevel = "OFF";
    auto l = log::New(std::make_shared<log::testing::CaptureOutput>(), nullptr, lc);
    return l.ok() ? *l : nullptr;
  }();
};

// Each seed draws an arrangement and the connectors' scripts.
constexpr unsigned kSeeds = 150;

TEST_F(StressTest, ToTheEndOfInputEveryTransactionIsAnsweredOnceAndOnlyWrittenOnesSucceed) {
  StressSink::Odds odds;
  odds.fail_whole = 10;
  odds.fail_some = 10;
  odds.not_connected = 5;
  odds.connect_fails = 20;
  constexpr int kTransactions = 60;
  size_t successes = 0, failures = 0;
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    const Topology t = Draw(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + t.Describe());
    vt::core::FakeClock& clock = NewClock();
    Stack s = Build(t, seed, kTransactions, /*endless=*/false, odds, clock);
    std::string stuck;
    {
      Pump pump(clock);
      stuck = s.WaitAll();
      if (!stuck.empty()) s.CloseNow();
    }
    ASSERT_EQ(stuck, "") << "did not close by itself";
    EXPECT_EQ(s.ledger->Problems(), std::vector<std::string>{});
    std::map<int, std::vector<Error>> answers = s.ledger->Answers();
    EXPECT_EQ(answers.size(), static_cast<size_t>(kTransactions));
    for (const auto& kv : answers) {
      ASSERT_EQ(kv.second.size(), 1U) << "tx " << kv.first;
      const Error& e = kv.second.front();
      // A nack never reaches a preserved source: it reads the batch again until it gets through.
      if (t.preserve) {
        EXPECT_FALSE(e) << "tx " << kv.first << ": " << e.message();
      }
      (e ? failures : successes)++;
    }
    EXPECT_EQ(s.source->Closes(), 1);
    EXPECT_EQ(s.sink->Closes(), 1);
  }
  // The script leads to both outcomes.
  EXPECT_GT(successes, 0U);
  EXPECT_GT(failures, 0U);
}

TEST_F(StressTest, AForcedStopInMidFlightNeverAnswersTwiceOrFalsely) {
  StressSink::Odds odds;
  odds.fail_whole = 10;
  odds.fail_some = 10;
  odds.not_connected = 5;
  size_t answered = 0;
  for (unsigned seed = 101; seed < 101 + kSeeds; ++seed) {
    std::mt19937 rng(seed);
    const Topology t = Draw(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + t.Describe());
    vt::core::FakeClock& clock = NewClock();
    odds.hold_after = static_cast<int>(rng() % 24);
    Stack s = Build(t, seed, 0, /*endless=*/true, odds, clock);
    std::string stuck;
    {
      Pump pump(clock);
      // The writes so far are answered, and their answers on their way back.
      EXPECT_TRUE(testing::Eventually([&] { return s.sink->Holding() > 0; }));
      s.CloseNow();
      stuck = s.WaitAll();
    }
    ASSERT_EQ(stuck, "") << "did not close once told to";
    EXPECT_EQ(s.ledger->Problems(), std::vector<std::string>{});
    answered += s.ledger->Answered();
    EXPECT_EQ(s.source->Closes(), 1);
    EXPECT_EQ(s.sink->Closes(), 1);
  }
  EXPECT_GT(answered, 0U);
}

}  // namespace
}  // namespace morva::pipeline::stress
