// The jq worker as an executable of its own, for the tests of the jq processor.

#include "morva/internal/impl/pure/jq/worker.h"

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == morva::impl::pure::jq::kWorkerArg) {
    return morva::impl::pure::jq::WorkerMain();
  }
  return 2;
}
