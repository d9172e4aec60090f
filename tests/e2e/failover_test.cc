// Clients move off a dead agent: tavix-local and two agents on one file:// bucket, a paced
// librdkafka producer (acks=all) bootstrapping through both. One agent is killed with SIGKILL
// or stopped with SIGTERM; the producer's acknowledgements for the partitions it led resume
// through the survivor once the control plane has dropped it (its liveness window after the last
// heartbeat), and every acknowledged record is read back at its partition and offset. An
// idempotent producer's records are read back once each, in the order they were sent, although
// the batches it had in flight to the victim are sent again to the survivor.
#include "tests/e2e/failover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPartitions = 4;
// tavix-local's liveness window and the agent's batch time-out, both at their defaults.
constexpr auto kLiveness = 3s;
constexpr auto kBatchTimeout = 250ms;
// librdkafka asks for metadata again when a reconnect to the dead leader fails, and its reconnect
// back-off grows to 10 s by default (with jitter); capped at half a second, the client learns of
// the new leader within that of the control plane's dropping the agent.
constexpr auto kReconnectBackoffMax = 500ms;
// Scheduling on a loaded test machine (two agents and a control plane under the sanitizers).
constexpr auto kMachine = 1500ms;

class FailoverE2ETest : public ::testing::Test {
 protected:
  // Runs the whole exchange; the victim is killed with SIGKILL (kill9) or stopped with SIGTERM.
  void Run(const std::string& name, bool kill9, bool idempotent = false) {
    Cluster cluster(name);
    ASSERT_FALSE(HasFailure());
    // The agents beat at their default rhythm of one second.
    AgentOptions opts;
    opts.flags = {"-heartbeatEvery=1s"};
    cluster.StartAgent(0, opts);
    cluster.StartAgent(1, opts);
    ASSERT_FALSE(HasFailure());
    PacedProducer::Settings settings = {
        {"reconnect.backoff.max.ms", std::to_string(kReconnectBackoffMax.count())}};
    if (idempotent) settings.push_back({"enable.idempotence", "true"});
    PacedProducer producer(cluster.Broker(0) + "," + cluster.Broker(1), "paced", kPartitions,
                           settings);
    ASSERT_TRUE(producer.error().empty()) << producer.error();
    std::string why;
    ASSERT_TRUE(producer.CreateTopic(30s, &why)) << why << cluster.AgentLog(0);

    // Both agents lead partitions once both heartbeats have reached the control plane.
    std::optional<PacedProducer::Leaders> leaders;
    ASSERT_TRUE(WaitUntil(
        [&] {
          leaders = producer.Metadata(5s);
          if (!leaders || leaders->broker_ports.size() != 2) return false;
          std::set<int> ports;
          for (auto [p, port] : leaders->leader_ports) ports.insert(port);
          return leaders->leader_ports.size() == static_cast<size_t>(kPartitions) &&
                 ports.size() == 2;
        },
        30s))
        << cluster.TavixLog();

    producer.Start(10ms);
    // Every partition acknowledges before the victim goes.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::set<int32_t> seen;
          for (const auto& a : producer.Acks()) seen.insert(a.partition);
          return seen.size() == static_cast<size_t>(kPartitions);
        },
        30s))
        << cluster.AgentLog(0) << cluster.AgentLog(1);
    std::this_thread::sleep_for(1s);

    // The victim is agent 1; its partitions are those its port leads.
    leaders = producer.Metadata(5s);
    ASSERT_TRUE(leaders);
    std::set<int32_t> victim_parts, survivor_parts;
    for (auto [p, port] : leaders->leader_ports) {
      (port == cluster.KafkaPort(1) ? victim_parts : survivor_parts).insert(p);
    }
    ASSERT_FALSE(victim_parts.empty());
    ASSERT_FALSE(survivor_parts.empty());
    const SteadyTime gone = Clock::now();
    if (kill9) {
      cluster.KillAgent(1);
    } else {
      int status = cluster.StopAgent(1);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // Go on producing until the victim's partitions have been acknowledged again for a while.
    ASSERT_TRUE(WaitUntil(
        [&] { return FirstAckAfter(producer.Acks(), victim_parts, gone + 1s).has_value(); }, 60s))
        << cluster.AgentLog(0) << cluster.TavixLog();
    const SteadyTime until = Clock::now();
    producer.Stop();
    ASSERT_TRUE(producer.Flush(60s));
    const auto acks = producer.Acks();

    auto pause = LongestPause(acks, victim_parts, gone, until);
    ASSERT_TRUE(pause);
    const auto bound = kLiveness + kBatchTimeout + kReconnectBackoffMax + kMachine;
    EXPECT_LE(*pause, bound) << "acknowledgements of the victim's partitions paused for "
                             << pause->count() << " ms";
    RecordProperty("victim_pause_ms", static_cast<int>(pause->count()));
    auto resumed = FirstAckAfter(acks, victim_parts, gone);
    ASSERT_TRUE(resumed);
    EXPECT_LE(*resumed, bound) << "the first record sent after the victim went was acknowledged "
                               << resumed->count() << " ms later";
    // The survivor's own partitions never waited for the victim.
    auto steady = LongestPause(acks, survivor_parts, gone, until);
    ASSERT_TRUE(steady);
    EXPECT_LT(*steady, kLiveness) << steady->count() << " ms";

    EXPECT_TRUE(producer.Failures().empty())
        << producer.Failures().size() << " failed, first: " << producer.Failures().begin()->second;
    // Every acknowledged record is where its acknowledgement said.
    std::map<int32_t, std::map<int64_t, std::string>> stored;
    for (int32_t p = 0; p < kPartitions; ++p) {
      auto got = ReadPartition(cluster.Broker(0), "paced", p, 60s, &why);
      ASSERT_TRUE(got) << "partition " << p << ": " << why;
      stored[p] = std::move(*got);
    }
    size_t missing = 0;
    for (const auto& a : acks) {
      auto it = stored[a.partition].find(a.offset);
      if (it == stored[a.partition].end() || it->second != a.value) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "of " << acks.size() << " acknowledged records";
    EXPECT_GT(acks.size(), 200u);
    if (idempotent) {
      // Records the victim held unanswered when it went were sent again to the survivor.
      size_t resent = 0;
      for (const auto& a : acks) {
        resent += victim_parts.count(a.partition) && a.sent < gone && a.at > gone ? 1 : 0;
      }
      EXPECT_GT(resent, 0u);
      RecordProperty("resent", static_cast<int>(resent));
      ExpectEachOnceInOrder(stored, acks);
    }
  }

  // Each partition holds exactly the records acknowledged on it, each once, in the order they
  // were produced (the producer numbers its records as it sends them).
  static void ExpectEachOnceInOrder(const std::map<int32_t, std::map<int64_t, std::string>>& stored,
                                    const std::vector<PacedProducer::Ack>& acks) {
    std::map<int32_t, std::set<int64_t>> acked;
    for (const auto& a : acks) acked[a.partition].insert(std::stoll(a.value));
    for (const auto& [p, records] : stored) {
      SCOPED_TRACE("partition " + std::to_string(p));
      std::vector<int64_t> read;
      for (const auto& [offset, value] : records) read.push_back(std::stoll(value));
      std::set<int64_t> distinct(read.begin(), read.end());
      EXPECT_EQ(distinct.size(), read.size()) << "records stored twice";
      EXPECT_TRUE(std::is_sorted(read.begin(), read.end())) << "records out of produce order";
      EXPECT_EQ(distinct, acked[p]) << "stored records differ from the acknowledged ones";
    }
  }
};

TEST_F(FailoverE2ETest, AcknowledgementsResumeSoonAfterKillDashNine) {
  Run("failover_kill9", true);
}

TEST_F(FailoverE2ETest, AcknowledgementsResumeSoonAfterSigterm) { Run("failover_term", false); }

TEST_F(FailoverE2ETest, IdempotentRecordsAreStoredOnceInOrderAfterKillDashNine) {
  Run("failover_idempotent", true, true);
}

}  // namespace
}  // namespace vt::e2e
