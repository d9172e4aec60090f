/*
 * Accepts two exact, case-sensitive texts; a default-constructed value holds an empty text, which
 * Validate refuses and UIString returns unchanged.
 */
#include "pkg/rsmy/entities/virtual_cluster_type.h"

#include "pkg/core/sprintf.h"

namespace vt::rsmy::entities {

core::Error VirtualClusterType::Validate() const {
  if (t_ == "serverless" || t_ == "byoc") return core::Error();
  return core::Errorf("unknown type: %v", t_);
}

std::string VirtualClusterType::UIString() const {
  if (t_ == "serverless") return "Serverless";
  if (t_ == "byoc") return "BYOC (Bring Your Own Cloud)";
  return t_;
}

}  // namespace vt::rsmy::entities
