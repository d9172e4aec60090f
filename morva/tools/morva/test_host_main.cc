/*
 * Passes HostMain a callback that registers the test components, ending the process with status 2
 * if that fails.
 */
#include <iostream>

#include "morva/tools/morva/host_main.h"
#include "morva/tools/morva/recorder.h"

int main(int argc, char** argv) {
  return morva::tools::HostMain(argc, argv, [](morva::bundle::Environment& env) {
    if (vt::core::Error err = morva::tools::RegisterTestComponents(env)) {
      std::cerr << "morva: " << err.message() << "\n";
      std::exit(2);
    }
  });
}
