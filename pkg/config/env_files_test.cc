#include "pkg/config/env_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/core/test_temp_dir.h"

namespace vt::config {
namespace {

namespace fs = std::filesystem;

class EnvFilesTest : public ::testing::Test {
 protected:
  using Error = core::Error;
  void SetUp() override {
    // Each test starts without the directory: Write makes what a test needs.
    fs::remove_all(base_);
    for (const char* k : {"REGION", "ENVIRONMENT", "VT_EF_A", "VT_EF_B", "VT_EF_C", "VT_EF_EMPTY",
                          "VT_EF_COMMON"}) {
      unsetenv(k);
    }
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = base_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  std::string Env(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "<unset>";
  }
  Error Load(const std::string& service = "svc") {
    tried_.clear();
    return LoadConfig(
        [this](std::string_view msg, std::string_view key, std::string_view value) {
          if (msg == "trying to load env file") tried_.emplace_back(value);
          // The value of an exported variable never reaches the log.
          EXPECT_TRUE(key == "path" || key == "key");
        },
        base_.string(), service);
  }
  const core::testing::TempDir scratch_{"vt_envfiles"};
  const fs::path base_ = scratch_.path();
  std::vector<std::string> tried_;
};

TEST_F(EnvFilesTest, PrecedenceAndCommonFolder) {
  setenv("REGION", "us-east-1", 1);
  setenv("ENVIRONMENT", "prod_z", 1);
  setenv("VT_EF_EMPTY", "", 1);
  Write("config/svc/us-east-1/prod/z/env", "VT_EF_A=most-specific\n");
  Write("config/svc/us-east-1/env", "VT_EF_A=region\nVT_EF_B=region\n");
  Write("config/svc/env", "# comment\n\nVT_EF_B=service\nVT_EF_C=a=b\nVT_EF_EMPTY=filled\n");
  Write("config/common/env", "VT_EF_C=common\nVT_EF_COMMON=\"quoted\" # kept\n");
  ASSERT_FALSE(Load());
  EXPECT_EQ(Env("VT_EF_A"), "most-specific");
  EXPECT_EQ(Env("VT_EF_B"), "region");
  EXPECT_EQ(Env("VT_EF_C"), "a=b");
  EXPECT_EQ(Env("VT_EF_EMPTY"), "");  // present (empty) variables are left alone
  EXPECT_EQ(Env("VT_EF_COMMON"), "\"quoted\" # kept");
  ASSERT_EQ(tried_.size(), 8u);
  EXPECT_EQ(tried_[0], (base_ / "config/svc/us-east-1/prod/z/env").string());
  EXPECT_EQ(tried_[7], (base_ / "config/common/env").string());
}

// Each variable a file exports reaches the runtime hook once, with the value that was exported;
// a variable the process already had is neither exported nor applied; a value the hook refuses
// fails the load.
TEST_F(EnvFilesTest, ExportedVariablesReachTheRuntimeHook) {
  setenv("VT_EF_B", "from-process", 1);
  Write("config/svc/env", "VT_EF_A=service\nVT_EF_B=service\n");
  Write("config/common/env", "VT_EF_A=common\nVT_EF_C=common\n");
  std::vector<std::pair<std::string, std::string>> applied;
  auto hook = [&](const std::string& key, const std::string& value) -> Error {
    applied.emplace_back(key, value);
    if (value == "refused") return Error("bad value for " + key);
    return {};
  };
  ASSERT_FALSE(LoadConfig(nullptr, base_.string(), "svc", hook));
  const std::vector<std::pair<std::string, std::string>> want = {{"VT_EF_A", "service"},
                                                                 {"VT_EF_C", "common"}};
  EXPECT_EQ(applied, want);

  unsetenv("VT_EF_A");
  unsetenv("VT_EF_C");
  Write("config/svc/env", "VT_EF_A=refused\n");
  Error err = LoadConfig(nullptr, base_.string(), "svc", hook);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to load service env file: error loading region/environment specific "
            "configuration file: " +
                (base_ / "config/svc/env").string() + ", err: bad value for VT_EF_A");
}

TEST_F(EnvFilesTest, WithoutRegionEachFolderFileIsTriedFourTimes) {
  Write("config/svc/env", "VT_EF_A=1\n");
  ASSERT_FALSE(Load());
  ASSERT_EQ(tried_.size(), 8u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tried_[i], (base_ / "config/svc/env").string());
  EXPECT_EQ(Env("VT_EF_A"), "1");
}

TEST_F(EnvFilesTest, BadLinesFailWithTheirText) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"VT_EF_A\n", "empty value in env file: VT_EF_A"},
      {"=x\n", "empty key in env file: =x"},
      {"VT_EF_A=   \n", "empty value in env file: VT_EF_A="},
  };
  for (const auto& c : cases) {
    Write("config/svc/env", c.content);
    Error e = Load();
    ASSERT_TRUE(e) << c.want;
    std::string path = (base_ / "config/svc/env").string();
    EXPECT_EQ(e.message(),
              "failed to load service env file: error loading "
              "region/environment specific configuration file: " +
                  path + ", err: " + c.want);
  }
}

TEST_F(EnvFilesTest, OverLongLineIsAnError) {
  Write("config/svc/env", "VT_EF_A=" + std::string(70000, 'x') + "\n");
  EXPECT_TRUE(Load());
  EXPECT_EQ(Env("VT_EF_A"), "<unset>");
}

TEST_F(EnvFilesTest, PathsCannotEscapeTheConfigFolder) {
  Write("secret/env", "VT_EF_A=leaked\n");
  setenv("REGION", "..", 1);
  EXPECT_TRUE(Load());
  setenv("REGION", "a/../../..", 1);
  EXPECT_TRUE(Load());
  unsetenv("REGION");
  EXPECT_TRUE(Load("../secret"));
  EXPECT_EQ(Env("VT_EF_A"), "<unset>");
}

TEST_F(EnvFilesTest, ParseKeepsEverythingAfterTheFirstEquals) {
  auto m = ParseEnvFile("export KEY=v\nK2 = 'x'\nK2=later\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("export KEY"), "v");
  EXPECT_EQ(m->at("K2"), "later");
}

TEST(JoinCleanTest, Table) {
  EXPECT_EQ(JoinClean({"/a", "", "b", "", "env"}), "/a/b/env");
  EXPECT_EQ(JoinClean({"/a//b/./c/..", "env"}), "/a/b/env");
  EXPECT_EQ(JoinClean({"a", "../..", "x"}), "../x");
}

}  // namespace
}  // namespace vt::config
