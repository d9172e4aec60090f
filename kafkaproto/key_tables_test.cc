// The per-key tables the client routes and throttles by, checked key by key against the
// protocol's published lists (written here by API name, independently of the generator's
// numbers), and the typed request/response pairing.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/header.h"

namespace kafkaproto {
namespace {

const std::set<std::string> kAdmin = {"CreateTopics",
                                      "DeleteTopics",
                                      "CreatePartitions",
                                      "ElectLeaders",
                                      "AlterPartitionReassignments",
                                      "ListPartitionReassignments",
                                      "AlterUserScramCredentials",
                                      "UpdateFeatures",
                                      "AlterPartition",
                                      "Envelope",
                                      "Vote",
                                      "BeginQuorumEpoch",
                                      "EndQuorumEpoch",
                                      "DescribeQuorum"};
const std::set<std::string> kGroup = {
    "JoinGroup",    "SyncGroup",       "Heartbeat",   "LeaveGroup",     "OffsetCommit",
    "OffsetDelete", "TxnOffsetCommit", "OffsetFetch", "DescribeGroups", "DeleteGroups"};
const std::set<std::string> kTxn = {"InitProducerId", "AddOffsetsToTxn", "EndTxn",
                                    "AddPartitionsToTxn"};
// Requests that carry a broker-side time-out: Produce, and those that get the slow connection.
const std::set<std::string> kTimeout = {"Produce",
                                        "CreateTopics",
                                        "DeleteTopics",
                                        "DeleteRecords",
                                        "CreatePartitions",
                                        "ElectLeaders",
                                        "AlterPartitionReassignments",
                                        "ListPartitionReassignments",
                                        "UpdateFeatures"};

// The keys the 2.0 release raised, with their new highest versions.
constexpr const char* kRaisedIn20 =
    "0:6 1:8 2:3 3:6 8:4 9:4 10:2 11:3 12:2 13:2 14:2 15:2 16:2 18:2 19:3 20:2 21:1 22:1 23:1 "
    "24:1 25:1 26:1 28:1 29:1 30:1 31:1 32:2 33:1 34:1 35:1 37:1 38:1 39:1 40:1 41:1 42:1";
constexpr int16_t kKeysIn20 = 43;  // keys 0 to 42 existed in release 2.0

std::map<int16_t, int16_t> RaisedIn20() {
  std::map<int16_t, int16_t> out;
  std::istringstream in(kRaisedIn20);
  std::string kv;
  while (in >> kv) {
    auto colon = kv.find(':');
    out[static_cast<int16_t>(std::stoi(kv.substr(0, colon)))] =
        static_cast<int16_t>(std::stoi(kv.substr(colon + 1)));
  }
  return out;
}

TEST(KeyTables, MarkersOfEveryKey) {
  for (int16_t key = 0; key <= 68; ++key) {
    auto req = NewRequest(key);
    ASSERT_TRUE(req) << key;
    const std::string name(req->Name());
    SCOPED_TRACE(name);
    EXPECT_EQ(NameForKey(key), name);
    EXPECT_EQ(req->IsAdminRequest(), kAdmin.count(name) == 1);
    EXPECT_EQ(req->IsGroupCoordinatorRequest(), kGroup.count(name) == 1);
    EXPECT_EQ(req->IsTxnCoordinatorRequest(), kTxn.count(name) == 1);
    for (int16_t v = req->MinVersion(); v <= req->MaxVersion(); ++v) {
      req->SetVersion(v);
      EXPECT_EQ(req->BrokerTimeoutMillis().has_value(), kTimeout.count(name) == 1) << "v" << v;
    }
    if (req->BrokerTimeoutMillis()) {
      req->SetBrokerTimeoutMillis(1234);
      EXPECT_EQ(req->BrokerTimeoutMillis(), std::optional<int32_t>(1234));
    }
  }
  // Every name of the lists is a real key (a misspelt name would pass the loop above).
  std::set<std::string> known;
  for (int16_t key : RequestKeys()) known.insert(std::string(NameForKey(key)));
  for (const auto* list : {&kAdmin, &kGroup, &kTxn, &kTimeout}) {
    for (const auto& n : *list) EXPECT_EQ(known.count(n), 1u) << n;
  }
}

TEST(KeyTables, ThrottleAfterVersionOfEveryKey) {
  const auto raised = RaisedIn20();
  for (int16_t key = 0; key <= 68; ++key) {
    auto resp = NewResponse(key);
    ASSERT_TRUE(resp) << key;
    SCOPED_TRACE(resp->Name());
    int16_t want = -1;
    if (raised.count(key)) {
      want = raised.at(key);
    } else if (key >= kKeysIn20) {
      want = 0;
    }
    EXPECT_EQ(ThrottleAfterVersion(key), want);
    // A response reports throttling after answering exactly from that version, where it has a
    // throttle time at all.
    for (int16_t v = resp->MinVersion(); v <= resp->MaxVersion(); ++v) {
      resp->SetVersion(v);
      const bool has = resp->ThrottleMillis().has_value();
      EXPECT_EQ(resp->ThrottlesAfterResponse(), has && want >= 0 && v >= want) << "v" << v;
    }
  }
  // Keys whose answers never carry a throttle time have no version.
  for (int16_t key : {4, 5, 6, 7, 17, 27, 36}) EXPECT_EQ(ThrottleAfterVersion(key), -1) << key;
  EXPECT_EQ(ThrottleAfterVersion(999), -1);
}

TEST(KeyTables, RequestsNameTheirResponses) {
  static_assert(std::is_same_v<FetchRequest::ResponseType, FetchResponse>);
  static_assert(std::is_same_v<FetchResponse::RequestType, FetchRequest>);
  static_assert(std::is_same_v<FindCoordinatorRequest::ResponseType, FindCoordinatorResponse>);
  for (int16_t key : RequestKeys()) {
    auto req = NewRequest(key);
    req->SetVersion(req->MaxVersion());
    auto resp = req->ResponseKind();
    ASSERT_TRUE(resp) << req->Name();
    EXPECT_EQ(resp->ApiKey(), key);
    EXPECT_EQ(resp->Name(), req->Name());
    EXPECT_EQ(resp->GetVersion(), req->MaxVersion());
    auto back = resp->RequestKind();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ApiKey(), key);
  }

  // A typed request decodes its answer as its own response type, at its version.
  FindCoordinatorRequest q;
  q.SetVersion(2);
  q.Key = "orders";
  FindCoordinatorResponse want;
  want.SetVersion(2);
  want.NodeId = 7;
  want.Host = "broker-7";
  want.Port = 9092;
  std::string body;
  EXPECT_FALSE(want.AppendTo(body));
  vt::core::Result<FindCoordinatorRequest::ResponseType> got = DecodeResponseTo(q, body);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->NodeId, 7);
  EXPECT_EQ(got->Host, "broker-7");
  EXPECT_EQ(got->GetVersion(), 2);
  EXPECT_FALSE(DecodeResponseTo(q, body.substr(0, body.size() - 1)).ok());

  // Narrowing a decoded answer: its own type passes, another type gives null.
  auto any = DecodeResponseBody(FindCoordinatorRequest::kKey, 2, body);
  ASSERT_TRUE(any.ok());
  auto typed = ResponseAs<FindCoordinatorRequest::ResponseType>(std::move(*any));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->Port, 9092);
  auto other = DecodeResponseBody(FindCoordinatorRequest::kKey, 2, body);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(ResponseAs<MetadataResponse>(std::move(*other)));
}

}  // namespace
}  // namespace kafkaproto
