#pragma once

// The stored form of a virtual cluster's managed-pipelines state: the gzip stream (RFC 1952) of
// one encoded pipelinespb::ProcessersState, kept under kPipelinesStateKey in the key-value
// namespace PIPELINES_NAMESPACE.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/stream/pb/pipelines.pb.h"

namespace vt::stream::pb {

inline constexpr std::string_view kPipelinesStateKey = "v2_global_pipelines_configuration_state";

// Writers keep the encoded state within this many bytes.
inline constexpr size_t kMaxPipelinesStateBytes = size_t{8} << 20;
// Readers refuse a value that decompresses to more than this: the writers' limit plus slack,
// so that a corrupt or hostile value cannot make the agent inflate without bound.
inline constexpr size_t kMaxDecompressedPipelinesStateBytes =
    kMaxPipelinesStateBytes + (size_t{1} << 20);

// Gunzips (all members) and decodes a stored value. Fails with "error creating new gzip reader:
// %w" for a bad header, "error decompressing gzip: %w" for a bad body or more than
// max_decompressed bytes, and "error unmarshaling pipelines state: %w" for a bad encoding.
core::Result<pipelinespb::ProcessersState> DecodePipelinesState(
    std::string_view stored, size_t max_decompressed = kMaxDecompressedPipelinesStateBytes);

// Encodes and gzips a state at the default compression level.
core::Result<std::string> EncodePipelinesState(const pipelinespb::ProcessersState& state);

struct RunnablePipeline {
  const pipelinespb::Pipeline* pipeline;
  const pipelinespb::Configuration* configuration;  // the deployed one
};
// The pipelines the agents run, in state order: type MORVA, desired state RUNNING, and a
// deployed_configuration_id that names one of the pipeline's configurations.
std::vector<RunnablePipeline> RunnablePipelines(const pipelinespb::ProcessersState& state);

}  // namespace vt::stream::pb
