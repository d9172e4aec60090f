// Every document of the JSON Schema test suite through the codec, checked against jq, an
// independent reader and printer, and against simdjson's strict parser.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"
#include "pkg/core/test_temp_dir.h"

extern char** environ;

namespace morva::value {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// jq's sorted, compact rendering of each file, one line per file; empty when jq did not run.
std::string Jq(const std::vector<std::string>& files) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {"jq", "-S", "-c", "."};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "jq", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, n);
  close(fds[0]);
  if (rc != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

TEST(JSONSuiteTest, EveryDocumentRoundTripsAsJqAndSimdjsonRead) {
  const fs::path suite = JSON_SCHEMA_SUITE_DIR;
  ASSERT_TRUE(fs::is_directory(suite)) << suite << " is missing (scripts/setup installs it)";
  const vt::core::testing::TempDir scratch("morva_json_suite");
  simdjson::dom::parser strict;
  std::vector<std::string> inputs, jq_files;
  for (const auto& entry : fs::recursive_directory_iterator(suite)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const std::string in = ReadAll(entry.path());
    auto v = DecodeJSON(in);
    ASSERT_TRUE(v.ok()) << entry.path() << ": " << v.error().message();
    auto out = EncodeJSON(*v);
    ASSERT_TRUE(out.ok()) << entry.path() << ": " << out.error().message();

    // Our output reads back to the same value and encodes to the same text.
    auto again = DecodeJSON(*out);
    ASSERT_TRUE(again.ok()) << entry.path();
    EXPECT_TRUE(ICompare(*v, *again)) << entry.path();
    EXPECT_EQ(*EncodeJSON(*again), *out) << entry.path();

    // simdjson refuses integers beyond 64 bits (the suite's bignum documents), in its input and
    // in ours alike; everything else it must read.
    simdjson::dom::element doc;
    const auto in_code = strict.parse(in).get(doc);
    EXPECT_EQ(strict.parse(*out).get(doc), in_code) << entry.path();
    if (in_code != simdjson::SUCCESS) {
      EXPECT_EQ(in_code, simdjson::NUMBER_ERROR) << entry.path();
    }

    const fs::path ours = scratch / (std::to_string(inputs.size()) + ".json");
    std::ofstream(ours, std::ios::binary) << *out;
    inputs.push_back(entry.path().string());
    jq_files.push_back(entry.path().string());
    jq_files.push_back(ours.string());
  }
  ASSERT_FALSE(inputs.empty()) << "no documents under " << suite;

  // jq prints each file on one line: the original's line and ours must be the same.
  const std::string printed = Jq(jq_files);
  ASSERT_FALSE(printed.empty()) << "jq failed";
  std::vector<std::string> lines;
  std::istringstream lines_in(printed);
  for (std::string line; std::getline(lines_in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), jq_files.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(lines[2 * i], lines[2 * i + 1]) << inputs[i];
}

}  // namespace
}  // namespace morva::value
