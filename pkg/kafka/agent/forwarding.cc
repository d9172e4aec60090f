#include "pkg/kafka/agent/forwarding.h"

#include <optional>

#include "pkg/core/sprintf.h"
#include "pkg/kafka/server/waits.h"
#include "pkg/logging/logger.h"

namespace vt::kafka::agent {

struct KafkaBatcher::Item {
  core::Context ctx;
  streampb::KafkaRequest req;
  size_t cost = 0;
  core::Event done;
  std::mutex mu;
  std::optional<core::Result<streampb::KafkaResponse>> result;
  void Settle(core::Result<streampb::KafkaResponse> r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(r);
    }
    done.Set();
  }
};

struct KafkaBatcher::Key {
  std::mutex mu;
  std::vector<std::shared_ptr<Item>> items;
  size_t cost = 0;
  std::shared_ptr<core::Timer> timer;
  // Batched calls of this key sent and not yet answered.
  int in_flight = 0;
};

namespace {

core::Task<void> CallBatch(std::shared_ptr<ForwardingClient> client,
                           std::vector<std::shared_ptr<KafkaBatcher::Item>> items) {
  // Items whose context has ended are failed and left out; the call's budget is the longest
  // remaining one of the rest.
  std::vector<std::shared_ptr<KafkaBatcher::Item>> keep;
  std::optional<core::TimePoint> latest;
  for (auto& it : items) {
    if (core::Error e = it->ctx.Err()) {
      if (core::Is(e, core::ErrDeadlineExceeded())) {
        it->Settle(core::Errorf("context expired in batcher: %w", e));
      } else {
        it->Settle(core::Errorf("context error in batcher: %w", e));
      }
      continue;
    }
    auto d = it->ctx.Deadline();
    if (d && (!latest || *d > *latest)) latest = *d;
    keep.push_back(it);
  }
  if (keep.empty()) co_return;
  streampb::KafkaBatchRequest batch;
  for (auto& it : keep) *batch.add_kafkarequests() = it->req;
  auto budget = core::WithDeadline(core::Context(), *latest);
  core::Context ctx = budget.first;
  auto cancel = budget.second;
  auto call = client->KafkaBatch(ctx, std::move(batch));
  auto resp = co_await std::move(call);
  cancel();
  if (!resp.ok()) {
    for (auto& it : keep) it->Settle(resp.error());
    co_return;
  }
  if (static_cast<size_t>(resp->kafkaresponses_size()) != keep.size()) {
    core::Error err(core::Sprintf(
        "[invariant violation] unexpected batch response: %v batches expected, received %v",
        keep.size(), resp->kafkaresponses_size()));
    logging::NewDefaultContextLogger().InvariantViolation(
        core::Context(),
        core::Sprintf("unexpected batch response: %v batches expected, received %v", keep.size(),
                      resp->kafkaresponses_size()));
    for (auto& it : keep) it->Settle(err);
    co_return;
  }
  for (size_t i = 0; i < keep.size(); ++i) keep[i]->Settle(resp->kafkaresponses(i));
}

// Takes the queued items and stops the tick; the caller holds k.mu. A non-empty take counts as
// a call in flight until SendBatch ends it.
std::vector<std::shared_ptr<KafkaBatcher::Item>> TakeLocked(KafkaBatcher::Key& k) {
  std::vector<std::shared_ptr<KafkaBatcher::Item>> items;
  items.swap(k.items);
  k.cost = 0;
  if (k.timer) {
    k.timer->Stop();
    k.timer.reset();
  }
  if (!items.empty()) ++k.in_flight;
  return items;
}

void Send(const std::shared_ptr<ForwardingClient>& client, const std::shared_ptr<KafkaBatcher::Key>& k,
          std::vector<std::shared_ptr<KafkaBatcher::Item>> items);

// One batched call; when it ends and no other call of the key is in flight, what gathered behind
// it leaves at once instead of at the tick.
core::Task<void> SendBatch(std::shared_ptr<ForwardingClient> client,
                           std::shared_ptr<KafkaBatcher::Key> k,
                           std::vector<std::shared_ptr<KafkaBatcher::Item>> items) {
  co_await CallBatch(client, std::move(items));
  std::vector<std::shared_ptr<KafkaBatcher::Item>> next;
  {
    std::lock_guard lock(k->mu);
    --k->in_flight;
    if (k->in_flight == 0) next = TakeLocked(*k);
  }
  Send(client, k, std::move(next));
}

void Send(const std::shared_ptr<ForwardingClient>& client, const std::shared_ptr<KafkaBatcher::Key>& k,
          std::vector<std::shared_ptr<KafkaBatcher::Item>> items) {
  if (items.empty()) return;
  core::Spawn(SendBatch(client, k, std::move(items)));
}

void Flush(const std::shared_ptr<ForwardingClient>& client,
           const std::shared_ptr<KafkaBatcher::Key>& k) {
  std::vector<std::shared_ptr<KafkaBatcher::Item>> items;
  {
    std::lock_guard lock(k->mu);
    items = TakeLocked(*k);
  }
  Send(client, k, std::move(items));
}

}  // namespace

KafkaBatcher::KafkaBatcher(std::shared_ptr<ForwardingClient> client, core::Clock& clock)
    : client_(std::move(client)), clock_(clock) {}

KafkaBatcher::~KafkaBatcher() { Close(); }

std::shared_ptr<KafkaBatcher::Key> KafkaBatcher::KeyBatcher(int32_t key) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto& k = keys_[key];
  if (!k) k = std::make_shared<Key>();
  return k;
}

void KafkaBatcher::Close() {
  std::map<int32_t, std::shared_ptr<Key>> keys;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    keys.swap(keys_);
  }
  for (auto& [_, k] : keys) Flush(client_, k);
}

size_t KafkaBatcher::Queued(int32_t key) {
  std::shared_ptr<Key> k;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return 0;
    k = it->second;
  }
  std::lock_guard lock(k->mu);
  return k->items.size();
}

core::Task<core::Result<streampb::KafkaResponse>> KafkaBatcher::Submit(core::Context ctx,
                                                                       streampb::KafkaRequest req) {
  if (!ctx.Deadline()) {
    co_return core::Error("cannot submit request to batcher without context deadline");
  }
  if (core::Error e = ctx.Err()) {
    co_return core::Errorf("context ended while trying to submit to batcher: %w", e);
  }
  std::shared_ptr<Key> k = KeyBatcher(req.key());
  if (!k) co_return core::Error("batcher is closed");
  auto item = std::make_shared<Item>();
  item->ctx = ctx;
  item->cost = req.ByteSizeLong();
  item->req = std::move(req);
  // A batch is taken under the same lock that filled it, so no later submission joins it: at
  // once while no call of this key is in flight, or when full; else it gathers until the call in
  // flight ends or the tick, whichever comes first.
  std::vector<std::shared_ptr<Item>> now;
  {
    std::lock_guard lock(k->mu);
    k->items.push_back(item);
    k->cost += item->cost;
    if (k->in_flight == 0 || k->items.size() >= kMaxItems || k->cost >= kMaxCost) {
      now = TakeLocked(*k);
    } else if (!k->timer) {
      std::weak_ptr<Key> weak = k;
      auto client = client_;
      k->timer = clock_.AfterFunc(kInterval, [weak, client] {
        if (auto kk = weak.lock()) Flush(client, kk);
      });
    }
  }
  Send(client_, k, std::move(now));
  auto wait = server::WaitEventCtx(item->done, ctx);
  core::Error err = co_await std::move(wait);
  {
    std::lock_guard lock(item->mu);
    if (item->result) co_return *item->result;
  }
  co_return core::Errorf("context error in batcher: %w", err);
}

}  // namespace vt::kafka::agent
