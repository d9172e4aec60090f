#include "morva/internal/impl/io/register.h"

#include <utility>

#include "morva/internal/impl/io/cache_file.h"
#include "morva/internal/impl/io/file_output.h"
#include "morva/internal/impl/io/stdio.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/scanner/register.h"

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

}  // namespace

Error RegisterIO(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(scanner::RegisterScanners(env));
  VT_RETURN_IF_ERROR(env.inputs->Add(
      [](const component::input::Config& conf,
         NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(StdinInputSpec().Config, conf.Plugin));
        return pure::WithInputProcessors(NewStdinInput(pc, mgr), conf, mgr);
      },
      StdinInputSpec()));
  VT_RETURN_IF_ERROR(AddOutput(env, StdoutOutputSpec(), NewStdoutOutput));
  VT_RETURN_IF_ERROR(RegisterFileCache(env));
  return AddOutput(env, FileOutputSpec(), NewFileOutput);
}

}  // namespace morva::impl::io
