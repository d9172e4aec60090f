/*
 * Runs a librdkafka producer on its own thread, records how every delivery ended, and measures
 * gaps in those acknowledgements. The constructor builds the client, Start launches Loop, and Loop
 * both produces records and polls, which is what makes librdkafka call OnDelivery. OnDelivery
 * fills the acknowledgement and failure lists under a mutex, and Acks and Failures hand out copies
 * that LongestPause and FirstAckAfter then evaluate. ReadPartition stands apart, with a consumer
 * of its own, so stored records can be compared with the acknowledged ones. Check error() before
 * calling anything that uses the client, and call Stop before Flush if the final lists are to be
 * complete.
 */
#include "tests/e2e/failover.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>

namespace vt::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

PacedProducer::PacedProducer(const std::string& brokers, std::string topic, int32_t partitions,
                             const Settings& settings)
    : topic_(std::move(topic)), partitions_(partitions) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  Settings all = {{"bootstrap.servers", brokers},
                  {"acks", "all"},
                  {"linger.ms", "5"},
                  {"message.timeout.ms", "60000"}};
  // Caller settings go last because setting a name again overwrites its earlier value, so they can
  // replace the defaults above.
  all.insert(all.end(), settings.begin(), settings.end());
  for (const auto& [k, v] : all) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      error_ = k + ": " + err;
      // The configuration belongs to us until rd_kafka_new succeeds and takes it over, so this
      // early exit has to free it.
      rd_kafka_conf_destroy(conf);
      return;
    }
  }
  // The client keeps this raw pointer for its callbacks, so the object must stay at one address
  // while the client lives.
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_dr_msg_cb(conf, &PacedProducer::OnDelivery);
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (rk_ == nullptr) error_ = err;
}

PacedProducer::~PacedProducer() {
  // The thread must be joined first because Loop uses rk_. The flush then gives outstanding
  // records up to 10 seconds, and its callbacks still find the lists and the mutex alive.
  Stop();
  if (rk_) {
    rd_kafka_flush(rk_, 10000);
    rd_kafka_destroy(rk_);
  }
}

void PacedProducer::OnDelivery(rd_kafka_s*, const rd_kafka_message_s* m, void* opaque) {
  auto* self = static_cast<PacedProducer*>(opaque);
  std::string value(static_cast<const char*>(m->payload), m->len);
  std::lock_guard l(self->mu_);
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // Loop stored the send time as clock ticks in the message's opaque pointer; this turns it back
    // into a time point, so no lookup table is needed.
    const SteadyTime sent{Clock::duration(reinterpret_cast<intptr_t>(m->_private))};
    self->acks_.push_back(Ack{m->partition, m->offset, std::move(value), sent, Clock::now()});
  } else {
    self->failures_[value] = rd_kafka_err2str(m->err);
  }
}

bool PacedProducer::CreateTopic(milliseconds timeout, std::string* why) {
  char err[512];
  rd_kafka_NewTopic_t* t = rd_kafka_NewTopic_new(topic_.c_str(), partitions_, -1, err, sizeof(err));
  if (t == nullptr) {
    *why = err;
    return false;
  }
  // A queue of its own lets the result be awaited here, apart from delivery reports.
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk_);
  rd_kafka_CreateTopics(rk_, &t, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, static_cast<int>(timeout.count()));
  bool ok = false;
  if (ev == nullptr) {
    *why = "no answer to CreateTopics in time";
  } else if (rd_kafka_event_error(ev)) {
    *why = rd_kafka_event_error_string(ev);
  } else {
    size_t n = 0;
    // The result array belongs to the event, so it must be read before the event is destroyed
    // below.
    const rd_kafka_topic_result_t** res =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    // The request can succeed as a whole while the topic fails, hence this second check on the
    // topic's own error.
    ok = n == 1 && (rd_kafka_topic_result_error(res[0]) == RD_KAFKA_RESP_ERR_NO_ERROR ||
                    rd_kafka_topic_result_error(res[0]) == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS);
    if (!ok && n == 1) *why = rd_kafka_err2str(rd_kafka_topic_result_error(res[0]));
  }
  if (ev) rd_kafka_event_destroy(ev);
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy(t);
  return ok;
}

std::optional<PacedProducer::Leaders> PacedProducer::Metadata(milliseconds timeout) {
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk_, topic_.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t e = rd_kafka_metadata(rk_, 0, t, &md, static_cast<int>(timeout.count()));
  rd_kafka_topic_destroy(t);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return std::nullopt;
  Leaders out;
  for (int i = 0; i < md->broker_cnt; ++i) {
    out.broker_ports[md->brokers[i].id] = md->brokers[i].port;
  }
  for (int i = 0; i < md->topic_cnt; ++i) {
    if (topic_ != md->topics[i].topic) continue;
    for (int p = 0; p < md->topics[i].partition_cnt; ++p) {
      const auto& part = md->topics[i].partitions[p];
      // Brokers were collected first so that leader IDs resolve here. A leader missing from the
      // broker list gives port 0: the partition still counts, but matches no real broker.
      auto it = out.broker_ports.find(part.leader);
      out.leader_ports[part.id] = it == out.broker_ports.end() ? 0 : it->second;
    }
  }
  rd_kafka_metadata_destroy(md);
  return out;
}

void PacedProducer::Start(milliseconds every) {
  // Clearing the flag allows a new run after Stop. Never call this while a run is active:
  // assigning to a joinable std::thread terminates the process.
  stop_ = false;
  thread_ = std::thread([this, every] { Loop(every); });
}

void PacedProducer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PacedProducer::Loop(milliseconds every) {
  auto next = Clock::now();
  while (!stop_) {
    // The counter supplies both value and partition: with 4 partitions, record 6 has the value "6"
    // and goes to partition 2. Values therefore rise within each partition.
    const int64_t n = produced_.fetch_add(1);
    const std::string v = std::to_string(n);
    // The copy flag is needed because v dies at the end of this iteration, while the client sends
    // later.
    rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic_.c_str()),
                      RD_KAFKA_V_PARTITION(static_cast<int32_t>(n % partitions_)),
                      RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                      RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(
                          static_cast<intptr_t>(Clock::now().time_since_epoch().count()))),
                      RD_KAFKA_V_END);
    // Advancing the schedule rather than the current time keeps the average rate: after a late
    // record the next wait is shorter or skipped.
    next += every;
    // Delivery reports are served while waiting for the next record's turn.
    while (!stop_ && Clock::now() < next) rd_kafka_poll(rk_, 1);
  }
}

bool PacedProducer::Flush(milliseconds timeout) {
  // Flushing also serves delivery reports, so OnDelivery runs on the calling thread here. False
  // means records were still outstanding at the time-out.
  return rd_kafka_flush(rk_, static_cast<int>(timeout.count())) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

std::vector<PacedProducer::Ack> PacedProducer::Acks() const {
  std::lock_guard l(mu_);
  return acks_;
}

std::map<std::string, std::string> PacedProducer::Failures() const {
  std::lock_guard l(mu_);
  return failures_;
}

std::optional<std::map<int64_t, std::string>> ReadPartition(const std::string& broker,
                                                            const std::string& topic,
                                                            int32_t partition, milliseconds timeout,
                                                            std::string* why) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  rd_kafka_conf_set(conf, "bootstrap.servers", broker.c_str(), err, sizeof(err));
  rd_kafka_conf_set(conf, "group.id", "vt-e2e-read-back", err, sizeof(err));
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof(err));
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  if (rk == nullptr) {
    *why = err;
    return std::nullopt;
  }
  // Taken before the watermark query, so time spent there shortens the time left for reading.
  const auto deadline = Clock::now() + timeout;
  // The end is the high watermark: reading up to it needs no wait for an empty fetch.
  int64_t low = 0, high = -1;
  rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(
      rk, topic.c_str(), partition, &low, &high, static_cast<int>(timeout.count()));
  std::map<int64_t, std::string> out;
  // Equal watermarks mean there is nothing to read, so an empty map is returned instead of waiting
  // for a record.
  bool done = e == RD_KAFKA_RESP_ERR_NO_ERROR && high == low;
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *why = rd_kafka_err2str(e);
  } else if (!done) {
    rd_kafka_poll_set_consumer(rk);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), partition)->offset =
        RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(rk, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    while (!done && Clock::now() < deadline) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        out[m->offset] = std::string(static_cast<const char*>(m->payload), m->len);
        // The high watermark is one past the last offset: with high at 5, the record at offset 4
        // ends the loop.
        done = m->offset >= high - 1;
      } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        *why = rd_kafka_message_errstr(m);
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(rk);
  }
  rd_kafka_destroy(rk);
  if (!done) {
    if (why->empty()) *why = "the partition's end was not reached in time";
    return std::nullopt;
  }
  return out;
}

namespace {

// Per partition, the acknowledgement times after `from` and before `until`, in order.
std::map<int32_t, std::vector<SteadyTime>> AckTimes(const std::vector<PacedProducer::Ack>& acks,
                                                    const std::set<int32_t>& partitions,
                                                    SteadyTime from, SteadyTime until) {
  std::map<int32_t, std::vector<SteadyTime>> by;
  for (const auto& a : acks) {
    // Both bounds are inclusive. A partition without a match gets no entry, which LongestPause
    // relies on.
    if (partitions.count(a.partition) && a.at >= from && a.at <= until) {
      by[a.partition].push_back(a.at);
    }
  }
  for (auto& [p, times] : by) std::sort(times.begin(), times.end());
  return by;
}

}  // namespace

std::optional<milliseconds> LongestPause(const std::vector<PacedProducer::Ack>& acks,
                                         const std::set<int32_t>& partitions, SteadyTime from,
                                         SteadyTime until) {
  auto by = AckTimes(acks, partitions, from, until);
  // Fewer entries than requested partitions means one had no acknowledgement in the window.
  if (by.size() != partitions.size()) return std::nullopt;
  Clock::duration longest{0};
  for (const auto& [p, times] : by) {
    // With acknowledgements 200, 900 and 1000 ms after `from`, the gaps are 200, 700 and 100, so
    // this partition contributes 700. The stretch from the last one to `until` is not counted.
    SteadyTime last = from;
    for (SteadyTime t : times) {
      longest = std::max(longest, t - last);
      last = t;
    }
  }
  return std::chrono::duration_cast<milliseconds>(longest);
}

std::optional<milliseconds> FirstAckAfter(const std::vector<PacedProducer::Ack>& acks,
                                          const std::set<int32_t>& partitions, SteadyTime from) {
  std::map<int32_t, SteadyTime> first;
  for (const auto& a : acks) {
    // The filter is on the send time, so a record sent before `from` but acknowledged later is
    // ignored.
    if (!partitions.count(a.partition) || a.sent < from) continue;
    auto [it, fresh] = first.emplace(a.partition, a.at);
    // Keeps the earliest acknowledgement whatever order the input is in.
    if (!fresh) it->second = std::min(it->second, a.at);
  }
  if (first.size() != partitions.size()) return std::nullopt;
  Clock::duration longest{0};
  // The slowest partition decides: first acknowledgements after 300 and 1200 ms give 1200.
  for (const auto& [p, t] : first) longest = std::max(longest, t - from);
  return std::chrono::duration_cast<milliseconds>(longest);
}

}  // namespace vt::e2e
