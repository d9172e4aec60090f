// Requests that several end-to-end tests send the agent in the same shape.
#pragma once

#include <string>

#include "kafkaproto/generated/messages.h"

namespace vt::e2e {

// Creates the topic through the agent on a connection of its own; anything but success fails
// the current test.
void CreateTopic(int kafka_port, const std::string& name, int32_t partitions = 1);

// A Produce request (version 8, acks as given) of one record batch holding one record with key
// "k" and `value`, for partition 0 of the topic.
kafkaproto::ProduceRequest ProduceOne(const std::string& topic, const std::string& value,
                                      int16_t acks = -1);

}  // namespace vt::e2e
