#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/logging/attr.h"

namespace vt::rsmy::entities {

// The kind of a virtual cluster: "serverless" or "byoc".
class VirtualClusterType {
 public:
  VirtualClusterType() = default;
  explicit VirtualClusterType(std::string t) : t_(std::move(t)) {}
  // Fails with "unknown type: %v" for anything but the two kinds.
  core::Error Validate() const;
  const std::string& String() const { return t_; }
  // "Serverless", "BYOC (Bring Your Own Cloud)", or the text itself.
  std::string UIString() const;
  logging::Attr LogAttr() const { return logging::StringAttr("virtual_cluster_type", t_); }
  bool operator==(const VirtualClusterType&) const = default;

 private:
  std::string t_;
};

inline const VirtualClusterType VirtualClusterTypeServerless{"serverless"};
inline const VirtualClusterType VirtualClusterTypeBYOC{"byoc"};

}  // namespace vt::rsmy::entities
