#include "morva/tools/morva/commands.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "morva/internal/config/stream.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/docs/yaml_lint.h"
#include "morva/internal/template/testing.h"
#include "morva/tools/morva/cli.h"
#include "morva/tools/morva/docs_cmd.h"
#include "morva/tools/morva/schema_cmd.h"

namespace morva::tools {

namespace {

// The registered specs of every kind, as the host lists them; every kind without components when
// it cannot.
std::vector<docs::KindDocs> DocsOf(const Host& host) {
  if (host.registered) return host.registered();
  std::vector<docs::KindDocs> kinds;
  for (const char* k : {"buffer", "cache", "input", "metrics", "output", "processor", "rate_limit",
                        "tracer", "scanner"}) {
    kinds.push_back({k, {}});
  }
  return kinds;
}

vt::core::Error LoadTemplate(const std::string& path, Host& host, std::vector<docs::Lint>& lints) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return vt::core::Error("failed to read template file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  const docs::Provider* registry = host.registry;
  tmpl::ComponentLinter linter = [registry](docs::Type kind, const yaml::Node& component) {
    docs::LintContext ctx =
        docs::NewLintContext(docs::NewLintConfig(registry, docs::TarquishLanguage::Deactivated()));
    return docs::LintYAML(ctx, kind, std::make_shared<yaml::Node>(component));
  };
  auto failures = tmpl::RunTemplateTests(ss.str(), linter);
  if (!failures.ok()) return failures.error();
  for (const std::string& f : *failures) {
    docs::Lint l;
    l.Line = 1;
    l.Column = 1;
    l.What = f;
    lints.push_back(std::move(l));
  }
  return vt::core::Error();
}

}  // namespace

constexpr std::string_view kSchemaUsage = "schema";
constexpr std::string_view kDocsUsage = "docs KIND NAME";

void RegisterStandardCommands() {
  RegisterCommand(
      "schema", std::string(kSchemaUsage), [](const std::vector<std::string>& args, Host& host) {
        if (!args.empty()) return CommandUsage(host, kSchemaUsage);
        return RunSchema(config::Spec(*host.registry), DocsOf(host), *host.out, *host.err);
      });
  RegisterCommand("docs", std::string(kDocsUsage),
                  [](const std::vector<std::string>& args, Host& host) {
                    if (args.size() != 2) return CommandUsage(host, kDocsUsage);
                    return RunDocs(*host.registry, args[0], args[1], *host.out, *host.err);
                  });
  RegisterTemplateLoader(LoadTemplate);
}

}  // namespace morva::tools
