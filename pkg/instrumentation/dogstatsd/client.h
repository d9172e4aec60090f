#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"

namespace vt::instrumentation::dogstatsd {

struct Options {
  // "host:port", "udp://host:port" or "unix:///path/to/socket" (a datagram socket). Empty: from
  // the environment, DD_DOGSTATSD_URL when set, else DD_AGENT_HOST with DD_DOGSTATSD_PORT (8125
  // when unset).
  std::string address;
  // Client-side aggregation: counts are summed and gauges keep their last value per name and
  // tags until the next flush.
  bool aggregation = true;
  // Extended aggregation: distribution samples are buffered and sent packed, several values in
  // one message.
  bool extended_aggregation = true;
  core::Duration flush_interval = std::chrono::seconds(2);
  // Largest datagram; several messages share a datagram up to this size.
  size_t max_datagram_bytes = 1432;
};

// The address a client made with an empty address would use, or an error when the environment
// names none.
core::Result<std::string> AddressFromEnvironment();

// A DogStatsD client over UDP or a Unix datagram socket. Safe for concurrent use. Send failures
// are counted, never reported to callers. Names and tags are written so that the datagram stays
// well-formed: in names the characters ":|@#," and white space become "_", in tags "|", ",", and
// line breaks become "_".
class Client {
 public:
  static core::Result<std::unique_ptr<Client>> New(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Count(std::string_view name, int64_t value, const std::vector<std::string>& tags,
             double rate);
  void Gauge(std::string_view name, double value, const std::vector<std::string>& tags,
             double rate);
  void Distribution(std::string_view name, double value, const std::vector<std::string>& tags,
                    double rate);

  // Sends everything aggregated or buffered so far.
  void Flush();
  // Flushes and stops the background flusher; later calls are dropped.
  void Close();

  uint64_t DroppedDatagrams() const { return dropped_.load(); }

 private:
  struct Key {
    std::string name;
    char type;
    std::string tags;
    bool operator<(const Key& o) const {
      if (name != o.name) return name < o.name;
      if (type != o.type) return type < o.type;
      return tags < o.tags;
    }
  };
  struct Agg {
    int64_t count = 0;
    double gauge = 0;
    std::vector<double> samples;
  };

  Client(int fd, Options opts);
  void Record(std::string_view name, char type, int64_t ivalue, double fvalue,
              const std::vector<std::string>& tags, double rate);
  void SendMessages(const std::vector<std::string>& messages);
  void SendDatagram(const std::string& d);
  void FlushLoop();

  int fd_;
  Options opts_;
  std::mutex mu_;
  std::map<Key, Agg> aggs_;
  std::vector<std::string> unaggregated_;
  bool closed_ = false;
  std::condition_variable cv_;
  std::mutex send_mu_;
  std::atomic<uint64_t> dropped_{0};
  std::thread flusher_;
};

// Text forms used on the wire (exposed for tests).
std::string SanitizeName(std::string_view name);
std::string SanitizeTag(std::string_view tag);
std::string FormatValue(double v);

}  // namespace vt::instrumentation::dogstatsd
