#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/instrumentation/cheap_metrics.h"
#include "pkg/instrumentation/datadog_client.h"
#include "pkg/instrumentation/prometheus_client.h"

namespace vt::instrumentation {
namespace {

TagSet RequestTags() {
  return types::NewTagSet({logging::StringAttr("topic", "orders"),
                           logging::StringAttr("outcome", "success"),
                           logging::BoolAttr("internal", false)});
}

// One tagged counter increment on the Prometheus client with a reused tag set.
void BM_PrometheusTaggedCounter(benchmark::State& state) {
  auto client = NewPrometheusMetricsClient(logging::NewNoopLogger().GetLogger());
  TagSet tags = RequestTags();
  for (auto _ : state) client->IncCounter("agent_produce_requests", tags, 1);
}
BENCHMARK(BM_PrometheusTaggedCounter)->ThreadRange(1, 8);

// The same through a client with its own tags: the merge builds a new tag set per call.
void BM_PrometheusTaggedCounterWithScopeTags(benchmark::State& state) {
  auto client = NewPrometheusMetricsClient(logging::NewNoopLogger().GetLogger())
                    ->With({logging::StringAttr("region", "x")});
  TagSet tags = RequestTags();
  for (auto _ : state) client->IncCounter("agent_produce_requests", tags, 1);
}
BENCHMARK(BM_PrometheusTaggedCounterWithScopeTags);

// One tagged counter increment on the DogStatsD client (aggregated in memory, sent to a local
// UDP socket nobody reads).
void BM_DogStatsDTaggedCounter(benchmark::State& state) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  dogstatsd::Options o;
  o.address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto statsd = std::shared_ptr<dogstatsd::Client>(std::move(*dogstatsd::Client::New(o)));
  auto client = NewDatadogMetricsClientWith(statsd);
  TagSet tags = RequestTags();
  for (auto _ : state) client->IncCounter("agent_produce_requests", tags, 1);
  statsd->Close();
  close(fd);
}
BENCHMARK(BM_DogStatsDTaggedCounter);

// One tagged counter increment on a log-based cheap-metrics scope (a queue offer).
void BM_CheapTaggedCounter(benchmark::State& state) {
  auto reg = NewDefaultLogsMetricsRegistry();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  (void)reg->Start(ctx, logging::NewNoopLogger());
  auto scope = reg->NewScope(TagSet());
  TagSet tags = RequestTags();
  for (auto _ : state) scope->IncCounter("agent_produce_requests", tags, 1);
  cancel();
}
BENCHMARK(BM_CheapTaggedCounter);

}  // namespace
}  // namespace vt::instrumentation

BENCHMARK_MAIN();
