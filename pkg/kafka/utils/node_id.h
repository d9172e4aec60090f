#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vt::kafka::utils {

// The agent's Kafka node ID.
class KafkaNodeID {
 public:
  explicit KafkaNodeID(int32_t v) : v_(v) {}
  int32_t Int32() const { return v_; }
  std::string String() const { return std::to_string(v_); }

 private:
  int32_t v_;
};

// FNV-1a (32-bit) of the agent ID read as signed: 0 becomes 1, a negative value is negated. The
// one hash whose signed value is -2^31 has no positive negation; it maps to 2^31-1 so that every
// node ID is positive.
KafkaNodeID NewKafkaNodeIDFromAgentID(std::string_view agent_id);

}  // namespace vt::kafka::utils
