/*
 * Checks request fields locally and returns the first problem found, or an empty core::Error when
 * the request passes. Every Validate starts with the same cluster ID check, so a bad cluster ID
 * hides any later problem in the same request. The requests themselves are never changed.
 */
#include "pkg/tavix/client/pipeline_requests.h"

#include <algorithm>
#include <cctype>

#include "pkg/core/sprintf.h"
#include "pkg/ids/ids.h"
#include "pkg/stream/pb/pipelines.pb.h"
#include "pkg/xerrors/http_error.h"

namespace vt::tavix::client {

namespace {

core::Error CheckVirtualClusterID(const std::string& id) {
  if (id.empty()) {
    return xerrors::NewHTTPError(400, "empty_virtual_cluster_id",
                                 "virtual cluster ID cannot be empty");
  }
  // The empty ID is handled above so that it keeps its own error code; here the parser's message
  // goes on to the caller.
  auto parsed = ids::NewVirtualClusterIDFromUntrusted(id);
  if (!parsed.ok()) {
    return xerrors::NewHTTPError(400, "invalid_virtual_cluster_id", parsed.error().message());
  }
  return core::Error();
}

}  // namespace

core::Error HTTPCreatePipelineRequest::Validate() const {
  if (core::Error e = CheckVirtualClusterID(VirtualClusterID)) return e;
  if (PipelineName.empty()) {
    return xerrors::NewHTTPError(400, "empty_pipeline_name", "pipeline name cannot be empty");
  }
  // An empty type passes. Any other is matched in upper case against the enum's value names, so
  // letter case does not matter, and PipelineType keeps its spelling.
  if (!PipelineType.empty()) {
    std::string upper = PipelineType;
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    pipelinespb::Pipeline::PipelineType t;
    if (!pipelinespb::Pipeline::PipelineType_Parse(upper, &t)) {
      return xerrors::NewHTTPError(400, "invalid_pipeline_type", "pipeline type is invalid");
    }
  }
  return core::Error();
}

core::Error HTTPCreatePipelineConfigurationRequest::Validate() const {
  if (core::Error e = CheckVirtualClusterID(VirtualClusterID)) return e;
  if (ConfigurationYAML.empty()) {
    return xerrors::NewHTTPError(400, "empty_configuration_yaml",
                                 "configuration value cannot be empty");
  }
  return core::Error();
}

core::Error HTTPChangePipelineStateRequest::Validate() const {
  if (core::Error e = CheckVirtualClusterID(VirtualClusterID)) return e;
  // An unset state passes, but a set one must match exactly: "Paused" and "" are both refused.
  if (DesiredState && *DesiredState != "paused" && *DesiredState != "running") {
    return core::Errorf("unknown desired state: %s", *DesiredState);
  }
  return core::Error();
}

core::Error HTTPDescribePipelineRequest::Validate() const {
  if (core::Error e = CheckVirtualClusterID(VirtualClusterID)) return e;
  if (PipelineID.empty()) {
    return xerrors::NewHTTPError(400, "empty_pipeline_id", "pipeline ID cannot be empty");
  }
  return core::Error();
}

core::Error HTTPListPipelinesRequest::Validate() const {
  return CheckVirtualClusterID(VirtualClusterID);
}

core::Error HTTPDeletePipelineRequest::Validate() const {
  return CheckVirtualClusterID(VirtualClusterID);
}

}  // namespace vt::tavix::client
