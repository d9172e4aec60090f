/*
 * Wraps librdkafka's C calls so that failures come back as false with a text in *error, and picks
 * quantiles from measured values. CreateTopic turns the asynchronous admin request into a blocking
 * call by polling a queue of its own.
 */
#include "bench/agent/rdkafka_admin.h"

#include <algorithm>

namespace vt::bench {

bool Set(rd_kafka_conf_t* conf, const std::string& k, const std::string& v, std::string* error) {
  char err[512];
  if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
    *error = k + ": " + err;
    return false;
  }
  return true;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The rank is cut down, not interpolated: for 10 values and q = 0.99, 8.91 becomes index 8, the
  // ninth smallest.
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

bool CreateTopic(rd_kafka_t* rk, const std::string& topic, int partitions, std::string* error) {
  char err[512];
  // A replication factor of -1 leaves the choice to the broker.
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), partitions, -1, err, sizeof(err));
  if (nt == nullptr) {
    *error = err;
    return false;
  }
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
  rd_kafka_AdminOptions_set_request_timeout(opts, 30000, err, sizeof(err));
  rd_kafka_CreateTopics(rk, &nt, 1, opts, q);
  // Waits longer than the 30-second request timeout, so that a timeout can arrive as an error
  // event first.
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000);
  bool ok = false;
  if (ev == nullptr) {
    *error = "CreateTopics: no answer";
  } else if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *error = std::string("CreateTopics: ") + rd_kafka_event_error_string(ev);
  } else {
    size_t n = 0;
    const rd_kafka_topic_result_t** res =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    // An existing topic passes without its partition count being compared.
    ok = n == 1 && (rd_kafka_topic_result_error(res[0]) == RD_KAFKA_RESP_ERR_NO_ERROR ||
                    rd_kafka_topic_result_error(res[0]) == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS);
    if (!ok) {
      *error = std::string("CreateTopics: ") +
               (n == 1 ? rd_kafka_topic_result_error_string(res[0]) : "no topic in the answer");
    }
  }
  // The results in res belong to the event, so it is destroyed only after their error text is
  // copied.
  if (ev != nullptr) rd_kafka_event_destroy(ev);
  rd_kafka_AdminOptions_destroy(opts);
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy(nt);
  return ok;
}

}  // namespace vt::bench
