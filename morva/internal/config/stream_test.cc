#include "morva/internal/config/stream.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/test_provider.h"
#include "morva/internal/value/json.h"

namespace morva::config {
namespace {

using Known = std::set<std::pair<std::string, std::string>>;

const docs::FieldSpec& Find(const docs::FieldSpecs& fs, std::string_view name) {
  for (const auto& f : fs) {
    if (f.Name == name) return f;
  }
  static const docs::FieldSpec none;
  ADD_FAILURE() << "no field " << name;
  return none;
}

std::string DefaultJSON(const docs::FieldSpec& f) {
  if (!f.Default) return "<none>";
  return value::EncodeJSON(*f.Default).value();
}

TEST(StreamSpec, FieldsInOrder) {
  docs::TestProvider none(Known{});
  std::vector<std::string> names;
  for (const auto& f : Spec(none)) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"http", "input", "buffer", "pipeline", "output",
                                             "input_resources", "processor_resources",
                                             "output_resources", "cache_resources",
                                             "rate_limit_resources", "logger", "metrics", "tracer",
                                             "shutdown_delay", "shutdown_timeout", "tests"}));
}

TEST(StreamSpec, DefaultsFollowTheRegistry) {
  docs::TestProvider none(Known{});
  docs::TestProvider full(
      Known{{"input", "stdin"}, {"output", "stdout"}, {"metrics", "prometheus"}});
  const auto bare = Spec(none);
  const auto with = Spec(full);
  EXPECT_EQ(DefaultJSON(Find(bare, "metrics")), R"({"mapping":"","none":{}})");
  EXPECT_EQ(DefaultJSON(Find(with, "metrics")), R"({"mapping":"","prometheus":{}})");
  EXPECT_EQ(DefaultJSON(Find(bare, "input")), R"({"inproc":""})");
  EXPECT_EQ(DefaultJSON(Find(with, "input")), R"({"stdin":{}})");
  EXPECT_EQ(DefaultJSON(Find(with, "output")), R"({"stdout":{}})");
  EXPECT_EQ(DefaultJSON(Find(bare, "tracer")), R"({"none":{}})");
  EXPECT_EQ(DefaultJSON(Find(bare, "shutdown_delay")), R"("0s")");
  EXPECT_EQ(DefaultJSON(Find(bare, "shutdown_timeout")), R"("20s")");
  // The tests section with its own fields, every one of them advanced.
  const docs::FieldSpec& tests = Find(bare, "tests");
  EXPECT_TRUE(tests.IsAdvanced);
  EXPECT_EQ(tests.Kind, docs::KindArray);
  ASSERT_EQ(tests.Children.size(), 8u);
  EXPECT_EQ(tests.Children[0].Name, "name");
  EXPECT_TRUE(Find(Find(tests.Children, "output_batches").Children, "json_equals").IsAdvanced);
  EXPECT_FALSE(Find(bare, "http").IsAdvanced);
}

TEST(StreamSpec, TheHTTPSectionScrubsThePasswordHash) {
  docs::TestProvider none(Known{});
  const auto spec = Spec(none);
  const auto& http = Find(spec, "http");
  const auto& auth = Find(http.Children, "basic_auth");
  EXPECT_TRUE(auth.IsAdvanced);
  EXPECT_TRUE(Find(auth.Children, "password_hash").IsSecret);
  EXPECT_EQ(DefaultJSON(Find(http.Children, "address")), R"("0.0.0.0:4195")");
  EXPECT_EQ(DefaultJSON(Find(http.Children, "root_path")), R"("/morva")");
}

TEST(StreamSpec, ResourcesNeedALabel) {
  docs::LintContext ctx;
  auto obj = value::DecodeJSON(R"({"stdin":{}})").value();
  auto lints = lintResource(ctx, 4, 3, obj);
  ASSERT_EQ(lints.size(), 1u);
  EXPECT_EQ(lints[0].Text(), "(4,1) the label field for resources must be unique and not empty");
  EXPECT_TRUE(lintResource(ctx, 4, 3, value::DecodeJSON(R"({"label":"a"})").value()).empty());
  EXPECT_TRUE(lintResource(ctx, 4, 3, value::Value::String("x")).empty());
}

}  // namespace
}  // namespace morva::config

namespace morva::config {
namespace {

docs::ParsedConfig Parsed(const docs::Provider& provider, std::string_view yaml_text) {
  auto node = docs::UnmarshalYAML(yaml_text).value();
  auto v = docs::YAMLToMap(Spec(provider), node).value();
  return docs::ParsedConfig(std::move(v));
}

TEST(StreamFromParsed, MissingSectionsTakeTheirDefaults) {
  docs::TestProvider p(Known{{"input", "stdin"},
                             {"output", "stdout"},
                             {"buffer", "none"},
                             {"tracer", "none"},
                             {"metrics", "none"},
                             {"processor", "noop"}});
  auto c = FromParsed(p, Parsed(p, "tests:\n  - name: a\n  - name: b\n  - name: c\n"),
                      value::Value::String("raw"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Config.Input.Type, "stdin");
  EXPECT_EQ(c->Config.Output.Type, "stdout");
  EXPECT_EQ(c->Config.Buffer.Type, "none");
  EXPECT_EQ(c->Config.Pipeline.Threads, -1);
  EXPECT_EQ(c->HTTP.Address, "0.0.0.0:4195");
  EXPECT_EQ(c->HTTP.RootPath, "/morva");
  EXPECT_TRUE(c->HTTP.Enabled);
  EXPECT_EQ(c->Logger.LogLevel, "INFO");
  EXPECT_EQ(c->Logger.Format, "logfmt");
  EXPECT_EQ(c->Logger.StaticFields.at("@service"), "morva");
  EXPECT_EQ(c->Metrics.Type, "none");
  EXPECT_EQ(c->Tracer.Type, "none");
  EXPECT_EQ(c->SystemCloseTimeout, "20s");  // the schema default, through the parsed config
  ASSERT_EQ(c->Tests.size(), 3u);
  EXPECT_EQ(
      value::EncodeJSON(c->Tests[2]).value(),
      R"({"environment":{},"input_batch":[],"input_batches":[],"mocks":{},"name":"c",)"
      R"("output_batches":[],"target_mapping":"","target_processors":"/pipeline/processors"})");
  EXPECT_EQ(c->rawSource.str().str(), "raw");
}

TEST(StreamFromParsed, ReadsWrittenSectionsAndStopsAtTheFirstError) {
  docs::TestProvider p(Known{{"input", "stdin"},
                             {"output", "stdout"},
                             {"buffer", "none"},
                             {"processor", "noop"},
                             {"cache", "memory"},
                             {"metrics", "none"}});
  auto c = FromParsed(p,
                      Parsed(p,
                             "http:\n  address: 127.0.0.1:1\npipeline:\n  threads: 3\n"
                             "  processors:\n    - noop: {}\n      label: n\n"
                             "cache_resources:\n  - label: c\n    memory: {}\n"
                             "shutdown_delay: 1s\ntracer: null\n"),
                      value::Value());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->HTTP.Address, "127.0.0.1:1");
  EXPECT_EQ(c->Config.Pipeline.Threads, 3);
  ASSERT_EQ(c->Config.Pipeline.Processors.size(), 1u);
  EXPECT_EQ(c->Config.Pipeline.Processors[0].Label, "n");
  ASSERT_EQ(c->Resources.ResourceCaches.size(), 1u);
  EXPECT_EQ(c->Resources.ResourceCaches[0].Label, "c");
  EXPECT_EQ(c->SystemCloseDelay, "1s");
  EXPECT_EQ(c->Tracer.Type, "none");

  auto bad = FromParsed(p, Parsed(p, "input:\n  label: x\n"), value::Value());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "(2,1) an explicit input type must be specified");
}

}  // namespace
}  // namespace morva::config
