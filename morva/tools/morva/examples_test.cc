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
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/docs/yaml_lint.h"
#include "morva/internal/yaml/yaml.h"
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

// The runtime with every built-in component, started once for the tests of this file.
bool RuntimeStarted() {
  static const bool started = !StartRuntime();
  return started;
}

TEST(DocumentedExamples, PagesRenderAndExamplesLintClean) {
  ASSERT_TRUE(RuntimeStarted());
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

// Node URLs may carry a user's password (the Elasticsearch and OpenSearch outputs send it as basic
// auth, NATS as its user and password): the configuration as `morva echo` and the debug endpoint
// show it hides the password of every URL of such a list, including those of an item holding
// several, and keeps environment references and URLs without one.
TEST(ShownConfigurations, PasswordsInNodeURLListsAreScrubbed) {
  ASSERT_TRUE(RuntimeStarted());
  const bundle::EnvironmentPtr& env = bundle::GlobalEnvironment();
  struct Case {
    const char* component;  // an output block with `urls` and what else it needs
    const char* extra;
  } cases[] = {
      {"elasticsearch", "    index: i\n"},
      {"opensearch", "    index: i\n    action: index\n    id: x\n"},
      {"nats", "    subject: s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    const std::string text = std::string("output:\n  ") + c.component +
                             ":\n    urls:\n      - http://elastic:s3cret@127.0.0.1:9200\n"
                             "      - http://a:${PASS}@h1:1,http://b:hunter2@h2:2\n"
                             "      - http://user@h3:3\n" +
                             c.extra;
    vt::core::Result<yaml::NodePtr> root = docs::UnmarshalYAML(text);
    ASSERT_TRUE(root.ok()) << root.error().message();
    docs::SanitiseConfig conf;
    conf.RemoveTypeField = true;
    conf.DocsProvider = env.get();
    vt::core::Error err = docs::SanitiseYAML(config::Spec(*env), *root, conf);
    ASSERT_FALSE(err) << err.message();
    const std::string shown = yaml::Emit(**root);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("!!!SECRET_SCRUBBED!!!"), std::string::npos) << shown;
    EXPECT_NE(shown.find("http://user@h3:3"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace morva::tools
