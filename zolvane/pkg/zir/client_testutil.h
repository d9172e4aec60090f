#pragma once

// What the client's tests share: running a call from the test thread, a hook that counts the
// client's writes, a logger that keeps its lines, and waiting for a condition with a bound.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/hooks.h"
#include "zolvane/pkg/zir/logger.h"

namespace zolvane::zir::testutil {

template <class T>
T run(Task<T> t) {
  return vt::core::RunSync(std::move(t));
}
inline void run(Task<void> t) { vt::core::RunSync(std::move(t)); }

// Every write the client makes, in order: the node and the API key.
class writeCounter final : public HookBrokerWrite, public HookBrokerRead {
 public:
  struct write {
    int32_t node;
    int16_t key;
    vt::core::TimePoint at;
  };
  explicit writeCounter(vt::core::Clock* clock = &vt::core::SystemClock()) : clock_(clock) {}

  void OnBrokerWrite(const BrokerMetadata& meta, int16_t key, int64_t, Duration, Duration,
                     const Error& err) override {
    if (err) return;
    std::lock_guard lock(mu_);
    writes_.push_back({meta.NodeID, key, clock_->Now()});
    cv_.notify_all();
  }
  void OnBrokerRead(const BrokerMetadata&, int16_t, int64_t, Duration, Duration,
                    const Error&) override {}

  int count(int16_t key) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const write& w : writes_) n += w.key == key ? 1 : 0;
    return n;
  }
  std::vector<write> of(int16_t key) const {
    std::lock_guard lock(mu_);
    std::vector<write> out;
    for (const write& w : writes_) {
      if (w.key == key) out.push_back(w);
    }
    return out;
  }
  // Waits (really: the broker answers on its own threads) until n writes of key were made.
  bool waitFor(int16_t key, int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int c = 0;
      for (const write& w : writes_) c += w.key == key ? 1 : 0;
      return c >= n;
    });
  }

 private:
  vt::core::Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<write> writes_;
};

// Keeps every line logged at or above its level.
class recordingLogger final : public Logger {
 public:
  explicit recordingLogger(LogLevel level = LogLevelDebug) : level_(level) {}
  LogLevel Level() const override { return level_; }
  void Log(LogLevel level, std::string_view msg, const KeyVals& kv) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(msg), kv});
  }
  struct line {
    LogLevel level;
    std::string msg;
    KeyVals kv;
  };
  std::vector<line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(std::string_view msg) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const line& l : lines_) n += l.msg == msg ? 1 : 0;
    return n;
  }

 private:
  LogLevel level_;
  mutable std::mutex mu_;
  std::vector<line> lines_;
};

// Writes every line to standard error; tests add it when ZIR_TEST_LOG is set.
class stderrLogger final : public Logger {
 public:
  LogLevel Level() const override { return LogLevelDebug; }
  void Log(LogLevel level, std::string_view msg, const KeyVals& kv) override {
    std::string line = std::string(LogLevelString(level)) + " " + std::string(msg);
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      line += " ";
      if (auto* k = std::any_cast<const char*>(&kv[i])) line += *k;
      line += "=";
      const std::any& v = kv[i + 1];
      if (auto* s = std::any_cast<std::string>(&v))
        line += *s;
      else if (auto* c = std::any_cast<const char*>(&v))
        line += *c;
      else if (auto* n = std::any_cast<int64_t>(&v))
        line += std::to_string(*n);
      else if (auto* n32 = std::any_cast<int32_t>(&v))
        line += std::to_string(*n32);
      else if (auto* e = std::any_cast<vt::core::Error>(&v))
        line += e->message();
      else if (auto* d = std::any_cast<vt::core::Duration>(&v))
        line += vt::core::FormatDuration(*d);
      else if (auto* b = std::any_cast<bool>(&v))
        line += *b ? "true" : "false";
      else
        line += "?";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

inline std::vector<Opt> debugOpts() {
  if (std::getenv("ZIR_TEST_LOG") == nullptr) return {};
  return {WithLogger(std::make_shared<stderrLogger>())};
}

// Polls cond until it holds or timeout passes (for effects of threads the test does not own).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Steps a fake clock by step until cond holds, bounded in steps and in real time; pause is the
// real time left between steps for the executor to catch up.
inline bool advanceUntil(vt::core::FakeClock& clock, Duration step,
                         const std::function<bool()>& cond, int maxSteps = 10000,
                         std::chrono::microseconds pause = std::chrono::microseconds(200)) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < maxSteps && !cond(); ++i) {
    if (std::chrono::steady_clock::now() > until) return false;
    clock.Advance(step);
    // Give the executor the chance to run what the step released.
    std::this_thread::sleep_for(pause);
  }
  return cond();
}

// Closes cl while stepping a fake clock: a metadata pass the client asked for may first sleep on
// that clock, and nothing else would move it.
inline bool closeStepping(const std::shared_ptr<Client>& cl, vt::core::FakeClock& clock) {
  vt::core::Event closed;
  vt::core::Spawn([](std::shared_ptr<Client> cl, vt::core::Event closed) -> Task<void> {
    co_await cl->Close();
    closed.Set();
  }(cl, closed));
  return advanceUntil(clock, std::chrono::milliseconds(5), [&] { return closed.IsSet(); });
}

}  // namespace zolvane::zir::testutil
