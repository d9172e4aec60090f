#pragma once

// What the agent does to a managed pipeline's configuration before it runs it or stores it:
// the `vellumtide` block (how many instances) is taken out and checked, and the Kafka blocks are
// completed so that they reach the agent's own listener as the pipeline's identity.
//
//   vellumtide:
//     agent_concurrency_target: 3      # instances on every pipeline agent, at most 128
//     cluster_concurrency_target: 0    # or instances in the cluster, at most 1024; not both
//
// A `kafka_zolva_vellumtide` block is a `kafka_zolva` block that the agent completes (seed
// broker "localhost:<port>", client ID, SASL PLAIN with the pipeline's credentials) and, at run
// time, moves to the key `kafka_zolva`. Input blocks of both kinds get a consumer group when
// saved and a batch policy and checkpoint limit at run time. Values the user wrote stay. The
// credentials are the pipeline's identity on this agent's listener: a block whose seed brokers
// name any other broker gets none.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/pipelines.pb.h"

namespace vt::pipelines {

inline constexpr int64_t kMaxAgentConcurrencyTarget = 128;
inline constexpr int64_t kMaxClusterConcurrencyTarget = 1024;

struct VellumtideFields {
  int64_t cluster_target = 0;
  int64_t agent_target = 0;
  // The configuration without the block; the input unchanged when it had none.
  std::string config;
};

// Takes the `vellumtide` block out of a configuration and checks it. Errors: "error
// unmarshaling config: %w", "<field> should be integer, but was: %T", "<field> should be <=
// <limit>, but was: %d", "unrecognized field in vellumtide block: %s" (unless
// ignore_unrecognised), "one of cluster_concurrency_target and agent_concurrency_target can be
// set, but not both", "error marshaling config after rewrite: %w".
core::Result<VellumtideFields> ExtractAndRemoveVellumtideFieldsFromMorvaConfig(
    std::string_view config, bool ignore_unrecognised);

// The rewrite of a configuration for running (save false) or for storing (save true). Drops the
// top-level `metrics`, `http`, `logger`, `tracer`, `shutdown_timeout` and `shutdown_delay` in
// both modes. Errors: "error unmarshaling Morva config: %w", "error marshaling Morva config
// after rewrite: %w", and any fault while rewriting as "panic while trying to rewrite Morva
// config for Vellumtide before running: %v".
core::Result<std::string> rewriteMorvaConfigForVellumtide(std::string_view config,
                                                          std::string_view availability_zone,
                                                          const pipelinespb::Pipeline& pipeline,
                                                          bool sasl_required, bool save,
                                                          int64_t kafka_port);

// Drops the top-level `metrics`, `http`, `logger`, `tracer`, `shutdown_timeout` and
// `shutdown_delay` of a configuration map: the process's own, never a pipeline's.
void RemoveProcessWideSections(morva::value::Value& root);

// The walk of the rewrite. `path` is the map keys from the root to `v` (list indices are not
// part of it). A visitor answers whether to descend into the map and, when not, the key the map
// should be moved to in its parent (empty: stays).
using MapVisitor = std::function<std::pair<bool, std::string>(const std::vector<std::string>& path,
                                                              morva::value::Value& map)>;
std::string iterateMaps(std::vector<std::string>& path, morva::value::Value& v,
                        const MapVisitor& visitor);

// Complete one block map in place (see the table at the top).
void handleZolvaVellumtideBlock(morva::value::Value& block, const pipelinespb::Pipeline& pipeline,
                                std::string_view availability_zone, bool sasl_required, bool input,
                                bool save, int64_t kafka_port);
void handleZolvaBlock(morva::value::Value& block, const pipelinespb::Pipeline& pipeline, bool input,
                      bool save);

// The client ID of a pipeline's Kafka blocks: "vellumtide_session_id=<name>::<id>", with
// ",vellumtide_az=<zone>" when the zone is known. A "," or "=" in the name or ID becomes "_",
// so that a name cannot add client-ID features of its own.
std::string PipelineClientID(const pipelinespb::Pipeline& pipeline, std::string_view zone);

// Names that cannot go into a pipeline name: they would add client-ID features.
bool PipelineNameHasFeatureSeparators(std::string_view name);

// Managed pipelines run configurations written by the cluster's users on the agent's host, so
// that nothing in them may reach the host's files, processes, environment or listening sockets:
// refuses the `stdin`, `stdout`, `file`, `csv`, `subprocess`, `command`, `socket`,
// `socket_server`, `http_server`, `dynamic` and `websocket` components (the `file` cache among
// them), whether named by key or by `type` (with `plugin` fields), any field ending in
// "_file" (TLS and credentials files), Prometheus `file_output_path`, grok `pattern_paths` and
// a `schema_path` of "file://". "managed pipelines cannot use %s (at %s): it reaches the agent's
// host; the agent allows it with -managedPipelinesAllowLocalComponents".
core::Error RefuseLocalComponents(std::string_view config);

}  // namespace vt::pipelines
