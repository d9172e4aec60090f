// The group leader's sticky balancing at 1,000 members and 10,000 partitions, in three shapes:
//   one_topic    one topic of 10,000 partitions, every member consumes it;
//   all_topics   100 topics of 100 partitions, every member consumes all of them;
//   halves       100 topics of 100 partitions, each member consumes a random half (seeded).
// For each shape, two plans are timed: the first (nobody owns anything) and the one after a
// member leaves and another joins, with every remaining member's previous plan fed back as its
// sticky user data.
//
// No peer runs this assignor in process, so the side-by-side figure is the ratio of Balance to
// the wire work of the same rebalance measured in the same run: decoding the 1,000 member
// subscriptions (NewConsumerBalancer) plus encoding the 1,000 assignments (IntoSyncAssignment).
//
// Counters of the Balance runs: spread (most minus fewest partitions of a member), moved
// (partitions whose member changed; for the first plan, 0) and min_moved (the least any plan
// with the same member counts must move: every partition of the member that left, plus what
// each remaining member holds above its new count).
//
// Run: build/default/bench/zolvane/zolvane_balancer_bench [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "bench/ratio_reporter.h"
#include "kafkaproto/consumer_protocol.h"
#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/internal/sticky/sticky.h"

namespace {

using zolvane::zir::JoinGroupResponseMember;
using zolvane::zir::sticky::GroupMember;
using zolvane::zir::sticky::Plan;

constexpr int kMembers = 1000;

struct Shape {
  const char* name;
  int topics;
  int partitionsPerTopic;
  bool halves;
};

constexpr Shape kShapes[] = {
    {"one_topic", 1, 10000, false},
    {"all_topics", 100, 100, false},
    {"halves", 100, 100, true},
};

struct Scenario {
  std::map<std::string, int32_t> counts;
  std::vector<GroupMember> first;  // nobody owns anything
  Plan firstPlan;
  std::vector<GroupMember> rejoin;  // one left, one joined, previous plans as user data
  std::string left;
};

std::string topicName(int i) { return "topic-" + std::to_string(i); }

std::vector<std::string> interests(const Shape& s, std::mt19937& rng) {
  std::vector<std::string> all;
  for (int t = 0; t < s.topics; ++t) all.push_back(topicName(t));
  if (s.halves) {
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(all.size() / 2);
  }
  // Members list their topics sorted by name.
  std::sort(all.begin(), all.end());
  return all;
}

std::string userData(const std::map<std::string, std::vector<int32_t>>& owned, int32_t gen) {
  kafkaproto::StickyUserData u;
  for (const auto& [t, ps] : owned) u.previous.push_back({t, ps});
  u.generation = gen;
  return *kafkaproto::EncodeStickyUserData(u);
}

Plan mustBalance(const std::vector<GroupMember>& members,
                 const std::map<std::string, int32_t>& counts) {
  auto plan = zolvane::zir::sticky::Balance(members, counts);
  if (!plan.ok()) {
    std::fprintf(stderr, "balance failed: %s\n", plan.error().message().c_str());
    std::abort();
  }
  return std::move(*plan);
}

const Scenario& scenario(const Shape& s) {
  static std::map<std::string, Scenario> built;
  auto it = built.find(s.name);
  if (it != built.end()) return it->second;
  Scenario& sc = built[s.name];
  std::mt19937 rng(20261219);
  for (int t = 0; t < s.topics; ++t) sc.counts[topicName(t)] = s.partitionsPerTopic;
  for (int i = 0; i < kMembers; ++i) {
    GroupMember m;
    m.ID = "member-" + std::to_string(i);
    m.Topics = interests(s, rng);
    sc.first.push_back(std::move(m));
  }
  sc.firstPlan = mustBalance(sc.first, sc.counts);

  size_t leaving = std::uniform_int_distribution<size_t>(0, kMembers - 1)(rng);
  sc.left = sc.first[leaving].ID;
  for (size_t i = 0; i < sc.first.size(); ++i) {
    if (i == leaving) continue;
    GroupMember m = sc.first[i];
    m.UserData = userData(sc.firstPlan.at(m.ID), 1);
    sc.rejoin.push_back(std::move(m));
  }
  GroupMember joined;
  joined.ID = "member-new";
  joined.Topics = interests(s, rng);
  sc.rejoin.push_back(std::move(joined));
  return sc;
}

size_t countOf(const Plan& p, const std::string& id) {
  size_t n = 0;
  auto it = p.find(id);
  if (it == p.end()) return 0;
  for (const auto& [t, ps] : it->second) n += ps.size();
  return n;
}

void reportPlan(benchmark::State& state, const Plan& plan, const Plan* before,
                const std::string& left) {
  size_t lo = SIZE_MAX, hi = 0;
  for (const auto& [id, tps] : plan) {
    size_t n = countOf(plan, id);
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  state.counters["spread"] = static_cast<double>(hi - lo);
  if (before == nullptr) return;
  // Who held each partition before.
  std::map<std::pair<std::string, int32_t>, std::string> owner;
  for (const auto& [id, tps] : *before) {
    for (const auto& [t, ps] : tps) {
      for (int32_t p : ps) owner[{t, p}] = id;
    }
  }
  size_t moved = 0;
  for (const auto& [id, tps] : plan) {
    for (const auto& [t, ps] : tps) {
      for (int32_t p : ps) {
        auto o = owner.find({t, p});
        moved += o == owner.end() || o->second != id;
      }
    }
  }
  size_t minMoved = countOf(*before, left);
  for (const auto& [id, tps] : *before) {
    if (id == left) continue;
    size_t was = countOf(*before, id), now = countOf(plan, id);
    if (was > now) minMoved += was - now;
  }
  state.counters["moved"] = static_cast<double>(moved);
  state.counters["min_moved"] = static_cast<double>(minMoved);
}

void BM_BalanceFirst(benchmark::State& state, Shape s) {
  const Scenario& sc = scenario(s);
  Plan plan;
  for (auto _ : state) {
    plan = mustBalance(sc.first, sc.counts);
    benchmark::DoNotOptimize(plan);
  }
  reportPlan(state, plan, nullptr, {});
}

void BM_BalanceRejoin(benchmark::State& state, Shape s) {
  const Scenario& sc = scenario(s);
  Plan plan;
  for (auto _ : state) {
    plan = mustBalance(sc.rejoin, sc.counts);
    benchmark::DoNotOptimize(plan);
  }
  reportPlan(state, plan, &sc.firstPlan, sc.left);
}

// Decoding the members' subscriptions and encoding their assignments, as the leader does around
// Balance.
void runCodec(benchmark::State& state, const std::vector<GroupMember>& members,
              const std::map<std::string, int32_t>& counts) {
  std::vector<JoinGroupResponseMember> joined;
  for (const auto& m : members) {
    JoinGroupResponseMember j;
    j.MemberId = m.ID;
    // The subscription carries the user data the member would send.
    kafkaproto::ConsumerSubscription sub;
    sub.version = 3;
    sub.topics = m.Topics;
    sub.user_data = m.UserData;
    sub.generation = 1;
    j.Metadata = *kafkaproto::EncodeSubscription(sub);
    joined.push_back(std::move(j));
  }
  auto cb =
      zolvane::zir::NewConsumerBalancer(std::make_shared<zolvane::zir::stickyBalancer>(), joined);
  zolvane::zir::BalancePlan plan = (*cb)->NewPlan();
  for (auto& [id, tps] : mustBalance(members, counts)) plan.AsMemberIDMap()[id] = tps;
  for (auto _ : state) {
    auto b =
        zolvane::zir::NewConsumerBalancer(std::make_shared<zolvane::zir::stickyBalancer>(), joined);
    benchmark::DoNotOptimize(b);
    auto out = plan.IntoSyncAssignment();
    benchmark::DoNotOptimize(out);
  }
}

void BM_CodecFirst(benchmark::State& state, Shape s) {
  const Scenario& sc = scenario(s);
  runCodec(state, sc.first, sc.counts);
}

void BM_CodecRejoin(benchmark::State& state, Shape s) {
  const Scenario& sc = scenario(s);
  runCodec(state, sc.rejoin, sc.counts);
}

class Ratios final : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    std::printf("\nBalance time / (decode 1,000 subscriptions + encode 1,000 assignments):\n");
    for (const Shape& s : kShapes) {
      for (const char* phase : {"First", "Rejoin"}) {
        double bal = Time(std::string("BM_Balance") + phase + "/" + s.name);
        double codec = Time(std::string("BM_Codec") + phase + "/" + s.name);
        if (bal > 0 && codec > 0) {
          std::printf("  %-10s %-6s %8.1fx\n", s.name, phase, bal / codec);
        }
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Shape& s : kShapes) {
    benchmark::RegisterBenchmark((std::string("BM_BalanceFirst/") + s.name).c_str(),
                                 BM_BalanceFirst, s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_BalanceRejoin/") + s.name).c_str(),
                                 BM_BalanceRejoin, s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_CodecFirst/") + s.name).c_str(), BM_CodecFirst, s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_CodecRejoin/") + s.name).c_str(), BM_CodecRejoin,
                                 s)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
