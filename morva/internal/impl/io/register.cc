#include "morva/internal/impl/io/register.h"

#include <utility>

#include "morva/internal/impl/io/cache_file.h"
#include "morva/internal/impl/io/dynamic_input.h"
#include "morva/internal/impl/io/dynamic_output.h"
#include "morva/internal/impl/io/file_output.h"
#include "morva/internal/impl/io/http_client.h"
#include "morva/internal/impl/io/http_server_input.h"
#include "morva/internal/impl/io/http_server_output.h"
#include "morva/internal/impl/io/input_csv.h"
#include "morva/internal/impl/io/input_file.h"
#include "morva/internal/impl/io/metrics_json_api.h"
#include "morva/internal/impl/io/socket.h"
#include "morva/internal/impl/io/socket_server.h"
#include "morva/internal/impl/io/stdio.h"
#include "morva/internal/impl/io/subprocess.h"
#include "morva/internal/impl/io/websocket.h"
#include "morva/internal/impl/prometheus/exporter.h"
#include "morva/internal/impl/pure/metrics_local.h"
#include "morva/internal/impl/pure/processor_observe.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/impl/statsd/statsd.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/interop.h"

namespace morva::impl::io {

namespace {

using bundle::NewManagementPtr;
using bundle::PipelineConstructors;
using vt::core::Error;
using vt::core::Result;

using OutputCtor = Result<component::output::StreamedPtr> (*)(const docs::ParsedConfig&,
                                                              NewManagementPtr);

Error AddOutput(bundle::Environment& env, docs::ComponentSpec spec, OutputCtor ctor) {
  docs::ComponentSpec held = spec;
  return env.outputs->Add(
      [held, ctor](const component::output::Config& conf, NewManagementPtr mgr,
                   PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(held.Config, conf.Plugin));
        return pure::WithOutputProcessors(ctor(pc, mgr), conf, mgr, std::move(pipelines));
      },
      std::move(spec));
}

// The metrics exporters, and the processors that log and count messages.
Error RegisterObservability(bundle::Environment& registry) {
  using pub::service::InternalConfig;
  using pub::service::Logger;
  using pub::service::MetricsExporter;
  using pub::service::ParsedConfig;
  using pub::service::SpecOf;
  pub::service::Environment env = pub::service::EnvironmentOver(registry);
  VT_RETURN_IF_ERROR(env.RegisterMetricsExporter(
      "logger", SpecOf(pure::LoggerMetricsSpec()),
      [](const ParsedConfig& conf, Logger log) -> Result<std::shared_ptr<MetricsExporter>> {
        return pure::newLoggerFromParsed(InternalConfig(conf), std::move(log));
      }));
  VT_RETURN_IF_ERROR(env.RegisterMetricsExporter(
      "json_api", SpecOf(JSONAPIMetricsSpec()),
      [](const ParsedConfig&, Logger) -> Result<std::shared_ptr<MetricsExporter>> {
        return NewJSONAPIMetrics();
      }));
  VT_RETURN_IF_ERROR(env.RegisterMetricsExporter(
      "prometheus", SpecOf(prometheus::PrometheusMetricsSpec()),
      [](const ParsedConfig& conf, Logger log) -> Result<std::shared_ptr<MetricsExporter>> {
        return prometheus::FromParsed(InternalConfig(conf), std::move(log));
      }));
  VT_RETURN_IF_ERROR(env.RegisterMetricsExporter(
      "statsd", SpecOf(statsd::StatsdMetricsSpec()),
      [](const ParsedConfig& conf, Logger log) -> Result<std::shared_ptr<MetricsExporter>> {
        return statsd::newStatsdFromParsed(InternalConfig(conf), std::move(log));
      }));
  using ProcCtor =
      Result<component::processor::V1Ptr> (*)(const docs::ParsedConfig&, NewManagementPtr);
  const std::pair<docs::ComponentSpec, ProcCtor> procs[] = {
      {pure::LogProcessorSpec(), pure::NewLogProcessor},
      {pure::MetricProcessorSpec(), pure::NewMetricProcessor},
  };
  for (const auto& p : procs) {
    ProcCtor ctor = p.second;
    VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
        p.first.Name, SpecOf(p.first),
        [ctor](const ParsedConfig& conf, pub::service::Resources res)
            -> Result<std::shared_ptr<pub::service::BatchProcessor>> {
          VT_ASSIGN_OR_RETURN(component::processor::V1Ptr proc,
                              ctor(InternalConfig(conf), pub::service::InternalManagement(res)));
          return pub::service::UnwrapInternalBatchProcessor(std::move(proc));
        }));
  }
  return Error();
}

using InputCtor = Result<component::input::StreamedPtr> (*)(const docs::ParsedConfig&,
                                                            NewManagementPtr);

// Registers inputs built from their parsed configuration, each wrapped in its processors.
Error AddInputs(bundle::Environment& env,
                std::initializer_list<std::pair<docs::ComponentSpec, InputCtor>> inputs) {
  for (const auto& in : inputs) {
    docs::ComponentSpec held = in.first;
    InputCtor ctor = in.second;
    VT_RETURN_IF_ERROR(env.inputs->Add(
        [held, ctor](const component::input::Config& conf,
                     NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
          VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                              docs::ParseComponentConfig(held.Config, conf.Plugin));
          return pure::WithInputProcessors(ctor(pc, mgr), conf, mgr);
        },
        in.first));
  }
  return Error();
}

// The socket connectors: the `socket` input and output and the `socket_server` input.
Error RegisterSockets(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(AddInputs(
      env, {{SocketInputSpec(), NewSocketInput}, {SocketServerInputSpec(), NewSocketServerInput}}));
  return AddOutput(env, SocketOutputSpec(), NewSocketOutput);
}

// The `file` and `csv` inputs, which read lists of local files.
Error RegisterFileInputs(bundle::Environment& env) {
  return AddInputs(env, {{FileInputSpec(), NewFileInput}, {CSVInputSpec(), NewCSVInput}});
}

// The `http_server` input and output.
Error RegisterHTTPServer(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(AddInputs(env, {{HTTPServerInputSpec(), NewHTTPServerInput}}));
  return AddOutput(env, HTTPServerOutputSpec(), NewHTTPServerOutput);
}

// The websocket connectors: the `websocket` input and output; and the `dynamic` input and
// output, whose children the stream's HTTP API changes.
Error RegisterWebsockets(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(AddInputs(env, {{WebsocketInputSpec(), NewWebsocketInput}}));
  VT_RETURN_IF_ERROR(AddOutput(env, WebsocketOutputSpec(), NewWebsocketOutput));
  VT_RETURN_IF_ERROR(AddInputs(env, {{DynamicInputSpec(), newDynamicInputFromParsed}}));
  return AddOutput(env, DynamicOutputSpec(), newDynamicOutputFromParsed);
}

}  // namespace

Error RegisterIO(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(scanner::RegisterScanners(env));
  VT_RETURN_IF_ERROR(AddInputs(env, {{StdinInputSpec(), NewStdinInput}}));
  VT_RETURN_IF_ERROR(AddOutput(env, StdoutOutputSpec(), NewStdoutOutput));
  VT_RETURN_IF_ERROR(RegisterFileCache(env));
  VT_RETURN_IF_ERROR(RegisterObservability(env));
  VT_RETURN_IF_ERROR(RegisterSockets(env));
  VT_RETURN_IF_ERROR(RegisterFileInputs(env));
  VT_RETURN_IF_ERROR(RegisterHTTPServer(env));
  {
    // The HTTP client connectors and the components that run programs, on the plug-in API.
    pub::service::Environment plugins = pub::service::EnvironmentOver(env);
    VT_RETURN_IF_ERROR(RegisterHTTPClientInput(plugins));
    VT_RETURN_IF_ERROR(RegisterHTTPClientOutput(plugins));
    VT_RETURN_IF_ERROR(RegisterHTTPProcessor(plugins));
    VT_RETURN_IF_ERROR(RegisterSubprocessComponents(plugins));
  }
  VT_RETURN_IF_ERROR(RegisterWebsockets(env));
  return AddOutput(env, FileOutputSpec(), NewFileOutput);
}

}  // namespace morva::impl::io
