#pragma once

// Test doubles shared by the output layers' tests: a scripted sink that records what it wrote,
// an acknowledgement recorder, and an observability handle over local metrics and a captured log.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/log/config.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::component::output::testing {

template <class Cond>
bool Eventually(Cond c) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!c()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

inline std::string Text(const message::Part& p) { return std::string(p.AsBytes().view()); }

// The messages' contents joined with ",".
inline std::string Contents(const message::Batch& b) {
  std::string out;
  for (size_t i = 0; i < b.Len(); ++i) {
    if (i) out += ",";
    out += Text(b.At(i));
  }
  return out;
}

inline message::Batch MakeBatch(const std::vector<std::string>& msgs) {
  std::vector<message::Part> parts;
  for (const auto& m : msgs) parts.emplace_back(value::Bytes(m));
  return message::Batch(std::move(parts));
}

// A sink answering each Connect and WriteBatch from its script (then success), optionally
// failing the writes of particular messages. A write may be held until Release.
class ScriptedSink final : public AsyncSink {
 public:
  std::deque<vt::core::Error> connects;                 // results of Connect, in order
  std::deque<vt::core::Error> writes;                   // results of WriteBatch, in order
  std::map<std::string, vt::core::Error> fail_message;  // a batch holding it fails with this
  bool hold_writes = false;
  // When set, decides the result of every write (after fail_message and writes).
  std::function<vt::core::Error(const message::Batch&)> write_fn;

  vt::core::Task<vt::core::Error> Connect(vt::core::Context) override {
    std::lock_guard lock(mu);
    ++connect_calls;
    if (connects.empty()) co_return vt::core::Error();
    vt::core::Error e = connects.front();
    connects.pop_front();
    co_return e;
  }

  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch b) override {
    vt::core::Event gate;
    {
      std::lock_guard lock(mu);
      ++write_calls;
      gate = gate_;
      if (!hold_writes) gate.Set();
    }
    vt::core::Error held = co_await vt::xsync::AwaitEvent(gate, ctx);
    if (held) co_return held;
    std::lock_guard lock(mu);
    std::string c = Contents(b);
    for (const auto& [m, e] : fail_message) {
      if (c.find(m) != std::string::npos) co_return e;
    }
    if (!writes.empty()) {
      vt::core::Error e = writes.front();
      writes.pop_front();
      if (e) co_return e;
    }
    if (write_fn) {
      vt::core::Error e = write_fn(b);
      if (e) co_return e;
    }
    written.push_back(c);
    co_return vt::core::Error();
  }

  vt::core::Task<vt::core::Error> Close(vt::core::Context) override {
    std::lock_guard lock(mu);
    ++closes;
    co_return vt::core::Error();
  }

  void Release() { gate_.Set(); }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu);
    return written;
  }
  int WriteCalls() {
    std::lock_guard lock(mu);
    return write_calls;
  }
  int Closes() {
    std::lock_guard lock(mu);
    return closes;
  }

  std::mutex mu;
  int connect_calls = 0, write_calls = 0, closes = 0;
  std::vector<std::string> written;

 private:
  vt::core::Event gate_;
};

// Records every acknowledgement of the transactions it makes, by name.
class AckRecorder {
 public:
  message::Transaction Make(const std::string& name, const std::vector<std::string>& msgs) {
    return message::NewTransactionFunc(MakeBatch(msgs),
                                       [this, name](vt::core::Context, vt::core::Error e) {
                                         Record(name, e);
                                         return Done();
                                       });
  }
  void Record(const std::string& name, const vt::core::Error& e) {
    std::lock_guard lock(mu_);
    acks_.push_back(name + (e ? ":" + e.message() : ":ok"));
    errs_[name].push_back(e);
  }
  std::vector<std::string> Acks() {
    std::lock_guard lock(mu_);
    return acks_;
  }
  std::vector<vt::core::Error> ErrorsOf(const std::string& name) {
    std::lock_guard lock(mu_);
    return errs_[name];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return acks_.size();
  }

 private:
  static vt::core::Task<vt::core::Error> Done() { co_return vt::core::Error(); }

  std::mutex mu_;
  std::vector<std::string> acks_;
  std::map<std::string, std::vector<vt::core::Error>> errs_;
};

class Obs final : public Observability {
 public:
  Obs(log::ModularPtr l, std::shared_ptr<metrics::Local> m)
      : log_(std::move(l)), metrics_(metrics::NewNamespaced(std::move(m))) {}
  std::string Label() const override { return "out"; }
  log::ModularPtr Logger() const override { return log_; }
  metrics::NamespacedPtr Metrics() const override { return metrics_; }
  std::vector<std::string> Path() const override { return {"output"}; }
  tracing::ProviderPtr Tracer() const override { return NoopObservability()->Tracer(); }

 private:
  log::ModularPtr log_;
  metrics::NamespacedPtr metrics_;
};

// A fake clock, local metrics and a captured log at the given level.
struct Harness {
  explicit Harness(const std::string& level = "DEBUG") {
    log::Config lc;
    lc.LogLevel = level;
    auto l = log::New(out, nullptr, lc);
    EXPECT_TRUE(l.ok());
    obs = std::make_shared<Obs>(*l, local);
  }
  int64_t Counter(const std::string& name) { return local->GetCounters()[name]; }
  void Send(TransactionQueuePtr q, message::Transaction t) {
    EXPECT_FALSE(vt::core::RunSync(q->Send(vt::core::Context(), std::move(t))));
  }
  vt::core::Error Wait(Streamed& s) {
    auto ctx = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(10));
    vt::core::Error e = vt::core::RunSync(s.WaitForClose(ctx.first));
    ctx.second();
    return e;
  }
  // Lets the earliest timer armed on the fake clock pass; how long it was.
  vt::core::Duration PassTimer() {
    EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
    vt::core::Duration d = *clock.NextDue() - clock.Now();
    clock.Advance(d);
    return d;
  }

  vt::core::FakeClock clock;
  std::shared_ptr<metrics::Local> local = metrics::NewLocal(&clock);
  std::shared_ptr<log::testing::CaptureOutput> out =
      std::make_shared<log::testing::CaptureOutput>();
  std::shared_ptr<Obs> obs;
};

}  // namespace morva::component::output::testing
