// What the built-in components document: every page renders, and every example configuration
// lints clean as a user who copies it would see it (environment references substituted, parsed,
// and linted with every built-in component registered). `morva lint` and `morva run` refuse a
// file with any finding, a warning included, so an example may carry none.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/config/env.h"
#include "morva/internal/config/stream.h"
#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/docs/yaml_lint.h"
#include "morva/tools/morva/docs_cmd.h"
#include "morva/tools/morva/host_main.h"
#include "morva/tools/morva/schema_cmd.h"

namespace morva::tools {
namespace {

// Components that examples name but this build does not have.
const char* const kNotBuilt[] = {"amqp_1:", "memcached:", "mqtt:"};

bool NamesAComponentNotBuilt(const std::string& config) {
  for (const char* name : kNotBuilt) {
    if (config.find(name) != std::string::npos) return true;
  }
  return false;
}

TEST(DocumentedExamples, PagesRenderAndExamplesLintClean) {
  ASSERT_FALSE(StartRuntime());
  const bundle::EnvironmentPtr& env = bundle::GlobalEnvironment();
  const docs::FieldSpecs spec = config::Spec(*env);
  const docs::LintConfig conf =
      docs::NewLintConfig(env.get(), docs::TarquishLanguage::Deactivated());
  // Examples refer to secrets through environment variables: every one is set.
  const config::EnvLookup lookup = [](std::string_view) -> std::optional<std::string> {
    return "x";
  };
  size_t examples = 0;
  for (const docs::KindDocs& kind : RegisteredDocs(*env)) {
    for (const docs::ComponentSpec& c : kind.Specs) {
      for (const docs::AnnotatedExample& ex : c.Examples) {
        ++examples;
        const std::string where = kind.Kind + " " + c.Name + " \"" + ex.Title + "\":\n" + ex.Config;
        vt::core::Result<std::string> text = config::ReplaceEnvVariables(ex.Config, lookup);
        ASSERT_TRUE(text.ok()) << where << "\n" << text.error().message();
        vt::core::Result<yaml::NodePtr> root = docs::UnmarshalYAML(*text);
        if (!root.ok()) {
          ADD_FAILURE() << where << "\n" << root.error().message();
          continue;
        }
        docs::LintContext ctx = docs::NewLintContext(conf);
        for (const docs::Lint& l : docs::LintYAML(spec, ctx, *root)) {
          if (l.What == "unable to infer component type" && NamesAComponentNotBuilt(ex.Config)) {
            continue;
          }
          ADD_FAILURE() << where << "\n" << l.Text();
        }
      }
    }
  }
  for (const docs::KindDocs& kind : RegisteredDocs(*env)) {
    for (const docs::ComponentSpec& c : kind.Specs) {
      std::ostringstream out, err;
      EXPECT_EQ(RunDocs(*env, kind.Kind, c.Name, out, err), 0) << err.str();
    }
  }
  // The registry was filled: the generate input alone documents examples.
  EXPECT_GT(examples, 0u);
}

}  // namespace
}  // namespace morva::tools
