// Requests that several end-to-end tests send the agent in the same shape.
#pragma once

#include <string>
#include <vector>

#include "kafkaproto/generated/messages.h"

namespace vt::e2e {

// Creates the topic through the agent on a connection of its own; anything but success fails
// the current test.
void CreateTopic(int kafka_port, const std::string& name, int32_t partitions = 1);

// A Produce request (version 8, acks as given) of one record batch holding one record with key
// "k" and `value`, for partition 0 of the topic.
kafkaproto::ProduceRequest ProduceOne(const std::string& topic, const std::string& value,
                                      int16_t acks = -1);

// One partition of a Fetch request.
struct FetchPart {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  int32_t max_bytes = 1 << 20;
};

// A Fetch request (version 11) of the partitions, in order; consecutive parts of one topic go
// under one topic entry.
kafkaproto::FetchRequest FetchOf(const std::vector<FetchPart>& parts, int32_t max_wait_ms = 0,
                                 int32_t max_bytes = 50 << 20, int32_t min_bytes = 1);

}  // namespace vt::e2e
