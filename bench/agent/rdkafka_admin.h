// Admin calls of the benchmarks that drive the agent with librdkafka.
#pragma once

#include <librdkafka/rdkafka.h>

#include <string>

namespace vt::bench {

// Creates the topic through the admin API and waits for the answer; a topic that already exists
// counts as created.
bool CreateTopic(rd_kafka_t* rk, const std::string& topic, int partitions, std::string* error);

}  // namespace vt::bench
