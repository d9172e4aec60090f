/*
 * Checks error answers from the client's side: each test builds a request by hand, has
 * NewResponseWithError answer it, and in most cases encodes the answer and decodes it again at the
 * request's version. A field that the version does not put on the wire is thus lost before the
 * checks, which reading the response object directly would not reveal. Most tests use
 * ErrKafkaStorageError, whose code is the 56 in the expectations. RoundTrip serves the single
 * cases, while the table test near the end walks through versions with a builder and a reader per
 * API.
 */
#include "pkg/kafka/protocol/response.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kafkaproto/generated/messages.h"

namespace vt::kafka::protocol {
namespace {

namespace kp = ::kafkaproto;
using types::ErrKafkaStorageError;

// Builds the error response, encodes it and decodes it back as the client would.
template <class Resp>
std::unique_ptr<Resp> RoundTrip(std::shared_ptr<kp::Request> req, const types::KafkaError& err) {
  // Passes a copy of the shared pointer, so a test can use the same request for several answers.
  auto r = NewResponseWithError(req, err);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // EXPECT_TRUE records a failure but does not stop, so the helper has to leave here before it
  // dereferences a result that holds an error.
  if (!r.ok()) return nullptr;
  std::string body;
  // A core::Error tests true when there is an error, so EXPECT_FALSE means that encoding
  // succeeded.
  EXPECT_FALSE((*r)->AppendTo(body));
  auto out = std::make_unique<Resp>();
  // The body does not say which version it was written in; the decoder has to be told, or it would
  // read the fields at the wrong places.
  out->SetVersion(req->GetVersion());
  EXPECT_FALSE(out->ReadFrom(body));
  return out;
}

TEST(NewResponseWithError, MetadataForAllTopicsSignalsThrottling) {
  auto req = std::make_shared<kp::MetadataRequest>();
  req->SetVersion(12);
  // A null list asks for all topics, so the request gives the answer no name to repeat.
  req->Topics.reset();
  auto r = RoundTrip<kp::MetadataResponse>(req, ErrKafkaStorageError);
  ASSERT_EQ(r->Topics.size(), 1u);
  EXPECT_EQ(r->Topics[0].Name, std::string(kThrottlingTopic));
  EXPECT_TRUE(r->Topics[0].IsInternal);
  EXPECT_EQ(r->Topics[0].ErrorCode, 56);
  // The placeholder topic comes without any brokers, since the error path fills in none.
  EXPECT_TRUE(r->Brokers.empty());

  auto named = std::make_shared<kp::MetadataRequest>();
  named->SetVersion(12);
  // The list has to be created before it can be filled. With two named topics the answer must have
  // exactly two entries, without the placeholder.
  named->Topics.emplace();
  named->Topics->emplace_back().Name = "a";
  named->Topics->emplace_back().Name = "b";
  auto n = RoundTrip<kp::MetadataResponse>(named, ErrKafkaStorageError);
  ASSERT_EQ(n->Topics.size(), 2u);
  EXPECT_EQ(n->Topics[1].Name, "b");
  EXPECT_EQ(n->Topics[1].ErrorCode, 56);
}

// Uses two topics of three partitions and looks at the last partition of the last topic, which an
// answer covering just the first item of either list would lack.
TEST(NewResponseWithError, ProduceListsEveryPartitionWithTheFullText) {
  auto req = std::make_shared<kp::ProduceRequest>();
  req->SetVersion(9);
  for (const char* name : {"x", "y"}) {
    auto& t = req->TopicData.emplace_back();
    t.Name = name;
    for (int p = 0; p < 3; ++p) t.PartitionData.emplace_back().Index = p;
  }
  // The sub-error makes the text differ from the bare error's, so the comparison below shows that
  // the whole text is sent.
  auto err = ErrKafkaStorageError.WithSubError("boom");
  auto r = RoundTrip<kp::ProduceResponse>(req, err);
  ASSERT_EQ(r->Responses.size(), 2u);
  ASSERT_EQ(r->Responses[1].PartitionResponses.size(), 3u);
  const auto& p = r->Responses[1].PartitionResponses[2];
  EXPECT_EQ(p.Index, 2);
  EXPECT_EQ(p.ErrorCode, 56);
  EXPECT_EQ(p.BaseOffset, -1);
  EXPECT_EQ(p.ErrorMessage.value_or(""), err.Error());
  // The throttle time belongs to the quota error alone: 0 for a storage error, 1000 for the same
  // request refused with the quota error.
  EXPECT_EQ(r->ThrottleTimeMs, 0);
  auto throttled = RoundTrip<kp::ProduceResponse>(req, types::ErrThrottlingQuotaExceeded);
  EXPECT_EQ(throttled->ThrottleTimeMs, 1000);
}

// The error's text, which may quote a long topic name, is not repeated past 1 MiB in an answer:
// a request of many partitions would make an answer many times its size. Every partition still
// carries the code.
TEST(NewResponseWithError, ErrorTextsOfAnAnswerAreBounded) {
  auto req = std::make_shared<kp::ProduceRequest>();
  req->SetVersion(9);
  auto& t = req->TopicData.emplace_back();
  // 32767 is the largest int16 and so the longest name a classic Kafka string can hold. Repeated
  // for 4000 partitions, it alone would come to 131,068,000 bytes, about 125 MiB.
  t.Name = std::string(32767, 't');
  for (int p = 0; p < 4000; ++p) t.PartitionData.emplace_back().Index = p;
  auto err = ErrKafkaStorageError.WithSubError("no stream " + t.Name);
  // Calls the function directly, not through RoundTrip, because the size of the encoded body is
  // needed.
  auto r = NewResponseWithError(req, err);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string body;
  ASSERT_FALSE((*r)->AppendTo(body));
  // The limit is twice the 1 MiB allowed for texts, which leaves room for the topic name and the
  // fixed fields of 4000 partitions.
  EXPECT_LT(body.size(), size_t{2} << 20);
  kp::ProduceResponse back;
  back.SetVersion(9);
  ASSERT_FALSE(back.ReadFrom(body));
  ASSERT_EQ(back.Responses.at(0).PartitionResponses.size(), 4000u);
  size_t texts = 0;
  for (const auto& p : back.Responses[0].PartitionResponses) {
    EXPECT_EQ(p.ErrorCode, 56);
    if (p.ErrorMessage) {
      // A text that is present must be complete: the budget drops whole texts and does not shorten
      // them.
      EXPECT_EQ(*p.ErrorMessage, err.Error());
      ++texts;
    }
  }
  EXPECT_GT(texts, 0u);  // the first ones still say what failed
}

TEST(NewResponseWithError, FetchCarriesTheErrorOnlyOnPartitions) {
  auto req = std::make_shared<kp::FetchRequest>();
  req->SetVersion(12);
  auto& t = req->Topics.emplace_back();
  t.Topic = "t";
  // Index 4 on the only partition shows that the index is copied from the request and not counted
  // from 0.
  t.Partitions.emplace_back().Partition = 4;
  auto r = RoundTrip<kp::FetchResponse>(req, ErrKafkaStorageError);
  // The response-level code stays 0, so the failure is reported against the partitions the client
  // asked for.
  EXPECT_EQ(r->ErrorCode, 0);
  ASSERT_EQ(r->Responses.at(0).Partitions.size(), 1u);
  EXPECT_EQ(r->Responses[0].Partitions[0].PartitionIndex, 4);
  EXPECT_EQ(r->Responses[0].Partitions[0].ErrorCode, 56);
  EXPECT_EQ(r->Responses[0].Partitions[0].HighWatermark, -1);
}

// Tests both sides of a version boundary: 3 and 4 for FindCoordinator, 2 and 3 for LeaveGroup.
TEST(NewResponseWithError, VersionDependentPlacement) {
  auto fc3 = std::make_shared<kp::FindCoordinatorRequest>();
  fc3->SetVersion(3);
  fc3->Key = "g";
  auto r3 = RoundTrip<kp::FindCoordinatorResponse>(fc3, ErrKafkaStorageError);
  EXPECT_EQ(r3->ErrorCode, 56);
  auto fc4 = std::make_shared<kp::FindCoordinatorRequest>();
  fc4->SetVersion(4);
  // The second key is the one checked, to show that each key gets an entry of its own.
  fc4->CoordinatorKeys = {"g1", "g2"};
  auto r4 = RoundTrip<kp::FindCoordinatorResponse>(fc4, ErrKafkaStorageError);
  ASSERT_EQ(r4->Coordinators.size(), 2u);
  EXPECT_EQ(r4->Coordinators[1].Key, "g2");
  EXPECT_EQ(r4->Coordinators[1].ErrorCode, 56);

  auto lg2 = std::make_shared<kp::LeaveGroupRequest>();
  lg2->SetVersion(2);
  EXPECT_EQ(RoundTrip<kp::LeaveGroupResponse>(lg2, ErrKafkaStorageError)->ErrorCode, 56);
  auto lg3 = std::make_shared<kp::LeaveGroupRequest>();
  lg3->SetVersion(3);
  // Without members to name, only the response level can tell the client the leave failed.
  auto r = RoundTrip<kp::LeaveGroupResponse>(lg3, ErrKafkaStorageError);
  EXPECT_EQ(r->ErrorCode, 56);
  EXPECT_TRUE(r->Members.empty());
}

// Both forms of OffsetFetch carry the error to every group and partition asked for: an
// answer without them reads as a group with nothing committed.
TEST(NewResponseWithError, OffsetFetchAnswersEveryGroupAskedFor) {
  auto v7 = std::make_shared<kp::OffsetFetchRequest>();
  v7->SetVersion(7);
  v7->GroupId = "g";
  // Relies on a new request starting with a list and not null, unlike the Metadata request above,
  // where the test creates it.
  auto& t7 = v7->Topics->emplace_back();
  t7.Name = "t";
  // The gap between 0 and 2 matters: an answer that numbered its partitions by position would give
  // 1 for the second.
  t7.PartitionIndexes = {0, 2};
  auto r7 = RoundTrip<kp::OffsetFetchResponse>(v7, ErrKafkaStorageError);
  EXPECT_EQ(r7->ErrorCode, 56);
  ASSERT_EQ(r7->Topics.size(), 1u);
  ASSERT_EQ(r7->Topics[0].Partitions.size(), 2u);
  EXPECT_EQ(r7->Topics[0].Partitions[1].PartitionIndex, 2);
  EXPECT_EQ(r7->Topics[0].Partitions[1].ErrorCode, 56);

  auto v8 = std::make_shared<kp::OffsetFetchRequest>();
  v8->SetVersion(8);
  auto& g1 = v8->Groups.emplace_back();
  g1.GroupId = "g1";
  auto& t = g1.Topics->emplace_back();
  t.Name = "t";
  t.PartitionIndexes = {3};
  auto& g2 = v8->Groups.emplace_back();
  g2.GroupId = "g2";
  g2.Topics.reset();  // every committed offset of the group
  auto r8 = RoundTrip<kp::OffsetFetchResponse>(v8, ErrKafkaStorageError);
  ASSERT_EQ(r8->Groups.size(), 2u);
  EXPECT_EQ(r8->Groups[0].GroupId, "g1");
  EXPECT_EQ(r8->Groups[0].ErrorCode, 56);
  ASSERT_EQ(r8->Groups[0].Topics.size(), 1u);
  ASSERT_EQ(r8->Groups[0].Topics[0].Partitions.size(), 1u);
  EXPECT_EQ(r8->Groups[0].Topics[0].Partitions[0].PartitionIndex, 3);
  EXPECT_EQ(r8->Groups[0].Topics[0].Partitions[0].CommittedOffset, -1);
  EXPECT_EQ(r8->Groups[0].Topics[0].Partitions[0].ErrorCode, 56);
  EXPECT_EQ(r8->Groups[1].GroupId, "g2");
  EXPECT_EQ(r8->Groups[1].ErrorCode, 56);
  // A null topic list names no partitions, so the group's own code, checked above, is the only
  // sign of the failure.
  EXPECT_TRUE(r8->Groups[1].Topics.empty());
}

// Where a client of each version reads the error of a refused request: a field of that version,
// for every item the request named. An answer without it reads as done.
struct ErrorPlacementCase {
  // Shown through SCOPED_TRACE, so a failure tells which API and version it belongs to.
  std::string name;
  std::function<std::shared_ptr<kp::Request>()> request;
  // Decodes the answer at the request's version and lists "where=code" as a client reads it.
  std::function<std::vector<std::string>(std::string_view body, int16_t version)> read;
  // Compared as a whole and in order, so a missing, extra or misplaced entry fails as well as a
  // wrong code.
  std::vector<std::string> want;
};

template <class Resp>
std::unique_ptr<Resp> Decode(std::string_view body, int16_t version) {
  auto r = std::make_unique<Resp>();
  r->SetVersion(version);
  EXPECT_FALSE(r->ReadFrom(body));
  return r;
}

// Up to version 3 the request holds one transaction in fields of its own; from version 4 it holds
// a list of transactions. The topic is the same in both, which leaves the placement of the code as
// the difference under test.
std::shared_ptr<kp::Request> AddPartitionsToTxn(int16_t v) {
  auto req = std::make_shared<kp::AddPartitionsToTxnRequest>();
  req->SetVersion(v);
  kp::AddPartitionsToTxnRequest::AddPartitionsToTxnTopic t;
  t.Name = "t";
  t.Partitions = {0, 2};
  if (v <= 3) {
    req->V3AndBelowTransactionalId = "tx";
    req->V3AndBelowTopics.push_back(t);
  } else {
    auto& tx = req->Transactions.emplace_back();
    tx.TransactionalId = "tx";
    tx.Topics.push_back(t);
  }
  return req;
}

std::vector<std::string> ReadAddPartitionsToTxn(std::string_view body, int16_t v) {
  auto r = Decode<kp::AddPartitionsToTxnResponse>(body, v);
  std::vector<std::string> out;
  // Earlier versions do not send this code. Listing it for them would add a "top=0" from the
  // decoder's default, which no client receives.
  if (v >= 4) out.push_back("top=" + std::to_string(r->ErrorCode));
  for (const auto& t : r->ResultsByTopicV3AndBelow) {
    for (const auto& p : t.ResultsByPartition) {
      out.push_back(t.Name + "/" + std::to_string(p.PartitionIndex) + "=" +
                    std::to_string(p.PartitionErrorCode));
    }
  }
  return out;
}

std::shared_ptr<kp::Request> LeaveGroup(int16_t v) {
  auto req = std::make_shared<kp::LeaveGroupRequest>();
  req->SetVersion(v);
  req->GroupId = "g";
  if (v <= 2) {
    req->MemberId = "m1";
  } else {
    req->Members.emplace_back().MemberId = "m1";
    req->Members.emplace_back().MemberId = "m2";
  }
  return req;
}

std::vector<std::string> ReadLeaveGroup(std::string_view body, int16_t v) {
  auto r = Decode<kp::LeaveGroupResponse>(body, v);
  // Listed for every version, since LeaveGroup has a response-level code in all of them.
  std::vector<std::string> out{"top=" + std::to_string(r->ErrorCode)};
  for (const auto& m : r->Members) out.push_back(m.MemberId + "=" + std::to_string(m.ErrorCode));
  return out;
}

std::shared_ptr<kp::Request> DescribeLogDirs(int16_t v) {
  auto req = std::make_shared<kp::DescribeLogDirsRequest>();
  req->SetVersion(v);
  req->Topics.reset();  // every directory
  return req;
}

std::vector<std::string> ReadDescribeLogDirs(std::string_view body, int16_t v) {
  auto r = Decode<kp::DescribeLogDirsResponse>(body, v);
  std::vector<std::string> out;
  // Up to version 2 the code is found only on directories, so the reader lists a response-level
  // one from version 3 on.
  if (v >= 3) out.push_back("top=" + std::to_string(r->ErrorCode));
  for (const auto& d : r->Results) out.push_back("dir=" + std::to_string(d.ErrorCode));
  return out;
}

TEST(NewResponseWithError, ErrorSitsWhereTheVersionCarriesIt) {
  std::vector<ErrorPlacementCase> cases;
  for (int16_t v = 0; v <= 3; ++v) {
    cases.push_back({"AddPartitionsToTxn v" + std::to_string(v),
                     [v] { return AddPartitionsToTxn(v); },
                     ReadAddPartitionsToTxn,
                     {"t/0=56", "t/2=56"}});
  }
  // From version 4 the single response-level code answers for the whole batch, so no partition is
  // expected.
  cases.push_back({"AddPartitionsToTxn v4",
                   [] { return AddPartitionsToTxn(4); },
                   ReadAddPartitionsToTxn,
                   {"top=56"}});
  for (int16_t v = 0; v <= 2; ++v) {
    cases.push_back({"LeaveGroup v" + std::to_string(v),
                     [v] { return LeaveGroup(v); },
                     ReadLeaveGroup,
                     {"top=56"}});
  }
  for (int16_t v = 3; v <= 5; ++v) {
    cases.push_back({"LeaveGroup v" + std::to_string(v),
                     [v] { return LeaveGroup(v); },
                     ReadLeaveGroup,
                     {"top=56", "m1=56", "m2=56"}});
  }
  for (int16_t v = 0; v <= 2; ++v) {
    cases.push_back({"DescribeLogDirs v" + std::to_string(v),
                     [v] { return DescribeLogDirs(v); },
                     ReadDescribeLogDirs,
                     {"dir=56"}});
  }
  for (int16_t v = 3; v <= 4; ++v) {
    cases.push_back({"DescribeLogDirs v" + std::to_string(v),
                     [v] { return DescribeLogDirs(v); },
                     ReadDescribeLogDirs,
                     {"top=56"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<kp::Request> req = c.request();
    auto r = NewResponseWithError(req, ErrKafkaStorageError);
    // An ASSERT ends the whole test at the first case that cannot be built or encoded, while a
    // mismatch in the EXPECT below lets the remaining cases run.
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string body;
    ASSERT_FALSE((*r)->AppendTo(body));
    EXPECT_EQ(c.read(body, req->GetVersion()), c.want);
  }
}

TEST(NewResponseWithError, JoinGroupMemberIDFromMetadata) {
  auto req = std::make_shared<kp::JoinGroupRequest>();
  req->SetVersion(5);
  req->MemberId = "old";
  // An error other than MEMBER_ID_REQUIRED sends back the ID the client came with.
  auto other = RoundTrip<kp::JoinGroupResponse>(req, types::ErrRebalanceInProgress);
  EXPECT_EQ(other->MemberId, "old");
  EXPECT_EQ(other->GenerationId, -1);
  auto required = RoundTrip<kp::JoinGroupResponse>(
      req, types::ErrMemberIdRequired.WithMetadata(std::string("new-id")));
  EXPECT_EQ(required->MemberId, "new-id");
  EXPECT_EQ(required->ErrorCode, 79);
}

// DeleteRecords has key 21, which is not among the supported keys. The refusal comes before any
// response is created, and the message must name both the type and the key.
TEST(NewResponseWithError, KeyWithoutErrorResponseFails) {
  auto req = std::make_shared<kp::DeleteRecordsRequest>();
  auto r = NewResponseWithError(req, ErrKafkaStorageError);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unhandled message Type:'DeleteRecords' and Key:21");
}

}  // namespace
}  // namespace vt::kafka::protocol
