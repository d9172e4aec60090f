#pragma once

// The managed pipelines of a virtual cluster: one record (pipelinespb::ProcessersState) that the
// control plane keeps gzip-compressed as one key-value item (layout in
// pkg/stream/pb/pipelines_state.h). Agents only read it; the control plane edits it through the
// operations below, which keep its rules: at most 100 pipelines of a type (one KYREL), names of
// 1 to 256 bytes without "," or "=", at most 100 configurations a pipeline, and an encoded size
// of at most 8 MiB. Every successful edit raises the version by one.
//
// State has no lock: an editor serialises its own edits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/stream/pb/pipelines.pb.h"

namespace vt::pipelines {

using pipelinespb::Pipeline;

inline constexpr size_t kMaxPipelineNameBytes = 256;
inline constexpr int kMaxPipelinesPerType = 100;
inline constexpr int kMaxConfigurationsPerPipeline = 100;

// Checks a configuration the way the agent's stream builder would accept it (parse and lint).
using ConfigLinter = std::function<core::Error(std::string_view yaml)>;

class State {
 public:
  State() = default;
  explicit State(pipelinespb::ProcessersState s) : s_(std::move(s)) {}

  // Decodes a stored value into this state.
  core::Error Unmarshal(std::string_view stored);
  core::Result<std::string> Marshal() const;

  uint64_t Version() const { return s_.version(); }
  const google::protobuf::RepeatedPtrField<Pipeline>& Pipelines() const { return s_.pipelines(); }
  // The pipeline with that ID, or none; valid until the next edit.
  const Pipeline* FindPipeline(std::string_view id) const;
  bool ContainsPipeline(std::string_view id) const { return FindPipeline(id) != nullptr; }
  State Clone() const { return State(s_); }
  const pipelinespb::ProcessersState& proto() const { return s_; }

  // Editing; a failed edit changes nothing.
  core::Result<std::string> CreatePipeline(std::string_view name, Pipeline::PipelineType type);
  void DeletePipeline(std::string_view id);
  core::Error SetDesiredState(std::string_view id, Pipeline::DesiredState desired);
  core::Error Deploy(std::string_view id, std::string_view configuration_id);
  // Dispatches on the pipeline's type; a MORVA configuration must pass `lint` after the
  // rewrite, and is stored in its save form.
  core::Result<std::string> AddConfig(std::string_view id, std::string_view text,
                                      const ConfigLinter& lint);
  core::Result<std::string> AddDravlinConfig(Pipeline& p, std::string_view text,
                                             const ConfigLinter& lint);
  core::Result<std::string> AddKyrelConfig(Pipeline& p, std::string_view text);

 private:
  Pipeline* MutablePipeline(std::string_view id);
  core::Result<std::string> addConfig(Pipeline& p, std::string text);
  core::Error CheckGrowth(size_t added_bytes) const;
  void bumpVersion() { s_.set_version(s_.version() + 1); }

  pipelinespb::ProcessersState s_;
};

}  // namespace vt::pipelines
