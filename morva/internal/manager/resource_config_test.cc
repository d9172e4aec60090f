/*
 * Checks how the five resource lists are read, which error a bad configuration gives, and how two
 * sets are merged. Configurations are written as JSON, decoded and read against a small registry
 * of made-up component names. That registry is what lets a key such as "fed" be recognised as a
 * component type.
 */
#include "morva/internal/manager/resource_config.h"

#include <gtest/gtest.h>

#include "morva/internal/bundle/management.h"
#include "morva/internal/value/json.h"

namespace morva::manager {
namespace {

// A registry that knows one component name per kind (no constructors: only read here).
bundle::EnvironmentPtr Names() {
  auto env = bundle::Environment::New();
  auto spec = [](std::string name) {
    docs::ComponentSpec s;
    s.Name = std::move(name);
    return s;
  };
  // Add returns an error that converts to false when empty, so EXPECT_FALSE here means the name
  // was registered.
  EXPECT_FALSE(env->inputs->Add(nullptr, spec("fed")));
  EXPECT_FALSE(env->processors->Add(nullptr, spec("same")));
  EXPECT_FALSE(env->outputs->Add(nullptr, spec("sink")));
  EXPECT_FALSE(env->caches->Add(nullptr, spec("mem")));
  EXPECT_FALSE(env->rateLimits->Add(nullptr, spec("open")));
  return env;
}

vt::core::Result<ResourceConfig> Read(const docs::Provider& p, const std::string& json) {
  return FromParsed(p, docs::ParsedConfig(value::DecodeJSON(json).value()));
}

TEST(ResourceConfigTest, ReadsTheFiveListsAndStopsAtTheFirstBadOne) {
  bundle::EnvironmentPtr env = Names();
  // "p1" gives its type as a key and "p2" through an explicit "type" field; both forms have to be
  // accepted.
  vt::core::Result<ResourceConfig> ok = Read(*env, R"({
    "input_resources": [{"label": "i", "fed": {}}],
    "processor_resources": [{"label": "p1", "same": {}}, {"label": "p2", "type": "same"}],
    "output_resources": [],
    "cache_resources": [{"label": "c", "mem": {"ttl": "1s"}}],
    "rate_limit_resources": [{"label": "r", "open": {}}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->ResourceInputs.at(0).Type, "fed");
  EXPECT_EQ(ok->ResourceProcessors.at(1).Label, "p2");
  // An empty list is fine, but the field itself must be present, as the second bad case below
  // shows.
  EXPECT_TRUE(ok->ResourceOutputs.empty());
  EXPECT_EQ(ok->ResourceCaches.at(0).Type, "mem");
  EXPECT_EQ(ok->ResourceRateLimits.at(0).Label, "r");

  struct Case {
    std::string json, err;
  };
  // Reading stops at the earliest bad list. The second case lacks three lists yet reports only
  // 'output_resources', the first of them in reading order; the third fails on its input element
  // before the absent 'processor_resources' is noticed.
  std::vector<Case> cases = {
      {R"({"input_resources": [], "processor_resources": [], "output_resources": [],
           "cache_resources": {"label": "c", "mem": {}}, "rate_limit_resources": []})",
       "expected field 'cache_resources' to be a list, got object"},
      {R"({"input_resources": [], "processor_resources": []})",
       "field 'output_resources' was not found in the config"},
      {R"({"input_resources": [{"label": "x", "nope": {}}]})",
       "(0,1) unable to infer input type from candidates: [nope]"},
  };
  for (const Case& c : cases) {
    vt::core::Result<ResourceConfig> got = Read(*env, c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(ResourceConfigTest, AddFromAppendsEveryList) {
  ResourceConfig a, b;
  a.ResourceInputs.resize(1);
  b.ResourceInputs.resize(2);
  // Marks the tail of the source list: one input plus two gives three, and "last" must be at the
  // end, which shows that other's items follow the existing ones.
  b.ResourceInputs[1].Label = "last";
  b.ResourceCaches.resize(1);
  b.ResourceRateLimits.resize(3);
  AddFrom(a, b);
  EXPECT_EQ(a.ResourceInputs.size(), 3u);
  EXPECT_EQ(a.ResourceInputs.back().Label, "last");
  EXPECT_EQ(a.ResourceCaches.size(), 1u);
  EXPECT_EQ(a.ResourceRateLimits.size(), 3u);
  EXPECT_EQ(b.ResourceInputs.size(), 2u);

  docs::FieldSpecs specs = Spec();
  ASSERT_EQ(specs.size(), 5u);
  // Specs follow the reading order, so index 3 is caches, after inputs, processors and outputs.
  EXPECT_EQ(specs[3].Name, "cache_resources");
  EXPECT_EQ(specs[3].Description, "A list of cache resources, each must have a unique label.");
  EXPECT_TRUE(specs[3].IsAdvanced);
}

}  // namespace
}  // namespace morva::manager
