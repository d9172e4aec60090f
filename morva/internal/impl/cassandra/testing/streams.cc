#include "morva/internal/impl/cassandra/testing/streams.h"

#include <mutex>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/cassandra/register.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/log/logger.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/executor.h"

namespace morva::impl::cassandra::testing {

using namespace std::chrono_literals;
namespace service = morva::pub::service;

class Logs final : public log::Output {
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

service::EnvironmentPtr TestEnv() {
  (void)service::StartMappingOnce();
  static bundle::EnvironmentPtr reg = bundle::Environment::New();
  static service::EnvironmentPtr env = [] {
    auto e = std::make_shared<service::Environment>(service::EnvironmentOver(*reg));
    (void)pure::RegisterPure(*e);
    (void)service::testplugins::RegisterAll(*e);
    (void)RegisterCassandra(*e);
    return e;
  }();
  return env;
}

namespace {
vt::core::Task<void> runIn(std::shared_ptr<service::Stream> s,
                           std::shared_ptr<std::promise<std::string>> p) {
  vt::core::Context bg = vt::core::Context::Background();
  vt::core::Error err = co_await s->Run(bg);
  p->set_value(err ? err.message() : "");
}
}  // namespace

RunningStream::RunningStream(const std::string& yaml) : logs_(std::make_shared<Logs>()) {
  service::StreamBuilder b(TestEnv());
  log::Config lc;
  lc.LogLevel = "DEBUG";
  auto logger = log::New(logs_, nullptr, lc);
  if (!logger.ok()) {
    buildError_ = logger.error().message();
    return;
  }
  b.SetLogger(service::WrapLogger(*logger));
  if (vt::core::Error err = b.SetYAML(yaml)) {
    buildError_ = err.message();
    return;
  }
  vt::core::Result<std::shared_ptr<service::Stream>> s = vt::core::RunSync(b.Build());
  if (!s.ok()) {
    buildError_ = s.error().message();
    return;
  }
  stream_ = *s;
  auto p = std::make_shared<std::promise<std::string>>();
  done_ = p->get_future().share();
  vt::core::Spawn(runIn(stream_, p));
}

RunningStream::~RunningStream() { Stop(); }

bool RunningStream::WaitEnded(std::chrono::milliseconds limit) {
  if (!stream_) return true;
  return done_.wait_for(limit) == std::future_status::ready;
}

std::string RunningStream::RunError() {
  if (!stream_) return buildError_;
  return done_.get();
}

void RunningStream::Stop() {
  if (!stream_ || stopped_) return;
  stopped_ = true;
  std::pair<vt::core::Context, vt::core::CancelFunc> ctx =
      vt::core::WithTimeout(vt::core::Context::Background(), 20s);
  (void)vt::core::RunSync(stream_->Stop(ctx.first));
  ctx.second();
  done_.wait_for(20s);
}

std::string RunningStream::Log() const { return logs_->Text(); }

}  // namespace morva::impl::cassandra::testing
