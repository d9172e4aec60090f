#pragma once

// The request records of the six pipeline operations of the account API, with the checks that
// callers may run before sending one (the client itself sends requests unchecked).

#include <optional>
#include <string>

#include "pkg/core/error.h"

namespace vt::tavix::client {

struct HTTPCreatePipelineRequest {
  std::string VirtualClusterID;
  std::string PipelineName;
  std::string PipelineType;
  core::Error Validate() const;
};

struct HTTPCreatePipelineConfigurationRequest {
  std::string VirtualClusterID;
  std::string PipelineID;
  std::string ConfigurationYAML;
  core::Error Validate() const;
};

struct HTTPChangePipelineStateRequest {
  std::string VirtualClusterID;
  std::string PipelineID;
  std::optional<std::string> DesiredState;
  std::optional<std::string> DeployedConfigurationID;
  core::Error Validate() const;
};

struct HTTPDescribePipelineRequest {
  std::string VirtualClusterID;
  std::string PipelineID;
  core::Error Validate() const;
};

struct HTTPListPipelinesRequest {
  std::string VirtualClusterID;
  core::Error Validate() const;
};

struct HTTPDeletePipelineRequest {
  std::string VirtualClusterID;
  std::string PipelineID;
  core::Error Validate() const;
};

}  // namespace vt::tavix::client
