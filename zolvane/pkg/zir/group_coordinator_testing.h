/*
 * Stands in for a Kafka group coordinator by registering handlers on a fake broker, so that a
 * client can join, sync, send heartbeats, fetch and commit offsets, and leave without a real
 * cluster. A test fills in the scripted error codes, calls install and then starts its client;
 * join, sync and heartbeat requests use up their codes first and get ordinary answers afterwards.
 * The handlers record what they receive under one mutex, for the test to check. A separate
 * recorder turns partition callbacks into text and lets the test wait for them, and small builders
 * make records and fetches by hand.
 */
#pragma once

// A one-member group coordinator on a FakeBroker for client tests, and a recorder of the
// partition callbacks a member calls.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kafkaproto/consumer_protocol.h"
#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/leave_group_request.h"
#include "kafkaproto/generated/leave_group_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "zolvane/pkg/zir/config.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/records.h"
#include "zolvane/pkg/zir/scripted_coordinator_testing.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir::testutil {

namespace kp = kafkaproto;
using testing::FakeBroker;

// Kafka API keys, by which the broker picks a handler. Offset commit (8) and offset fetch (9)
// appear as plain numbers in install.
constexpr int16_t kJoin = 11;
constexpr int16_t kHeartbeat = 12;
constexpr int16_t kLeave = 13;
constexpr int16_t kSync = 14;

using lists = std::map<std::string, std::vector<int32_t>>;

// The answer to every partition of req, with the code that errFor gives (0 by default).
using codeFn = std::function<int16_t(const std::string& topic, int32_t partition)>;
// Repeats the topics and partitions of the request in their order. An errFor that returns 25 for
// partition 1 alone fails that partition and leaves the others at 0.
inline std::unique_ptr<kp::OffsetCommitResponse> answerAll(const kp::OffsetCommitRequest& req,
                                                           const codeFn& errFor = nullptr) {
  auto resp = std::make_unique<kp::OffsetCommitResponse>();
  for (const auto& t : req.Topics) {
    kp::OffsetCommitResponse::OffsetCommitResponseTopic rt;
    rt.Name = t.Name;
    for (const auto& p : t.Partitions) {
      kp::OffsetCommitResponse::OffsetCommitResponsePartition rp;
      rp.PartitionIndex = p.PartitionIndex;
      rp.ErrorCode = errFor ? errFor(t.Name, p.PartitionIndex) : 0;
      rt.Partitions.push_back(rp);
    }
    resp->Topics.push_back(rt);
  }
  return resp;
}

// A one-member coordinator: joins answer with this member as leader (after the scripted codes),
// syncs hand back the leader's plan, or the assignment the test sets, after their scripted codes.
struct coordinator {
  // Guards the fields below, which the handlers use on the broker's side. A test that reads or
  // changes them while a client is running has to hold it too.
  std::mutex mu;
  std::vector<int16_t> joinCodes;  // answered first, one per join
  std::vector<int16_t> syncCodes;
  std::vector<int16_t> heartbeatCodes;  // answered first, one per heartbeat
  // Stays in force for every later sync until the test clears it, unlike the codes, which are used
  // up.
  std::optional<lists> assign;          // replaces the leader's plan
  std::string protocol = "cooperative-sticky";
  // Rises with each successful join, so the first one gets 1; a join answered with a scripted code
  // leaves it unchanged.
  int32_t generation = 0;
  std::vector<std::string> joinMemberIDs;  // the member ID of every join
  // Filled only by joins that get an ordinary answer and offer the protocol, so it can be shorter
  // than joinMemberIDs.
  std::vector<std::string> joinMetadata;   // every join's metadata for the protocol
  std::vector<int32_t> sessionTimeouts;
  int leaves = 0;
  std::string leftMember;
  int commits = 0;

  // Most handlers keep a pointer to this object, so it must stay in place for as long as the
  // broker may call them.
  void install(FakeBroker& fb) {
    scriptCoordinators(fb, {});
    fb.Handle(kJoin, [this](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::JoinGroupRequest&>(*d.request);
      auto resp = std::make_unique<kp::JoinGroupResponse>();
      std::lock_guard lock(mu);
      // Recorded before the scripted codes are looked at, so refused joins are counted as well.
      joinMemberIDs.push_back(req.MemberId);
      sessionTimeouts.push_back(req.SessionTimeoutMs);
      if (!joinCodes.empty()) {
        resp->ErrorCode = joinCodes.front();
        joinCodes.erase(joinCodes.begin());
        // The refusal still hands out a member ID. With joinCodes {79} the first join gets code 79
        // and m-1; a second join that brings m-1 keeps it and gets generation 1.
        resp->MemberId = "m-1";
        return resp;
      }
      resp->GenerationId = ++generation;
      // A join without an ID becomes m-2, so m-1 in an ordinary answer shows that the client used
      // the ID from a refusal.
      resp->MemberId = req.MemberId.empty() ? "m-2" : req.MemberId;
      // Naming the member as leader makes the client work out the plan and send it with its sync.
      resp->Leader = resp->MemberId;
      resp->ProtocolName = protocol;
      for (const auto& p : req.Protocols) {
        // If the client does not offer the configured protocol, the member list stays empty.
        if (p.Name != protocol) continue;
        joinMetadata.emplace_back(p.Metadata.view());
        kp::JoinGroupResponse::JoinGroupResponseMember m;
        m.MemberId = resp->MemberId;
        m.Metadata = std::string(p.Metadata.view());
        resp->Members.push_back(std::move(m));
      }
      return resp;
    });
    fb.Handle(kSync, [this](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::SyncGroupRequest&>(*d.request);
      auto resp = std::make_unique<kp::SyncGroupResponse>();
      std::lock_guard lock(mu);
      if (!syncCodes.empty()) {
        resp->ErrorCode = syncCodes.front();
        syncCodes.erase(syncCodes.begin());
        return resp;
      }
      if (assign) {
        kp::ConsumerAssignment a;
        for (const auto& [t, ps] : *assign) a.assigned.push_back({t, ps});
        resp->Assignment = *kp::EncodeAssignment(a);
        return resp;
      }
      for (const auto& a : req.Assignments) {
        // Picks the plan's entry for the sender; without one the assignment stays empty.
        if (a.MemberId == req.MemberId) resp->Assignment = std::string(a.Assignment.view());
      }
      return resp;
    });
    fb.Handle(kHeartbeat, [this](int32_t, const kp::DecodedRequest&) {
      auto resp = std::make_unique<kp::HeartbeatResponse>();
      std::lock_guard lock(mu);
      if (!heartbeatCodes.empty()) {
        resp->ErrorCode = heartbeatCodes.front();
        heartbeatCodes.erase(heartbeatCodes.begin());
      }
      return resp;
    });
    fb.Handle(kLeave, [this](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::LeaveGroupRequest&>(*d.request);
      std::lock_guard lock(mu);
      ++leaves;
      // Newer versions of the leave request list the members, older ones carry a single ID.
      leftMember = req.Members.empty() ? req.MemberId : req.Members.front().MemberId;
      return std::make_unique<kp::LeaveGroupResponse>();
    });
    // Everything starts at offset 5 (the grouped form of the versions the client sends).
    fb.Handle(9, [](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::OffsetFetchRequest&>(*d.request);
      auto resp = std::make_unique<kp::OffsetFetchResponse>();
      for (const auto& rg : req.Groups) {
        kp::OffsetFetchResponse::OffsetFetchResponseGroup g;
        g.GroupId = rg.GroupId;
        for (const auto& t : *rg.Topics) {
          kp::OffsetFetchResponse::OffsetFetchResponseTopics rt;
          rt.Name = t.Name;
          for (int32_t p : t.PartitionIndexes) {
            kp::OffsetFetchResponse::OffsetFetchResponsePartitions rp;
            rp.PartitionIndex = p;
            rp.CommittedOffset = 5;
            rt.Partitions.push_back(rp);
          }
          g.Topics.push_back(rt);
        }
        resp->Groups.push_back(g);
      }
      return resp;
    });
    fb.Handle(8, [this](int32_t, const kp::DecodedRequest& d) {
      {
        // Only the counter needs the lock, so the answer is built outside it.
        std::lock_guard lock(mu);
        ++commits;
      }
      return answerAll(dynamic_cast<kp::OffsetCommitRequest&>(*d.request));
    });
  }
  // Takes the lock itself, so do not call it with mu held.
  int joins() {
    std::lock_guard lock(mu);
    return static_cast<int>(joinMemberIDs.size());
  }
};

// What the partition callbacks saw, in order: "assigned t[0 1]", "revoked t[1]", "lost ...".
class calls {
 public:
  // The returned function points back to this recorder, which must outlive the client that calls
  // it. An empty map records just the word, such as "lost".
  PartitionsFn fn(std::string what) {
    return [this, what](Context, Client*, lists ps) {
      std::string text = what;
      for (const auto& [t, parts] : ps) {
        text += " " + t + "[";
        for (size_t i = 0; i < parts.size(); ++i) {
          text += (i > 0 ? " " : "") + std::to_string(parts[i]);
        }
        text += "]";
      }
      std::lock_guard lock(mu_);
      seen_.push_back(text);
      cv_.notify_all();
    };
  }
  // Counts calls since the recorder was made, not new ones: after two calls waitFor(2) returns at
  // once. The condition is tested before sleeping, so an earlier notification is not missed. False
  // means the timeout passed.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }
  // Returns a copy, which the test can inspect while further callbacks arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A record of a partition, as polling hands it out.
inline std::shared_ptr<Record> rec(std::string topic, int32_t partition, int64_t offset,
                                   int32_t epoch = 0) {
  auto r = std::make_shared<Record>();
  r->Topic = std::move(topic);
  r->Partition = partition;
  r->Offset = offset;
  r->LeaderEpoch = epoch;
  return r;
}

// One fetch of consecutive records of one partition.
inline Fetches polled(const std::string& topic, int32_t partition, int64_t from, int64_t to,
                      int32_t epoch = 0) {
  FetchPartition p;
  p.Partition = partition;
  // Both ends are included: from 3 to 5 gives the three records 3, 4 and 5. A to below from gives
  // a partition without records.
  for (int64_t o = from; o <= to; ++o) p.Records.push_back(rec(topic, partition, o, epoch));
  FetchTopic t;
  t.Topic = topic;
  t.Partitions.push_back(p);
  Fetch f;
  f.Topics.push_back(t);
  return Fetches{f};
}

}  // namespace zolvane::zir::testutil
