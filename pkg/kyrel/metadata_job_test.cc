// The metadata job against scripted brokers: which topics are kept, what of their configuration
// is reported, and how failures of the listing, the expressions and the configuration read end.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "pkg/kyrel/kyrel_testing.h"

namespace vt::kyrel {
namespace {

namespace kp = kafkaproto;
using testing::AnsweredTopic;
using testing::ID;

using ConfigsFn = std::function<std::vector<kp::DescribeConfigsResponse::DescribeConfigsResult>(
    const std::vector<std::string>& names)>;

// A missing value is kept as null in the answer, which is not the same as an empty string on the
// wire.
kp::DescribeConfigsResponse::DescribeConfigsResourceResult entry(std::string name,
                                                                 std::optional<std::string> value,
                                                                 bool sensitive = false) {
  kp::DescribeConfigsResponse::DescribeConfigsResourceResult e;
  e.Name = std::move(name);
  e.Value = std::move(value);
  e.IsSensitive = sensitive;
  return e;
}

// The error belongs to the whole topic. Entries can be given along with it, so a test can check
// that they are not reported.
kp::DescribeConfigsResponse::DescribeConfigsResult topicConfigs(
    std::string name, std::vector<kp::DescribeConfigsResponse::DescribeConfigsResourceResult> es,
    int16_t error = 0) {
  kp::DescribeConfigsResponse::DescribeConfigsResult r;
  r.ResourceType = 2;
  r.ResourceName = std::move(name);
  r.ErrorCode = error;
  r.Configs = std::move(es);
  return r;
}

// A source cluster of one scripted broker: the listing and the configuration answers.
struct Source {
  zolvane::testing::FakeBroker fb{1};
  // Guards describedNames, which the broker's handler writes and the test reads.
  std::mutex mu;
  std::vector<std::vector<std::string>> describedNames;  // per DescribeConfigs request

  explicit Source(ConfigsFn configs) {
    // The handlers capture this, so a Source must stay where it was built; the mutex member
    // already rules out copying and moving it.
    fb.Handle(3, [this](int32_t, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
      auto resp = testing::BrokersAnswer(fb, d);
      const auto& req = dynamic_cast<const kp::MetadataRequest&>(*d.request);
      if (req.Topics.has_value()) return resp;  // the client's own broker refreshes
      // Each topic covers one rule. "logs" and "logs-old" tell an anchored expression from a loose
      // one, "__consumer_offsets" is internal, and "orders-broken" has an error and no partitions.
      // The IDs start 20 apart, so their 16-byte runs share no value.
      resp->Topics = {AnsweredTopic("orders-eu", ID(1), 3), AnsweredTopic("logs", ID(20), 1),
                      AnsweredTopic("logs-old", ID(40), 2),
                      AnsweredTopic("__consumer_offsets", ID(60), 50, 0, true),
                      AnsweredTopic("orders-broken", ID(80), 0, 29)};
      return resp;
    });
    // The answer function is captured by value, because the constructor's parameter is gone by the
    // time a request arrives.
    fb.Handle(
        32, [this, configs](int32_t, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
          const auto& req = dynamic_cast<const kp::DescribeConfigsRequest&>(*d.request);
          std::vector<std::string> names;
          for (const auto& r : req.Resources) {
            EXPECT_EQ(r.ResourceType, 2);
            // Without a list of keys, the request asks for all of a topic's configuration.
            EXPECT_FALSE(r.ConfigurationKeys.has_value());
            names.push_back(r.ResourceName);
          }
          {
            std::lock_guard lock(mu);
            describedNames.push_back(names);
          }
          auto resp = std::make_unique<kp::DescribeConfigsResponse>();
          // Called with the names that were asked for, but free to leave some out or add others,
          // as the test of unread configurations does.
          resp->Results = configs(names);
          resp->SetVersion(d.header.header.api_version);
          return resp;
        });
  }

  // The broker's port is filled in from the running scripted broker. With no expressions the job
  // carries an empty list.
  agentpoolpb::JobInput Job(std::vector<std::string> regexes) {
    agentpoolpb::JobInput job = testing::KyrelJob(agentpoolpb::TOPIC_METADATA_JOB);
    auto* in = job.mutable_kyrel_job()->mutable_topic_metadata_job_input();
    for (auto& r : regexes) in->add_topic_regexes(r);
    testing::AddBroker(in->mutable_brokers(), "127.0.0.1", fb.Port(1));
    return job;
  }

  // Returns a copy made under the lock, so the test can look through it without holding the lock.
  std::vector<std::vector<std::string>> Described() {
    std::lock_guard lock(mu);
    return describedNames;
  }
};

// Lets a test look topics up by name, whatever order they were reported in. Two entries of the
// same name would become one here, with the later one kept.
std::map<std::string, agentpoolpb::KyrelTopicMetadataJobTopicState> byName(
    const agentpoolpb::JobOutput& out) {
  std::map<std::string, agentpoolpb::KyrelTopicMetadataJobTopicState> m;
  for (const auto& s : out.kyrel_result().topic_metadata_job_output().topicstate()) {
    m[s.name()] = s;
  }
  return m;
}

// Keeps the reported order, so comparisons check the order of the entries too.
std::vector<std::pair<std::string, std::string>> configsOf(
    const agentpoolpb::KyrelTopicMetadataJobTopicState& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : s.configs()) out.emplace_back(c.key(), c.value());
  return out;
}

// Answers each topic asked for with one entry, for tests in which the configuration itself does
// not matter.
ConfigsFn plainConfigs() {
  return [](const std::vector<std::string>& names) {
    std::vector<kp::DescribeConfigsResponse::DescribeConfigsResult> out;
    for (const auto& n : names) out.push_back(topicConfigs(n, {entry("retention.ms", "1000")}));
    return out;
  };
}

TEST(KyrelMetadataJob, ExpressionsSelectNonInternalTopics) {
  struct Case {
    std::vector<std::string> regexes;
    std::vector<std::string> kept;
  };
  // "orders" also matches "orders-broken", which is dropped for its error. No expression at all
  // matches everything: of the five listed topics, the internal one and the broken one fall away
  // and three remain. "consumer" matches only the internal topic, so nothing is kept. The kept
  // names are written in sorted order, because the map they are compared with yields them that
  // way.
  const std::vector<Case> cases = {
      {{"orders", "^logs$"}, {"logs", "orders-eu"}},
      {{}, {"logs", "logs-old", "orders-eu"}},
      {{"consumer"}, {}},
      {{"^nothing$"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Joined(c.regexes));
    // A new source for each case, since the recorded requests add up over its lifetime.
    Source src(plainConfigs());
    testing::TestHandler h;
    auto out = h.Run(src.Job(c.regexes));
    ASSERT_TRUE(out.ok()) << out.error().message();
    auto states = byName(*out);
    std::vector<std::string> names;
    for (const auto& [name, s] : states) names.push_back(name);
    EXPECT_EQ(names, c.kept);
    if (c.kept.empty()) {
      EXPECT_TRUE(src.Described().empty()) << "no configuration call without a kept topic";
    } else {
      // One request must cover all kept topics together.
      ASSERT_EQ(src.Described().size(), 1u);
      auto described = src.Described()[0];
      // The request follows the listing, here "orders-eu" and then "logs", so it is sorted before
      // the comparison.
      std::sort(described.begin(), described.end());
      EXPECT_EQ(described, c.kept);
    }
    // A listed topic with an error is logged, never reported.
    if (c.regexes.empty()) {
      EXPECT_FALSE(h.log->First("could not fetch topic metadata in kyrel job handler").empty());
    }
  }
}

TEST(KyrelMetadataJob, ReportsIdsPartitionsAndNonSensitiveConfigs) {
  Source src([](const std::vector<std::string>& names) {
    std::vector<kp::DescribeConfigsResponse::DescribeConfigsResult> out;
    for (const auto& n : names) {
      if (n == "orders-eu") {
        // The sensitive entry stands in the middle: the entry after it must still be reported,
        // which shows that the job skips one entry and does not stop there.
        out.push_back(topicConfigs(n, {entry("cleanup.policy", "compact"),
                                       entry("sasl.jaas.config", "hunter2-secret", true),
                                       entry("message.format.version", std::nullopt)}));
      } else {
        out.push_back(topicConfigs(n, {entry("retention.ms", "1000")}));
      }
    }
    return out;
  });
  testing::TestHandler h;
  agentpoolpb::JobInput job = src.Job({"orders", "^logs$"});
  auto out = h.Run(job);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The ID, priority and type are those that KyrelJob put into the input.
  EXPECT_EQ(out->job_id(), "job-1");
  EXPECT_EQ(out->job_priority(), agentpoolpb::PRIORITY_MEDIUM);
  EXPECT_EQ(out->job_type(), agentpoolpb::KYREL_JOB_TYPE);
  EXPECT_EQ(out->kyrel_result().job_type(), agentpoolpb::TOPIC_METADATA_JOB);
  EXPECT_FALSE(out->kyrel_result().has_topic_delete_job_output());
  EXPECT_FALSE(out->kyrel_result().has_fetch_job_output());

  auto states = byName(*out);
  ASSERT_EQ(states.size(), 2u);
  const auto& orders = states["orders-eu"];
  EXPECT_EQ(orders.num_partitions(), 3);
  auto id = ID(1);
  EXPECT_EQ(orders.id(), std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  EXPECT_FALSE(orders.error_fetching_topic_configs());
  // Two of the three entries are left, in the order of the answer, and the one without a value has
  // become an empty string.
  EXPECT_EQ(configsOf(orders), (std::vector<std::pair<std::string, std::string>>{
                                   {"cleanup.policy", "compact"}, {"message.format.version", ""}}));
  EXPECT_EQ(configsOf(states["logs"]),
            (std::vector<std::pair<std::string, std::string>>{{"retention.ms", "1000"}}));

  // The sensitive entry's key is logged, its value nowhere.
  std::string line = h.log->First("found sensitive config");
  EXPECT_NE(line.find("sasl.jaas.config"), std::string::npos) << line;
  // Goes through all captured lines, not just the one about the sensitive entry, since another
  // message could carry the value as well.
  for (const auto& l : h.log->Lines()) EXPECT_EQ(l.find("hunter2-secret"), std::string::npos) << l;
  EXPECT_EQ(out->DebugString().find("hunter2-secret"), std::string::npos);
}

TEST(KyrelMetadataJob, UnreadConfigsAreFlaggedNotDefaulted) {
  // logs answers with an error, orders-eu is left out of the answer, an unasked topic is added.
  Source src([](const std::vector<std::string>&) {
    // The names asked for are ignored. "logs" comes with an entry besides its error, to show that
    // the entry is dropped. "logs-old" is in the listing but matches neither expression, so it is
    // not a kept topic.
    return std::vector<kp::DescribeConfigsResponse::DescribeConfigsResult>{
        topicConfigs("logs", {entry("retention.ms", "1000")}, 29),
        topicConfigs("logs-old", {entry("retention.ms", "5")})};
  });
  testing::TestHandler h;
  auto out = h.Run(src.Job({"orders", "^logs$"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto states = byName(*out);
  // Still two topics: the answer for "logs-old" must not add a third.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states["logs"].error_fetching_topic_configs());
  EXPECT_EQ(states["logs"].configs_size(), 0);
  // Left out of the answer, this topic gets the same flag as one answered with an error, so that
  // its empty configuration is not taken for defaults.
  EXPECT_TRUE(states["orders-eu"].error_fetching_topic_configs());
  EXPECT_EQ(states["orders-eu"].configs_size(), 0);
  EXPECT_FALSE(
      h.log->First("couldn't find topic in topicMap in kyrel metadata job handler").empty());
}

TEST(KyrelMetadataJob, BadExpressionFailsAfterTheListing) {
  Source src(plainConfigs());
  testing::TestHandler h;
  // The job's expressions are compiled as one, so the unclosed group fails the job although
  // "orders" alone would compile.
  auto out = h.Run(src.Job({"orders", "(unclosed"}));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find(
                "unable to handle topic metadata job: could not compile topic regex: "),
            std::string::npos)
      << out.error().message();
  bool listed = false;
  for (const auto& f : src.fb.Frames()) {
    // The frames hold everything the client sent, so other request kinds are passed over.
    if (f.key != 3) continue;
    auto d = kp::DecodeRequest(f.frame);
    ASSERT_TRUE(d.ok());
    // Only a request without a topic list counts as the listing. The client's own refreshes name
    // their topics and would otherwise make this true by themselves.
    listed |= !dynamic_cast<const kp::MetadataRequest&>(*d->request).Topics.has_value();
  }
  EXPECT_TRUE(listed) << "the topics were listed before the expression was compiled";
  EXPECT_TRUE(src.Described().empty());
}

TEST(KyrelMetadataJob, UnreachableSourceFailsTheJob) {
  int port;
  {
    // Started only to get a port number. The broker is destroyed at the end of the block, so the
    // job is pointed at a port it no longer serves.
    zolvane::testing::FakeBroker gone(1);
    port = gone.Port(1);
  }
  agentpoolpb::JobInput job = testing::KyrelJob(agentpoolpb::TOPIC_METADATA_JOB);
  testing::AddBroker(job.mutable_kyrel_job()->mutable_topic_metadata_job_input()->mutable_brokers(),
                     "127.0.0.1", port);
  testing::TestHandler h;
  // Shorter than the job's own 15 seconds for the listing, so this limit is the one that ends the
  // wait if the client keeps trying to connect.
  auto out = h.Run(job, std::chrono::seconds(2));
  ASSERT_FALSE(out.ok());
  // The message is nested: the part about performing the job comes from topicMetadata, and the
  // part before it is added around the returned error.
  EXPECT_NE(out.error().message().find(
                "unable to handle topic metadata job: could not perform kyrel metadata job: "),
            std::string::npos)
      << out.error().message();
}

}  // namespace
}  // namespace vt::kyrel
