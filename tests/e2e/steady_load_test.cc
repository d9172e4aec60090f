// A minute of 1,000 requests a second against the real agent: ApiVersions, Metadata and
// acks=all Produce in turn, pipelined on four connections and paced by the clock. Requests that
// left their deadlines queued, or memory kept per request, show as growth of the agent's queued
// timers and resident memory between the first and the last ten seconds, read from its
// /metrics. Built without sanitizers only: AddressSanitizer keeps freed memory in quarantine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/header.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/requests.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr int kConns = 4;
constexpr auto kRun = std::chrono::seconds(60);
constexpr auto kWindow = std::chrono::seconds(10);
constexpr auto kGap = milliseconds(4);  // per connection: 250 requests a second, 1,000 in all
constexpr size_t kPerConn = kRun / kGap;
// Answers owed on one connection before the agent counts as not keeping up (8 s of requests).
constexpr size_t kMaxOwed = 2000;
// What the last ten seconds may hold above the first: requests in flight arm a few timers each,
// but a timer left behind per request would add tens of thousands.
constexpr double kTimerSlack = 1000;
// Resident memory may grow by at most 640 bytes per request answered, 37 MiB over the minute:
// state of 1 KiB kept per request adds 49 MiB between the two windows on its own. The agent grows
// by 19-25 MiB over the minute while the heap's pages fill with freed space it cannot give back;
// without its periodic heap trim, or with segment builders that each keep a 4 MiB buffer when
// idle, it grew by 45-85 MiB.
constexpr double kResidentSlackPerRequest = 640;

// The three requests sent in turn, and a check of each answer; empty when it is right.
struct Mix {
  kafkaproto::ApiVersionsRequest versions;
  kafkaproto::MetadataRequest metadata;
  kafkaproto::ProduceRequest produce;

  explicit Mix(const std::string& topic) : produce(ProduceOne(topic, std::string(100, 'v'))) {
    versions.SetVersion(2);
    metadata.SetVersion(12);
    kafkaproto::MetadataRequest::MetadataRequestTopic t;
    t.Name = topic;
    metadata.Topics = std::vector<kafkaproto::MetadataRequest::MetadataRequestTopic>{t};
  }
  const kafkaproto::Request& Nth(size_t i) const {
    switch (i % 3) {
      case 0:
        return versions;
      case 1:
        return metadata;
      default:
        return produce;
    }
  }
};

std::string CheckAnswer(const kafkaproto::Request& req, int32_t id, const std::string& frame) {
  auto h = kafkaproto::ParseResponseHeader(
      frame, kafkaproto::ResponseHeaderVersion(req.ApiKey(), req.GetVersion()));
  if (!h.ok()) return std::string(req.Name()) + ": " + h.error().message();
  if (h->header.correlation_id != id) {
    return std::string(req.Name()) + ": answer to " + std::to_string(h->header.correlation_id) +
           ", expected " + std::to_string(id);
  }
  auto body = kafkaproto::DecodeResponseBody(req.ApiKey(), req.GetVersion(), h->body);
  if (!body.ok()) return std::string(req.Name()) + ": " + body.error().message();
  int16_t code = -1;
  if (auto* v = dynamic_cast<kafkaproto::ApiVersionsResponse*>(body->get())) {
    code = v->ErrorCode;
  } else if (auto* m = dynamic_cast<kafkaproto::MetadataResponse*>(body->get())) {
    code = m->Topics.size() == 1 ? m->Topics[0].ErrorCode : -1;
  } else if (auto* p = dynamic_cast<kafkaproto::ProduceResponse*>(body->get())) {
    code = p->Responses.size() == 1 && p->Responses[0].PartitionResponses.size() == 1
               ? p->Responses[0].PartitionResponses[0].ErrorCode
               : -1;
  }
  return code == 0 ? "" : std::string(req.Name()) + ": error code " + std::to_string(code);
}

// What the connections saw, shared with the sampling thread.
struct Outcome {
  std::atomic<size_t> answered{0};
  std::mutex mu;
  std::string first_error;
  void Fail(const std::string& why) {
    std::lock_guard lock(mu);
    if (first_error.empty()) first_error = why;
  }
  bool Failed() {
    std::lock_guard lock(mu);
    return !first_error.empty();
  }
};

// Sends request j of the connection at start + j * kGap, reading answers meanwhile, then waits
// for the answers still owed.
void Drive(int port, const Mix& mix, size_t first, SteadyClock::time_point start, Outcome* out) {
  KafkaConn c(port);
  if (!c.ok()) return out->Fail("cannot connect");
  std::deque<std::pair<int32_t, size_t>> owed;  // correlation ID, request number
  auto take = [&](milliseconds wait) {
    auto frame = c.ReadFrame(wait);
    if (!frame) {
      if (c.closed()) out->Fail("the agent closed a connection");
      return false;
    }
    if (owed.empty()) {
      out->Fail("an answer to nothing");
      return false;
    }
    auto [id, n] = owed.front();
    owed.pop_front();
    if (std::string why = CheckAnswer(mix.Nth(n), id, *frame); !why.empty()) out->Fail(why);
    out->answered++;
    return true;
  };
  for (size_t j = 0; j < kPerConn && !out->Failed(); ++j) {
    const auto due = start + static_cast<int64_t>(j) * kGap;
    while (take(milliseconds(0))) {
    }
    for (auto now = SteadyClock::now(); now + milliseconds(1) < due; now = SteadyClock::now()) {
      take(std::chrono::duration_cast<milliseconds>(due - now));
    }
    const size_t n = first + j;
    owed.emplace_back(c.Send(mix.Nth(n)), n);
    if (owed.size() > kMaxOwed) return out->Fail("the agent fell behind");
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (!owed.empty() && !out->Failed() && SteadyClock::now() < deadline) {
    take(milliseconds(500));
  }
  if (!owed.empty()) out->Fail(std::to_string(owed.size()) + " answers never came");
}

struct Sample {
  SteadyClock::duration at;
  double timers = -1, resident = -1;
};

// The unlabelled sample `name` of a /metrics text, or -1.
double Value(const std::string& text, const std::string& name) {
  size_t pos = text.find("\n" + name + " ");
  return pos == std::string::npos ? -1 : std::stod(text.substr(pos + name.size() + 2));
}

double MaxIn(const std::vector<Sample>& samples, SteadyClock::duration from,
             SteadyClock::duration to, double Sample::*field) {
  double most = -1;
  for (const Sample& s : samples) {
    if (s.at >= from && s.at < to) most = std::max(most, s.*field);
  }
  return most;
}

TEST(SteadyLoadE2E, MinuteOfRequestsLeavesTimersAndResidentMemoryFlat) {
  ASSERT_TRUE(HaveCommand("curl")) << "curl is needed: scripts/setup installs it";
  Cluster cluster("steady_load");
  ASSERT_FALSE(::testing::Test::HasFailure());
  cluster.StartAgent();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  CreateTopic(cluster.KafkaPort(), "load");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const Mix mix("load");
  const std::string metrics_cmd =
      "timeout 10 curl -s --noproxy '*' http://127.0.0.1:" + std::to_string(cluster.HttpPort()) +
      "/metrics";

  Outcome out;
  const auto start = SteadyClock::now() + milliseconds(200);
  std::vector<std::thread> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.emplace_back(Drive, cluster.KafkaPort(), std::cref(mix), i * kPerConn, start, &out);
  }
  std::vector<Sample> samples;
  for (auto next = start; next < start + kRun && !out.Failed(); next += milliseconds(500)) {
    std::this_thread::sleep_until(next);
    const std::string text = Shell(metrics_cmd);
    samples.push_back({SteadyClock::now() - start, Value(text, "runtime_queued_timers"),
                       Value(text, "process_resident_memory_bytes")});
  }
  for (auto& t : conns) t.join();

  ASSERT_EQ(out.first_error, "") << cluster.AgentLog().substr(0, 20000);
  EXPECT_EQ(out.answered.load(), kConns * kPerConn);
  const double timers_first = MaxIn(samples, {}, kWindow, &Sample::timers);
  const double timers_last = MaxIn(samples, kRun - kWindow, kRun, &Sample::timers);
  const double resident_first = MaxIn(samples, {}, kWindow, &Sample::resident);
  const double resident_last = MaxIn(samples, kRun - kWindow, kRun, &Sample::resident);
  ASSERT_GE(timers_first, 0) << "no runtime_queued_timers on /metrics";
  ASSERT_GE(resident_first, 0) << "no process_resident_memory_bytes on /metrics";
  ASSERT_GE(timers_last, 0);
  EXPECT_LE(timers_last, timers_first + kTimerSlack)
      << "queued timers, most in the first and in the last ten seconds";
  EXPECT_LE(resident_last,
            resident_first + kResidentSlackPerRequest * static_cast<double>(out.answered.load()))
      << "resident bytes, most in the first and in the last ten seconds";
  for (auto from = SteadyClock::duration{}; from < kRun; from += kWindow) {
    std::printf(
        "from %llds: queued timers %.0f, resident MiB %.1f\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(from).count()),
        MaxIn(samples, from, from + kWindow, &Sample::timers),
        MaxIn(samples, from, from + kWindow, &Sample::resident) / (1 << 20));
  }
  std::printf("queued timers %.0f -> %.0f, resident MiB %.1f -> %.1f over %zu requests\n",
              timers_first, timers_last, resident_first / (1 << 20), resident_last / (1 << 20),
              out.answered.load());
}

}  // namespace
}  // namespace vt::e2e
