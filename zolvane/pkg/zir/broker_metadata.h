#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zolvane::zir {

// A broker's identity; also handed to hooks. Equal when node ID, port and host are equal and the
// racks are both absent or both present and equal.
struct BrokerMetadata {
  int32_t NodeID = -1;
  int32_t Port = 0;
  std::string Host;
  std::optional<std::string> Rack;
  bool operator==(const BrokerMetadata&) const = default;
};

// Stands in wherever no broker was chosen.
inline const BrokerMetadata unknownBrokerMetadata{-1, 0, "", std::nullopt};

}  // namespace zolvane::zir
