#pragma once

// Scripted connectors for driving the real layers end to end: a reader that hands out numbered
// messages and checks every acknowledgement it gets against what the sink has written, a sink
// that fails writes by a seeded script and records every message it did write, and a processor
// that splits batches.
//
// Messages are "m<id>" with ids counting from 0. A reader's batch is one source transaction; it
// succeeds rightly only when every message that the processors kept (see Kept) is in the sink's
// written set at the moment the success arrives.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/processor/interface.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::pipeline::stress {

inline int Id(const message::Part& p) {
  std::string t(p.AsBytes().view());
  return std::stoi(t.substr(1));
}

// Each message into a batch of its own.
class SplitAll final : public component::processor::V1 {
 public:
  vt::core::Task<vt::core::Error> Close(vt::core::Context) override { co_return vt::core::Error(); }
  vt::core::Task<vt::core::Result<std::vector<message::Batch>>> ProcessBatch(
      vt::core::Context, message::Batch b) override {
    std::vector<message::Batch> out;
    for (size_t i = 0; i < b.Len(); ++i) {
      message::Batch one;
      one.Append(b.Get(static_cast<int64_t>(i)));
      out.push_back(std::move(one));
    }
    co_return out;
  }
};

// The sink: each write succeeds, fails whole, fails some of its messages (a batch error naming
// them; the others are written), or reports a lost connection, as its seeded script says. A
// message flagged as failed by a processor is never written: a write holding one fails at least
// that message. A held write waits until its context ends and fails with its error.
class StressSink final : public component::output::AsyncSink {
 public:
  struct Odds {
    int fail_whole = 0;     // in 100 writes
    int fail_some = 0;      // in 100 writes
    int not_connected = 0;  // in 100 writes
    int connect_fails = 0;  // in 100 connects
    int hold_after = -1;    // once this many writes are answered, every further one is held
  };

  StressSink(unsigned seed, Odds odds) : rng_(seed), odds_(odds) {}

  vt::core::Task<vt::core::Error> Connect(vt::core::Context) override {
    std::lock_guard lock(mu_);
    ++connects_;
    if (Roll() < odds_.connect_fails) co_return vt::core::Error("sink unreachable");
    co_return vt::core::Error();
  }

  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch b) override {
    bool held = false;
    {
      std::lock_guard lock(mu_);
      held = odds_.hold_after >= 0 && writes_ >= odds_.hold_after;
      if (held) ++holding_;
    }
    if (held) {
      (void)co_await vt::xsync::AwaitEvent(ctx.Done(), vt::core::Context());
      std::lock_guard lock(mu_);
      --holding_;
      co_return ctx.Err();
    }
    std::lock_guard lock(mu_);
    ++writes_;
    if (ctx.Err()) co_return ctx.Err();
    const int roll = Roll();
    if (roll < odds_.not_connected) co_return component::ErrNotConnected();
    std::vector<bool> failed(b.Len(), false);
    bool any = false;
    for (size_t i = 0; i < b.Len(); ++i) {
      if (b.At(i).ErrorGet()) failed[i] = any = true;
    }
    const int what = Roll();
    if (what < odds_.fail_whole) co_return vt::core::Error("sink refused");
    if (what < odds_.fail_whole + odds_.fail_some && b.Len() > 0) {
      failed[Roll() % b.Len()] = true;
      any = true;
    }
    if (!any) {
      for (size_t i = 0; i < b.Len(); ++i) written_.insert(Id(b.At(i)));
      co_return vt::core::Error();
    }
    // Some messages fail: the others are written and the error names the failed ones.
    batch::Error be = batch::NewError(b, vt::core::Error("sink rejected some"));
    for (size_t i = 0; i < b.Len(); ++i) {
      if (failed[i]) {
        be.Failed(static_cast<int64_t>(i),
                  vt::core::Error("sink rejected m" + std::to_string(Id(b.At(i)))));
      } else {
        written_.insert(Id(b.At(i)));
      }
    }
    co_return be.ToError();
  }

  vt::core::Task<vt::core::Error> Close(vt::core::Context) override {
    std::lock_guard lock(mu_);
    ++closes_;
    co_return vt::core::Error();
  }

  // Whether every id is written, and the first that is not.
  bool AllWritten(const std::vector<int>& ids, int* missing) {
    std::lock_guard lock(mu_);
    for (int id : ids) {
      if (!written_.count(id)) {
        *missing = id;
        return false;
      }
    }
    return true;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // Writes answered by the script (held ones not counted).
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Writes held now.
  int Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }

 private:
  int Roll() { return static_cast<int>(rng_() % 100); }

  std::mutex mu_;
  std::mt19937 rng_;  // guarded by mu_
  Odds odds_;
  std::set<int> written_;
  int connects_ = 0, writes_ = 0, closes_ = 0, holding_ = 0;
};

// What the reader records of its transactions' answers.
class Ledger {
 public:
  // kept: which ids the processors keep (the rest are dropped and count as delivered).
  Ledger(std::shared_ptr<StressSink> sink, std::function<bool(int)> kept)
      : sink_(std::move(sink)), kept_(std::move(kept)) {}

  void Sent(int tx, std::vector<int> ids) {
    std::lock_guard lock(mu_);
    ids_[tx] = std::move(ids);
  }
  void Answer(int tx, const vt::core::Error& e) {
    std::lock_guard lock(mu_);
    std::vector<vt::core::Error>& got = answers_[tx];
    got.push_back(e);
    if (got.size() == 2) problems_.push_back("tx " + std::to_string(tx) + " answered twice");
    if (e) return;
    std::vector<int> want;
    for (int id : ids_[tx]) {
      if (kept_(id)) want.push_back(id);
    }
    int missing = -1;
    if (!sink_->AllWritten(want, &missing)) {
      problems_.push_back("tx " + std::to_string(tx) + " succeeded before m" +
                          std::to_string(missing) + " was written");
    }
  }

  std::vector<std::string> Problems() {
    std::lock_guard lock(mu_);
    return problems_;
  }
  size_t SentCount() {
    std::lock_guard lock(mu_);
    return ids_.size();
  }
  size_t Answered() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  // Per transaction sent: its answers.
  std::map<int, std::vector<vt::core::Error>> Answers() {
    std::lock_guard lock(mu_);
    std::map<int, std::vector<vt::core::Error>> out;
    for (const auto& kv : ids_) {
      auto it = answers_.find(kv.first);
      out[kv.first] = it == answers_.end() ? std::vector<vt::core::Error>{} : it->second;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<StressSink> sink_;
  std::function<bool(int)> kept_;
  std::map<int, std::vector<int>> ids_;
  std::map<int, std::vector<vt::core::Error>> answers_;
  std::vector<std::string> problems_;
};

// The reader: `transactions` batches of 1 to 4 messages (numbered in order), then the end of
// input; with endless set it never ends and, past its script, keeps making batches. Now and then
// a read fails or reports a lost connection, as its seeded script says.
class StressSource final : public component::input::Async {
 public:
  StressSource(unsigned seed, int transactions, bool endless, std::shared_ptr<Ledger> ledger)
      : rng_(seed), left_(transactions), endless_(endless), ledger_(std::move(ledger)) {}

  vt::core::Task<vt::core::Error> Connect(vt::core::Context) override {
    std::lock_guard lock(mu_);
    ++connects_;
    co_return vt::core::Error();
  }

  vt::core::Task<vt::core::Result<component::input::ReadResult>> ReadBatch(
      vt::core::Context) override {
    std::lock_guard lock(mu_);
    if (left_ <= 0 && !endless_) co_return component::ErrTypeClosed();
    const int roll = static_cast<int>(rng_() % 100);
    if (roll < 3) co_return vt::core::Error("source hiccup");
    if (roll < 5) co_return component::ErrNotConnected();
    --left_;
    const int tx = next_tx_++;
    std::vector<int> ids;
    std::vector<message::Part> parts;
    for (int n = 1 + static_cast<int>(rng_() % 4); n > 0; --n) {
      ids.push_back(next_id_);
      parts.emplace_back(value::Bytes("m" + std::to_string(next_id_++)));
    }
    ledger_->Sent(tx, ids);
    component::input::ReadResult r;
    r.batch = message::Batch(std::move(parts));
    std::shared_ptr<Ledger> ledger = ledger_;
    r.ack = [ledger, tx](vt::core::Context, vt::core::Error e) {
      return Answered(ledger, tx, std::move(e));
    };
    co_return r;
  }

  vt::core::Task<vt::core::Error> Close(vt::core::Context) override {
    std::lock_guard lock(mu_);
    ++closes_;
    co_return vt::core::Error();
  }

  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  static vt::core::Task<vt::core::Error> Answered(std::shared_ptr<Ledger> ledger, int tx,
                                                  vt::core::Error e) {
    ledger->Answer(tx, e);
    co_return vt::core::Error();
  }

  std::mutex mu_;
  std::mt19937 rng_;  // guarded by mu_
  int left_;
  bool endless_;
  std::shared_ptr<Ledger> ledger_;
  int next_tx_ = 0, next_id_ = 0;
  int connects_ = 0, closes_ = 0;
};

}  // namespace morva::pipeline::stress
