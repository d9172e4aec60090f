// A librdkafka consumer-group member polled on a thread of its own, which notes the partitions
// it holds as rebalances hand them out and take them back. Free of any test framework, so that
// the group end-to-end tests and the group benchmark share it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_topic_partition_list_s;

namespace vt::e2e {

class GroupMember {
 public:
  using Clock = std::chrono::steady_clock;
  // Client settings as librdkafka's "name", "value".
  using Settings = std::vector<std::pair<std::string, std::string>>;

  // Subscribes to `topic` in `group` and starts polling. The client keeps librdkafka's defaults
  // but for a 10 s session and those in `settings` (e.g. the assignment strategy).
  GroupMember(const std::string& brokers, const std::string& group, const std::string& topic,
              const std::string& client_id, const Settings& settings = {});
  // Leaves the group cleanly.
  ~GroupMember();
  GroupMember(const GroupMember&) = delete;
  GroupMember& operator=(const GroupMember&) = delete;

  // Empty when the client was made and subscribed.
  const std::string& error() const { return error_; }

  std::set<int32_t> Owned() const;
  // How long after its start the member was first handed an assignment (empty or not): when
  // its first join and sync were answered.
  std::optional<Clock::duration> FirstAssignment() const;
  // Partitions taken back from the member so far.
  int Revoked() const;

 private:
  static void OnRebalance(rd_kafka_s* rk, int err, rd_kafka_topic_partition_list_s* parts,
                          void* opaque);

  const Clock::time_point started_;
  rd_kafka_s* rk_ = nullptr;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  mutable std::mutex mu_;
  std::set<int32_t> owned_;
  std::optional<Clock::duration> first_;
  int revoked_ = 0;
  bool cooperative_ = false;
};

}  // namespace vt::e2e
