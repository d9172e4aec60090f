#include "morva/tools/morva/commands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "morva/tools/morva/cli.h"
#include "morva/tools/morva/test_components.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::tools {
namespace {

struct ToolResult {
  int code = 0;
  std::string out, err;
};

ToolResult Tool(std::vector<std::string> args) {
  static const vt::core::Error started = tarquish::Start(tarquish::DefaultSteps());
  EXPECT_FALSE(started) << started.message();
  static const TestRegistry* registry = new TestRegistry();
  static bool registered = (RegisterStandardCommands(), true);
  (void)registered;
  std::ostringstream out, err;
  Host host;
  host.registry = registry;
  host.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  host.out = &out;
  host.err = &err;
  ToolResult r;
  r.code = Main(args, host);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(StandardCommands, SchemaDocsAndTemplateTests) {
  ToolResult schema = Tool({"schema"});
  ASSERT_EQ(schema.code, 0) << schema.err;
  auto doc = value::DecodeJSON(schema.out);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_NE(schema.out.find("\"http\""), std::string::npos);
  EXPECT_NE(schema.out.find("\"#/definitions/input\""), std::string::npos);

  ToolResult page = Tool({"docs", "input", "generate"});
  EXPECT_EQ(page.code, 0) << page.err;
  EXPECT_NE(page.out.find("generate"), std::string::npos);
  ToolResult unknown = Tool({"docs", "input", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(Tool({"docs", "input"}).code, 2);

  // A template whose own test renders a configuration the linter refuses: the failure prints as
  // a finding and lint exits 1.
  const vt::core::testing::TempDir dir("morva_commands");
  const std::string path = dir.Write("bad_label_template.yaml",
                                     "name: labelled\n"
                                     "type: output\n"
                                     "fields:\n"
                                     "  - {name: n, type: int}\n"
                                     "mapping: |\n"
                                     "  root = {\"drop\": {}, \"label\": \"Foo\"}\n"
                                     "tests:\n"
                                     "  - name: one\n"
                                     "    config: {n: 1}\n");
  ToolResult t = Tool({"lint", "--template", path});
  EXPECT_EQ(t.code, 1) << t.out << t.err;
  EXPECT_NE(t.out.find(path + ": (1,1) "), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("invalid label 'Foo'"), std::string::npos) << t.out;
}

}  // namespace
}  // namespace morva::tools
