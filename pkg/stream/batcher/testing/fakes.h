#pragma once

// Fakes of the batcher's collaborators for tests and benchmarks: an in-memory object store, a
// stand-in control plane that hands out file IDs and assigns offsets per partition the way the
// control plane does, and a recording metadata cache.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/stream/batcher/interfaces.h"
#include "pkg/xsync/wait.h"

namespace vt::stream::batcher::testing {

// Keeps every uploaded object. An upload can be held until released, or failed, by key.
class MemStore : public ObjectStore {
 public:
  struct Upload {
    std::string bucket_url;
    std::string key;
    int64_t part_size_hint = 0;
  };

  core::Task<core::Error> PutBytes(core::Context ctx, std::string bucket_url, std::string key,
                                   std::shared_ptr<FileBytes> value,
                                   int64_t part_size_hint) override {
    std::optional<core::Event> gate;
    core::Error fail;
    {
      std::lock_guard lock(mu_);
      uploads_.push_back({bucket_url, key, part_size_hint});
      if (hold_all_ || holds_.count(key)) {
        auto slot = gates_.try_emplace(key);
        gate = slot.first->second;
      }
      auto f = failures_.find(key);
      if (f != failures_.end()) fail = f->second;
    }
    cv_.notify_all();
    if (gate) {
      core::Error err = co_await xsync::AwaitEvent(*gate, ctx);
      if (err) {
        value->Close();
        co_return err;
      }
    }
    if (fail) {
      value->Close();
      co_return fail;
    }
    std::string bytes(value->Bytes());
    value->Close();
    {
      std::lock_guard lock(mu_);
      objects_[key] = std::move(bytes);
      ++completed_;
    }
    cv_.notify_all();
    co_return core::Error();
  }

  // Uploads of keys with this file ID wait until ReleaseFile (or their context ends).
  void HoldAll(bool on) {
    std::lock_guard lock(mu_);
    hold_all_ = on;
  }
  void Hold(const std::string& key) {
    std::lock_guard lock(mu_);
    holds_.insert(key);
  }
  void Release(const std::string& key) {
    core::Event ev;
    {
      std::lock_guard lock(mu_);
      ev = gates_[key];
      holds_.erase(key);
    }
    ev.Set();
  }
  void Fail(const std::string& key, core::Error err) {
    std::lock_guard lock(mu_);
    failures_[key] = std::move(err);
  }

  // Waits (at most 10 s) until uploads of at least n distinct keys have started (hedged
  // attempts of one key count once).
  bool WaitUploadsStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::set<std::string> keys;
      for (const auto& u : uploads_) keys.insert(u.key);
      return keys.size() >= n;
    });
  }
  std::vector<Upload> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::map<std::string, std::string> Objects() const {
    std::lock_guard lock(mu_);
    return objects_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Upload> uploads_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, core::Event> gates_;
  std::set<std::string> holds_;
  std::map<std::string, core::Error> failures_;
  bool hold_all_ = false;
  size_t completed_ = 0;
};

// The control plane's side of file IDs and commits: consecutive file IDs from 1, offsets per
// (stream, shard) in commit order, every batch successful. Answers can be replaced per call.
class FakeControlPlane : public StreamClient {
 public:
  using Answer = std::function<core::Result<streampb::PutFileBatchResponse>(
      const streampb::PutFileBatchRequest&, FakeControlPlane&)>;

  explicit FakeControlPlane(std::string vci = "vci_test") : vci_(std::move(vci)) {}

  core::Task<core::Result<uint64_t>> NextFileID(core::Context ctx) override {
    if (ctx.IsDone()) co_return ctx.Err();
    core::Error refused;
    {
      std::lock_guard lock(mu_);
      refused = file_id_error_;
    }
    if (refused) co_return refused;
    co_return next_file_id_.fetch_add(1);
  }

  core::Task<core::Result<streampb::PutFileBatchResponse>> PutFileBatch(
      core::Context ctx, std::shared_ptr<const streampb::PutFileBatchRequest> req) override {
    Answer answer;
    std::optional<core::Event> gate;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(*req);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.erase(answers_.begin());
      }
      if (hold_commits_) gate = commit_gate_;
    }
    cv_.notify_all();
    if (gate) {
      core::Error err = co_await xsync::AwaitEvent(*gate, ctx);
      if (err) co_return err;
    }
    if (ctx.IsDone()) co_return ctx.Err();
    if (answer) co_return answer(*req, *this);
    co_return Assign(*req);
  }

  std::string VirtualClusterID() const override { return vci_; }

  // What the control plane answers for a commit: offsets per partition in request order.
  streampb::PutFileBatchResponse Assign(const streampb::PutFileBatchRequest& req) {
    std::lock_guard lock(mu_);
    streampb::PutFileBatchResponse resp;
    for (const auto& r : req.requests()) {
      const auto& md = r.file_metadata();
      auto* out = resp.add_responses();
      resp.add_errors();
      for (int i = 0; i < md.stream_ids_size(); ++i) {
        auto key = std::make_pair(md.stream_ids(i), md.shard_ids(i));
        uint64_t& next = next_offset_[key];
        out->add_offsets(next);
        out->add_extended_first_offsets(0);
        out->add_outcomes(streampb::OUTCOME_SUCCESS);
        next += md.counts(i);
      }
    }
    return resp;
  }

  // The next commit calls are answered by these, in order.
  void PushAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  void HoldCommits(bool on) {
    core::Event release;
    {
      std::lock_guard lock(mu_);
      hold_commits_ = on;
      if (!on) release = std::exchange(commit_gate_, core::Event());
    }
    if (!on) release.Set();
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  std::vector<streampb::PutFileBatchRequest> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void SetNextFileID(uint64_t id) { next_file_id_ = id; }
  // File IDs are refused with err until it is cleared.
  void FailFileIDs(core::Error err) {
    std::lock_guard lock(mu_);
    file_id_error_ = std::move(err);
  }

 private:
  const std::string vci_;
  std::atomic<uint64_t> next_file_id_{1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<streampb::PutFileBatchRequest> calls_;
  std::vector<Answer> answers_;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> next_offset_;
  bool hold_commits_ = false;
  core::Event commit_gate_;
  core::Error file_id_error_;
};

class RecordingCache : public MetadataCache {
 public:
  void DeleteToken(cache::Token token) override {
    std::lock_guard lock(mu_);
    deleted_.push_back(token);
  }
  std::vector<cache::Token> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<cache::Token> deleted_;
};

}  // namespace vt::stream::batcher::testing
