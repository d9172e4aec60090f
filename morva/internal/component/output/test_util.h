#pragma once

// Test doubles shared by the output layers' tests: a scripted sink that records what it wrote,
// an acknowledgement recorder, and an observability handle over local metrics and a captured log.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/log/config.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::component::output::testing {

using component::testing::Eventually;
using component::testing::Harness;
using component::testing::Obs;
using component::testing::Text;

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
  return component::testing::Msgs(msgs);
}

// A sink answering each Connect and WriteBatch from its script (then success), optionally
// failing the writes of particular messages. A write may be held until Release.
class ScriptedSink final : public AsyncSink {
 public:
  std::deque<vt::core::Error> connects;                 // results of Connect, in order
  std::deque<vt::core::Error> writes;                   // results of WriteBatch, in order
  std::map<std::string, vt::core::Error> fail_message;  // a batch holding it fails with this
  bool hold_writes = false;
  bool immediate = false;  // writes are made at once (WriteBatchNow), not as tasks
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
    co_return DecideLocked(b);
  }

  // With `immediate` (and writes not held), every write is made here.
  std::optional<vt::core::Error> WriteBatchNow(const vt::core::Context&,
                                               const message::Batch& b) override {
    std::lock_guard lock(mu);
    if (!immediate || hold_writes) return std::nullopt;
    ++write_calls;
    ++immediate_calls;
    return DecideLocked(b);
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
  int connect_calls = 0, write_calls = 0, immediate_calls = 0, closes = 0;
  std::vector<std::string> written;

 private:
  vt::core::Error DecideLocked(const message::Batch& b) {
    std::string c = Contents(b);
    for (const auto& [m, e] : fail_message) {
      if (c.find(m) != std::string::npos) return e;
    }
    if (!writes.empty()) {
      vt::core::Error e = writes.front();
      writes.pop_front();
      if (e) return e;
    }
    if (write_fn) {
      vt::core::Error e = write_fn(b);
      if (e) return e;
    }
    written.push_back(c);
    return vt::core::Error();
  }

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

}  // namespace morva::component::output::testing
