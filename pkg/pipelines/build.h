#pragma once

// Building the streams the agent runs: a managed pipeline's instance from its configuration
// (rewritten for the agent and restricted, see below) and the static pipeline from one object in
// a bucket (used as it is).
//
// A managed pipeline's configuration is written by the cluster's users, so its stream is built
// with no environment variables (every ${NAME} is empty, every ${NAME:default} its default,
// replaced before the text is rewritten and checked), with mappings that cannot import files
// or call `env`, `file`, `file_rel`, `hostname` or other impure functions, and, unless the agent
// allows them, without components and fields that reach the host (RefuseLocalComponents).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/public/service/stream.h"
#include "pkg/blob/store.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/pipelines/state.h"

namespace vt::pipelines {

using StreamPtr = std::shared_ptr<morva::pub::service::Stream>;

struct ManagedRestrictions {
  // -managedPipelinesAllowLocalComponents: lets the refused components and fields through, and
  // the HTTP clients connect anywhere.
  bool AllowLocalComponents = false;
  // Ports of this host's own listeners, which HTTP clients of a managed pipeline may not reach at
  // any address (beside loopback, link-local and metadata addresses, always refused).
  std::vector<uint16_t> RefusedPorts;
};

// With a pipeline record the text is rewritten for running ("error rewriting morva config for
// vellumtide before running: %w") and restricted; without one it is used as given. Then
// "error setting morva config: %w" (parse and lint) and "error building morva pipeline: %w".
// The stream logs through the scope's logger and is returned unstarted.
core::Task<core::Result<StreamPtr>> BuildMorvaPipeline(core::Context ctx, std::string config,
                                                       std::string availability_zone,
                                                       bool sasl_required, int64_t kafka_port,
                                                       instrumentation::Scope scope,
                                                       const Pipeline* pipeline,
                                                       ManagedRestrictions restrictions = {});

// The static pipeline: the object at `path` of `bucket_url` (with a bare "file://", the local
// file at `path`), read within 15 s ("error fetching
// configuration bytes from bucketURL: %s and path: %s, err: %w"), built without a record.
core::Task<core::Result<StreamPtr>> FetchAndBuildMorvaPipeline(
    core::Context shutdown, blob::StorePtr store, instrumentation::Scope scope,
    std::string bucket_url, std::string path, bool sasl_required, std::string availability_zone,
    int64_t kafka_port);

// Stops every stream built here that still exists, all at once, each within `timeout`: the
// process calls it from main before its runtime ends, so that no stream runs on past it.
void HardStopStreams(core::Duration timeout);

// Parses and lints a configuration with a fresh stream builder of the process-wide environment,
// building nothing: the check a stored configuration must pass.
core::Error LintWithStreamBuilder(std::string_view yaml);

}  // namespace vt::pipelines
