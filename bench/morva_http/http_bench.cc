// The shared HTTP client posting 1 KiB bodies with MORVA_BENCH_IN_FLIGHT (64) sends in flight
// to the URL given as the only argument, for MORVA_BENCH_SECONDS (10) after a one-second warm-up.
// Prints requests/s and the p50 and p99 latency of a send. run.sh runs it beside wrk against
// nginx.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "morva/internal/httpclient/client.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/service/impl.h"
#include "pkg/core/executor.h"

namespace {

namespace hc = morva::httpclient;
namespace svc = morva::pub::service;
using Clock = std::chrono::steady_clock;

size_t EnvSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

struct Shared {
  hc::Client* client;
  Clock::time_point measure_from;
  Clock::time_point end;
  std::atomic<int> left{0};
  std::atomic<int64_t> failures{0};
  std::promise<void> done;
};

vt::core::Task<void> Worker(Shared* s, std::vector<int64_t>* latencies) {
  const std::string body(1024, 'x');
  for (;;) {
    const Clock::time_point start = Clock::now();
    if (start >= s->end) break;
    svc::MessageBatch b;
    b.push_back(svc::Message(body));
    hc::BatchResult r = co_await s->client->Send(vt::core::Context(), std::move(b));
    const Clock::time_point end = Clock::now();
    if (r.err) {
      s->failures.fetch_add(1);
      continue;
    }
    if (start >= s->measure_from && end <= s->end) {
      latencies->push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
    }
  }
  if (s->left.fetch_sub(1) == 1) s->done.set_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  if (vt::core::Error e = morva::tarquish::Start(morva::tarquish::DefaultSteps()); e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  const size_t in_flight = EnvSize("MORVA_BENCH_IN_FLIGHT", 64);
  const size_t seconds = EnvSize("MORVA_BENCH_SECONDS", 10);

  hc::OldConfig conf;
  conf.url = *svc::NewInterpolatedString(argv[1]);
  conf.verb = "POST";
  conf.timeout = std::chrono::seconds(5);
  conf.retry_period = std::chrono::seconds(1);
  conf.max_retry_backoff = std::chrono::seconds(300);
  conf.retries = 0;
  auto client =
      hc::NewClientFromOldConfig(conf, svc::WrapResources(morva::manager::mock::NewManager()));
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }

  Shared s;
  s.client = client->get();
  s.measure_from = Clock::now() + std::chrono::seconds(1);
  s.end = s.measure_from + std::chrono::seconds(seconds);
  s.left = static_cast<int>(in_flight);
  std::vector<std::vector<int64_t>> latencies(in_flight);
  for (size_t i = 0; i < in_flight; ++i) vt::core::Spawn(Worker(&s, &latencies[i]));
  s.done.get_future().wait();

  std::vector<int64_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty()
               ? 0.0
               : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))] / 1000.0;
  };
  std::printf(
      "morva http client: %zu in flight, 1 KiB POSTs: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, "
      "%lld failures\n",
      in_flight, all.size() / static_cast<double>(seconds), pct(0.50), pct(0.99),
      static_cast<long long>(s.failures.load()));
  return s.failures.load() == 0 ? 0 : 1;
}
