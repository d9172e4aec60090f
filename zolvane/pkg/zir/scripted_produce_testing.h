#pragma once

// Answers of a FakeBroker to the producer's requests, shared by the tests that script brokers:
// produce requests answered in full, a transaction coordinator on one node, and
// AddPartitionsToTxn answered per partition.

#include <atomic>
#include <functional>
#include <memory>

#include "kafkaproto/generated/add_partitions_to_txn_request.h"
#include "kafkaproto/generated/add_partitions_to_txn_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {

namespace kp = kafkaproto;

// Answers every partition of a produce request with no error and base offsets counting up.
inline std::unique_ptr<kp::Response> produceOK(const kp::DecodedRequest& d,
                                               std::atomic<int64_t>& next) {
  auto& req = dynamic_cast<kp::ProduceRequest&>(*d.request);
  auto resp = std::make_unique<kp::ProduceResponse>();
  for (const auto& t : req.TopicData) {
    kp::ProduceResponse::TopicProduceResponse rt;
    rt.Name = t.Name;
    for (const auto& p : t.PartitionData) {
      kp::ProduceResponse::PartitionProduceResponse rp;
      rp.Index = p.Index;
      rp.BaseOffset = next.fetch_add(1);
      rt.PartitionResponses.push_back(rp);
    }
    resp->Responses.push_back(std::move(rt));
  }
  return resp;
}

// FindCoordinator answered with node for every key.
inline testing::NodeAnswerFn coordinatorOn(const testing::FakeBroker& fb, int32_t node) {
  return [&fb, node](int32_t, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
    auto& req = dynamic_cast<kp::FindCoordinatorRequest&>(*d.request);
    auto r = std::make_unique<kp::FindCoordinatorResponse>();
    r->NodeId = node;
    r->Host = "127.0.0.1";
    r->Port = fb.Port(node);
    for (const std::string& k : req.CoordinatorKeys) {
      kp::FindCoordinatorResponse::Coordinator c;
      c.Key = k;
      c.NodeId = node;
      c.Host = "127.0.0.1";
      c.Port = fb.Port(node);
      r->Coordinators.push_back(c);
    }
    return r;
  };
}

// Answers every partition of an AddPartitionsToTxn request with the code code(partition).
inline std::unique_ptr<kp::Response> addPartitionsAnswer(
    const kp::DecodedRequest& d, const std::function<int16_t(int32_t)>& code) {
  auto& req = dynamic_cast<kp::AddPartitionsToTxnRequest&>(*d.request);
  auto r = std::make_unique<kp::AddPartitionsToTxnResponse>();
  for (const auto& t : req.V3AndBelowTopics) {
    kp::AddPartitionsToTxnResponse::AddPartitionsToTxnTopicResult rt;
    rt.Name = t.Name;
    for (int32_t p : t.Partitions) {
      kp::AddPartitionsToTxnResponse::AddPartitionsToTxnPartitionResult rp;
      rp.PartitionIndex = p;
      rp.PartitionErrorCode = code(p);
      rt.ResultsByPartition.push_back(rp);
    }
    r->ResultsByTopicV3AndBelow.push_back(std::move(rt));
  }
  return r;
}

}  // namespace zolvane::zir
