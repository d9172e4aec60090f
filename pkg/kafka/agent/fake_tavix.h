#pragma once

// A stand-in for the control plane's forwarded-request service in tests: it answers ApiVersions,
// Metadata and SaslHandshake, checks SASL credentials (PLAIN, and a two-step SCRAM exchange whose
// final message is the password), and records what it received.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/event.h"
#include "pkg/kafka/agent/forwarding.h"

namespace vt::kafka::agent::testing {

class FakeTavix : public ForwardingClient {
 public:
  std::string broker_host = "127.0.0.1";
  int32_t broker_port = 0;
  int32_t node_id = 1;
  std::string user = "alice";
  std::string password = "secret";
  std::atomic<bool> down{false};
  std::string vci = "vci_test";

  core::Task<core::Result<streampb::KafkaResponse>> Kafka(core::Context ctx,
                                                          streampb::KafkaRequest req) override;
  core::Task<core::Result<streampb::KafkaBatchResponse>> KafkaBatch(
      core::Context ctx, streampb::KafkaBatchRequest req) override;
  core::Task<core::Result<streampb::SaslAuthResponse>> SaslAuth(
      core::Context ctx, streampb::SaslAuthRequest req) override;
  std::string VirtualClusterID() const override { return vci; }

  std::vector<streampb::KafkaRequest> Requests() const;
  std::vector<streampb::SaslAuthRequest> SaslRequests() const;
  int Calls() const { return calls_.load(); }
  int BatchCalls() const { return batch_calls_.load(); }
  // The encoded answer of one request (empty for keys it does not know).
  std::string Answer(const streampb::KafkaRequest& req);

  // Batch answers drop their last response (to test the length check).
  std::atomic<bool> short_batches{false};
  // While held, batched calls wait for Release before they answer.
  void HoldBatches();
  void ReleaseBatches();
  // The number of requests each batched call carried, in the order the calls arrived.
  std::vector<int> BatchSizes() const;

 private:
  mutable std::mutex mu_;
  std::vector<streampb::KafkaRequest> reqs_;
  std::vector<streampb::SaslAuthRequest> sasl_;
  std::vector<int> batch_sizes_;
  std::optional<core::Event> gate_;
  std::atomic<int> calls_{0};
  std::atomic<int> batch_calls_{0};
};

}  // namespace vt::kafka::agent::testing
