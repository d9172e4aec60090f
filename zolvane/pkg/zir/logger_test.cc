#include "zolvane/pkg/zir/logger.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/logging/handler.h"
#include "zolvane/pkg/sasl/plain/plain.h"
#include "zolvane/pkg/sasl/scram/scram.h"
#include "zolvane/pkg/zir/agent_logger.h"
#include "zolvane/pkg/zir/options.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;

struct Line {
  LogLevel level;
  std::string msg;
};

class Recording final : public Logger {
 public:
  LogLevel Level() const override { return level; }
  void Log(LogLevel l, std::string_view msg, const KeyVals&) override {
    lines.push_back({l, std::string(msg)});
  }
  LogLevel level = LogLevelInfo;
  std::vector<Line> lines;
};

TEST(Logger, LevelNames) {
  struct {
    LogLevel level;
    const char* name;
  } cases[] = {{0, "NONE"},  {1, "ERROR"}, {2, "WARN"},  {3, "INFO"},
               {4, "DEBUG"}, {5, "NONE"},  {-1, "NONE"}, {127, "NONE"}};
  for (const auto& c : cases) EXPECT_EQ(LogLevelString(c.level), c.name) << int(c.level);
}

TEST(Logger, WrappedLoggerFiltersByTheCurrentInnerLevel) {
  auto inner = std::make_shared<Recording>();
  wrappedLogger w(inner);
  EXPECT_EQ(w.Level(), LogLevelInfo);
  for (LogLevel l : {LogLevelError, LogLevelWarn, LogLevelInfo, LogLevelDebug}) {
    w.Log(l, LogLevelString(l), {});
  }
  ASSERT_EQ(inner->lines.size(), 3u);
  EXPECT_EQ(inner->lines.back().msg, "INFO");
  inner->level = LogLevelDebug;  // asked again on every call
  w.Log(LogLevelDebug, "now", {});
  EXPECT_EQ(inner->lines.back().msg, "now");

  wrappedLogger none(nullptr);
  EXPECT_EQ(none.Level(), LogLevelNone);
  none.Log(LogLevelError, "dropped", {});  // nothing to write to, and no crash
  nopLogger nop;
  EXPECT_EQ(nop.Level(), LogLevelNone);
}

class CaptureWriter final : public vt::logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::shared_ptr<Logger> AgentLogger(const std::shared_ptr<CaptureWriter>& w,
                                    vt::logging::Level min) {
  return NewAgentLogger(vt::logging::Logger(std::make_shared<vt::logging::StructuredLogger>(
      vt::logging::NewJSONHandler(w, vt::logging::JSONHandlerOptions{min}))));
}

TEST(AgentLogger, KeepsLevelsAndKeyValues) {
  auto w = std::make_shared<CaptureWriter>();
  auto logger = AgentLogger(w, vt::logging::LevelInfo);
  EXPECT_EQ(logger->Level(), LogLevelInfo);
  EXPECT_EQ(AgentLogger(w, vt::logging::LevelDebug)->Level(), LogLevelDebug);
  EXPECT_EQ(AgentLogger(w, vt::logging::LevelError)->Level(), LogLevelError);
  EXPECT_EQ(AgentLogger(w, vt::logging::LevelNone)->Level(), LogLevelNone);

  logger->Log(LogLevelDebug, "dropped", {});
  logger->Log(
      LogLevelWarn, "produce partition load error",
      {std::string("broker"), std::string("seed_0"), std::string("partition"), int32_t{3},
       std::string("err"), Error("boom"), std::string("wait"), Duration(1500ms),
       std::string("topics"), std::vector<std::string>{"a", "b"}, std::string("retry"), true});
  ASSERT_EQ(w->lines.size(), 1u);
  const std::string& line = w->lines[0];
  EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"msg\":\"produce partition load error\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"broker\":\"seed_0\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"partition\":3"), std::string::npos) << line;
  EXPECT_NE(line.find("\"err\":\"boom\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"topics\":[\"a\",\"b\"]"), std::string::npos) << line;
  EXPECT_NE(line.find("\"retry\":true"), std::string::npos) << line;
}

// Option values logged as JSON show the mechanism names and never a password or key material.
TEST(AgentLogger, SecretsNeverPrint) {
  auto w = std::make_shared<CaptureWriter>();
  auto logger = AgentLogger(w, vt::logging::LevelDebug);
  auto built =
      BuildCfg({SASL({sasl::plain::Auth{"", "alice", "pl41n-secret"}.AsMechanism(),
                      sasl::scram::Auth{"", "bob", "scr4m-secret", "", false}.AsSha512Mechanism()}),
                DialTLSConfig(TLSConfig{.cert_pem = "-----BEGIN CERTIFICATE-----",
                                        .key_pem = "-----BEGIN PRIVATE KEY----- k3y-m4terial"})});
  ASSERT_TRUE(built.ok()) << built.error().message();
  logger->Log(LogLevelInfo, "client options",
              {std::string("sasl"), OptValue(*built, "SASL"), std::string("tls"),
               OptValue(*built, "DialTLSConfig"), std::string("fn"), OptValue(*built, "Dialer")});
  ASSERT_EQ(w->lines.size(), 1u);
  const std::string& line = w->lines[0];
  EXPECT_NE(line.find("\"sasl\":[\"PLAIN\",\"SCRAM-SHA-512\"]"), std::string::npos) << line;
  EXPECT_NE(line.find("key set: yes"), std::string::npos) << line;
  for (const char* secret : {"pl41n-secret", "scr4m-secret", "k3y-m4terial", "PRIVATE KEY"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
}

}  // namespace
}  // namespace zolvane::zir
