/*
 * Puts the subprocess input, output and processor and the command processor into a service
 * environment, each as a name, a config spec and a constructor that runs on the parsed
 * configuration. Registration stops at the first error and returns it, so the components after it
 * stay unregistered, while the earlier ones are not taken back here.
 */
#include "morva/internal/impl/io/subprocess.h"

namespace morva::impl::io {

vt::core::Error RegisterSubprocessComponents(pub::service::Environment& env) {
  namespace svc = pub::service;
  using vt::core::Result;
  VT_RETURN_IF_ERROR(env.RegisterBatchInput("subprocess", SubprocessInputSpec(),
                                            [](const svc::ParsedConfig& conf, svc::Resources)
                                                -> Result<std::shared_ptr<svc::BatchInput>> {
                                              return newSubprocessReaderFromParsed(conf);
                                            }));
  VT_RETURN_IF_ERROR(env.RegisterBatchOutput(
      "subprocess", SubprocessOutputSpec(),
      [](const svc::ParsedConfig& conf, svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchOutput> out,
                            newSubprocessWriterFromParsed(conf, res.GetLogger()));
        svc::BatchOutputWithPolicy p;
        p.output = std::move(out);
        // Asks for one batch in flight, as the lines of every batch go down the standard input of
        // the same child.
        p.maxInFlight = 1;
        return p;
      }));
  VT_RETURN_IF_ERROR(env.RegisterProcessor("subprocess", SubprocessProcessorSpec(),
                                           [](const svc::ParsedConfig& conf, svc::Resources res)
                                               -> Result<std::shared_ptr<svc::Processor>> {
                                             return newSubprocessFromParsed(conf, res.GetLogger());
                                           }));
  // This constructor already takes a parsed config and resources, so it needs no lambda to adapt
  // it.
  return env.RegisterProcessor("command", CommandProcessorSpec(), newCommandProcFromParsed);
}

}  // namespace morva::impl::io
