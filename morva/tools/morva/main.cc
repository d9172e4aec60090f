#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/tools/morva/cli.h"
#include "morva/tools/morva/commands.h"

namespace {

// Components register themselves here as they are built; until then the tool knows none.
class EmptyRegistry : public morva::docs::Provider {
 public:
  std::optional<morva::docs::ComponentSpec> GetDocs(std::string_view,
                                                    morva::docs::Type) const override {
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (vt::core::Error err = morva::tarquish::Start(morva::tarquish::DefaultSteps())) {
    std::cerr << "morva: " << err.message() << "\n";
    return 2;
  }
  morva::tools::RegisterStandardCommands();
  EmptyRegistry registry;
  morva::tools::Host host;
  host.registry = &registry;
  host.env = morva::tools::ProcessEnvironment();
  host.out = &std::cout;
  host.err = &std::cerr;
  return morva::tools::Main(std::vector<std::string>(argv + 1, argv + argc), host);
}
