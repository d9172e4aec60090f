#include "morva/internal/config/stream.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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
  EXPECT_TRUE(Find(bare, "tests").IsAdvanced);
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
