// The admin requests against scripted loopback brokers that judge what arrives as a Kafka broker
// does.
#include "zolvane/pkg/admin/admin.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/registry.h"
#include "pkg/core/executor.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::admin {
namespace {

namespace kp = kafkaproto;
using testing::FakeBroker;

std::shared_ptr<zir::Client> NewClient(const FakeBroker& fb, std::vector<zir::Opt> extra = {}) {
  std::vector<zir::Opt> opts = {zir::SeedBrokers({fb.Address(1)})};
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto cl = zir::NewClient(std::move(opts));
  EXPECT_TRUE(cl.ok()) << cl.error().message();
  return cl.ok() ? *cl : nullptr;
}

// A broker that refuses an ApiVersions request from version 3 on whose client software name
// or version is not a word of letters, digits, '.' and '-' that starts and ends with a letter or
// digit, with INVALID_REQUEST (42), and otherwise serves every key up to its cap.
testing::NodeAnswerFn JudgedApiVersions(std::map<int16_t, int16_t> caps = {}) {
  return [caps](int32_t, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
    static const std::regex valid("[a-zA-Z0-9](?:[a-zA-Z0-9\\-.]*[a-zA-Z0-9])?");
    const auto& req = dynamic_cast<const kp::ApiVersionsRequest&>(*d.request);
    auto resp = std::make_unique<kp::ApiVersionsResponse>();
    if (req.GetVersion() >= 3 && (!std::regex_match(req.ClientSoftwareName, valid) ||
                                  !std::regex_match(req.ClientSoftwareVersion, valid))) {
      resp->ErrorCode = 42;
      return resp;
    }
    for (int16_t key : kp::RequestKeys()) {
      std::unique_ptr<kp::Request> r = kp::NewRequest(key);
      kp::ApiVersionsResponse::ApiVersion v;
      v.ApiKey = key;
      v.MinVersion = r->MinVersion();
      v.MaxVersion = caps.count(key) != 0 ? caps.at(key) : r->MaxVersion();
      resp->ApiKeys.push_back(v);
    }
    return resp;
  };
}

TEST(AdminApiVersions, EveryBrokerAnswersWithItsKeys) {
  FakeBroker fb(2);
  fb.Handle(18, JudgedApiVersions());
  auto cl = NewClient(fb, {zir::SoftwareNameAndVersion("adm-test", "1.2.3")});
  ASSERT_NE(cl, nullptr);
  Client adm(cl);
  auto r = vt::core::RunSync(adm.ApiVersions(vt::core::Context()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  for (size_t i = 0; i < r->size(); ++i) {
    const BrokerApiVersions& b = (*r)[i];
    EXPECT_EQ(b.NodeID, static_cast<int32_t>(i + 1));
    EXPECT_FALSE(b.Err) << b.Err.message();
    EXPECT_EQ(b.Keys.size(), kp::RequestKeys().size()) << b.NodeID;
  }
  // The requests of the command carry the configured software name and version.
  int asked = 0;
  for (const auto& f : fb.Frames()) {
    if (f.key != 18) continue;
    auto d = kp::DecodeRequest(f.frame);
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto& req = dynamic_cast<const kp::ApiVersionsRequest&>(*d->request);
    EXPECT_EQ(req.ClientSoftwareName, "adm-test") << f.node;
    EXPECT_EQ(req.ClientSoftwareVersion, "1.2.3") << f.node;
    ++asked;
  }
  EXPECT_GE(asked, 4);  // the set-up exchange of each broker and the request itself
  vt::core::RunSync(cl->Close());
}

// Topic IDs travel in Metadata requests from version 10 on; a broker that serves only older
// versions cannot be asked by ID, and its answer about topics it was not asked for is no answer.
TEST(AdminTopicMetadataByID, BrokerWithoutTopicIDsFailsTheRequest) {
  const std::array<uint8_t, 16> id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    int16_t metadata_max;
    bool ok;
  } cases[] = {{9, false}, {kp::MetadataRequest::kMaxVersion, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata_max);
    FakeBroker fb(1);
    fb.Handle(18, JudgedApiVersions({{3, c.metadata_max}}));
    fb.Handle(3, [id](int32_t, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
      const auto& req = dynamic_cast<const kp::MetadataRequest&>(*d.request);
      auto resp = std::make_unique<kp::MetadataResponse>();
      kp::MetadataResponse::MetadataResponseBroker b;
      b.NodeId = 1;
      b.Host = "127.0.0.1";
      b.Port = 1;
      resp->Brokers.push_back(b);
      for (const auto& t :
           req.Topics.value_or(std::vector<kp::MetadataRequest::MetadataRequestTopic>{})) {
        // An old broker looks the empty name up; a new one the ID.
        kp::MetadataResponse::MetadataResponseTopic rt;
        rt.Name = t.Name;
        rt.TopicId = t.TopicId;
        rt.ErrorCode = t.TopicId == id ? 0 : 3;
        resp->Topics.push_back(rt);
      }
      return resp;
    });
    auto cl = NewClient(fb);
    ASSERT_NE(cl, nullptr);
    Client adm(cl);
    auto r = vt::core::RunSync(adm.TopicMetadataByID(vt::core::Context(), {id}));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_TRUE(vt::core::Is(r.error(), zir::errBrokerTooOld())) << r.error().message();
    } else {
      ASSERT_EQ(r->Topics.size(), 1u);
      EXPECT_EQ(r->Topics[0].ID, id);
      EXPECT_EQ(r->Topics[0].ErrorCode, 0);
    }
    vt::core::RunSync(cl->Close());
  }
}

// From version 4 a FindCoordinator answer names each key's coordinator in its list and leaves
// the top-level fields unset; an answer that does not name the group has found no coordinator,
// whatever those fields hold. Below version 4 the top level is the answer.
TEST(AdminFindGroupCoordinator, AnAnswerThatDoesNotNameTheGroupFindsNone) {
  struct Case {
    const char* name;
    int16_t max_version;
    std::vector<std::string> listed;  // keys of the answer's coordinator list, each on node 1
    bool ok;
  } cases[] = {
      {"v4 naming the group", 4, {"g"}, true},
      {"v4 with an empty list", 4, {}, false},
      {"v4 naming another key", 4, {"other"}, false},
      {"v3", 3, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker fb(1);
    fb.Handle(18, JudgedApiVersions({{10, c.max_version}}));
    fb.Handle(10, [&c, &fb](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
      auto resp = std::make_unique<kp::FindCoordinatorResponse>();
      if (c.max_version < 4) {
        resp->NodeId = 1;
        resp->Host = "127.0.0.1";
        resp->Port = fb.Port(1);
      }
      for (const std::string& k : c.listed) {
        kp::FindCoordinatorResponse::Coordinator co;
        co.Key = k;
        co.NodeId = 1;
        co.Host = "127.0.0.1";
        co.Port = fb.Port(1);
        resp->Coordinators.push_back(co);
      }
      return resp;
    });
    auto cl = NewClient(fb);
    ASSERT_NE(cl, nullptr);
    Client adm(cl);
    auto r = vt::core::RunSync(adm.FindGroupCoordinator(vt::core::Context(), "g"));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "node " + std::to_string(r->NodeID) : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->NodeID, 1);
      EXPECT_FALSE(r->Err) << r->Err.message();
    } else {
      EXPECT_EQ(r.error().message(), "coordinator was not returned in broker response");
    }
    vt::core::RunSync(cl->Close());
  }
}

}  // namespace
}  // namespace zolvane::admin
