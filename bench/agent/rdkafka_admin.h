// Admin calls and small helpers of the benchmarks that drive the agent with librdkafka.
#pragma once

#include <librdkafka/rdkafka.h>

#include <string>
#include <vector>

namespace vt::bench {

// Creates the topic through the admin API and waits for the answer; a topic that already exists
// counts as created.
bool CreateTopic(rd_kafka_t* rk, const std::string& topic, int partitions, std::string* error);

// Sets a configuration property; false with "key: reason" in *error when librdkafka refuses it.
bool Set(rd_kafka_conf_t* conf, const std::string& k, const std::string& v, std::string* error);

// The q-quantile (0 to 1) of the values, by rank; 0 for none.
double Quantile(std::vector<double> v, double q);

}  // namespace vt::bench
