#pragma once

// Test doubles of the composing components' tests: a scripted running output that records what
// it took and answers each transaction from its script (fail k times, fail particular messages
// with a batch error, hold transactions until released, or take nothing at all), an output
// behind an archive processor, and upstream transactions whose every answer is recorded.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/output/test_util.h"
#include "morva/internal/component/output/with_pipeline.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/processor_archive.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/pipeline/processor.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::pure::testing {

using component::testing::Eventually;
using component::testing::Msgs;
using component::testing::Text;

using component::output::testing::Contents;

class ScriptedOutput final : public component::output::Streamed,
                             public std::enable_shared_from_this<ScriptedOutput> {
 public:
  explicit ScriptedOutput(std::string name = "") : name(std::move(name)) {}

  std::string name;
  int fail_times = 0;  // the first k transactions fail with `failure`
  vt::core::Error failure = vt::core::Error("scripted failure");
  std::map<std::string, vt::core::Error> fail_message;  // such messages fail in a batch error
  bool take_nothing = false;                            // never receives from its queue
  std::atomic<bool> hold{false};  // takes transactions but answers only after Release
  bool scribble = false;          // overwrites each message it took with its name, after noting it
  std::atomic<int> receives{0};   // receives started, the waiting one included

  component::ConnectionStatuses ConnectionStatus() const override { return {}; }
  vt::core::Error Consume(component::TransactionQueuePtr q) override {
    std::lock_guard lock(mu_);
    if (q_) return component::ErrAlreadyStarted();
    q_ = q;
    vt::core::Spawn(Loop(shared_from_this(), q));
    return vt::core::Error();
  }
  void TriggerCloseNow() override { sig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await sig_.WaitForHasStopped(std::move(ctx));
  }

  void Release() { gate_.Set(); }
  // What it took, in order ("contents" per transaction).
  std::vector<std::string> Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  // The batches it took, for metadata checks.
  std::vector<message::Batch> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t TakenCount() {
    std::lock_guard lock(mu_);
    return taken_.size();
  }
  bool Closed() const { return sig_.IsHasStoppedSignalled(); }

 private:
  static vt::core::Task<void> Loop(std::shared_ptr<ScriptedOutput> self,
                                   component::TransactionQueuePtr q) {
    auto hard = self->sig_.HardStopCtx(vt::core::Context());
    for (;;) {
      if (self->take_nothing) {
        (void)co_await vt::xsync::AwaitEvent(self->sig_.HardStopEvent(), vt::core::Context());
        break;
      }
      self->receives.fetch_add(1);
      vt::xsync::Received<message::Transaction> got = co_await q->Receive(hard.first);
      if (!got.ok()) break;
      message::Transaction t = std::move(*got);
      vt::core::Error result = self->Decide(t.Payload);
      if (self->hold) {
        vt::core::Error held = co_await vt::xsync::AwaitEvent(self->gate_, hard.first);
        if (held) break;
      }
      (void)co_await t.Ack(hard.first, result);
    }
    hard.second();
    self->sig_.TriggerHasStopped();
  }

  vt::core::Error Decide(message::Batch& b) {
    std::lock_guard lock(mu_);
    taken_.push_back(Contents(b));
    batches_.push_back(scribble ? b.ShallowCopy() : b);
    if (scribble) {
      for (size_t i = 0; i < b.Len(); ++i)
        b.Get(static_cast<int64_t>(i)).SetBytes(value::Bytes::Copy(name));
    }
    if (fail_times > 0) {
      --fail_times;
      return failure;
    }
    std::shared_ptr<batch::Error> be;
    for (size_t i = 0; i < b.Len(); ++i) {
      auto it = fail_message.find(Text(b.At(i)));
      if (it == fail_message.end()) continue;
      if (!be) be = std::make_shared<batch::Error>(b, it->second);
      be->Failed(static_cast<int64_t>(i), it->second);
    }
    return be ? be->ToError() : vt::core::Error();
  }

  std::mutex mu_;
  component::TransactionQueuePtr q_;
  std::vector<std::string> taken_;
  std::vector<message::Batch> batches_;
  vt::core::Event gate_;
  shutdown::Signaller sig_;
};

// out behind an `archive` processor of format "lines", as an output's own processors: each batch
// reaches out packed into one message.
inline component::output::StreamedPtr BehindArchive(component::output::StreamedPtr out) {
  (void)Env();
  vt::core::Result<component::processor::V1Ptr> archive = NewArchiveProcessor(
      Conf(ArchiveProcessorSpec(), R"({"format":"lines"})"), manager::mock::NewManager());
  EXPECT_TRUE(archive.ok()) << archive.error().message();
  component::processor::V1Ptr proc = *archive;
  vt::core::Result<component::output::StreamedPtr> wrapped = component::output::WrapWithPipelines(
      std::move(out), {[proc]() -> vt::core::Result<component::processor::PipelinePtr> {
        return component::processor::PipelinePtr(pipeline::NewProcessor({proc}));
      }});
  EXPECT_TRUE(wrapped.ok()) << wrapped.error().message();
  return *wrapped;
}

// Upstream transactions whose every answer is recorded, in the order the answers came.
using Answers = component::output::testing::AckRecorder;

inline void SendTo(const component::TransactionQueuePtr& q, message::Transaction t) {
  vt::core::Error e = vt::core::RunSync(q->Send(vt::core::Context(), std::move(t)));
  EXPECT_FALSE(e) << e.message();
}

// Sends the transactions on q in order from a task of its own, for layers that take them only
// once something downstream reads.
inline void SendLater(component::TransactionQueuePtr q, std::vector<message::Transaction> ts) {
  vt::core::Spawn([](component::TransactionQueuePtr q,
                     std::vector<message::Transaction> ts) -> vt::core::Task<void> {
    for (auto& t : ts) (void)co_await q->Send(vt::core::Context(), std::move(t));
  }(std::move(q), std::move(ts)));
}
inline void SendLater(component::TransactionQueuePtr q, message::Transaction t) {
  std::vector<message::Transaction> ts;
  ts.push_back(std::move(t));
  SendLater(std::move(q), std::move(ts));
}

template <class Layer>
vt::core::Error WaitClosed(Layer& layer) {
  return component::testing::WaitClosed(layer);
}

}  // namespace morva::impl::pure::testing
