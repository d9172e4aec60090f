/*
 * Builds streams from YAML over an environment with a registry of its own and runs them, either to
 * their end on the calling thread or in the background. RunningStream's constructor goes through
 * logger, YAML, build and start; the first failure puts its text in buildError_ and leaves stream_
 * null, which the waiting and stopping methods read as "nothing is running". The background run
 * hands its error text over through a promise, and done_ is the shared future on it.
 */
#include "morva/public/service/teststreams/streams.h"

#include <mutex>
#include <utility>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/log/logger.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/executor.h"

namespace morva::pub::service::teststreams {

using namespace std::chrono_literals;

namespace {

// The environment keeps the registry it runs over alive.
struct EnvironmentOverOwnRegistry {
  // env is built from *reg, not from r, which has been moved from by then. That needs reg declared
  // before env: members are initialised in declaration order and destroyed in reverse, so the
  // registry also outlives env.
  explicit EnvironmentOverOwnRegistry(bundle::EnvironmentPtr r)
      : reg(std::move(r)), env(EnvironmentOver(*reg)) {}
  bundle::EnvironmentPtr reg;
  Environment env;
};

// Both pointers are taken by value so that the coroutine's frame owns them: the stream and the
// promise last until the run has ended, even if the RunningStream that started it is gone.
vt::core::Task<void> RunIn(std::shared_ptr<Stream> s,
                           std::shared_ptr<std::promise<std::string>> p) {
  vt::core::Error err = co_await s->Run(vt::core::Context::Background());
  p->set_value(err ? err.message() : "");
}

}  // namespace

EnvironmentPtr NewTestEnvironment(const std::function<vt::core::Error(Environment&)>& add,
                                  const std::function<vt::core::Error(Environment&)>& first) {
  (void)StartMappingOnce();
  auto holder = std::make_shared<EnvironmentOverOwnRegistry>(bundle::Environment::New());
  // An aliasing pointer: it points at the env member but shares ownership of holder, so a copy of
  // it keeps the registry alive too.
  EnvironmentPtr env(holder, &holder->env);
  if (first) (void)first(*env);
  (void)impl::pure::RegisterPure(*env);
  (void)testplugins::RegisterAll(*env);
  if (add) (void)add(*env);
  return env;
}

vt::core::Error BuildAndRun(EnvironmentPtr env, const std::string& yaml) {
  StreamBuilder b(std::move(env));
  if (vt::core::Error err = b.SetYAML(yaml)) return err;
  vt::core::Result<std::shared_ptr<Stream>> s = vt::core::RunSync(b.Build());
  if (!s.ok()) return s.error();
  return vt::core::RunSync((*s)->Run(vt::core::Context::Background()));
}

// Written to by the running stream while a test reads it, hence the mutex, and Text() returns a
// copy instead of a reference.
class RunningStream::LogLines final : public log::Output {
 public:
  vt::core::Error Write(std::string_view lines) override {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(lines);
    return vt::core::Error();
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

RunningStream::RunningStream(EnvironmentPtr env, const std::string& yaml, Logs logs) {
  StreamBuilder b(std::move(env));
  if (logs == Logs::kKept) {
    logs_ = std::make_shared<LogLines>();
    log::Config lc;
    lc.LogLevel = "DEBUG";
    vt::core::Result<std::shared_ptr<log::Logger>> logger = log::New(logs_, nullptr, lc);
    if (!logger.ok()) {
      buildError_ = logger.error().message();
      return;
    }
    b.SetLogger(WrapLogger(*logger));
  }
  if (vt::core::Error err = b.SetYAML(yaml)) {
    buildError_ = err.message();
    return;
  }
  vt::core::Result<std::shared_ptr<Stream>> s = vt::core::RunSync(b.Build());
  if (!s.ok()) {
    buildError_ = s.error().message();
    return;
  }
  stream_ = *s;
  auto p = std::make_shared<std::promise<std::string>>();
  // Shared, because get() on a plain future works once, while RunError() and EndError() may both
  // read the result, or read it twice.
  done_ = p->get_future().share();
  vt::core::Spawn(RunIn(stream_, p));
}

RunningStream::~RunningStream() { Stop(); }

// Seeing the end sets stopped_, so a later Stop(), the destructor's included, returns at once.
bool RunningStream::WaitEnded(std::chrono::milliseconds limit) {
  if (!stream_) return true;
  if (done_.wait_for(limit) != std::future_status::ready) return false;
  stopped_ = true;
  return true;
}

std::string RunningStream::RunError() {
  if (!stream_) return buildError_;
  return done_.get();
}

std::string RunningStream::EndError(std::chrono::milliseconds limit) {
  if (!WaitEnded(limit)) return "still running";
  return RunError();
}

// Stops at most once: a later call returns "". The result is the stop's own error; the run's error
// stays readable through RunError().
std::string RunningStream::Stop() {
  if (!stream_ || stopped_) return "";
  stopped_ = true;
  std::pair<vt::core::Context, vt::core::CancelFunc> ctx =
      vt::core::WithTimeout(vt::core::Context::Background(), 20s);
  vt::core::Error err = vt::core::RunSync(stream_->Stop(ctx.first));
  ctx.second();
  done_.wait_for(20s);
  return err ? err.message() : "";
}

std::string RunningStream::Log() const { return logs_ ? logs_->Text() : ""; }

}  // namespace morva::pub::service::teststreams
