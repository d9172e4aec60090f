#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/trace/trace.h"

namespace vt::instrumentation {

// The tracer of the process-wide provider, asked for with an empty instrumentation name.
std::shared_ptr<trace::Tracer> Tracer();

// Records a present error on the span with an error status carrying its text, then ends it.
void EndSpan(const trace::SpanPtr& span, const core::Error& err);

using StopFunc = std::function<void()>;

// Installs the process tracer: an ID-assigning tracer (service, ENVIRONMENT, the git commit as
// version, the rate as the share of sampled traces) behind one constant provider, so that every
// tracer and span of the process leads back to it, and the W3C Trace Context propagator.
// Spans are not exported: no trace intake is reachable from here. The stop function shuts the
// tracer down (later spans record nothing); the wrappers stay installed.
core::Result<StopFunc> StartDatadogTracer(std::string_view service, double rate);

// The configuration a continuous profiler would start with.
struct ProfilerConfig {
  std::string service;
  std::string env;
  std::string version;
  std::vector<std::string> profile_types;  // "cpu", "heap", "mutex", "stacks", then "block"
};
ProfilerConfig NewProfilerConfig(std::string_view service, bool with_block_profile);

// With AWS_REGION "simulation" does nothing. Otherwise logs "starting profiler", points the
// profiler at the agent host and starts it. No profile uploader exists in this build, so the
// profiler logs that profiles are not collected and the stop function only marks it stopped.
core::Result<StopFunc> StartProfiler(std::string_view service, bool with_block_profile);

// Whether a profiler started by StartProfiler is running.
bool ProfilerRunning();

// On AWS (AWS_REGION set and not "simulation") fetches the instance's local IPv4 address from
// the instance-metadata endpoint (30 s deadline) and sets DD_AGENT_HOST to the answer body, as
// it is. `metadata_endpoint` is "host:port" of the endpoint.
core::Error MaybeSetDDAgentHost(std::string_view source,
                                std::string_view metadata_endpoint = "169.254.169.254:80");

}  // namespace vt::instrumentation
