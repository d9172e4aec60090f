/*
 * Runs the handler over the agent's own JSON handler, with lines captured in memory and a fake
 * clock, so whole lines can be compared exactly. The fatal case runs in a child process instead
 * and is judged by exit status and standard error.
 */
#include "morva/internal/log/log_handler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/core/clock.h"

namespace morva::log {
namespace {

namespace logging = vt::logging;

// Collects the written lines in one string. The lock covers both appending and copying out, so a
// reader never sees half an append.
class Lines : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

logging::Logger AgentLogger(std::shared_ptr<Lines> out, logging::Level min) {
  // Static because the returned logger keeps a pointer to it after this function ends. No test
  // moves it, so the expected lines share one time.
  static vt::core::FakeClock clock;
  auto handler = logging::NewJSONHandler(out, logging::JSONHandlerOptions{min});
  return logging::Logger(std::make_shared<logging::StructuredLogger>(handler, &clock));
}

TEST(LogHandlerTest, WritesThroughTheAgentLoggerAtItsLevels) {
  auto out = std::make_shared<Lines>();
  // The minimum is Debug, yet the Trace call still appears, because both levels map to the agent's
  // Debug.
  ModularPtr log = NewLogHandler(AgentLogger(out, logging::LevelDebug));
  log->Trace("t %d", 1);
  log->Debug("d");
  log->Info("i %s", "x");
  log->Warn("w");
  log->Error("e %v", vt::core::Error("boom"));
  const std::string prefix = R"({"time":"2023-11-14T22:13:20Z",)";
  EXPECT_EQ(out->Text(), prefix +
                             R"("level":"DEBUG","msg":"t 1"})"
                             "\n" +
                             prefix +
                             R"("level":"DEBUG","msg":"d"})"
                             "\n" +
                             prefix +
                             R"("level":"INFO","msg":"i x"})"
                             "\n" +
                             prefix +
                             R"("level":"WARN","msg":"w"})"
                             "\n" +
                             prefix +
                             R"("level":"ERROR","msg":"e boom"})"
                             "\n");
}

TEST(LogHandlerTest, AttributesFollowTheAgentLogger) {
  auto out = std::make_shared<Lines>();
  ModularPtr log = NewLogHandler(AgentLogger(out, logging::LevelWarn));
  log->Info("below the agent's level");
  // "a" takes 1; 5 is not text, so it stands alone; "c" takes "lone"; "d" has no value left. Both
  // !BADKEY attributes survive, since attributes form a list and not a map.
  ModularPtr derived = log->With("a", 1, 5, "c", "lone", "d")->WithFields({{"k", "v"}});
  derived->Warn("fields");
  // The first logger still writes no attributes: deriving left it unchanged.
  log->Warn("plain");
  const std::string prefix = R"({"time":"2023-11-14T22:13:20Z",)";
  EXPECT_EQ(out->Text(), prefix +
                             R"("level":"WARN","msg":"fields","a":1,"!BADKEY":5,"c":"lone",)"
                             R"("!BADKEY":"d","k":"v"})"
                             "\n" +
                             prefix +
                             R"("level":"WARN","msg":"plain"})"
                             "\n");
}

// The handler writes to standard error because that is the stream EXPECT_EXIT matches. The pattern
// leaves out the time, as this logger is given no fake clock.
TEST(LogHandlerTest, FatalLogsAtErrorAndExits) {
  EXPECT_EXIT(
      {
        auto handler = logging::NewJSONHandler(logging::StderrWriter(),
                                               logging::JSONHandlerOptions{logging::LevelInfo});
        ModularPtr log =
            NewLogHandler(logging::Logger(std::make_shared<logging::StructuredLogger>(handler)));
        log->Fatal("cannot go on: %d", 7);
      },
      ::testing::ExitedWithCode(1), R"("level":"ERROR","msg":"cannot go on: 7")");
}

}  // namespace
}  // namespace morva::log
