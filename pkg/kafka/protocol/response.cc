/*
 * Turns a Kafka error and the client's request into a typed answer that carries the error in the
 * fields a client of that version reads. NewResponseWithError first asks HasErrorResponse whether
 * the key is supported, then creates the codec response, gives it the request's version and calls
 * SetError. SetError hands both messages to SetErrorImpl, whose switch picks the concrete types by
 * API key and repeats the request's topics, groups or other items with the code on them. The
 * version has to be set before the fill, because several cases choose their fields by it. Response
 * also owns the pooled buffers, which Close gives back.
 */
#include "pkg/kafka/protocol/response.h"

#include <any>
#include <limits>
#include <optional>
#include <string>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/generated/registry.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"

namespace vt::kafka::protocol {

namespace kp = ::kafkaproto;

namespace {

// Put in the authorized-operations fields to say that the operations were not worked out. It is
// the lowest int32, -2147483648; a plain 0 would read as a computed but empty set.
constexpr int32_t kUnknownOps = std::numeric_limits<int32_t>::min();
constexpr int16_t kThrottlingQuotaExceeded = 89;
constexpr int16_t kMemberIdRequired = 79;

// The keys SetErrorImpl has a case for; the two lists must change together. A key listed here
// without a case would fall to the default branch and go out with no error in it, which a client
// may read as success. A case whose key is missing here is refused by NewResponseWithError before
// it is reached.
constexpr int16_t kErrorKeys[] = {0,  1,  2,  3,  8,  9,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 22, 24, 25, 26, 28, 29, 30,
                                  31, 32, 33, 35, 36, 37, 42, 44, 47, 60};

// Holds references only, so that a case can unpack both messages in one structured binding. The
// binding writes straight into the caller's response and is valid as long as the caller's two
// messages are.
template <class Req, class Resp>
struct Pair {
  const Req& req;
  Resp& resp;
};

// The downcasts are unchecked: Req and Resp must be the types of the key being handled, or the
// behaviour is undefined. SetError compares the keys of both messages before any case gets here.
template <class Req, class Resp>
Pair<Req, Resp> Cast(const kp::Request* req, kp::Response* resp) {
  return {static_cast<const Req&>(*req), static_cast<Resp&>(*resp)};
}

// The error's text for the items of one answer. A request may name many items (100,000
// partitions of a topic whose 32 KiB name the text quotes), and the text repeated for each would
// make the answer, and what is held to build it, many times the request: past
// kMaxErrorTextBytes in all, items carry no text (a null message; their code says what failed).
constexpr size_t kMaxErrorTextBytes = 1 << 20;

// One object serves one whole answer, so the budget is shared by all its topics and partitions and
// is not renewed for each.
class ErrorText {
 public:
  explicit ErrorText(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> Next() {
    // A text is handed out whole or not at all. With 300,000 bytes of text the first three calls
    // succeed and leave 148,576 of the 1,048,576 bytes, and the fourth returns null. A refusal
    // leaves left_ as it is, so later calls are refused too. An empty text costs nothing and comes
    // back as an empty string, not null.
    if (text_.size() > left_) return std::nullopt;
    left_ -= text_.size();
    return text_;
  }

 private:
  const std::string text_;
  size_t left_ = kMaxErrorTextBytes;
};

// Appends to the response's lists without clearing them, so it expects a fresh response; a second
// call would list the items twice. Items follow the order of the request. Offsets, epochs and
// similar numbers are set to -1 where a default of 0 could pass for a real value.
void SetErrorImpl(int16_t key, const kp::Request* rq, kp::Response* rs,
                  const types::KafkaError& err) {
  const int16_t code = err.Code();
  ErrorText msg(err.Error());
  // Read from the response, not the request, since this is the version the answer will be encoded
  // at.
  const int16_t v = rs->GetVersion();
  switch (key) {
    case 0: {
      auto [req, resp] = Cast<kp::ProduceRequest, kp::ProduceResponse>(rq, rs);
      for (const auto& t : req.TopicData) {
        auto& rt = resp.Responses.emplace_back();
        rt.Name = t.Name;
        for (const auto& p : t.PartitionData) {
          auto& rp = rt.PartitionResponses.emplace_back();
          rp.Index = p.Index;
          rp.ErrorCode = code;
          rp.ErrorMessage = msg.Next();
          rp.BaseOffset = -1;
          rp.LogAppendTimeMs = -1;
          rp.LogStartOffset = -1;
          rp.CurrentLeader.LeaderId = -1;
          rp.CurrentLeader.LeaderEpoch = -1;
        }
      }
      // Asks the producer to wait a second before it sends again. Other codes leave the throttle
      // time at its default, and no other case sets it.
      if (code == kThrottlingQuotaExceeded) resp.ThrottleTimeMs = 1000;
      return;
    }
    case 1: {
      auto [req, resp] = Cast<kp::FetchRequest, kp::FetchResponse>(rq, rs);
      for (const auto& t : req.Topics) {
        auto& rt = resp.Responses.emplace_back();
        // Both the name and the ID are echoed, so the topic can be matched whichever of the two
        // the request's version identifies it by.
        rt.Topic = t.Topic;
        rt.TopicId = t.TopicId;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.Partition;
          rp.ErrorCode = code;
          rp.HighWatermark = -1;
          rp.LastStableOffset = -1;
          rp.LogStartOffset = -1;
          rp.PreferredReadReplica = -1;
          // Makes this list and the records below present but empty, where an unset optional would
          // be encoded as null. The response-level code is left alone in this case: the error is
          // reported per partition.
          rp.AbortedTransactions.emplace();
          rp.Records.emplace();
        }
      }
      return;
    }
    case 2: {
      auto [req, resp] = Cast<kp::ListOffsetsRequest, kp::ListOffsetsResponse>(rq, rs);
      for (const auto& t : req.Topics) {
        auto& rt = resp.Topics.emplace_back();
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.PartitionIndex;
          rp.ErrorCode = code;
          rp.Timestamp = -1;
          rp.Offset = -1;
          rp.LeaderEpoch = -1;
        }
      }
      return;
    }
    case 3: {
      auto [req, resp] = Cast<kp::MetadataRequest, kp::MetadataResponse>(rq, rs);
      // The code is placed on topics only. A null or empty list names none, so the else branch
      // adds a single made-up internal topic to carry it; with an empty answer the client would
      // see no error at all.
      if (req.Topics && !req.Topics->empty()) {
        for (const auto& t : *req.Topics) {
          auto& rt = resp.Topics.emplace_back();
          rt.Name = t.Name;
          rt.ErrorCode = code;
          rt.TopicAuthorizedOperations = kUnknownOps;
        }
      } else {
        auto& rt = resp.Topics.emplace_back();
        rt.Name = std::string(kThrottlingTopic);
        rt.IsInternal = true;
        rt.ErrorCode = code;
        rt.TopicAuthorizedOperations = kUnknownOps;
      }
      return;
    }
    case 8: {
      auto [req, resp] = Cast<kp::OffsetCommitRequest, kp::OffsetCommitResponse>(rq, rs);
      for (const auto& t : req.Topics) {
        auto& rt = resp.Topics.emplace_back();
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.PartitionIndex;
          rp.ErrorCode = code;
        }
      }
      return;
    }
    case 9: {
      auto [req, resp] = Cast<kp::OffsetFetchRequest, kp::OffsetFetchResponse>(rq, rs);
      resp.ErrorCode = code;
      // Every partition asked for, with the error and no offset; the single-group form and each
      // group of the multi-group form list their topics alike.
      auto answer_topics = [code](const auto& asked, auto& answered) {
        for (const auto& t : asked) {
          auto& rt = answered.emplace_back();
          rt.Name = t.Name;
          for (int32_t idx : t.PartitionIndexes) {
            auto& rp = rt.Partitions.emplace_back();
            rp.PartitionIndex = idx;
            // -1 means no committed offset. A 0 here could be taken as a position to start reading
            // from.
            rp.CommittedOffset = -1;
            rp.CommittedLeaderEpoch = -1;
            rp.Metadata.reset();
            rp.ErrorCode = code;
          }
        }
      };
      // A null list asks for all the group's offsets and so names no partition to repeat; the
      // response-level code set above then stands alone.
      if (v <= 7 && req.Topics) answer_topics(*req.Topics, resp.Topics);
      // The multi-group form: each group asked for carries the error, or a client would read
      // the answer as a group without committed offsets.
      if (v >= 8) {
        for (const auto& g : req.Groups) {
          auto& rg = resp.Groups.emplace_back();
          rg.GroupId = g.GroupId;
          rg.ErrorCode = code;
          // As in the single-group form, a group with a null topic list gets its own code and no
          // topics.
          if (g.Topics) answer_topics(*g.Topics, rg.Topics);
        }
      }
      return;
    }
    case 10: {
      auto [req, resp] = Cast<kp::FindCoordinatorRequest, kp::FindCoordinatorResponse>(rq, rs);
      // Up to version 3 a request looks up one key and the answer has one code. From version 4 it
      // may look up several, and each gets its own entry, matched by Key.
      if (v <= 3) {
        resp.ErrorCode = code;
        resp.ErrorMessage = msg.Next();
      } else {
        for (const auto& k : req.CoordinatorKeys) {
          auto& c = resp.Coordinators.emplace_back();
          c.Key = k;
          c.NodeId = 0;
          c.ErrorCode = code;
          c.ErrorMessage = msg.Next();
        }
      }
      return;
    }
    case 11: {
      auto [req, resp] = Cast<kp::JoinGroupRequest, kp::JoinGroupResponse>(rq, rs);
      resp.ErrorCode = code;
      resp.GenerationId = -1;
      resp.Leader.clear();
      // The default for every code, including MEMBER_ID_REQUIRED when its metadata turns out to be
      // unusable; the branch below overwrites it only with a string it has found.
      resp.MemberId = req.MemberId;
      resp.ProtocolType.reset();
      resp.ProtocolName.reset();
      if (code == kMemberIdRequired) {
        const auto& md = err.Metadata();
        // The pointer form of any_cast gives null for a value of another type, where the reference
        // form would throw. The stored type must be exactly std::string: a string literal kept as
        // const char* counts as missing.
        const std::string* id = md ? std::any_cast<std::string>(md.get()) : nullptr;
        if (id != nullptr) {
          resp.MemberId = *id;
        } else {
          // The member ID comes from the control plane's answer; a malformed one must not stop
          // the process, so the request's own ID is echoed instead.
          logging::NewDefaultContextLogger().InvariantViolation(
              core::Context(), "member ID not specified with MEMBER_ID_REQUIRED error");
        }
      }
      return;
    }
    case 12:
      // Here, as in the other one-line cases, the answer has a single code and repeats nothing, so
      // the request is not looked at.
      static_cast<kp::HeartbeatResponse&>(*rs).ErrorCode = code;
      return;
    case 13: {
      auto [req, resp] = Cast<kp::LeaveGroupRequest, kp::LeaveGroupResponse>(rq, rs);
      // Every version has the response-level code, and clients that leave as one member read
      // only that one.
      resp.ErrorCode = code;
      // From version 3 a request lists its members, and each is answered with its own code beside
      // the response-level one. Earlier versions name a single member, for which the code above is
      // enough.
      if (v >= 3) {
        for (const auto& m : req.Members) {
          auto& rm = resp.Members.emplace_back();
          rm.MemberId = m.MemberId;
          rm.GroupInstanceId = m.GroupInstanceId;
          rm.ErrorCode = code;
        }
      }
      return;
    }
    case 14: {
      auto& resp = static_cast<kp::SyncGroupResponse&>(*rs);
      resp.ErrorCode = code;
      // The member gets an empty assignment, so nothing in a failed answer can be taken for
      // partitions to consume.
      resp.Assignment = kp::Bytes();
      resp.ProtocolType.reset();
      resp.ProtocolName.reset();
      return;
    }
    case 15: {
      auto [req, resp] = Cast<kp::DescribeGroupsRequest, kp::DescribeGroupsResponse>(rq, rs);
      for (const auto& g : req.Groups) {
        auto& rg = resp.Groups.emplace_back();
        rg.GroupId = g;
        rg.ErrorCode = code;
        rg.AuthorizedOperations = kUnknownOps;
      }
      return;
    }
    case 16:
      static_cast<kp::ListGroupsResponse&>(*rs).ErrorCode = code;
      return;
    case 17:
      static_cast<kp::SaslHandshakeResponse&>(*rs).ErrorCode = code;
      return;
    case 18:
      static_cast<kp::ApiVersionsResponse&>(*rs).ErrorCode = code;
      return;
    case 19: {
      auto [req, resp] = Cast<kp::CreateTopicsRequest, kp::CreateTopicsResponse>(rq, rs);
      for (const auto& t : req.Topics) {
        auto& rt = resp.Topics.emplace_back();
        rt.Name = t.Name;
        rt.ErrorCode = code;
        rt.ErrorMessage = msg.Next();
        rt.NumPartitions = -1;
        rt.ReplicationFactor = -1;
      }
      return;
    }
    case 20: {
      auto [req, resp] = Cast<kp::DeleteTopicsRequest, kp::DeleteTopicsResponse>(rq, rs);
      // The request keeps its topics in a different field by version: plain names up to 5, entries
      // with a name from 6. Reading the wrong one would find an empty list and produce an answer
      // without errors.
      if (v <= 5) {
        for (const auto& n : req.TopicNames) {
          auto& rt = resp.Responses.emplace_back();
          rt.Name = n;
          rt.ErrorCode = code;
          rt.ErrorMessage = msg.Next();
        }
      } else {
        for (const auto& t : req.Topics) {
          auto& rt = resp.Responses.emplace_back();
          rt.Name = t.Name;
          rt.ErrorCode = code;
          rt.ErrorMessage = msg.Next();
        }
      }
      return;
    }
    case 22:
      static_cast<kp::InitProducerIdResponse&>(*rs).ErrorCode = code;
      return;
    case 24: {
      auto [req, resp] =
          Cast<kp::AddPartitionsToTxnRequest, kp::AddPartitionsToTxnResponse>(rq, rs);
      resp.ErrorCode = code;
      // Versions 0 to 3 have no response-level code: every partition asked for carries it, or
      // the client reads the partitions as added to the transaction.
      if (v <= 3) {
        for (const auto& t : req.V3AndBelowTopics) {
          auto& rt = resp.ResultsByTopicV3AndBelow.emplace_back();
          rt.Name = t.Name;
          for (int32_t idx : t.Partitions) {
            auto& rp = rt.ResultsByPartition.emplace_back();
            rp.PartitionIndex = idx;
            rp.PartitionErrorCode = code;
          }
        }
      }
      return;
    }
    case 25:
      static_cast<kp::AddOffsetsToTxnResponse&>(*rs).ErrorCode = code;
      return;
    case 26:
      static_cast<kp::EndTxnResponse&>(*rs).ErrorCode = code;
      return;
    case 28: {
      auto [req, resp] = Cast<kp::TxnOffsetCommitRequest, kp::TxnOffsetCommitResponse>(rq, rs);
      for (const auto& t : req.Topics) {
        auto& rt = resp.Topics.emplace_back();
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.PartitionIndex;
          rp.ErrorCode = code;
        }
      }
      return;
    }
    case 29: {
      auto& resp = static_cast<kp::DescribeAclsResponse&>(*rs);
      resp.ErrorCode = code;
      resp.ErrorMessage = msg.Next();
      return;
    }
    case 30: {
      auto [req, resp] = Cast<kp::CreateAclsRequest, kp::CreateAclsResponse>(rq, rs);
      // Results carry no copy of the creation they belong to; the client pairs them by position.
      // There must be exactly one per creation, in order: three creations give three results.
      for (size_t i = 0; i < req.Creations.size(); ++i) {
        auto& r = resp.Results.emplace_back();
        r.ErrorCode = code;
        r.ErrorMessage = msg.Next();
      }
      return;
    }
    case 31: {
      auto [req, resp] = Cast<kp::DeleteAclsRequest, kp::DeleteAclsResponse>(rq, rs);
      // Paired by position with the request's filters, as for ACL creations.
      for (size_t i = 0; i < req.Filters.size(); ++i) {
        auto& r = resp.FilterResults.emplace_back();
        r.ErrorCode = code;
        r.ErrorMessage = msg.Next();
      }
      return;
    }
    case 32: {
      auto [req, resp] = Cast<kp::DescribeConfigsRequest, kp::DescribeConfigsResponse>(rq, rs);
      for (const auto& r : req.Resources) {
        auto& rr = resp.Results.emplace_back();
        rr.ErrorCode = code;
        rr.ErrorMessage = msg.Next();
        // Type and name together identify a resource, since a topic and a broker may share a name.
        rr.ResourceType = r.ResourceType;
        rr.ResourceName = r.ResourceName;
      }
      return;
    }
    case 33: {
      auto [req, resp] = Cast<kp::AlterConfigsRequest, kp::AlterConfigsResponse>(rq, rs);
      for (const auto& r : req.Resources) {
        auto& rr = resp.Responses.emplace_back();
        rr.ErrorCode = code;
        rr.ErrorMessage = msg.Next();
        rr.ResourceType = r.ResourceType;
        rr.ResourceName = r.ResourceName;
      }
      return;
    }
    case 35: {
      auto& resp = static_cast<kp::DescribeLogDirsResponse&>(*rs);
      resp.ErrorCode = code;
      // Versions 0 to 2 carry codes only per directory: one directory with the error, or the
      // answer reads as an agent without any.
      if (v <= 2) resp.Results.emplace_back().ErrorCode = code;
      return;
    }
    case 36: {
      auto& resp = static_cast<kp::SaslAuthenticateResponse&>(*rs);
      resp.ErrorCode = code;
      resp.ErrorMessage = msg.Next();
      return;
    }
    case 37: {
      auto [req, resp] = Cast<kp::CreatePartitionsRequest, kp::CreatePartitionsResponse>(rq, rs);
      for (const auto& t : req.Topics) {
        auto& r = resp.Results.emplace_back();
        r.Name = t.Name;
        r.ErrorCode = code;
        r.ErrorMessage = msg.Next();
      }
      return;
    }
    case 42: {
      auto [req, resp] = Cast<kp::DeleteGroupsRequest, kp::DeleteGroupsResponse>(rq, rs);
      for (const auto& g : req.GroupsNames) {
        auto& r = resp.Results.emplace_back();
        r.GroupId = g;
        r.ErrorCode = code;
      }
      return;
    }
    case 44: {
      auto [req, resp] =
          Cast<kp::IncrementalAlterConfigsRequest, kp::IncrementalAlterConfigsResponse>(rq, rs);
      for (const auto& r : req.Resources) {
        auto& rr = resp.Responses.emplace_back();
        rr.ErrorCode = code;
        rr.ErrorMessage = msg.Next();
        rr.ResourceType = r.ResourceType;
        rr.ResourceName = r.ResourceName;
      }
      return;
    }
    case 47: {
      auto [req, resp] = Cast<kp::OffsetDeleteRequest, kp::OffsetDeleteResponse>(rq, rs);
      // Set at both levels: a request without partitions still reports the failure here, and the
      // loop below marks each partition it names.
      resp.ErrorCode = code;
      for (const auto& t : req.Topics) {
        auto& rt = resp.Topics.emplace_back();
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.PartitionIndex;
          rp.ErrorCode = code;
        }
      }
      return;
    }
    case 60:
      static_cast<kp::DescribeClusterResponse&>(*rs).ErrorCode = code;
      return;
    // Leaves the response as it was. NewResponseWithError filters such keys out, but a direct
    // SetError call with one returns without having recorded the error.
    default:
      return;
  }
}

}  // namespace

// Also run by the destructor, so an explicit call just releases the memory earlier. Views into the
// buffers must not be used afterwards. HeldUntilWritten is not touched here; it goes when its own
// owners let go.
core::Error Response::Close() {
  if (closed_) return {};
  // Set before the loop, which makes a repeated call return at once. Buffers must therefore be
  // added before the first Close.
  closed_ = true;
  for (auto& b : Buffers) {
    // A failure to close one buffer is dropped so that the rest are still closed.
    if (b.valid()) (void)b.Close();
  }
  Buffers.clear();
  return {};
}

// Makes a new request of the response's kind at the response's version, owned by the caller. It is
// not the request being answered, which Request() returns. A null from the codec is passed on.
std::unique_ptr<kafkaproto::Request> Response::RequestKind() const {
  auto r = resp_->RequestKind();
  if (r) r->SetVersion(resp_->GetVersion());
  return r;
}

void Response::SetError(const types::KafkaError& err) {
  // Without a request, or with one of another API key, nothing is filled in and the caller is not
  // told. The comparison is what keeps the unchecked casts in SetErrorImpl on the right types.
  if (!req_ || req_->ApiKey() != resp_->ApiKey()) return;
  SetErrorImpl(resp_->ApiKey(), req_.get(), resp_.get(), err);
}

bool HasErrorResponse(int16_t key) {
  for (int16_t k : kErrorKeys) {
    if (k == key) return true;
  }
  return false;
}

// The request must not be null. The response shares ownership of it, so the caller may drop its
// own pointer.
core::Result<ResponsePtr> NewResponseWithError(std::shared_ptr<const kafkaproto::Request> req,
                                               const types::KafkaError& err) {
  const int16_t key = req->ApiKey();
  if (!HasErrorResponse(key)) {
    // A plain error, not an invariant violation: the key may come from any client, and the
    // caller closes the connection.
    return core::Error(core::Sprintf("unhandled message Type:'%s' and Key:%d",
                                     std::string(kafkaproto::NameForKey(key)), key));
  }
  std::unique_ptr<kafkaproto::Response> codec = kafkaproto::NewResponse(key);
  // Covers a key that is in the table but for which the codec registry has no response; the caller
  // gets the same message as for an unlisted key.
  if (!codec) {
    return core::Error(core::Sprintf("unhandled message Type:'%s' and Key:%d",
                                     std::string(kafkaproto::NameForKey(key)), key));
  }
  // Must come before SetError, which picks fields by this version, and before req is moved from on
  // the next line. A FindCoordinator request of version 4, for example, would otherwise be
  // answered by the codec's initial version and might miss its per-key entries.
  codec->SetVersion(req->GetVersion());
  auto resp = std::make_unique<Response>(std::move(codec), std::move(req));
  resp->SetError(err);
  return resp;
}

}  // namespace vt::kafka::protocol
