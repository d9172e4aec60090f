// Substitution, parsing, linting and sanitising of one configuration text, through the tool.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "morva/internal/tarquish/startup.h"
#include "morva/tools/morva/cli.h"
#include "morva/tools/morva/test_components.h"
#include "pkg/core/test_temp_dir.h"

// The tool takes paths, not text, so each input is written to one reused file that both commands
// then read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Start-up, the registry and the directory are static, so they are set up once per process and
  // not for each input.
  static const vt::core::Error started = morva::tarquish::Start(morva::tarquish::DefaultSteps());
  if (started) return 0;
  static const morva::tools::TestRegistry* registry = new morva::tools::TestRegistry();
  static const vt::core::testing::TempDir dir("morva_cli_fuzz");
  static const std::string path = dir.File("config");
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::ostringstream out, err;
  morva::tools::Host host;
  host.registry = registry;
  host.env = [](std::string_view name) -> std::optional<std::string> {
    // An unclosed list, so substitution can itself produce text that does not parse. Every other
    // name is unset, which exercises the best-attempt path.
    if (name == "SET") return std::string("a: [b");
    return std::nullopt;
  };
  host.out = &out;
  host.err = &err;
  morva::tools::Main({"lint", "--deprecated", "--labels", path}, host);
  morva::tools::Main({"echo", path}, host);
  return 0;
}
