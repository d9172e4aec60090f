#pragma once

// Metadata answers of a FakeBroker from a state the test changes between passes: three brokers
// on the fake's ports, and the topics the test scripts.

#include <mutex>
#include <string>
#include <vector>

#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {

namespace kp = kafkaproto;
using testing::FakeBroker;

struct scriptedPartition {
  int32_t index;
  int32_t leader;
  int32_t epoch = 0;
  int16_t err = 0;
};
struct scriptedTopic {
  std::string name;
  std::vector<scriptedPartition> parts;
  int16_t err = 0;
};

// Metadata answers from a state the test changes between passes.
class scriptedMetadata {
 public:
  explicit scriptedMetadata(FakeBroker& fb) : fb_(fb) {
    fb.Handle(3, [this](int32_t, const kp::DecodedRequest& d) { return answer(d); });
  }
  void set(std::vector<scriptedTopic> topics) {
    std::lock_guard lock(mu_);
    topics_ = std::move(topics);
  }

 private:
  std::unique_ptr<kp::Response> answer(const kp::DecodedRequest& d) {
    auto& req = dynamic_cast<kp::MetadataRequest&>(*d.request);
    auto resp = std::make_unique<kp::MetadataResponse>();
    resp->ControllerId = 1;
    for (int32_t n = 1; n <= 3; ++n) {
      kp::MetadataResponse::MetadataResponseBroker b;
      b.NodeId = n;
      b.Host = "127.0.0.1";
      b.Port = fb_.Port(n);
      resp->Brokers.push_back(b);
    }
    std::lock_guard lock(mu_);
    for (const scriptedTopic& t : topics_) {
      bool wanted = !req.Topics;
      if (req.Topics) {
        for (const auto& rt : *req.Topics) wanted = wanted || rt.Name == t.name;
      }
      if (!wanted) continue;
      kp::MetadataResponse::MetadataResponseTopic out;
      out.Name = t.name;
      out.ErrorCode = t.err;
      out.TopicId[0] = 1;
      for (const scriptedPartition& p : t.parts) {
        kp::MetadataResponse::MetadataResponsePartition mp;
        mp.PartitionIndex = p.index;
        mp.LeaderId = p.leader;
        mp.LeaderEpoch = p.epoch;
        mp.ErrorCode = p.err;
        mp.ReplicaNodes = {p.leader};
        out.Partitions.push_back(mp);
      }
      resp->Topics.push_back(out);
    }
    return resp;
  }
  FakeBroker& fb_;
  std::mutex mu_;
  std::vector<scriptedTopic> topics_;
};

}  // namespace zolvane::zir
