// Channel hand-overs between two sides that both work: a producer that does P units of CPU work
// per item and sends it on a hand-over channel (capacity 0, as the stream's layers use), and K
// consumers that each do C units per item they receive, beside a bare loop doing P + C units per
// item on one thread. A unit is about a microsecond of arithmetic, not a
// sleep, so a preempted thread does not count as working. The figure is the bare loop's time over
// the channel's: 1 means the two sides cost what the work costs on one thread (a hand-over for
// free), up to 2 when both sides are busy and run side by side; below 1 is the hand-over's cost.
//
//   build/default/bench/xsync_handover/xsync_handover_bench [ROUNDS]
//
// Rows: a consumer that only takes items (P 2, C 0: the cheapest hand-over, which should run
// inline), a light pair (2, 3: the stream's one-message transaction), a busy pair (20, 20 and
// 100, 100: both sides' work worth a thread of its own), and a pool of 8 consumers behind one
// producer (2, 3; 2, 8; 2, 20). Every item arrives once: the consumers' sums are checked.

#include <atomic>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/xsync/channel.h"

namespace {

using vt::core::Context;
using vt::core::Task;
using vt::xsync::Channel;
using vt::xsync::Received;
using Clock = std::chrono::steady_clock;
namespace asio = vt::core::asio;

// Loop iterations in a unit of work: a dependent multiply-add takes about 4 cycles, so this is
// about a microsecond at 3 GHz. Fixed rather than calibrated, as a calibration on a loaded machine
// is itself off; the bare loop's rate shows what a unit cost in the run.
constexpr uint64_t kPerUnit = 750;

// Work that the compiler cannot drop: a chain of multiplications.
uint64_t Work(uint64_t units, uint64_t seed) {
  uint64_t x = seed | 1;
  for (uint64_t i = 0, n = units * kPerUnit; i < n; ++i) x = x * 6364136223846793005ULL + 1;
  return x;
}

struct Case {
  const char* name;
  uint64_t p, c;
  int consumers;
  int items;
};

double Bare(const Case& k) {
  uint64_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < k.items; ++i) {
    sink += Work(k.p, static_cast<uint64_t>(i));
    sink += Work(k.c, static_cast<uint64_t>(i));
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (sink == 42) std::puts("");
  return s;
}

double Channelled(const Case& k, vt::core::Executor& ex) {
  auto ch = std::make_shared<Channel<int>>(0);
  std::atomic<int64_t> sum{0};
  std::atomic<int> left{k.consumers};
  std::promise<void> done;
  auto consume = [](std::shared_ptr<Channel<int>> in, const Case* k, std::atomic<int64_t>* sum,
                    std::atomic<int>* left, std::promise<void>* done) -> Task<void> {
    int64_t mine = 0;
    uint64_t sink = 0;
    for (;;) {
      Received<int> r = co_await in->Receive(Context());
      if (!r.ok()) break;
      sink += Work(k->c, static_cast<uint64_t>(*r));
      mine += *r;
    }
    sum->fetch_add(mine + (sink == 42 ? 1 : 0));
    if (left->fetch_sub(1) == 1) done->set_value();
  };
  for (int i = 0; i < k.consumers; ++i) {
    asio::co_spawn(ex.executor(), consume(ch, &k, &sum, &left, &done), asio::detached);
  }
  auto produce = [](std::shared_ptr<Channel<int>> out, const Case* k) -> Task<int> {
    uint64_t sink = 0;
    for (int i = 0; i < k->items; ++i) {
      sink += Work(k->p, static_cast<uint64_t>(i));
      if (co_await out->Send(Context(), int(i))) co_return -1;
    }
    out->Close();
    co_return sink == 42 ? 1 : 0;
  };
  const auto start = Clock::now();
  const int sent = vt::core::RunSync(produce(ch, &k), ex);
  done.get_future().wait();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t want = static_cast<int64_t>(k.items) * (k.items - 1) / 2;
  if (sent < 0 || sum.load() != want) {
    std::fprintf(stderr, "%s: items lost or doubled (sum %lld, want %lld)\n", k.name,
                 static_cast<long long>(sum.load()), static_cast<long long>(want));
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  vt::core::Executor ex(4, 1);
  const std::vector<Case> cases = {
      {"taker only (P 2, C 0)", 2, 0, 1, 200000},
      {"light pair (P 2, C 3)", 2, 3, 1, 100000},
      {"busy pair (P 20, C 20)", 20, 20, 1, 20000},
      {"busy pair (P 100, C 100)", 100, 100, 1, 4000},
      {"pool of 8 (P 2, C 3)", 2, 3, 8, 100000},
      {"pool of 8 (P 2, C 8)", 2, 8, 8, 60000},
      {"pool of 8 (P 2, C 20)", 2, 20, 8, 40000},
  };
  std::printf("%-28s %12s %12s %8s   (rounds: bare/channel, best)\n", "", "bare items/s",
              "chan items/s", "x bare");
  for (const Case& k : cases) {
    double best_bare = 1e9, best_chan = 1e9;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      const double b = Bare(k), c = Channelled(k, ex);
      best_bare = std::min(best_bare, b);
      best_chan = std::min(best_chan, c);
      ratios.push_back(b / c);
    }
    std::printf("%-28s %12.0f %12.0f %8.2f   [", k.name, k.items / best_bare, k.items / best_chan,
                best_bare / best_chan);
    for (double q : ratios) std::printf(" %.2f", q);
    std::printf(" ]\n");
  }
  ex.Shutdown();
  return 0;
}
