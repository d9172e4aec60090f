/*
 * Turns a decoded Kafka request into the response of a one-broker cluster whose node id is 1, and
 * encodes a decoded request again. Answer switches on the api key, casts the request to its
 * concrete type and builds the response from the request's fields and the Scenario. Nothing is
 * kept between calls, so produced records, groups and commits leave no trace in later answers.
 * Fields not set here keep the defaults of their message.
 */
#include "kafkaproto/testing/broker_answers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kafkaproto/generated/messages.h"

namespace kafkaproto::testing {

namespace {

// The leader and replica ids have to match the NodeId of the broker listed by the Metadata case,
// or a client finds no address for the leader.
void AddTopic(MetadataResponse& r, const std::string& name) {
  auto& t = r.Topics.emplace_back();
  t.Name = name;
  auto& p = t.Partitions.emplace_back();
  p.PartitionIndex = 0;
  p.LeaderId = 1;
  p.LeaderEpoch = 0;
  p.ReplicaNodes = {1};
  p.IsrNodes = {1};
}

}  // namespace

std::unique_ptr<Response> Answer(const DecodedRequest& d, int port, const Scenario& sc) {
  const Request& req = *d.request;
  int16_t v = req.GetVersion();
  switch (req.ApiKey()) {
    case ApiVersionsRequest::kKey: {
      auto r = std::make_unique<ApiVersionsResponse>();
      r->SetVersion(v);
      // Advertises every key RequestKeys returns, including those that only reach the default case
      // below. A new request of each kind supplies its version range.
      for (int16_t k : RequestKeys()) {
        auto m = NewRequest(k);
        r->ApiKeys.push_back({});
        r->ApiKeys.back().ApiKey = k;
        r->ApiKeys.back().MinVersion = m->MinVersion();
        r->ApiKeys.back().MaxVersion = m->MaxVersion();
        // The cap replaces the maximum rather than being compared with it: 2 advertises Produce up
        // to version 2, while the default of -1 leaves the codec's maximum.
        if (k == ProduceRequest::kKey && sc.produce_cap >= 0) {
          r->ApiKeys.back().MaxVersion = sc.produce_cap;
        }
      }
      return r;
    }
    case MetadataRequest::kKey: {
      const auto& q = static_cast<const MetadataRequest&>(req);
      auto r = std::make_unique<MetadataResponse>();
      r->SetVersion(v);
      auto& b = r->Brokers.emplace_back();
      b.NodeId = 1;
      b.Host = "127.0.0.1";
      // Clients connect to the address given here, so the port has to be the one the caller
      // listens on.
      b.Port = port;
      r->ClusterId = "golden-cluster";
      r->ControllerId = 1;
      // A null list (and an empty one before version 1) asks for every topic.
      if (!q.Topics || (v == 0 && q.Topics->empty())) {
        for (const auto& name : sc.topics) AddTopic(*r, name);
      } else {
        for (const auto& t : *q.Topics) {
          // A named topic is answered as existing even when sc.topics does not list it; an entry
          // with a null name gets no topic in the answer.
          if (t.Name) AddTopic(*r, *t.Name);
        }
      }
      return r;
    }
    case CreateTopicsRequest::kKey: {
      const auto& q = static_cast<const CreateTopicsRequest&>(req);
      auto r = std::make_unique<CreateTopicsResponse>();
      r->SetVersion(v);
      for (const auto& t : q.Topics) {
        auto& rt = r->Topics.emplace_back();
        rt.Name = t.Name;
        rt.ErrorMessage.reset();
        rt.NumPartitions = t.NumPartitions;
        rt.ReplicationFactor = t.ReplicationFactor;
      }
      return r;
    }
    case ProduceRequest::kKey: {
      const auto& p = static_cast<const ProduceRequest&>(req);
      // A client that sent acks 0 reads no response, so one sent anyway would arrive where it
      // expects the answer to a later request.
      if (p.Acks == 0) return nullptr;
      auto r = std::make_unique<ProduceResponse>();
      r->SetVersion(v);
      for (const auto& t : p.TopicData) {
        auto& rt = r->Responses.emplace_back();
        rt.Name = t.Name;
        // The records are neither read nor stored; a partition is acknowledged by its index alone.
        for (const auto& part : t.PartitionData) {
          auto& rp = rt.PartitionResponses.emplace_back();
          rp.Index = part.Index;
        }
      }
      return r;
    }
    case FindCoordinatorRequest::kKey: {
      const auto& q = static_cast<const FindCoordinatorRequest&>(req);
      auto r = std::make_unique<FindCoordinatorResponse>();
      r->SetVersion(v);
      // Kafka carries the coordinator in these top-level fields up to version 3 and in a list with
      // one entry per key from version 4. Both are filled, so no test of the version is needed.
      r->NodeId = 1;
      r->Host = "127.0.0.1";
      r->Port = port;
      for (const auto& key : q.CoordinatorKeys) {
        auto& c = r->Coordinators.emplace_back();
        c.Key = key;
        c.NodeId = 1;
        c.Host = "127.0.0.1";
        c.Port = port;
      }
      return r;
    }
    case JoinGroupRequest::kKey: {
      // The joining member becomes the group's only member and its leader at once.
      const auto& q = static_cast<const JoinGroupRequest&>(req);
      auto r = std::make_unique<JoinGroupResponse>();
      r->SetVersion(v);
      r->GenerationId = 1;
      r->ProtocolType = q.ProtocolType;
      // With a single member there is nothing to vote on, so the first protocol it lists is
      // chosen.
      if (!q.Protocols.empty()) r->ProtocolName = q.Protocols[0].Name;
      r->Leader = "member-1";
      r->MemberId = "member-1";
      auto& m = r->Members.emplace_back();
      m.MemberId = "member-1";
      // The group leader works out assignments from the members' metadata, so the member gets its
      // own back. Going through a std::string gives the response its own copy, independent of the
      // request.
      if (!q.Protocols.empty()) m.Metadata = Bytes(std::string(q.Protocols[0].Metadata.view()));
      return r;
    }
    case SyncGroupRequest::kKey: {
      const auto& q = static_cast<const SyncGroupRequest&>(req);
      auto r = std::make_unique<SyncGroupResponse>();
      r->SetVersion(v);
      r->ProtocolType = q.ProtocolType;
      r->ProtocolName = q.ProtocolName;
      for (const auto& a : q.Assignments) {
        // The id must be the one the JoinGroup case hands out; assignments for other ids are
        // ignored.
        if (a.MemberId == "member-1") r->Assignment = Bytes(std::string(a.Assignment.view()));
      }
      return r;
    }
    case OffsetCommitRequest::kKey: {
      const auto& q = static_cast<const OffsetCommitRequest&>(req);
      auto r = std::make_unique<OffsetCommitResponse>();
      r->SetVersion(v);
      for (const auto& t : q.Topics) {
        auto& rt = r->Topics.emplace_back();
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          // The commit is acknowledged but its offset is dropped: a later OffsetFetch still
          // answers -1.
          rt.Partitions.emplace_back().PartitionIndex = p.PartitionIndex;
        }
      }
      return r;
    }
    case OffsetFetchRequest::kKey: {
      // No committed offsets: every asked partition at -1. (The grouped form of v8+ is not
      // needed by the clients tested here.)
      const auto& q = static_cast<const OffsetFetchRequest&>(req);
      auto r = std::make_unique<OffsetFetchResponse>();
      r->SetVersion(v);
      // A null list asks for all committed offsets; as there are none, the answer has no topics.
      if (q.Topics) {
        for (const auto& t : *q.Topics) {
          auto& rt = r->Topics.emplace_back();
          rt.Name = t.Name;
          for (int32_t p : t.PartitionIndexes) {
            auto& rp = rt.Partitions.emplace_back();
            rp.PartitionIndex = p;
            rp.CommittedOffset = -1;
          }
        }
      }
      return r;
    }
    case ListOffsetsRequest::kKey: {
      const auto& q = static_cast<const ListOffsetsRequest&>(req);
      auto r = std::make_unique<ListOffsetsResponse>();
      r->SetVersion(v);
      for (const auto& t : q.Topics) {
        auto& rt = r->Topics.emplace_back();
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.PartitionIndex;
          // With hwm 10, a timestamp of -1 gives 10 and any other value, a real time included,
          // gives 0.
          rp.Offset = p.Timestamp == -1 ? sc.hwm : 0;  // -1 asks for the end, -2 the start
          // Version 0 of ListOffsets carries a list of offsets instead of a single one, so both
          // forms are filled.
          rp.OldStyleOffsets = {rp.Offset};
          rp.Timestamp = -1;
        }
      }
      return r;
    }
    case FetchRequest::kKey: {
      const auto& q = static_cast<const FetchRequest&>(req);
      auto r = std::make_unique<FetchResponse>();
      r->SetVersion(v);
      bool any = false;
      for (const auto& t : q.Topics) {
        auto& rt = r->Responses.emplace_back();
        rt.Topic = t.Topic;
        // Fetch identifies topics by name up to version 12 and by id from 13, so both are echoed.
        rt.TopicId = t.TopicId;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.Partition;
          rp.HighWatermark = sc.hwm;
          rp.LastStableOffset = sc.hwm;
          rp.LogStartOffset = 0;
          // The whole batch is sent even when the fetch starts inside it: with hwm 10, a fetch at
          // 4 gets offsets 0 to 9, and Kafka consumers skip those before the one they asked for. A
          // fetch at 10 finds nothing.
          if (p.FetchOffset < sc.hwm) {
            // This is a view, not a copy: the scenario must outlive the response and keep
            // fetch_records unchanged until it is encoded.
            rp.Records = Bytes::View(sc.fetch_records);
            any = true;
          }
        }
      }
      int32_t hold = std::min(q.MaxWaitMs, sc.fetch_hold_max_ms);
      // One partition with records is enough to answer at once. Otherwise the calling thread
      // sleeps for the shorter wait: a request for 500 ms under a maximum of 50 sleeps 50, and a
      // maximum of 0 does not sleep.
      if (!any && hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
      return r;
    }
    default:
      return req.ResponseKind();
  }
}

std::string Reencode(const DecodedRequest& d) {
  std::string out;
  // The header is written in the version it was captured with, and the body follows in the same
  // string only if that succeeded. On failure the partial bytes are discarded and the error text
  // is returned, so a comparison with the captured bytes shows the reason.
  vt::core::Error err = AppendRequestHeader(out, d.header.header, d.header.header_version);
  if (!err) err = d.request->AppendTo(out);
  if (err) return "encoding failed: " + err.message();
  return out;
}

}  // namespace kafkaproto::testing
