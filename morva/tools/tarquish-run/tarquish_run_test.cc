// Runs the tarquish-run executable over the fixtures of testdata/: NAME.tq with the messages of
// NAME.input must print exactly NAME.want on standard output (and NAME.err on standard error,
// when that file exists, with exit status 1).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kTestdata = TARQUISH_RUN_TESTDATA;

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the executable with args (each quoted, none holds a quote) in dir, input on stdin.
Outcome Start(const fs::path& dir, const std::vector<std::string>& args, const std::string& input) {
  // One directory per process: the runner may start these tests side by side.
  const fs::path tmp =
      fs::path(::testing::TempDir()) / ("tarquish_run." + std::to_string(::getpid()));
  fs::create_directories(tmp);
  Write(tmp / "in", input);
  std::string cmd = "cd " + Quoted(dir.string()) + " && " + Quoted(TARQUISH_RUN_BINARY);
  for (const std::string& a : args) cmd += " " + Quoted(a);
  cmd += " <" + Quoted((tmp / "in").string()) + " >" + Quoted((tmp / "out").string()) + " 2>" +
         Quoted((tmp / "err").string());
  Outcome r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Read(tmp / "out");
  r.err = Read(tmp / "err");
  return r;
}

TEST(TarquishRunTest, FixtureMappingsPrintExactly) {
  for (const std::string name :
       {"statements", "if_else", "maps", "from", "matches", "raw", "bad"}) {
    const fs::path want = kTestdata / (name + ".want");
    SCOPED_TRACE(name);
    const fs::path err = kTestdata / (name + ".err");
    // Run from elsewhere: imports resolve from the mapping file's directory.
    Outcome r = Start(fs::temp_directory_path(), {(kTestdata / (name + ".tq")).string()},
                      Read(kTestdata / (name + ".input")));
    EXPECT_EQ(r.out, Read(want));
    if (fs::exists(err)) {
      EXPECT_EQ(r.status, 1);
      // The path printed is the one given on the command line.
      std::string e = Read(err);
      const std::string dir = "TESTDATA/";
      for (size_t at; (at = e.find(dir)) != std::string::npos;) {
        e.replace(at, dir.size(), kTestdata.string() + "/");
      }
      EXPECT_EQ(r.err, e);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(TarquishRunTest, InterpolatedField) {
  Outcome r =
      Start(kTestdata,
            {"--field", "${! this.a } of ${! batch_size() } ${{! kept }} ${! this.a.uppercase() }"},
            "{\"a\":\"x\"}\n{\"a\":2}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "x of 2 ${! kept } X\n"
            "Error(\"expected string value, got number from field `this.a` (2)\")\n");

  Outcome bad = Start(kTestdata, {"--field", "a ${! this.a "}, "{}\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "--field: line 1 char 14: required: expected end of expression\n  |\n"
            "1 | a ${! this.a \n  |              ^---\n");
}

TEST(TarquishRunTest, UsageAndUnreadableFiles) {
  EXPECT_EQ(Start(kTestdata, {}, "").status, 2);
  EXPECT_EQ(Start(kTestdata, {"--field"}, "").status, 2);
  Outcome missing = Start(kTestdata, {"no-such-file.tq"}, "{}\n");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
