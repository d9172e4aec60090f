/*
 * Drives the tool through Main with a test registry and a fixed environment, then compares exit
 * code, output and error text. Lint and echo are table tests over fixture files, where a
 * configuration is paired with the text it should print. The remaining tests cover the template
 * loader, registered commands and unusable files. The tool's registry is shared by every test in
 * the process, so what one test registers is visible to those after it.
 */
#include "morva/tools/morva/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/tarquish/startup.h"
#include "morva/tools/morva/test_components.h"

namespace morva::tools {
namespace {

const std::string kDir = MORVA_CLI_TESTDATA;

struct ToolRun {
  int code = 0;
  std::string out;
  std::string err;
};

// The tool's main with the stand-in components and a fixed environment; the fixture directory
// is cut from what it prints, so expectations name files as they are committed.
ToolRun RunTool(std::vector<std::string> args) {
  static const vt::core::Error started = tarquish::Start(tarquish::DefaultSteps());
  EXPECT_FALSE(started) << started.message();
  static const TestRegistry* registry = new TestRegistry();
  // EMPTY is set but has no text, to tell it apart from a name that is not set at all.
  std::map<std::string, std::string> vars = {{"SET", "value"}, {"EMPTY", ""}};
  std::ostringstream out, err;
  Host host;
  host.registry = registry;
  host.env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  host.out = &out;
  host.err = &err;
  ToolRun r;
  r.code = Main(args, host);
  // Removes every occurrence, since one line can name the file twice. With kDir as /d, "/d/a.yaml:
  // failed to open /d/a.yaml" becomes "a.yaml: failed to open a.yaml".
  auto strip = [](std::string s) {
    const std::string prefix = kDir + "/";
    for (size_t p; (p = s.find(prefix)) != std::string::npos;) s.erase(p, prefix.size());
    return s;
  };
  r.out = strip(out.str());
  r.err = strip(err.str());
  return r;
}

// A missing fixture fails the test but does not stop it, and the text is then empty.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(kDir + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct LintCase {
  std::vector<std::string> flags;
  std::string file;      // the configuration
  std::string expected;  // what `lint` prints
};

class LintFixtures : public ::testing::TestWithParam<LintCase> {};

// The expected exit code follows from the fixture: an empty one means no findings and 0, any text
// means 1. Findings belong on the output stream, so the error stream must stay empty.
TEST_P(LintFixtures, PrintsEveryFindingAtItsPosition) {
  const LintCase& c = GetParam();
  std::vector<std::string> args = {"lint"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  args.push_back(kDir + "/" + c.file);
  ToolRun r = RunTool(args);
  const std::string want = ReadFixture(c.expected);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.code, want.empty() ? 0 : 1);
  EXPECT_EQ(r.err, "");
}

// The label and deprecation files are each run with and without their flag, so the flag alone
// accounts for the difference. Without it, deprecated.yaml shares the expectation of clean.yaml.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, LintFixtures,
    ::testing::Values(LintCase{{}, "clean.yaml", "clean.lint"},
                      LintCase{{}, "components.yaml", "components.lint"},
                      LintCase{{}, "fields.yaml", "fields.lint"},
                      LintCase{{}, "mapping.yaml", "mapping.lint"},
                      LintCase{{}, "labels.yaml", "labels.lint"},
                      LintCase{{"--labels"}, "labels.yaml", "labels_required.lint"},
                      LintCase{{}, "deprecated.yaml", "clean.lint"},
                      LintCase{{"--deprecated"}, "deprecated.yaml", "deprecated.lint"},
                      LintCase{{}, "env.yaml", "env.lint"},
                      LintCase{{}, "tests.yaml", "tests.lint"}),
    [](const ::testing::TestParamInfo<LintCase>& info) {
      // Test names must be unique and may not contain dots. The index separates rows that share an
      // expected file: clean.lint gives clean_0 and clean_6, and the --labels row becomes
      // labels_required_flagged_5.
      std::string name = info.param.expected.substr(0, info.param.expected.find('.'));
      return name + (info.param.flags.empty() ? "" : "_flagged") + "_" + std::to_string(info.index);
    });

struct EchoCase {
  std::string file;
  std::string expected_out;
  std::string expected_err;
};

class EchoFixtures : public ::testing::TestWithParam<EchoCase> {};

// An empty expected_out means that nothing may be printed, and is not looked up as a fixture. A
// non-empty expected_err implies exit code 1.
TEST_P(EchoFixtures, PrintsTheSanitisedTree) {
  const EchoCase& c = GetParam();
  ToolRun r = RunTool({"echo", kDir + "/" + c.file});
  EXPECT_EQ(r.out, c.expected_out.empty() ? "" : ReadFixture(c.expected_out));
  EXPECT_EQ(r.err, c.expected_err);
  EXPECT_EQ(r.code, c.expected_err.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, EchoFixtures,
    ::testing::Values(EchoCase{"secrets.yaml", "secrets.echo", ""},
                      EchoCase{"skeleton.yaml", "skeleton.echo", ""},
                      // A half-scrubbed tree is never shown: only the error, which names the
                      // secret's type and not its value.
                      EchoCase{"secret_number.yaml", "",
                               "secret_number.yaml: failed to scrub a secret field: expected "
                               "string value, got number\n"}),
    [](const ::testing::TestParamInfo<EchoCase>& info) {
      // The name is the file's stem alone, so a configuration can appear only once in this table.
      return info.param.file.substr(0, info.param.file.find('.'));
    });

TEST(Tool, TemplatesGoThroughTheRegisteredLoader) {
  // Has to run while no loader is registered. The refusal comes before the template is opened, so
  // t.yaml need not exist.
  ToolRun none = RunTool({"lint", "--template", "t.yaml"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "templates are not supported by this build\n");

  std::vector<std::string> seen;
  RegisterTemplateLoader([&seen](const std::string& path, Host&, std::vector<docs::Lint>& lints) {
    seen.push_back(path);
    docs::Lint l;
    l.Line = 4;
    l.Column = 2;
    l.What = "test 'a' failed";
    lints.push_back(l);
    return vt::core::Error();
  });
  ToolRun r = RunTool({"lint", "--template", "t.yaml", kDir + "/clean.yaml"});
  // Clears the loader because it refers to the local vector, which is gone once this test returns,
  // while the registry lives on.
  RegisterTemplateLoader(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"t.yaml"});
  // The only line comes from the loader, prefixed with the template's path; clean.yaml is linted
  // in the same run and adds none.
  EXPECT_EQ(r.out, "t.yaml: (4,2) test 'a' failed\n");
  EXPECT_EQ(r.code, 1);
}

TEST(Tool, RegisteredCommandsAreDispatchedAndListed) {
  // This command stays registered after the test. The usage text below lists every registered
  // command, so registering another one in this binary can change what is expected here.
  RegisterCommand("schema", "schema", [](const std::vector<std::string>& args, Host& host) {
    *host.out << "schema " << args.size() << "\n";
    return 0;
  });
  ToolRun r = RunTool({"schema", "x"});
  // One argument, because the command word is removed before the command is called.
  EXPECT_EQ(r.out, "schema 1\n");
  EXPECT_EQ(r.code, 0);
  ToolRun bad = RunTool({"nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "unknown command nope\n"
            "usage: morva lint [--deprecated] [--labels] [--template F]... FILE...\n"
            "       morva echo FILE\n"
            "       morva schema\n");
}

TEST(Tool, UnreadableAndBrokenFilesAreReported) {
  ToolRun missing = RunTool({"lint", kDir + "/does_not_exist.yaml"});
  EXPECT_EQ(missing.code, 1);
  // A file that cannot be opened is a finding on the output stream with exit code 1, not a usage
  // error. Its path shows twice, once as the line's prefix and once in the message.
  EXPECT_EQ(missing.out, "does_not_exist.yaml: failed to open does_not_exist.yaml\n");
  ToolRun broken = RunTool({"lint", kDir + "/broken.yaml"});
  EXPECT_EQ(broken.code, 1);
  // Only the prefix is compared, which leaves the wording of the parser's message open.
  EXPECT_EQ(broken.out.rfind("broken.yaml: ", 0), 0u) << broken.out;
}

}  // namespace
}  // namespace morva::tools
