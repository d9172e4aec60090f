// What a Kafka producer sees when an agent dies: a librdkafka producer (acks=all) that writes
// numbered records at a steady pace to every partition of a topic and notes when each is
// acknowledged, and a reader that gets every record of a partition back. Free of any test
// framework, so that the failover end-to-end tests and the failover benchmark share it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_message_s;

namespace vt::e2e {

using SteadyTime = std::chrono::steady_clock::time_point;

class PacedProducer {
 public:
  struct Ack {
    int32_t partition = 0;
    int64_t offset = 0;
    std::string value;
    SteadyTime sent;  // when it was handed to the client
    SteadyTime at;    // when its acknowledgement was seen
  };

  // Client settings as librdkafka's "name", "value".
  using Settings = std::vector<std::pair<std::string, std::string>>;

  // `brokers` is librdkafka's bootstrap list. The client keeps its defaults, except that records
  // are retried for a minute, so that none is given up while an agent is replaced, and those in
  // `settings`.
  PacedProducer(const std::string& brokers, std::string topic, int32_t partitions,
                const Settings& settings = {});
  ~PacedProducer();
  PacedProducer(const PacedProducer&) = delete;
  PacedProducer& operator=(const PacedProducer&) = delete;

  // Empty when the client was made.
  const std::string& error() const { return error_; }

  // Creates the topic through the client's admin API; an existing topic is fine.
  bool CreateTopic(std::chrono::milliseconds timeout, std::string* why);
  // The brokers and partition leaders of a fresh metadata answer: broker port per node ID, and
  // the leader's port per partition. Nothing when the answer does not come in time.
  struct Leaders {
    std::map<int32_t, int> broker_ports;
    std::map<int32_t, int> leader_ports;
  };
  std::optional<Leaders> Metadata(std::chrono::milliseconds timeout);

  // Produces one record to each partition in turn, one every `every`, on a thread of its own
  // until Stop.
  void Start(std::chrono::milliseconds every);
  void Stop();
  // Waits for every record produced to be acknowledged or failed.
  bool Flush(std::chrono::milliseconds timeout);

  std::vector<Ack> Acks() const;
  // Failed records: value -> the client's error text.
  std::map<std::string, std::string> Failures() const;
  int64_t Produced() const { return produced_.load(); }

 private:
  static void OnDelivery(rd_kafka_s* rk, const rd_kafka_message_s* msg, void* opaque);
  void Loop(std::chrono::milliseconds every);

  std::string topic_;
  int32_t partitions_;
  rd_kafka_s* rk_ = nullptr;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> produced_{0};
  mutable std::mutex mu_;
  std::vector<Ack> acks_;
  std::map<std::string, std::string> failures_;
};

// Every record of one partition, offset -> value, read from offset 0 to the partition's end
// through `broker`. Nothing (with the reason in *why) when the end is not reached in time.
std::optional<std::map<int64_t, std::string>> ReadPartition(const std::string& broker,
                                                            const std::string& topic,
                                                            int32_t partition,
                                                            std::chrono::milliseconds timeout,
                                                            std::string* why);

// How long the acknowledgements of the given partitions paused after `from`: over those
// partitions, the longest wait from `from`, or from one acknowledgement, to the partition's next
// acknowledgement, counting only acknowledgements until `until`. Nothing when some partition
// has no acknowledgement after `from`.
std::optional<std::chrono::milliseconds> LongestPause(const std::vector<PacedProducer::Ack>& acks,
                                                      const std::set<int32_t>& partitions,
                                                      SteadyTime from, SteadyTime until);

// The time from `from` to the first acknowledgement of a record sent after it, on each of the
// partitions; the longest of them. Nothing when some partition has none. (Records sent before
// `from` may have been answered before it and only be reported after.)
std::optional<std::chrono::milliseconds> FirstAckAfter(const std::vector<PacedProducer::Ack>& acks,
                                                       const std::set<int32_t>& partitions,
                                                       SteadyTime from);

}  // namespace vt::e2e
