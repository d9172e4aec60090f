#pragma once

// What the tests of the streamed layers share: messages from texts, upstream transactions that
// record their answers, bounded takes and waits, an observability handle over local metrics, an
// in-memory buffer, and a bounded wait for a condition another thread makes true.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/log/config.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/message/transaction.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/channel.h"

namespace morva::component::testing {

template <class Cond>
bool Eventually(Cond c) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!c()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

inline message::Batch Msgs(const std::vector<std::string>& texts) {
  std::vector<message::Part> parts;
  for (const auto& t : texts) parts.emplace_back(value::Bytes(t));
  return message::Batch(std::move(parts));
}

inline std::string Text(const message::Part& p) { return std::string(p.AsBytes().view()); }

// Upstream transactions whose every answer is recorded under the first message's text.
class Upstream {
 public:
  message::Transaction Make(const std::vector<std::string>& texts) {
    std::string key = texts.front();
    return message::NewTransactionFunc(Msgs(texts),
                                       [this, key](vt::core::Context, vt::core::Error e) {
                                         return Record(this, key, std::move(e));
                                       });
  }
  std::vector<vt::core::Error> Acks(const std::string& key) {
    std::lock_guard lock(mu_);
    return acks_[key];
  }
  size_t Total() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& kv : acks_) n += kv.second.size();
    return n;
  }

 private:
  static vt::core::Task<vt::core::Error> Record(Upstream* u, std::string key, vt::core::Error e) {
    std::lock_guard lock(u->mu_);
    u->acks_[key].push_back(std::move(e));
    co_return vt::core::Error();
  }
  std::mutex mu_;
  std::map<std::string, std::vector<vt::core::Error>> acks_;
};

// A debug-level logger writing into out.
inline log::ModularPtr DebugLogger(std::shared_ptr<log::testing::CaptureOutput> out) {
  log::Config lc;
  lc.LogLevel = "DEBUG";
  auto l = log::New(std::move(out), nullptr, lc);
  return l.ok() ? *l : nullptr;
}

// The next transaction of a layer's queue, within 20 s.
inline vt::core::Result<message::Transaction> Take(const TransactionQueuePtr& q) {
  auto ctx = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(20));
  auto got = vt::core::RunSync(q->Receive(ctx.first));
  ctx.second();
  if (!got.ok()) return got.error();
  return std::move(*got);
}

// Answers t; the answer itself must not fail.
inline vt::core::Error Ack(const message::Transaction& t, vt::core::Error e) {
  return vt::core::RunSync(t.Ack(vt::core::Context(), std::move(e)));
}

// A layer's WaitForClose, within 20 s.
template <class Layer>
vt::core::Error WaitClosed(Layer& layer) {
  auto ctx = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(20));
  vt::core::Error e = vt::core::RunSync(layer.WaitForClose(ctx.first));
  ctx.second();
  return e;
}

class Obs final : public Observability {
 public:
  Obs(log::ModularPtr l, std::shared_ptr<metrics::Local> m, std::string label = "",
      std::vector<std::string> path = {})
      : log_(std::move(l)),
        metrics_(metrics::NewNamespaced(std::move(m))),
        label_(std::move(label)),
        path_(std::move(path)) {}
  std::string Label() const override { return label_; }
  log::ModularPtr Logger() const override { return log_; }
  metrics::NamespacedPtr Metrics() const override { return metrics_; }
  std::vector<std::string> Path() const override { return path_; }
  tracing::ProviderPtr Tracer() const override { return NoopObservability()->Tracer(); }

 private:
  log::ModularPtr log_;
  metrics::NamespacedPtr metrics_;
  std::string label_;
  std::vector<std::string> path_;
};

// A fake clock, local metrics and a captured log at the given level, with an observability
// handle over them.
struct Harness {
  explicit Harness(const std::string& level = "DEBUG", std::string label = "",
                   std::vector<std::string> path = {}) {
    log::Config lc;
    lc.LogLevel = level;
    auto l = log::New(out, nullptr, lc);
    if (l.ok()) obs = std::make_shared<Obs>(*l, local, std::move(label), std::move(path));
  }
  int64_t Counter(const std::string& name) { return local->GetCounters()[name]; }
  void Send(TransactionQueuePtr q, message::Transaction t) {
    vt::core::Error e = vt::core::RunSync(q->Send(vt::core::Context(), std::move(t)));
    (void)e;
  }
  // WaitForClose within 20 s.
  template <class Layer>
  vt::core::Error Wait(Layer& s) {
    return WaitClosed(s);
  }
  // Lets the earliest timer armed on the fake clock pass; how long it was (zero when none came).
  vt::core::Duration PassTimer() {
    if (!Eventually([&] { return clock.PendingTimers() > 0; })) return vt::core::Duration(0);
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

// An input the test feeds by hand through its queue.
class ManualInput final : public input::Streamed {
 public:
  ConnectionStatuses ConnectionStatus() const override { return {}; }
  TransactionQueuePtr TransactionChan() override { return q; }
  void TriggerCloseNow() override {
    closed_now++;
    q->Close();
  }
  void TriggerStopConsuming() override { stop_consuming++; }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context) override {
    co_return vt::core::Error();
  }

  TransactionQueuePtr q = std::make_shared<TransactionQueue>(0);
  std::atomic<int> closed_now{0}, stop_consuming{0};
};

// An in-memory buffer that answers each upstream transaction once the downstream result of its
// batch comes back. Reads can be scripted to fail first.
class Memory final : public buffer::ReaderWriter {
 public:
  struct Item {
    message::Batch batch;
    buffer::AckFunc upstream;
  };

  vt::core::Task<vt::core::Error> Close(vt::core::Context) override {
    closes++;
    co_return vt::core::Error();
  }
  void EndOfInput() override { q_.Close(); }
  vt::core::Task<vt::core::Result<buffer::ReadResult>> Read(vt::core::Context ctx) override {
    {
      std::lock_guard lock(mu_);
      if (!read_errors.empty()) {
        vt::core::Error e = read_errors.front();
        read_errors.pop_front();
        co_return e;
      }
    }
    vt::xsync::Received<Item> got = co_await q_.Receive(ctx);
    if (!got.ok()) {
      if (vt::core::Is(got.error(), vt::xsync::ErrChannelClosed())) co_return ErrTypeClosed();
      co_return got.error();
    }
    reads++;
    buffer::ReadResult r;
    r.batch = got->batch;
    buffer::AckFunc up = got->upstream;
    const bool twice = ack_twice;
    r.ack = [this, up, twice](vt::core::Context c, vt::core::Error e) {
      return Answer(this, up, twice, std::move(c), std::move(e));
    };
    co_return r;
  }
  vt::core::Task<vt::core::Error> Write(vt::core::Context, message::Batch b,
                                        buffer::AckFunc ack) override {
    if (fail_writes) co_return vt::core::Error("buffer full");
    Item it;
    it.batch = std::move(b);
    it.upstream = std::move(ack);
    co_return q_.TrySend(std::move(it));
  }

  // With ack_twice every upstream acknowledgement is called twice; the second must report nothing.
  std::atomic<int> closes{0}, reads{0}, second_ack_failures{0};
  std::mutex mu_;
  std::deque<vt::core::Error> read_errors;  // guarded by mu_
  bool fail_writes = false;
  bool ack_twice = false;

 private:
  static vt::core::Task<vt::core::Error> Answer(Memory* self, buffer::AckFunc up, bool twice,
                                                vt::core::Context c, vt::core::Error e) {
    vt::core::Error first = co_await up(c, e);
    if (twice) {
      vt::core::Error second = co_await up(c, e);
      if (second) self->second_ack_failures++;
    }
    co_return first;
  }
  vt::xsync::Channel<Item> q_{100};
};

}  // namespace morva::component::testing
