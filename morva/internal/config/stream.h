#pragma once

// The top level of a stream configuration: the service HTTP server, the stream (input, buffer,
// pipeline, output), named resources, logging, metrics, tracing, shutdown timing and unit tests.
// Parsing, linting, sanitising and documentation all work from this one list of field specs.

#include <cstdint>
#include <string>
#include <vector>

#include "morva/internal/api/api.h"
#include "morva/internal/component/buffer/config.h"
#include "morva/internal/component/cache/config.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/component/metrics/config.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/ratelimit/config.h"
#include "morva/internal/component/tracer/config.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/log/config.h"

namespace morva::config {

// The sixteen top-level fields, a new list on every call. The registry decides the defaults that
// depend on what is registered: the stream's input and output (`stdin` and `stdout` when
// registered, else `inproc`) and the metrics exporter (`prometheus` when registered, else
// `none`).
docs::FieldSpecs Spec(const docs::Provider& registry);

struct PipelineConfig {
  int64_t Threads = -1;
  std::vector<component::processor::Config> Processors;
};

// The stream's sections.
struct StreamConfig {
  component::input::Config Input;
  component::buffer::Config Buffer;
  PipelineConfig Pipeline;
  component::output::Config Output;
};

// The named resources.
struct ResourceConfig {
  std::vector<component::input::Config> ResourceInputs;
  std::vector<component::processor::Config> ResourceProcessors;
  std::vector<component::output::Config> ResourceOutputs;
  std::vector<component::cache::Config> ResourceCaches;
  std::vector<component::ratelimit::Config> ResourceRateLimits;
};

// The whole configuration; `Config` and `ResourceConfig` hold the stream sections and the
// resources.
struct Type {
  api::Config HTTP;
  StreamConfig Config;
  ResourceConfig Resources;
  log::Config Logger;
  component::metrics::Config Metrics;
  component::tracer::Config Tracer;
  std::string SystemCloseDelay;    // shutdown_delay, as written
  std::string SystemCloseTimeout;  // shutdown_timeout, as written
  std::vector<value::Value> Tests;
  value::Value rawSource;  // the caller's, kept as given
};

// Reads every section, stopping at the first error, which is returned unchanged. Missing
// sections take their defaults; the two shutdown texts stay empty unless written (their
// schema defaults arrive through the parsed configuration).
vt::core::Result<Type> FromParsed(const docs::Provider& provider, const docs::ParsedConfig& conf,
                                  value::Value raw_source);
// Every section but the stream sections and resources.
vt::core::Error noStreamFromParsed(const docs::Provider& provider, const docs::ParsedConfig& conf,
                                   Type& out);

// The `pipeline` section: `threads` (default -1) and `processors` (default empty).
docs::FieldSpec PipelineSpec();
// The five resource lists, in the order inputs, processors, outputs, caches, rate limits: arrays
// defaulting to empty, advanced, each element checked by lintResource.
docs::FieldSpecs ResourceSpec();
// Reads the five resource lists, in that order, appending to out; the first error is returned
// unchanged ("field '%v' was not found in the config", the list error, an element's error).
vt::core::Error ReadResources(const docs::Provider& provider, const docs::ParsedConfig& conf,
                              ResourceConfig& out);

// The check of each element of a resource list: a component object needs a label.
std::vector<docs::Lint> lintResource(docs::LintContext& ctx, int line, int column,
                                     const value::Value& v);

}  // namespace morva::config
