#pragma once

// The `jq` processor: each message's document (or, with `raw`, its bytes as a string) replaced by
// what a jq program yields, with the message's metadata as `$metadata`.
//
// Programs run in worker processes of our own executable (jq/worker.h), pooled per processor: a
// worker has a memory limit and each run a deadline; a worker past its deadline is killed by its
// process ID and replaced, and a run's results are capped in count and in bytes. Waiting for a
// worker is a wait of the calling task, never of a pool thread.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

struct JQLimits {
  // How long one message's run may take, the program's start in a new worker included.
  vt::core::Duration deadline = std::chrono::seconds(10);
  // The address space of a worker (RLIMIT_AS; under AddressSanitizer its resident-memory limit).
  uint64_t memory_bytes = uint64_t{1} << 30;
  uint32_t max_results = 100'000;
  uint32_t max_result_bytes = uint32_t{64} << 20;
  // Workers kept for reuse when idle: one per hardware thread, as many as the processor threads
  // that may call at once.
  size_t idle_workers = std::max(1u, std::thread::hardware_concurrency());
};

// The worker's program and arguments; by default this executable with the worker argument.
struct JQWorkerCommand {
  std::string exe;
  std::vector<std::string> args;
};
JQWorkerCommand DefaultJQWorkerCommand();

docs::ComponentSpec JQProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewJQProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr,
    JQLimits limits = JQLimits(), JQWorkerCommand cmd = DefaultJQWorkerCommand(),
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
