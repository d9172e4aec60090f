#include "pkg/batcher/get_records_batcher.h"

#include "pkg/xsync/fatal.h"

namespace vt::batcher {

using Stream = streampb::GetRecordsBatchRequest::Stream;

int64_t StreamBatch::GetCost() const {
  int64_t n = 0;
  for (const auto& s : Streams) n += s.shards_size();
  return n;
}

namespace internal {

std::vector<Stream> SplatShardsAndSetPointerLimit(const Stream& stream) {
  Stream shardless = stream;
  shardless.clear_shards();
  std::vector<Stream> out;
  out.reserve(stream.shards_size());
  for (const auto& shard : stream.shards()) {
    Stream one = shardless;
    auto* s = one.add_shards();
    *s = shard;
    s->set_pointer_limit(kShardPointerLimit);
    out.push_back(std::move(one));
  }
  return out;
}

std::pair<std::vector<Stream>, std::vector<size_t>> Zip(std::vector<std::vector<Stream>> lists) {
  size_t max_len = 0;
  size_t total = 0;
  for (const auto& l : lists) {
    max_len = std::max(max_len, l.size());
    total += l.size();
  }
  std::vector<Stream> out;
  std::vector<size_t> mapping;
  out.reserve(total);
  mapping.reserve(total);
  for (size_t i = 0; i < max_len; ++i) {
    for (size_t k = 0; k < lists.size(); ++k) {
      if (i < lists[k].size()) {
        out.push_back(std::move(lists[k][i]));
        mapping.push_back(k);
      }
    }
  }
  return {std::move(out), std::move(mapping)};
}

core::Task<core::Error> CallBatch(core::Context ctx, std::shared_ptr<GetRecordsBatchClient> client,
                                  std::vector<BatchPtr<StreamBatch, GetRecordsResponses>> batches) {
  std::vector<std::vector<Stream>> lists;
  lists.reserve(batches.size());
  int64_t expected = 0;
  for (const auto& b : batches) {
    std::vector<Stream> mine;
    for (const auto& s : b->Request().Streams) {
      for (auto& piece : SplatShardsAndSetPointerLimit(s)) mine.push_back(std::move(piece));
    }
    expected += b->Request().GetCost();
    lists.push_back(std::move(mine));
  }
  auto zipped = Zip(std::move(lists));
  streampb::GetRecordsBatchRequest req;
  for (auto& s : zipped.first) {
    if (s.shards_size() != 1) {
      co_return xerrors::NewInvariantViolation(core::Errorf(
          "GetRecordsBatcher: all zipped streams should have exactly one shard, but found: %d",
          s.shards_size()));
    }
    *req.add_streams() = std::move(s);
  }
  req.set_extended(true);
  req.set_pointer_limit(kBatchPointerLimit);
  auto resp = co_await client->GetRecordsBatch(ctx, req);
  if (!resp.ok()) co_return resp.error();
  if (resp->batches_size() != expected) {
    co_return xerrors::NewInvariantViolation(core::Errorf(
        "unexpected response: %v batches expected, received %v", expected, resp->batches_size()));
  }
  const std::vector<size_t>& mapping = zipped.second;
  if (mapping.size() != static_cast<size_t>(resp->batches_size())) {
    xsync::Fatal(
        core::Sprintf("len(zipped): %d != len(mapping): %d", resp->batches_size(), mapping.size()));
  }
  std::vector<GetRecordsResponses> per(batches.size());
  for (int j = 0; j < resp->batches_size(); ++j) {
    per[mapping[j]].push_back(std::move(*resp->mutable_batches(j)));
  }
  for (size_t k = 0; k < batches.size(); ++k) batches[k]->Resolve(std::move(per[k]));
  co_return core::Error();
}

}  // namespace internal

GetRecordsBatcher::GetRecordsBatcher(instrumentation::Scope scope,
                                     std::shared_ptr<GetRecordsBatchClient> client,
                                     BatcherConfig config, core::Clock& clock) {
  if (config.CumulativeCostLimit == 0) config.CumulativeCostLimit = 4096;
  if (config.BatchTimeout == core::Duration(0)) config.BatchTimeout = std::chrono::milliseconds(50);
  // A fetch's pointer lookup waits for no tick while the control plane has nothing to do.
  config.FlushWhenIdle = true;
  client_ = client;
  b_ = NewBatcher<StreamBatch, GetRecordsResponses>(
      std::move(scope), config, "get_records_batch",
      [client](core::Context ctx, std::vector<BatchPtr<StreamBatch, GetRecordsResponses>> batches) {
        return internal::CallBatch(std::move(ctx), client, std::move(batches));
      },
      clock);
}

core::Task<core::Result<GetRecordsResponses>> GetRecordsBatcher::SubmitAtOnce(core::Context ctx,
                                                                              StreamBatch req) {
  futures::Future<GetRecordsResponses> answer;
  auto batch = std::make_shared<Batch<StreamBatch, GetRecordsResponses>>(
      ctx, answer, std::move(req), core::Event());
  std::vector<BatchPtr<StreamBatch, GetRecordsResponses>> one{batch};
  core::Error err = co_await internal::CallBatch(ctx, client_, std::move(one));
  if (err) co_return err;
  if (!batch->Answered()) co_return ErrUnansweredByFlush();
  auto outcome = answer.ResultAfterDone();
  if (outcome.second) co_return outcome.second;
  co_return std::move(outcome.first);
}

}  // namespace vt::batcher
