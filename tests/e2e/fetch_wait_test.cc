// How long an agent's fetches wait, measured through the Kafka wire on raw loopback connections:
// an empty fetch is answered at its MaxWaitMillis, a produce ends a waiting fetch at once, a
// request behind a waiting fetch on the same connection is answered by that fetch's wait, and
// many idle consumers cost the control plane a bounded request rate (counted by a recording
// proxy in front of tavix-local).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/record_batch.h"
#include "pkg/stream/pb/envelope.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/requests.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Fetch v11 of partitions 0..partitions-1 of a topic, all at `offset`.
kafkaproto::FetchRequest FetchOf(const std::string& topic, int32_t partitions, int64_t offset,
                                 int32_t max_wait_ms) {
  std::vector<FetchPart> parts;
  for (int32_t p = 0; p < partitions; ++p) parts.push_back({topic, p, offset});
  return e2e::FetchOf(parts, max_wait_ms);
}

int64_t RecordsIn(const kafkaproto::FetchResponse& r) {
  int64_t n = 0;
  for (const auto& t : r.Responses) {
    for (const auto& p : t.Partitions) {
      EXPECT_EQ(p.ErrorCode, 0) << t.Topic << "/" << p.PartitionIndex;
      if (!p.Records || p.Records->empty()) continue;
      auto batches = kafkaproto::ParseRecordBatches(p.Records->view(), true);
      EXPECT_TRUE(batches.ok());
      if (!batches.ok()) continue;
      for (const auto& b : *batches) n += b.num_records;
    }
  }
  return n;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A loaded machine delays a process by a hundred milliseconds now and then; the agent's own
// lateness (a back-off step not cut at the deadline) is the same every time. So an answer's time
// is taken as the fastest of up to `tries` runs of `once`, which returns its time in ms (a
// negative time when it failed, ending the tries); the runs stop at the first within `enough`.
template <typename F>
double FastestOf(int tries, double enough, F once) {
  double best = -1;
  for (int i = 0; i < tries; ++i) {
    const double took = once();
    if (took < 0) return took;
    if (best < 0 || took < best) best = took;
    if (best <= enough) break;
  }
  return best;
}

// One request the agent sent the control plane, as the recording proxy logged it.
struct Exchange {
  streampb::Request request;
  bool decoded = false;
};

std::vector<Exchange> Exchanges(const std::string& log) {
  std::vector<Exchange> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Exchange& e = out.emplace_back();
    boost::json::object ex = boost::json::parse(line).as_object();
    // Agent-pool calls and shipped logs carry other messages.
    if (ex.at("path").as_string() != stream::pb::kStreamServicePath) continue;
    const boost::json::string& hex = ex.at("request_hex").as_string();
    std::string body;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      body.push_back(static_cast<char>(std::stoi(std::string(hex.subview(i, 2)), nullptr, 16)));
    }
    e.decoded = e.request.ParseFromString(body);
  }
  return out;
}

// The exchanges logged from index `from` on; the window's length is only for the message.
std::vector<Exchange> Between(std::vector<Exchange> all, size_t from, milliseconds window) {
  EXPECT_GE(all.size(), from) << "the proxy log shrank during a " << window.count() << " ms window";
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
  return all;
}

struct Load {
  double requests = 0;  // everything
  double lookups = 0;   // GetRecordsBatch requests
  double shards = 0;    // the shard positions they asked for
};

Load LoadOf(const std::vector<Exchange>& exchanges) {
  Load l;
  for (const Exchange& e : exchanges) {
    ++l.requests;
    if (!e.decoded || e.request.request_type() != streampb::GET_RECORDS_BATCH_REQUEST) continue;
    ++l.lookups;
    for (const auto& s : e.request.get_records_batch().streams()) l.shards += s.shards_size();
  }
  return l;
}

class FetchWaitTest : public ::testing::Test {
 protected:
  void Start(const std::string& name, const AgentOptions& opts = {}) {
    cluster_ = std::make_unique<Cluster>("fetch_wait_" + name);
    ASSERT_FALSE(HasFailure());
    cluster_->StartAgent(0, opts);
  }
  int Port() const { return cluster_->KafkaPort(); }

  std::unique_ptr<Cluster> cluster_;
};

// Kafka brokers answer a fetch that finds nothing at its MaxWaitMillis; so does the agent, give
// or take one back-off step cut to end there.
TEST_F(FetchWaitTest, AnEmptyFetchIsAnsweredAtItsMaxWait) {
  Start("empty");
  CreateTopic(Port(), "idle", 1);
  KafkaConn c(Port());
  // The first fetch of a topic loads the agent's metadata caches.
  ASSERT_TRUE(c.Call<kafkaproto::FetchResponse>(FetchOf("idle", 1, 0, 0)));
  for (int32_t wait : {100, 500, 2000}) {
    // Never early, on any run.
    const double took = FastestOf(3, wait + 100, [&] {
      const auto t0 = Clock::now();
      auto r = c.Call<kafkaproto::FetchResponse>(FetchOf("idle", 1, 0, wait));
      const double ms = Millis(Clock::now() - t0);
      EXPECT_TRUE(r) << "MaxWait " << wait;
      if (!r) return -1.0;
      EXPECT_EQ(RecordsIn(*r), 0);
      EXPECT_GE(ms, wait) << "MaxWait " << wait;
      return ms;
    });
    ASSERT_GE(took, 0) << "MaxWait " << wait;
    EXPECT_LE(took, wait + 100) << "MaxWait " << wait;
  }
}

// librdkafka sends Metadata on the connection where its fetch waits; the agent answers a
// connection's requests in order, so the Metadata answer comes right behind the fetch's, by the
// fetch's MaxWaitMillis.
TEST_F(FetchWaitTest, ARequestBehindAWaitingFetchIsAnsweredByTheFetchsMaxWait) {
  Start("behind");
  CreateTopic(Port(), "idle", 2);
  KafkaConn c(Port());
  ASSERT_TRUE(c.Call<kafkaproto::FetchResponse>(FetchOf("idle", 2, 0, 0)));
  const auto fetch = FetchOf("idle", 2, 0, 500);
  kafkaproto::MetadataRequest meta;
  meta.SetVersion(9);
  const double took = FastestOf(3, 600, [&] {
    const auto t0 = Clock::now();
    const int32_t fetch_id = c.Send(fetch);
    const int32_t meta_id = c.Send(meta);
    auto f = c.Receive<kafkaproto::FetchResponse>(fetch, fetch_id);
    EXPECT_TRUE(f);
    if (!f) return -1.0;
    EXPECT_EQ(RecordsIn(*f), 0);
    auto m = c.Receive<kafkaproto::MetadataResponse>(meta, meta_id);
    const double ms = Millis(Clock::now() - t0);
    EXPECT_TRUE(m);
    if (!m) return -1.0;
    EXPECT_FALSE(m->Brokers.empty());
    EXPECT_GE(ms, 500);
    return ms;
  });
  ASSERT_GE(took, 0);
  EXPECT_LE(took, 600);
}

// Records produced on the agent while a fetch waits for them end the wait at once: the fetch is
// answered right after the produce, not at its next poll. The produce comes 4 s into the wait,
// where the polls are about a second apart.
TEST_F(FetchWaitTest, AProduceEndsAWaitingFetchAtOnce) {
  AgentOptions opts;
  opts.flags = {"-batchTimeout=50ms"};
  Start("produce", opts);
  CreateTopic(Port(), "tail", 1);
  KafkaConn c(Port());
  KafkaConn p(Port());
  // A first record warms the produce path, so that the measured produce takes about a batch
  // time-out.
  auto first = p.Call<kafkaproto::ProduceResponse>(ProduceOne("tail", "first", 1));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Responses.at(0).PartitionResponses.at(0).ErrorCode, 0);
  ASSERT_TRUE(c.Call<kafkaproto::FetchResponse>(FetchOf("tail", 1, 1, 0)));
  const auto fetch = FetchOf("tail", 1, 1, 10000);
  const auto t0 = Clock::now();
  const int32_t id = c.Send(fetch);
  std::this_thread::sleep_for(milliseconds(4000));
  const auto sent = Clock::now();
  auto r = p.Call<kafkaproto::ProduceResponse>(ProduceOne("tail", "late", 1));
  const auto acked = Clock::now();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Responses.at(0).PartitionResponses.at(0).ErrorCode, 0);
  auto answer = c.Receive<kafkaproto::FetchResponse>(fetch, id);
  const auto answered = Clock::now();
  ASSERT_TRUE(answer);
  EXPECT_EQ(RecordsIn(*answer), 1);
  std::printf(
      "produce answered in %.1f ms; fetch answered %.1f ms after it (%.0f ms into its wait)\n",
      Millis(acked - sent), Millis(answered - acked), Millis(answered - t0));
  EXPECT_LE(Millis(answered - acked), 300);
}

// 200 consumers polling an idle topic with MaxWaitMillis 500: their fetches share the pointer
// lookups of the topic's partitions, so the control plane sees at most one lookup of them per
// 100 ms window however many consumers wait, and the GetRecords batcher sends no more requests
// than there are such lookups (a lookup behind one in flight joins the next). Everything the agent sends the control plane is counted, beside a baseline
// of the same length without consumers.
TEST_F(FetchWaitTest, IdleConsumersCostTheControlPlaneABoundedRate) {
  constexpr int kConsumers = 200;
  constexpr int kPartitions = 4;
  constexpr auto kWindow = milliseconds(3000);
  // Each of the 4 positions is looked up about once per 100 ms window (half as much again for
  // lookups that straddle a window), and every consumer asks for the 4 together.
  constexpr double kLookupsPerSecond = 20;
  constexpr double kShardsPerSecond = kPartitions * 15;
  ASSERT_TRUE(HaveCommand("/usr/bin/python3"));
  cluster_ = std::make_unique<Cluster>("fetch_wait_idle");
  ASSERT_FALSE(HasFailure());
  const fs::path port_file = cluster_->Dir() / "proxy.port";
  const fs::path proxy_log = cluster_->Dir() / "proxy.log";
  Child proxy(
      {"/usr/bin/python3", (fs::path(VT_SOURCE_DIR) / "tests/e2e/recording_proxy.py").string(),
       "http://" + cluster_->ControlPlane(), port_file.string(), proxy_log.string()},
      {}, cluster_->Dir() / "proxy.out");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(port_file); }, milliseconds(10000)))
      << ReadFile(cluster_->Dir() / "proxy.out");
  AgentOptions opts;
  opts.env = {"VELLUMTIDE_METADATA_URL=http://127.0.0.1:" + ReadFile(port_file)};
  cluster_->StartAgent(0, opts);
  ASSERT_FALSE(HasFatalFailure());
  CreateTopic(Port(), "quiet", kPartitions);
  auto exchanges = [&] { return Exchanges(ReadFile(proxy_log)); };
  {
    KafkaConn warm(Port());
    ASSERT_TRUE(warm.Call<kafkaproto::FetchResponse>(FetchOf("quiet", kPartitions, 0, 0)));
  }
  std::this_thread::sleep_for(milliseconds(500));
  const size_t before = exchanges().size();
  std::this_thread::sleep_for(kWindow);
  const std::vector<Exchange> alone = Between(exchanges(), before, kWindow);

  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<int> connected{0}, failed{0};
  std::mutex mu;
  std::vector<double> waits;  // of the fetches answered while measuring, in ms
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      KafkaConn c(Port());
      ++connected;
      const auto req = FetchOf("quiet", kPartitions, 0, 500);
      while (!stop.load()) {
        const auto t0 = Clock::now();
        std::string why;
        auto any = c.Await(req, c.Send(req), milliseconds(20000), &why);
        auto* f = dynamic_cast<kafkaproto::FetchResponse*>(any.get());
        if (!f || RecordsIn(*f) != 0) {
          ++failed;
          return;
        }
        const double took = Millis(Clock::now() - t0);
        if (measuring.load()) {
          std::lock_guard lock(mu);
          waits.push_back(took);
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return connected.load() == kConsumers; }, milliseconds(20000)));
  std::this_thread::sleep_for(milliseconds(1000));
  measuring = true;
  const size_t start = exchanges().size();
  std::this_thread::sleep_for(kWindow);
  const std::vector<Exchange> beside = Between(exchanges(), start, kWindow);
  measuring = false;
  stop = true;
  for (auto& t : consumers) t.join();

  std::sort(waits.begin(), waits.end());
  ASSERT_FALSE(waits.empty());
  const double seconds = std::chrono::duration<double>(kWindow).count();
  const Load quiet = LoadOf(alone), busy = LoadOf(beside);
  std::printf(
      "control plane: %.1f requests/s alone, %.1f beside %d idle consumers, of which %.1f "
      "GetRecordsBatch/s asking for %.1f shard positions/s (%.1f alone); %zu fetches answered "
      "in %.0f s, waits %.0f ms min, %.0f ms median, %.0f ms max\n",
      quiet.requests / seconds, busy.requests / seconds, kConsumers, busy.lookups / seconds,
      busy.shards / seconds, quiet.shards / seconds, waits.size(), seconds, waits.front(),
      waits[waits.size() / 2], waits.back());
  EXPECT_EQ(failed.load(), 0);
  // The consumers were served at their pace, two fetches a second each, and none of them
  // earlier than it asked.
  EXPECT_GE(waits.size(), static_cast<size_t>(kConsumers * 2 * 3 / 2));
  EXPECT_GE(waits.front(), 500);
  // At most one GetRecordsBatch request per batch time-out, and each idle partition position
  // asked for about once per sharing window.
  // (One more request for a flush that straddles the window's start.)
  EXPECT_LE(busy.lookups, kLookupsPerSecond * seconds + 1);
  EXPECT_LE(busy.shards / seconds, kShardsPerSecond);
  // Nothing else grows with the consumers: the rest is the agent's own periodic calls, which
  // vary by a few a second between the windows.
  EXPECT_LE((busy.requests - busy.lookups - quiet.requests) / seconds, 10);
}

}  // namespace
}  // namespace vt::e2e
