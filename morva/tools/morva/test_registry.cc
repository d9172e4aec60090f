/*
 * Builds a fresh environment on each call and adds a few named specs to its component sets. The
 * specs matter here, not the components: every one shares a constructor that yields a plain
 * integer.
 */
#include "morva/tools/morva/test_registry.h"

#include <utility>

namespace morva::tools {
namespace {

using docs::FieldSpec;
using value::Value;

// Ignores its configuration and scope and always succeeds, with a zero as the component.
TestSet::Constructor Nothing() {
  return
      [](const TestConf&, const bundle::ComponentScope&) -> vt::core::Result<std::shared_ptr<int>> {
        return std::make_shared<int>(0);
      };
}

docs::ComponentSpec Spec(std::string name, FieldSpec config) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Summary = "A test component.";
  s.Config = std::move(config);
  return s;
}

// A set that refuses a spec, which Add reports as an error, aborts the process, so no test runs on
// a half-filled registry.
void MustAdd(TestSet& set, docs::ComponentSpec spec) {
  if (vt::core::Error e = set.Add(Nothing(), std::move(spec))) std::abort();
}

}  // namespace

std::shared_ptr<TestEnvironment> TestRegistry() {
  auto env = TestEnvironment::New();
  // Of feed's own fields, path alone has no default and is neither optional nor advanced, so a
  // configuration without it can be tested as incomplete.
  MustAdd(*env->inputs,
          Spec("feed", docs::FieldComponent().WithChildren({
                           docs::FieldString("path", "The file to read."),
                           docs::FieldInt("max_buffer", "").HasDefault(Value::Int(1000000)),
                           docs::FieldObject("tls", "")
                               .WithChildren({
                                   docs::FieldBool("enabled", "").HasDefault(Value::Bool(false)),
                                   docs::FieldString("root_cas", "").Optional().Secret(),
                               })
                               .Advanced(),
                       })));
  MustAdd(*env->inputs,
          Spec("ticker", docs::FieldComponent().WithChildren({
                             docs::FieldString("interval", "").HasDefault(Value::String("1s")),
                         })));
  MustAdd(*env->processors, Spec("mapping", docs::FieldTarquish("", "")));
  MustAdd(*env->processors, Spec("filter_keys", docs::FieldComponent().WithChildren(
                                                    {docs::FieldString("keys", "").Array()})));
  MustAdd(*env->outputs,
          Spec("sink", docs::FieldComponent().WithChildren({
                           docs::FieldURL("urls", "").Array(),
                           docs::FieldString("headers", "").Map().HasDefault(Value::MakeObject()),
                       })));
  // The raw pointers only borrow the sets, which env keeps owning. Nothing is added to the cache,
  // rate limit and scanner sets.
  for (TestSet* set : {env->buffers.get(), env->metrics.get(), env->tracers.get()}) {
    MustAdd(*set, Spec("none", docs::FieldObject("", "").HasDefault(Value::MakeObject())));
  }
  return env;
}

}  // namespace morva::tools
