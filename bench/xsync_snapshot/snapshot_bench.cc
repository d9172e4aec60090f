// Loads of a shared pointer that many threads read and that is seldom replaced, on a machine with
// more runnable threads than CPUs: std::atomic<std::shared_ptr> (whose every load takes a spin
// lock) beside vt::xsync::SharedSnapshot (readers share a reader/writer lock). Readers each do
// about a microsecond of arithmetic between loads, as the connection loops that read the
// producer ID do between requests; a writer replaces the value every millisecond; busy threads,
// two for each CPU by default, keep the machine oversubscribed, so that readers are preempted
// now and then, inside a load or not. A reader preempted inside an atomic load leaves the
// others spinning until it runs again; a reader of the snapshot waits for no other reader.
//
//   build/default/bench/xsync_snapshot/xsync_snapshot_bench [seconds per round, default 2]
//       [rounds, default 3] [readers, default 3] [busy threads, default 2 x CPUs]
//
// For each round and kind: loads per reader, and the loads that spent 100 us or more on the CPU
// (each timed by its thread's CPU clock, so that a reader preempted in its own load does not
// count and one spinning on another's lock does), their count and summed CPU time (ms) over all
// readers, and the most CPU one load took. The kinds alternate
// within a round, the first changing from round to round.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/xsync/shared_snapshot.h"

namespace {

struct Value {
  int64_t id = 0;
  int16_t epoch = 0;
};

// About a microsecond of arithmetic that the compiler cannot drop.
uint64_t work(uint64_t x) {
  for (int i = 0; i < 300; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

// This thread's CPU time: a load is timed on the CPU only, so that a reader preempted in its own
// load does not count, and one that spins waiting for another's lock does.
double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Stats {
  int64_t loads = 0;
  int64_t slow = 0;   // loads that spent 100 us or more on the CPU
  double slowMs = 0;  // their summed time
  double longestUs = 0;
};

template <class Load, class Store>
Stats run(double seconds, int readers, Load load, Store store) {
  std::atomic<bool> stop{false};
  std::vector<Stats> per(static_cast<size_t>(readers));
  std::vector<std::thread> ts;
  std::atomic<uint64_t> sink{0};
  for (int r = 0; r < readers; ++r) {
    ts.emplace_back([&, r] {
      Stats& s = per[static_cast<size_t>(r)];
      uint64_t x = static_cast<uint64_t>(r) + 1;
      while (!stop.load(std::memory_order_relaxed)) {
        const double t0 = threadCpuUs();
        std::shared_ptr<const Value> v = load();
        const double us = threadCpuUs() - t0;
        x += static_cast<uint64_t>(v->id);
        ++s.loads;
        if (us >= 100) {
          ++s.slow;
          s.slowMs += us / 1000;
        }
        s.longestUs = std::max(s.longestUs, us);
        x = work(x);
      }
      sink.fetch_add(x, std::memory_order_relaxed);
    });
  }
  std::thread writer([&] {
    int64_t id = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      store(std::make_shared<const Value>(Value{++id, 0}));
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : ts) t.join();
  writer.join();
  Stats all;
  for (const Stats& s : per) {
    all.loads += s.loads;
    all.slow += s.slow;
    all.slowMs += s.slowMs;
    all.longestUs = std::max(all.longestUs, s.longestUs);
  }
  all.loads /= readers;
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int readers = argc > 3 ? std::atoi(argv[3]) : 3;
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int busy = argc > 4 ? std::atoi(argv[4]) : 2 * cpus;
  if (seconds <= 0 || rounds < 1 || readers < 1 || busy < 0) {
    std::fprintf(stderr, "usage: %s [seconds] [rounds] [readers] [busy threads]\n", argv[0]);
    return 2;
  }
  std::atomic<bool> stopBusy{false};
  std::vector<std::thread> busyThreads;
  std::atomic<uint64_t> sink{0};
  for (int i = 0; i < busy; ++i) {
    busyThreads.emplace_back([&, i] {
      uint64_t x = static_cast<uint64_t>(i);
      while (!stopBusy.load(std::memory_order_relaxed)) x = work(x);
      sink.fetch_add(x);
    });
  }
  std::printf("%d readers, %d busy threads on %d CPUs, %.1f s a round\n", readers, busy, cpus,
              seconds);
  std::printf("%-6s %-16s %14s %10s %10s %12s\n", "round", "kind", "loads/reader", "slow",
              "slow ms", "longest us");
  for (int round = 0; round < rounds; ++round) {
    // One row: a cell of this kind loaded by the readers and replaced by the writer.
    auto row = [&](const char* kind, auto& cell) {
      Stats s = run(
          seconds, readers, [&cell] { return cell.load(); },
          [&cell](std::shared_ptr<const Value> v) { cell.store(std::move(v)); });
      std::printf("%-6d %-16s %14lld %10lld %10.1f %12.0f\n", round, kind, (long long)s.loads,
                  (long long)s.slow, s.slowMs, s.longestUs);
    };
    auto atomicRow = [&] {
      std::atomic<std::shared_ptr<const Value>> cell{std::make_shared<const Value>()};
      row("atomic", cell);
    };
    auto snapshotRow = [&] {
      vt::xsync::SharedSnapshot<const Value> cell(std::make_shared<const Value>());
      row("SharedSnapshot", cell);
    };
    if (round % 2 == 0) {
      atomicRow();
      snapshotRow();
    } else {
      snapshotRow();
      atomicRow();
    }
    std::fflush(stdout);
  }
  stopBusy.store(true);
  for (auto& t : busyThreads) t.join();
  return sink.load() == 42 ? 1 : 0;  // keeps the busy work
}
