// The `wasm` processor inside `morva run`: lines from standard input pass through the C test
// module and come out on standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/core/test_temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the command through the shell and returns its standard output.
std::string Output(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.rfind("level=", 0) != 0) out.push_back(line);
  }
  return out;
}

class WasmE2ETest : public ::testing::Test {
 protected:
  std::vector<std::string> Run(const std::string& function, const std::string& input,
                               const std::string& after = "") {
    fs::path conf = dir_ / "stream.yaml";
    fs::path in = dir_ / "in.txt";
    std::ofstream(conf) << "input:\n  stdin: {}\npipeline:\n  processors:\n    - wasm:\n"
                        << "        module_path: " << WASM_TEST_MODULES << "/msg.wasm\n"
                        << "        function: " << function << "\n"
                        << after << "output:\n  stdout: {}\nlogger:\n  level: none\n";
    std::ofstream(in) << input;
    int status = -1;
    std::string out = Output("timeout 120 " + Quoted(MORVA_BINARY) + " run -c " +
                                 Quoted(conf.string()) + " < " + Quoted(in.string()),
                             &status);
    EXPECT_EQ(status, 0) << out;
    return Lines(out);
  }

  vt::core::testing::TempDir dir_{"morva_wasm_e2e"};
};

TEST_F(WasmE2ETest, UpperCasesEachLine) {
  EXPECT_THAT(Run("process", "hello\nworld\n"),
              ::testing::UnorderedElementsAre("HELLO", "WORLD"));
}

// A message the module cannot write back is marked failed; the error is visible downstream.
TEST_F(WasmE2ETest, FailedMessagesCarryTheHostFunctionError) {
  std::string mark =
      "    - mapping: 'root = if errored() { \"failed: \" + error() } else { content() }'\n";
  // The pipeline's threads may hand the two messages on in either order.
  EXPECT_THAT(Run("bad_address", "one\nbad\n", mark),
              ::testing::UnorderedElementsAre(
                  "ONE", "failed: failed to read out-bound memory: prevented read"));
}

}  // namespace
