/*
 * Checks the schema command in two ways. The peer test runs the command through Main against the
 * test registry, saves the printed schema and the fixtures as JSON in a temporary directory, and
 * has a Python script judge the fixtures against it. The other test calls RunSchema directly with
 * one field and no kinds, and looks only at the layout of the text.
 */
#include "morva/tools/morva/schema_cmd.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "morva/internal/yaml/yaml.h"
#include "morva/tools/morva/cli.h"
#include "morva/tools/morva/commands.h"
#include "morva/tools/morva/test_registry.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::tools {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document `morva schema` prints for the test registry: the stream's own top-level fields,
// with the registry's components as the definitions.
std::string PrintedSchema() {
  // A static initialiser runs once per process, so a second call of this function does not
  // register the commands again.
  static bool registered = (RegisterStandardCommands(), true);
  (void)registered;
  const std::shared_ptr<TestEnvironment> env = TestRegistry();
  std::ostringstream out, err;
  Host host;
  host.registry = env.get();
  // The lambda holds its own reference to the registry, while host.registry is a bare pointer that
  // relies on env living until Main returns.
  host.registered = [env] { return RegisteredDocs(*env); };
  host.out = &out;
  host.err = &err;
  EXPECT_EQ(Main({"schema"}, host), 0) << err.str();
  return out.str();
}

// python3-jsonschema validates each configuration fixture, converted to JSON by our YAML layer,
// against the schema that `morva schema` prints.
TEST(SchemaPeer, JsonschemaChecksConfigurationsAgainstThePrintedSchema) {
  const vt::core::testing::TempDir dir("morva-schema");
  const std::string schema = PrintedSchema();
  ASSERT_FALSE(schema.empty());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // script opens it.
  std::ofstream(dir / "schema.json") << schema;

  const fs::path fixtures = fs::path(SCHEMA_FIXTURES_DIR);
  std::string args;
  for (const char* name :
       {"valid_full", "valid_aliases", "bad_int", "bad_unknown_field", "bad_component_name",
        "bad_missing_path", "bad_test_without_name", "bad_flat_batches", "bad_output_condition",
        "bad_two_names", "bad_unregistered_type", "bad_http_enabled", "bad_shutdown_timeout",
        "bad_logger_file", "bad_resource_field", "bad_top_level_key"}) {
    // A fixture that fails to parse or convert stops the test here, so the bad_ fixtures must
    // still be well-formed YAML and break only the schema.
    auto node = yaml::Parse(Read(fixtures / (std::string(name) + ".yaml")));
    ASSERT_TRUE(node.ok()) << name << ": " << node.error().message();
    auto json = yaml::ToJSON(**node);
    ASSERT_TRUE(json.ok()) << name << ": " << json.error().message();
    std::ofstream(dir / (std::string(name) + ".json")) << *json;
    args += " " + (dir / (std::string(name) + ".json")).string();
  }

  // Standard error is merged into the pipe so that a Python traceback shows up in the failure
  // message below.
  const std::string cmd = "/usr/bin/python3 " + (fixtures / "validate.py").string() + " " +
                          (dir / "schema.json").string() + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // The script must exit with 0 although fourteen of the sixteen fixtures are invalid; the
  // verdicts are in its output.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Lines follow the order of the names above, so a new fixture needs its line at the same place.
  // An invalid one gives the path in the document and the schema keyword that failed: max_buffer
  // is an integer field of feed, hence "type".
  EXPECT_EQ(out,
            "valid_full.json: valid\n"
            "valid_aliases.json: valid\n"
            "bad_int.json: /input/feed/max_buffer type\n"
            "bad_unknown_field.json: /output/sink additionalProperties\n"
            "bad_component_name.json: /pipeline/processors/1 additionalProperties\n"
            "bad_missing_path.json: /input/feed required\n"
            "bad_test_without_name.json: /tests/1 required\n"
            "bad_flat_batches.json: /tests/0/input_batches/0 type\n"
            "bad_output_condition.json: /tests/0/output_batches/0/0 additionalProperties\n"
            "bad_two_names.json: /input oneOf\n"
            "bad_unregistered_type.json: /input/type enum\n"
            "bad_http_enabled.json: /http/enabled type\n"
            "bad_shutdown_timeout.json: /shutdown_timeout type\n"
            "bad_logger_file.json: /logger/file/rotate_max_age_days type\n"
            "bad_resource_field.json: /output_resources/0/sink additionalProperties\n"
            "bad_top_level_key.json: / additionalProperties\n");
}

TEST(SchemaCommand, PrintsIndentedDocument) {
  std::ostringstream out, err;
  // The field has neither a default nor Optional(), which is what puts it in the "required" list
  // checked below.
  ASSERT_EQ(RunSchema({docs::FieldString("a", "")}, {}, out, err), 0);
  const std::string text = out.str();
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.find("\"required\": [\n    \"a\"\n  ]"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace morva::tools
