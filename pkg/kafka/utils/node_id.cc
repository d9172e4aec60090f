/*
 * Derives a repeatable, positive Kafka node ID from an agent ID by hashing it.
 */
#include "pkg/kafka/utils/node_id.h"

#include <limits>

namespace vt::kafka::utils {

KafkaNodeID NewKafkaNodeIDFromAgentID(std::string_view agent_id) {
  uint32_t h = 2166136261u;
  for (unsigned char c : agent_id) {
    h ^= c;
    h *= 16777619u;
  }
  int32_t v = static_cast<int32_t>(h);
  if (v == 0) v = 1;
  // Tested before negating, since -v would overflow for this value.
  if (v == std::numeric_limits<int32_t>::min()) return KafkaNodeID(std::numeric_limits<int32_t>::max());
  if (v < 0) v = -v;
  return KafkaNodeID(v);
}

}  // namespace vt::kafka::utils
