#pragma once

// One micro-batcher per key, so that only requests of the same key are batched together. A
// batcher is made the first time its key is asked for and removed once it has not been asked
// for during an idle period; the keys are spread over shards, each with its own lock, map and
// clean-up task.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/batcher/batcher.h"
#include "pkg/maphash/hasher.h"
#include "pkg/xsync/fatal.h"

namespace vt::batcher {

template <class K, class Req, class Resp>
class BatcherHolder {
 public:
  virtual ~BatcherHolder() = default;
  virtual std::shared_ptr<Batcher<Req, Resp>> GetBatcher(const K& key) = 0;
};

struct BatchHolderConfig {
  core::Duration CleanEvery{0};         // 0: 5 s
  core::Duration MaxInactivePeriod{0};  // 0: 5 s
  batcher::BatcherConfig BatcherConfig;
  std::string Name;  // required
  bool LogBatcherShutdowns = false;
};

template <class K, class Req, class Resp>
using KeyedBatchFn = std::function<core::Task<core::Error>(
    core::Context ctx, K key, std::vector<BatchPtr<Req, Resp>> batches)>;

namespace internal {

template <class K, class Req, class Resp>
class BatchersHolderShard : public std::enable_shared_from_this<BatchersHolderShard<K, Req, Resp>> {
 public:
  using BatcherPtr = std::shared_ptr<Batcher<Req, Resp>>;

  BatchersHolderShard(core::Context shutdown, instrumentation::Scope scope,
                      BatchHolderConfig config, KeyedBatchFn<K, Req, Resp> fn, core::Clock& clock)
      : shutdown_(std::move(shutdown)),
        scope_(std::move(scope)),
        config_(std::move(config)),
        batchFn_(std::move(fn)),
        clock_(clock) {
    if (config_.Name.empty()) xsync::Fatal("name cannot be empty");
    if (config_.CleanEvery == core::Duration(0)) config_.CleanEvery = std::chrono::seconds(5);
    if (config_.MaxInactivePeriod == core::Duration(0)) {
      config_.MaxInactivePeriod = std::chrono::seconds(5);
    }
  }

  void Start() { core::Spawn(CleanLoop(this->shared_from_this())); }

  BatcherPtr Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = batcherByKey_.find(key);
    if (it == batcherByKey_.end()) {
      KeyedBatchFn<K, Req, Resp> fn = batchFn_;
      CallBatchFn<Req, Resp> flush = [fn, key](core::Context ctx,
                                               std::vector<BatchPtr<Req, Resp>> batches) {
        return fn(std::move(ctx), key, std::move(batches));
      };
      BatcherPtr b = NewBatcher<Req, Resp>(scope_, config_.BatcherConfig, config_.Name,
                                           std::move(flush), clock_);
      auto run = core::WithCancelCause(shutdown_);
      core::Spawn(RunBatcher(b, run.first));
      it = batcherByKey_.emplace(key, Wrapper{b, clock_.Now(), run.second}).first;
    }
    it->second.lastUsed = clock_.Now();
    return it->second.batcher;
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return batcherByKey_.size();
  }

  void MaybeCleanup() {
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = batcherByKey_.size();
    }
    std::vector<std::pair<K, Wrapper>> removed;
    removed.reserve(n * 3 / 2);
    core::TimePoint now = clock_.Now();
    {
      std::lock_guard lock(mu_);
      for (auto it = batcherByKey_.begin(); it != batcherByKey_.end();) {
        if (it->second.lastUsed + config_.MaxInactivePeriod < now) {
          removed.emplace_back(it->first, it->second);
          it = batcherByKey_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [key, w] : removed) {
      if (config_.LogBatcherShutdowns) {
        scope_.Logger().Info(shutdown_, core::Sprintf("removing unused batcher for key %v", key));
      }
      w.cc(core::Error("closed"));
    }
  }

 private:
  struct Wrapper {
    BatcherPtr batcher;
    core::TimePoint lastUsed;
    core::CancelCauseFunc cc;
  };

  static core::Task<void> RunBatcher(BatcherPtr b, core::Context ctx) {
    core::Error err = co_await b->Run(ctx);
    if (err && !core::Is(err, core::Kind::kCanceled) && !core::Is(err, core::ErrCanceled())) {
      xsync::Fatal(core::Sprintf("error running batcher: %v", err));
    }
    co_return;
  }

  static core::Task<void> CleanLoop(std::shared_ptr<BatchersHolderShard> self) {
    for (;;) {
      core::Error slept =
          co_await xsync::AwaitSleep(self->shutdown_, self->config_.CleanEvery, self->clock_);
      if (slept) break;
      self->MaybeCleanup();
    }
    self->scope_.Logger().Debug(self->shutdown_, "shutting down batchers cleaner");
    co_return;
  }

  core::Context shutdown_;
  instrumentation::Scope scope_;
  BatchHolderConfig config_;
  KeyedBatchFn<K, Req, Resp> batchFn_;
  core::Clock& clock_;
  std::mutex mu_;
  std::map<K, Wrapper> batcherByKey_;
};

}  // namespace internal

template <class K, class Req, class Resp>
class ShardedBatchersHolder final : public BatcherHolder<K, Req, Resp> {
 public:
  using Shard = internal::BatchersHolderShard<K, Req, Resp>;

  // num_shards must be at least 1; an empty config.Name stops the process.
  ShardedBatchersHolder(core::Context shutdown, instrumentation::Scope scope,
                        BatchHolderConfig config, KeyedBatchFn<K, Req, Resp> fn, int num_shards,
                        core::Clock& clock = core::SystemClock()) {
    if (num_shards < 1) xsync::Fatal("numShards must be at least 1");
    for (int i = 0; i < num_shards; ++i) {
      shards_.push_back(std::make_shared<Shard>(shutdown, scope, config, fn, clock));
    }
    hasher_ = std::make_unique<maphash::Hasher<K>>(maphash::NewHasher<K>());
    for (auto& s : shards_) s->Start();
  }

  std::shared_ptr<Batcher<Req, Resp>> GetBatcher(const K& key) override {
    uint64_t h;
    {
      std::lock_guard lock(mu_);
      h = hasher_->Hash(key);
    }
    return shards_[h % shards_.size()]->Get(key);
  }

  // For tests: the shard of a key and the number of live batchers.
  size_t ShardOf(const K& key) {
    std::lock_guard lock(mu_);
    return hasher_->Hash(key) % shards_.size();
  }
  size_t Size() {
    size_t n = 0;
    for (auto& s : shards_) n += s->Size();
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Shard>> shards_;
  std::unique_ptr<maphash::Hasher<K>> hasher_;
};

}  // namespace vt::batcher
