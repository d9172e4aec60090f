#pragma once

// Metadata answers of a FakeBroker from a state the test changes between passes: three brokers
// on the fake's ports, and the topics the test scripts.

#include <memory>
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
  // The answers keep the scripted state: a broker thread may still be answering when a test's
  // fixture has let this go and the broker has not stopped yet.
  explicit scriptedMetadata(FakeBroker& fb) {
    fb.Handle(3,
              [st = st_, &fb](int32_t, const kp::DecodedRequest& d) { return answer(fb, *st, d); });
  }
  void set(std::vector<scriptedTopic> topics) {
    std::lock_guard lock(st_->mu);
    st_->topics = std::move(topics);
  }

 private:
  struct state {
    std::mutex mu;
    std::vector<scriptedTopic> topics;
  };
  static std::unique_ptr<kp::Response> answer(FakeBroker& fb, state& st,
                                              const kp::DecodedRequest& d) {
    auto& req = dynamic_cast<kp::MetadataRequest&>(*d.request);
    auto resp = std::make_unique<kp::MetadataResponse>();
    resp->ControllerId = 1;
    for (int32_t n = 1; n <= 3; ++n) {
      kp::MetadataResponse::MetadataResponseBroker b;
      b.NodeId = n;
      b.Host = "127.0.0.1";
      b.Port = fb.Port(n);
      resp->Brokers.push_back(b);
    }
    std::lock_guard lock(st.mu);
    for (const scriptedTopic& t : st.topics) {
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
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

}  // namespace zolvane::zir
