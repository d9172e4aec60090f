/*
 * Forwards client requests to the control plane in groups and gives each caller its own answer.
 * Submit picks the batcher of the request's API key and waits on it; that batcher hands what it
 * has gathered to the function built by KafkaBatchFunc, which starts CallKafkaBatch. There the
 * answers are matched to requests purely by position. The context made in the constructor governs
 * the batchers, so either the caller's shutdown or Close ends them.
 */
#include "pkg/kafka/agent/forwarding.h"

#include <utility>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"

namespace vt::kafka::agent {

namespace {

using KafkaBatch = batcher::BatchPtr<KafkaRequestItem, streampb::KafkaResponse>;

core::Task<core::Error> CallKafkaBatch(std::shared_ptr<ForwardingClient> client, core::Context ctx,
                                       std::vector<KafkaBatch> batches) {
  streampb::KafkaBatchRequest req;
  req.mutable_kafkarequests()->Reserve(static_cast<int>(batches.size()));
  // Copies each request, leaving the batch entry intact, and fixes the order on which the pairing
  // of answers below depends.
  for (const auto& b : batches) *req.add_kafkarequests() = b->Request().Request;
  auto call = client->KafkaBatch(std::move(ctx), std::move(req));
  auto resp = co_await std::move(call);
  if (!resp.ok()) co_return resp.error();
  // Checked before anything is resolved, so a mismatch settles no request here: with 3 batches and
  // 2 answers, index 2 would have no answer to take.
  if (static_cast<size_t>(resp->kafkaresponses_size()) != batches.size()) {
    co_return xerrors::NewInvariantViolation(core::Error(
        core::Sprintf("unexpected batch response: %v batches expected, received %v",
                      batches.size(), resp->kafkaresponses_size())));
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    batches[i]->Resolve(std::move(*resp->mutable_kafkaresponses(static_cast<int>(i))));
  }
  co_return core::Error();
}

batcher::KeyedBatchFn<int16_t, KafkaRequestItem, streampb::KafkaResponse> KafkaBatchFunc(
    std::shared_ptr<ForwardingClient> client) {
  return [client](core::Context ctx, int16_t, std::vector<KafkaBatch> batches) {
    // Passes client by value, so the coroutine's frame holds its own reference across the await.
    return CallKafkaBatch(client, std::move(ctx), std::move(batches));
  };
}

}  // namespace

KafkaBatcher::KafkaBatcher(core::Context shutdown, const instrumentation::Scope& scope,
                           std::shared_ptr<ForwardingClient> client, core::Clock& clock) {
  auto run = core::WithCancel(std::move(shutdown));
  stop_ = run.second;
  batcher::BatchHolderConfig cfg;
  cfg.Name = "kafka_batcher";
  cfg.CleanEvery = std::chrono::seconds(60);
  cfg.MaxInactivePeriod = std::chrono::seconds(300);
  cfg.BatcherConfig.FlushWhenIdle = true;
  cfg.LogBatcherShutdowns = false;
  std::vector<logging::Attr> module = {logging::StringAttr("module", "kafka_batcher")};
  holder_ = std::make_unique<KafkaBatcherHolder>(
      run.first, scope.WithLoggerTags(module).WithMetricTags(module), std::move(cfg),
      KafkaBatchFunc(std::move(client)), 1, clock);
}

KafkaBatcher::~KafkaBatcher() { Close(); }

void KafkaBatcher::Close() {
  if (stop_) stop_();
}

std::shared_ptr<batcher::Batcher<KafkaRequestItem, streampb::KafkaResponse>>
KafkaBatcher::GetBatcher(const int16_t& key) {
  return holder_->GetBatcher(key);
}

core::Task<core::Result<streampb::KafkaResponse>> KafkaBatcher::Submit(core::Context ctx,
                                                                       streampb::KafkaRequest req) {
  std::shared_ptr<batcher::Batcher<KafkaRequestItem, streampb::KafkaResponse>> b =
      GetBatcher(static_cast<int16_t>(req.key()));
  KafkaRequestItem item;
  // Measured before the move on the next line, after which req no longer holds the message to be
  // sized.
  item.Cost = static_cast<int64_t>(req.ByteSizeLong());
  item.Request = std::move(req);
  auto submit = b->Submit(std::move(ctx), std::move(item));
  co_return co_await std::move(submit);
}

}  // namespace vt::kafka::agent
