/*
 * Runs a template from its YAML text to a working output and checks that the built-in templates
 * register. The first test builds the output through the resource manager, sends one message and
 * reads the counter names to see which label the metrics mapping was given. Each test makes its
 * own registry, but both rely on the mapping language, whose start is shared by the process.
 */
#include "morva/internal/manager/templates.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/manager/type.h"
#include "morva/internal/tarquish/startup.h"
#include "pkg/core/executor.h"

namespace morva::manager {
namespace {

// The mapping language starts once per process.
vt::core::Error Started() {
  // The first result is kept, a failure included, so every test that asserts on it sees the same
  // outcome.
  static const vt::core::Error started = tarquish::Start(tarquish::DefaultSteps());
  return started;
}

bool HasCounterStartingWith(const std::map<std::string, int64_t>& counters,
                            const std::string& prefix) {
  for (const auto& [name, count] : counters) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string Names(const std::map<std::string, int64_t>& counters) {
  std::string out;
  for (const auto& kv : counters) out += kv.first + " ";
  return out;
}

// A template built through the resource manager names its metrics by the template's metrics
// mapping, where $label is the instance's label; the rendered component itself carries no label.
TEST(TemplatesTest, TheMetricsMappingSeesTheInstancesLabelThroughTheManager) {
  ASSERT_FALSE(Started());
  bundle::EnvironmentPtr env = bundle::Environment::New();
  // The template renders a drop output, and that name is looked up in this same registry when the
  // output is built.
  ASSERT_FALSE(impl::pure::RegisterPure(*env));
  ASSERT_FALSE(RegisterTemplateYAML(*env,
                                    "name: tmpl_drop\n"
                                    "type: output\n"
                                    "fields: []\n"
                                    "mapping: 'root = {\"drop\": {}}'\n"
                                    "metrics_mapping: 'root = $label + \"_\" + this'\n"));
  ASSERT_TRUE(env->GetDocs("tmpl_drop", docs::TypeOutput).has_value());

  // Kept in a variable because the counters are read from it later, while the manager works
  // through the namespaced wrapper around it.
  auto local = component::metrics::NewLocal();
  std::vector<Option> opts = {OptSetEnvironment(env),
                              OptSetMetrics(component::metrics::NewNamespaced(local))};
  auto mgr = vt::core::RunSync(New({}, std::move(opts)));
  ASSERT_TRUE(mgr.ok()) << mgr.error().message();

  struct Row {
    std::string label, prefix;
  };
  // The mapping joins the label, an underscore and the metric name, so "orders" gives
  // "orders_output_sent" and an empty label gives "_output_sent". Both rows write to the same
  // counters, but the first row's name cannot satisfy the second, as the match must begin at the
  // underscore.
  for (const Row& r : std::vector<Row>{{"orders", "orders_output_sent"}, {"", "_output_sent"}}) {
    component::output::Config conf;
    conf.Type = "tmpl_drop";
    conf.Label = r.label;
    conf.Plugin = value::Value::MakeObject();
    auto out = (*mgr)->NewOutput(conf);
    ASSERT_TRUE(out.ok()) << out.error().message();
    auto queue = std::make_shared<component::TransactionQueue>(0);
    // Consume comes before Send so that the queue has a reader when the message is offered.
    ASSERT_FALSE((*out)->Consume(queue));
    component::testing::Upstream up;
    EXPECT_FALSE(vt::core::RunSync(queue->Send(vt::core::Context(), up.Make({"m"}))));
    // The output works on its own time, so the test polls until one result is in before it reads
    // the first ack and the counters.
    ASSERT_TRUE(component::testing::Eventually([&] { return up.Total() == 1; }));
    EXPECT_FALSE(up.Acks("m").at(0)) << up.Acks("m").at(0).message();
    EXPECT_TRUE(HasCounterStartingWith(local->GetCounters(), r.prefix))
        << Names(local->GetCounters());
    // Closing the queue tells the output that no more messages come, so it can finish. The wait is
    // limited to 20 seconds, so an output that does not stop fails the test and does not hang it.
    queue->Close();
    auto ctx = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(20));
    EXPECT_FALSE(vt::core::RunSync((*out)->WaitForClose(ctx.first)));
    ctx.second();
  }
}

TEST(TemplatesTest, TheBuiltinTemplatesRegister) {
  ASSERT_FALSE(Started());
  bundle::EnvironmentPtr env = bundle::Environment::New();
  // No other components are registered here: the template must register without them, and only its
  // docs are checked, with no output built.
  ASSERT_FALSE(RegisterBuiltinTemplates(*env));
  EXPECT_TRUE(env->GetDocs("splunk_hec", docs::TypeOutput).has_value());
}

}  // namespace
}  // namespace morva::manager
