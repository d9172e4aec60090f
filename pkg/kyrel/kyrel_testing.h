/*
 * Builds replication jobs, runs them through a real Handler and forms the answers a scripted
 * broker gives. A test takes a job from KyrelJob, fills in the input of its kind, adds brokers
 * with AddBroker and passes it to TestHandler::Run, which waits for the result. Meanwhile the
 * broker's request handlers answer with BrokersAnswer, to which a test adds topics made by
 * AnsweredTopic and ID. The captured log belongs to one TestHandler and is read after Run returns.
 */
#pragma once

// What the replication job tests share: job inputs naming scripted brokers, a handler whose
// log lines are kept, and Metadata answers that list the scripted brokers.

#include <memory>
#include <string>
#include <vector>

#include "kafkaproto/generated/metadata_response.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/jobs/testing/fakes.h"
#include "pkg/kyrel/handler.h"
#include "zolvane/testing/fake_broker.h"

namespace vt::kyrel::testing {

inline void AddBroker(google::protobuf::RepeatedPtrField<agentpoolpb::KyrelSourceBroker>* out,
                      const std::string& host, int32_t port) {
  auto* b = out->Add();
  b->set_host(host);
  b->set_port(port);
}

// Sets the fields common to all kinds, but not the input of the kind: the caller must add it, or
// the job is refused as unset. The fixed ID and priority let a test check that the output carries
// them back.
inline agentpoolpb::JobInput KyrelJob(agentpoolpb::KyrelJobType kind) {
  agentpoolpb::JobInput job;
  job.set_job_id("job-1");
  job.set_job_type(agentpoolpb::KYREL_JOB_TYPE);
  job.set_job_priority(agentpoolpb::PRIORITY_MEDIUM);
  job.mutable_kyrel_job()->set_job_type(kind);
  return job;
}

// A handler with captured logs whose produce entry must not be reached.
struct TestHandler {
  explicit TestHandler(int64_t fetch_budget_bytes = kDefaultFetchBudgetBytes)
      : handler(std::make_shared<Handler>(
            jobs::testing::TestScope(log),
            [](core::Context, instrumentation::Scope,
               kafka::agent::produce::ProduceWithOffsetRequest)
                -> core::Task<core::Result<kafka::agent::produce::ProduceWithOffsetResponse>> {
              // An error and not an abort, so a job that gets here by mistake shows it in its own
              // result.
              co_return core::Error("produce must not be reached");
            },
            fetch_budget_bytes)) {}

  // Must stay declared before handler: members are initialised in declaration order, and the
  // handler's scope is built from this pointer.
  std::shared_ptr<instrumentation::testing::CaptureWriter> log =
      std::make_shared<instrumentation::testing::CaptureWriter>();
  std::shared_ptr<Handler> handler;

  core::Result<agentpoolpb::JobOutput> Run(const agentpoolpb::JobInput& job,
                                           core::Duration limit = std::chrono::seconds(20)) {
    auto limited = core::WithTimeout(core::Context::Background(), limit);
    // The job is passed by reference, which holds because RunSync waits for the end before Run
    // returns. The stream client may be null, as the handler does not use it.
    auto out = core::RunSync(handler->HandleStreamJob(limited.first, job, nullptr));
    // Ends the timeout context as soon as the job is done, without waiting for the limit.
    limited.second();
    return out;
  }
};

// A Metadata answer that lists the scripted brokers and no topic.
inline std::unique_ptr<kafkaproto::MetadataResponse> BrokersAnswer(
    const zolvane::testing::FakeBroker& fb, const kafkaproto::DecodedRequest& d, int brokers = 1) {
  auto resp = std::make_unique<kafkaproto::MetadataResponse>();
  resp->ClusterId = std::string("source");
  resp->ControllerId = 1;
  // Nodes are numbered from 1, so brokers = 2 lists nodes 1 and 2. The scripted broker must have
  // that many nodes, since each one's port is asked for.
  for (int32_t node = 1; node <= brokers; node++) {
    kafkaproto::MetadataResponse::MetadataResponseBroker b;
    b.NodeId = node;
    b.Host = "127.0.0.1";
    b.Port = fb.Port(node);
    resp->Brokers.push_back(b);
  }
  // The answer takes the version of the request, so that it is encoded the way the client will
  // decode it.
  resp->SetVersion(d.header.header.api_version);
  return resp;
}

// Partitions are numbered from 0, each with node 1 as leader and sole replica, so the answer's
// broker list must include node 1. The error is set on the topic alone.
inline kafkaproto::MetadataResponse::MetadataResponseTopic AnsweredTopic(std::string name,
                                                                         std::array<uint8_t, 16> id,
                                                                         int partitions,
                                                                         int16_t error = 0,
                                                                         bool internal = false) {
  kafkaproto::MetadataResponse::MetadataResponseTopic t;
  t.Name = std::move(name);
  t.TopicId = id;
  t.ErrorCode = error;
  t.IsInternal = internal;
  for (int p = 0; p < partitions; p++) {
    kafkaproto::MetadataResponse::MetadataResponsePartition part;
    part.PartitionIndex = p;
    part.LeaderId = 1;
    part.ReplicaNodes = {1};
    part.IsrNodes = {1};
    t.Partitions.push_back(part);
  }
  return t;
}

// Sixteen consecutive bytes: ID(1) holds 1 to 16 and ID(20) holds 20 to 35. Values past 255 wrap
// to 0.
inline std::array<uint8_t, 16> ID(uint8_t first) {
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

// {"a", "b"} gives "a,b", and an empty list gives an empty string.
inline std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace vt::kyrel::testing
