/*
 * Checks the in-memory back end from its key format up: paths are built and read back, then stats
 * are updated through fetched pointers and read through the Get and Flush methods. The returned
 * maps are keyed by labelled path, so the expected keys are spelled out in full. Each back-end
 * test makes its own Local, so no values carry over between them.
 */
#include "morva/internal/component/metrics/local.h"

#include <gtest/gtest.h>

#include <thread>

namespace morva::component::metrics {
namespace {

TEST(LabelledPathTest, Create) {
  struct Case {
    std::string name;
    Labels names, values;
    std::string want;
  };
  const Case cases[] = {
      {"a", {"b", "a"}, {"2", "x"}, R"(a{a="x",b="2"})"},
      {"output_sent", {"path", "label"}, {"p", "a"}, R"(output_sent{label="a",path="p"})"},
      {"a", {"b"}, {}, "a"},
      {"a", {}, {}, "a"},
      {"a", {}, {"x"}, "a"},
      {"a", {"v"}, {"q\"\\"}, R"(a{v="q\"\\"})"},
      {"a", {"v"}, {"two\nlines"}, R"(a{v="two\nlines"})"},
      {"a", {"v"}, {"bad\xff"}, R"(a{v="bad\xff"})"},
      {"a", {"v"}, {"zero\xe2\x80\x8bwidth"}, R"(a{v="zero\u200bwidth"})"},
      {"a", {"v"}, {"caf\xc3\xa9"}, "a{v=\"caf\xc3\xa9\"}"},
      {"a", {"x", "x"}, {"1", "2"}, R"(a{x="2",x="2"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(createLabelledPath(c.name, c.names, c.values), c.want) << c.want;
  }
}

TEST(LabelledPathTest, Reverse) {
  struct Case {
    std::string path;
    std::string name;
    Labels names, values;
  };
  // Braces alone do not make a label: b has no "=" and is dropped, though the name is still cut at
  // "{". Without the final "}" nothing is cut and the whole text is the name.
  const Case cases[] = {
      {R"(a{a="x",b="2"})", "a", {"a", "b"}, {"x", "2"}},
      {"a{b}", "a", {}, {}},
      {"plain", "plain", {}, {}},
      {"a{b=\"1\"", "a{b=\"1\"", {}, {}},
      {R"(a{c="1,2"})", "a", {"c"}, {""}},
      {R"(a{v="two\nlines",w="\xff\u200b"})", "a", {"v", "w"}, {"two\nlines", "\xff\xe2\x80\x8b"}},
      {R"(a{k=unquoted})", "a", {"k"}, {""}},
  };
  for (const Case& c : cases) {
    LabelledPath got = ReverseLabelledPath(c.path);
    EXPECT_EQ(got.name, c.name) << c.path;
    EXPECT_EQ(got.label_names, c.names) << c.path;
    EXPECT_EQ(got.label_values, c.values) << c.path;
  }
}

TEST(LocalTest, CountersAndGaugesShareACell) {
  auto local = NewLocal();
  local->GetCounter("n")->Incr(2);
  // Set replaces the 2 that the counter added, since both stats point at one cell: 5, not 7. The
  // flush returns that 5 and leaves the key behind with 0.
  local->GetGauge("n")->Set(5);
  EXPECT_EQ(local->GetCounters(), (std::map<std::string, int64_t>{{"n", 5}}));
  EXPECT_EQ(local->FlushCounters(), (std::map<std::string, int64_t>{{"n", 5}}));
  EXPECT_EQ(local->GetCounters(), (std::map<std::string, int64_t>{{"n", 0}}));

  StatGaugePtr g = local->GetGauge("g");
  g->IncrFloat64(2.9);   // adds 2
  g->DecrFloat64(-1.5);  // adds 1
  g->Decr(10);
  // The sum is 2 + 1 - 10 = -7, as -1.5 is truncated to -1 before it is subtracted.
  EXPECT_EQ(local->GetCounters()["g"], -7);
  g->SetFloat64(-3.99);
  EXPECT_EQ(local->GetCounters()["g"], -3);
  // NaN has no integer value and is stored as 0, while 1e300 is beyond the range and is clamped to
  // its upper end.
  g->SetFloat64(std::nan(""));
  EXPECT_EQ(local->GetCounters()["g"], 0);
  g->SetFloat64(1e300);
  EXPECT_EQ(local->GetCounters()["g"], INT64_MAX);
}

TEST(LocalTest, FamiliesBuildLabelledPaths) {
  auto local = NewLocal();
  StatCounterVecPtr sent = local->GetCounterVec("output_sent", {"path", "label"});
  sent->With({"p", "a"})->Incr(1);
  sent->With({"p", "a"})->Incr(2);
  sent->With({"p"})->Incr(10);  // the wrong number of values lands on the plain path
  // The key sorts the names, so this gauge family reaches the counter's cell despite its reversed
  // labels, and the total there is 1 + 2 + 4 = 7.
  local->GetGaugeVec("output_sent", {"label", "path"})->With({"a", "p"})->Incr(4);
  local->GetTimerVec("latency", {"path"})->With({"p"})->Timing(7);
  EXPECT_EQ(local->GetCounters(),
            (std::map<std::string, int64_t>{{"output_sent", 10},
                                            {R"(output_sent{label="a",path="p"})", 7}}));
  auto timings = local->GetTimings();
  ASSERT_EQ(timings.count(R"(latency{path="p"})"), 1u);
  EXPECT_EQ(timings[R"(latency{path="p"})"].Count(), 1);
}

TEST(LocalTest, TimingsSnapshotAndFlush) {
  vt::core::FakeClock clock;
  auto local = NewLocal(&clock);
  StatTimerPtr t = local->GetTimer("t");
  TimerSnapshot empty = local->GetTimings()["t"];
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.Percentile(0.5), 0);
  EXPECT_EQ(empty.Percentile(0.99), 0);
  EXPECT_EQ(empty.Mean(), 0);

  for (int64_t v : {10, 20, 30, 40}) t->Timing(v);
  TimerSnapshot snap = local->GetTimings()["t"];
  t->Timing(1000);  // a snapshot is a copy
  EXPECT_EQ(snap.Count(), 4);
  // With an even number of samples the median falls midway between 20 and 30.
  EXPECT_EQ(snap.Percentile(0.5), 25);

  auto flushed = local->FlushTimings();
  // The first four samples and the 1000 recorded after the earlier snapshot make five.
  EXPECT_EQ(flushed["t"].Count(), 5);
  // The same stat now records into a fresh timer.
  EXPECT_EQ(local->GetTimings()["t"].Count(), 0);
  // t was fetched before the flush and still reaches the timer that GetTimings reads. A Max of 3
  // shows that the 1000 is gone.
  t->Timing(3);
  EXPECT_EQ(local->GetTimings()["t"].Count(), 1);
  EXPECT_EQ(local->GetTimings()["t"].Max(), 3);
}

TEST(LocalTest, ConcurrentUpdatesAreNotLost) {
  auto local = NewLocal();
  constexpr int kThreads = 8, kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&local, i] {
      StatCounterPtr shared = local->GetCounter("shared");
      StatCounterVecPtr vec = local->GetCounterVec("per", {"thread"});
      StatTimerPtr timer = local->GetTimer("t");
      for (int k = 0; k < kIncrements; ++k) {
        shared->Incr(1);
        // k % 100 is 0 in 200 of the 20000 rounds, so eight threads add 1600 in all. The parity of
        // i spreads them over two labels, so four threads contend for each.
        if (k % 100 == 0) vec->With({std::to_string(i % 2)})->Incr(1);
        timer->Timing(k);
      }
    });
  }
  // These snapshots may run while the threads are still recording and must not disturb the totals,
  // which are compared only after the joins.
  for (int i = 0; i < 4; ++i) (void)local->GetTimings();
  for (auto& t : threads) t.join();
  auto counters = local->GetCounters();
  EXPECT_EQ(counters["shared"], kThreads * kIncrements);
  EXPECT_EQ(counters[R"(per{thread="0"})"] + counters[R"(per{thread="1"})"],
            kThreads * kIncrements / 100);
  EXPECT_EQ(local->GetTimings()["t"].Count(), kThreads * kIncrements);
}

}  // namespace
}  // namespace morva::component::metrics
