#include <iostream>

#include "morva/internal/impl/pure/jq/worker.h"
#include "pkg/morvaplugins/startup.h"
#include "services/agent/app/app.h"

int main(int argc, char** argv) {
  // A worker of the stream processor's jq processor, started by it with this one argument.
  if (argc == 2 && argv[1] == morva::impl::pure::jq::kWorkerArg) {
    return morva::impl::pure::jq::WorkerMain();
  }
  // Pipelines build streams of the process-wide environment: every component is registered
  // before anything else runs.
  if (vt::core::Error e = vt::morvaplugins::StartStreamProcessor()) {
    std::cerr << "vellumtide: cannot start the stream processor: " << e.message() << "\n";
    return 2;
  }
  return vt::app::Main(argc, argv);
}
