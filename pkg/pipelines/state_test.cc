#include "pkg/pipelines/state.h"

#include <gtest/gtest.h>

#include "morva/internal/value/value.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/pipelines/build.h"
#include "pkg/pipelines/test_env.h"
#include "pkg/stream/pb/pipelines_state.h"

namespace vt::pipelines {
namespace {

// Accepts any text by returning an empty error, so a test that passes it sees only the checks
// AddConfig makes by itself.
core::Error NoLint(std::string_view) { return core::Error(); }

TEST(State, CreatePipelineRules) {
  State s;
  auto a = s.CreatePipeline("a", Pipeline::MORVA);
  ASSERT_TRUE(a.ok());
  const Pipeline* p = s.FindPipeline(*a);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->desired_state(), Pipeline::PAUSED);
  EXPECT_TRUE(p->deployed_configuration_id().empty());
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(p->credentials_username().rfind("pcun_", 0), 0u);
  EXPECT_EQ(p->credentials_secret().rfind("pcp_", 0), 0u);
  // The offsets skip the prefixes, 5 characters for "pcun_" and 4 for "pcp_", so the generated
  // parts are compared. With the prefixes left on, the strings would differ even if one value had
  // been used for both.
  EXPECT_NE(p->credentials_username().substr(5), p->credentials_secret().substr(4));
  EXPECT_NE(p->id(), p->credentials_username().substr(5));
  EXPECT_EQ(s.Version(), 1u);

  struct Case {
    std::string name;
    Pipeline::PipelineType type;
    std::string err;
  };
  // The cases run in order against the same State, so earlier ones set up later ones: "a" is a
  // duplicate because of the pipeline made above, and "k2" is refused because "k1" was accepted. A
  // name of 256 characters is the longest that passes.
  const Case cases[] = {
      {"", Pipeline::MORVA, "pipeline name cannot be empty"},
      {std::string(256, 'n'), Pipeline::MORVA, ""},
      {std::string(257, 'n'), Pipeline::MORVA, "pipeline name is too long"},
      {"a", Pipeline::MORVA, "pipeline with name: a already exists"},
      {"x", Pipeline::UNKNOWN_TYPE, "unhandled pipeline type: UNKNOWN_TYPE"},
      {"k1", Pipeline::KYREL, ""},
      {"k2", Pipeline::KYREL, "cannot create more than one pipeline of type KYREL"},
      {"a,b", Pipeline::MORVA, "pipeline name cannot contain \",\" or \"=\""},
      {"a=b", Pipeline::MORVA, "pipeline name cannot contain \",\" or \"=\""},
  };
  for (const Case& c : cases) {
    // Only the first ten characters go into the trace, which keeps the 257-character name out of
    // failure output.
    SCOPED_TRACE(c.name.substr(0, 10));
    const uint64_t before = s.Version();
    auto got = s.CreatePipeline(c.name, c.type);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(s.Version(), before + 1);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_EQ(s.Version(), before);
    }
  }
}

// The cap of 100 counts pipelines of one type: p0 to p99 fill it for MORVA and p100 is refused,
// yet a KYREL pipeline still fits in the same State.
TEST(State, AHundredPipelinesOfAType) {
  State s;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(s.CreatePipeline("p" + std::to_string(i), Pipeline::MORVA).ok());
  auto over = s.CreatePipeline("p100", Pipeline::MORVA);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "cannot create more than 100 pipelines");
  EXPECT_TRUE(s.CreatePipeline("kyrel", Pipeline::KYREL).ok());
}

// A state whose encoding with the new pipeline comes to exactly the limit is accepted; one byte
// more is refused and changes nothing.
TEST(State, SizeLimitIsInclusive) {
  State scratch;
  auto id = scratch.CreatePipeline("new", Pipeline::MORVA);
  ASSERT_TRUE(id.ok());
  // The size is measured on a throwaway State. The sums below hold only if a second pipeline of
  // the same name and type encodes to the same number of bytes, generated ID and credentials
  // included.
  const size_t new_size = scratch.FindPipeline(*id)->ByteSizeLong();
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // The base state plus the new pipeline comes to the limit plus extra: with extra 0 the sum
    // meets the limit, with extra 1 it is one byte past it.
    const size_t target = stream::pb::kMaxPipelinesStateBytes - new_size + extra;
    pipelinespb::ProcessersState base;
    Pipeline* filler = base.add_pipelines();
    filler->set_id("filler");
    filler->set_name("filler");
    pipelinespb::Configuration* c = filler->add_configuration();
    c->set_id("c");
    size_t len = target - base.ByteSizeLong();
    // This first guess is too long, because the value's own tag and length, and the longer length
    // prefixes of the messages around it, are not counted in len. The loops below then trim or pad
    // byte by byte until the total is exact.
    c->set_value(std::string(len, 'x'));
    while (base.ByteSizeLong() > target) c->mutable_value()->pop_back();
    while (base.ByteSizeLong() < target) c->mutable_value()->push_back('x');
    ASSERT_EQ(base.ByteSizeLong(), target);
    State s(base);
    auto got = s.CreatePipeline("new", Pipeline::MORVA);
    if (extra == 0) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "pipeline configuration has exceede size limit, contact the Vellumtide team to "
                "request a quota increase");
      // The refused pipeline must leave no trace: only the filler remains, and the version is
      // still the 0 that a State built from a message without one starts with.
      EXPECT_EQ(s.Pipelines().size(), 1);
      EXPECT_EQ(s.Version(), 0u);
    }
  }
}

TEST(State, DesiredStateDeployAndDelete) {
  State s;
  auto id = s.CreatePipeline("p", Pipeline::MORVA);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(s.SetDesiredState(*id, Pipeline::UNKNOWN_STATE).message(),
            "unknown desired pipelien state: UNKNOWN_STATE");
  EXPECT_EQ(s.SetDesiredState("nope", Pipeline::RUNNING).message(),
            "pipeline with ID: nope does not exist");
  // An error converts to true when it is set, so EXPECT_FALSE here means that the call succeeded.
  EXPECT_FALSE(s.SetDesiredState(*id, Pipeline::RUNNING));
  EXPECT_EQ(s.FindPipeline(*id)->desired_state(), Pipeline::RUNNING);
  EXPECT_EQ(s.Deploy("nope", "c").message(), "pipeline with ID: nope does not exist");
  EXPECT_EQ(s.Deploy(*id, "c").message(), "can't deploy unknown configuration ID: c");
  auto c1 = s.AddConfig(*id, "input:\n  generate: {mapping: 'root = 1'}\n", NoLint);
  ASSERT_TRUE(c1.ok()) << c1.error().message();
  // The first configuration of a pipeline is deployed without a call to Deploy. The second one is
  // only stored, and the deployed ID stays at c1 until Deploy names c2.
  EXPECT_EQ(s.FindPipeline(*id)->deployed_configuration_id(), *c1);
  auto c2 = s.AddConfig(*id, "input:\n  generate: {mapping: 'root = 2'}\n", NoLint);
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(s.FindPipeline(*id)->deployed_configuration_id(), *c1);
  EXPECT_FALSE(s.Deploy(*id, *c2));
  EXPECT_EQ(s.FindPipeline(*id)->deployed_configuration_id(), *c2);
  EXPECT_EQ(s.AddConfig("nope", "x: 1", NoLint).error().message(),
            "cant add config for pipeline: nope that does not exist");

  // Deleting an unknown ID still raises the version.
  const uint64_t v = s.Version();
  s.DeletePipeline("nope");
  EXPECT_EQ(s.Version(), v + 1);
  s.DeletePipeline(*id);
  EXPECT_FALSE(s.ContainsPipeline(*id));

  // By now no pipeline is left, so this checks that the version travels in the encoding itself and
  // does not start again at 0 after a reload.
  auto round = s.Marshal();
  ASSERT_TRUE(round.ok());
  State back;
  ASSERT_FALSE(back.Unmarshal(*round));
  EXPECT_EQ(back.Version(), s.Version());
}

// The 101st configuration drops the oldest one that is not deployed, so that a running
// pipeline keeps its configuration.
TEST(State, TheHundredAndFirstConfigurationKeepsTheDeployedOne) {
  State s;
  auto id = s.CreatePipeline("p", Pipeline::MORVA);
  ASSERT_TRUE(id.ok());
  std::vector<std::string> ids;
  // Each round stores a different mapping. ids[0] becomes the deployed configuration by being
  // first, so when the round with i = 100 needs room, ids[1] is the oldest one that may go.
  for (int i = 0; i < 101; ++i) {
    auto c = s.AddConfig(*id, "input:\n  generate: {mapping: 'root = " + std::to_string(i) + "'}\n",
                         NoLint);
    ASSERT_TRUE(c.ok());
    ids.push_back(*c);
  }
  const Pipeline* p = s.FindPipeline(*id);
  ASSERT_EQ(p->configuration_size(), 100);
  EXPECT_EQ(p->deployed_configuration_id(), ids[0]);
  EXPECT_EQ(p->configuration(0).id(), ids[0]);
  EXPECT_EQ(p->configuration(1).id(), ids[2]);  // ids[1] went
  EXPECT_EQ(p->configuration(99).id(), ids[100]);
}

TEST(State, MorvaConfigurationsAreLintedAndStoredInTheirSaveForm) {
  State s;
  auto id = s.CreatePipeline("orders", Pipeline::MORVA);
  ASSERT_TRUE(id.ok());
  auto good = s.AddConfig(*id,
                          "vellumtide:\n  agent_concurrency_target: 2\nhttp:\n  enabled: true\n"
                          "input:\n  kafka_zolva_vellumtide:\n    topics: [in]\npipeline:\n"
                          "  processors:\n    - vellumtide_kafka_mutation: {}\noutput:\n"
                          "  kafka_zolva_vellumtide:\n    topic: out\n",
                          LintWithStreamBuilder);
  // The text passes the lint together with its vellumtide and http sections, which the checks
  // below treat differently.
  ASSERT_TRUE(good.ok()) << good.error().message();
  const std::string& stored = s.FindPipeline(*id)->configuration(0).value();
  // The stored text is parsed and looked up by key, so the test does not depend on key order or
  // layout.
  auto node = morva::yaml::Parse(stored);
  ASSERT_TRUE(node.ok());
  auto v = morva::yaml::DecodeValue(**node);
  ASSERT_TRUE(v.ok());
  const auto& o = v->object();
  // The saved form keeps the vellumtide section but drops http.
  EXPECT_TRUE(o.contains(std::string_view("vellumtide")));
  EXPECT_FALSE(o.contains(std::string_view("http")));
  const auto& in = o.find(std::string_view("input"))->second.object();
  ASSERT_TRUE(in.contains(std::string_view("kafka_zolva_vellumtide")));
  const auto& block = in.find(std::string_view("kafka_zolva_vellumtide"))->second.object();
  // The input named no consumer group, so one is filled in from the pipeline's name and the first
  // 8 characters of its ID. No sasl block may show up in the saved text.
  EXPECT_EQ(block.find(std::string_view("consumer_group"))->second.str().view(),
            "pipeline::orders::" + id->substr(0, 8));
  EXPECT_FALSE(block.contains(std::string_view("sasl")));

  struct Case {
    std::string yaml;
    std::string prefix;
  };
  // The cases fail at three different steps: parsing the YAML, reading the vellumtide fields (128
  // is the highest target, 129 is refused) and building the stream. Only the start of the message
  // is compared where the rest comes from the step that failed.
  const Case bad[] = {
      {"a: [", "error parsing YAML: "},
      {"vellumtide:\n  agent_concurrency_target: 129\n",
       "error extracting vellumtide fields from configuration file: "
       "agent_concurrency_target should be <= 128, but was: 129"},
      {"input:\n  no_such_input: {}\noutput:\n  drop: {}\n", "error setting morva config: "},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.yaml);
    const uint64_t before = s.Version();
    auto got = s.AddConfig(*id, c.yaml, LintWithStreamBuilder);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind(c.prefix, 0), 0u) << got.error().message();
    EXPECT_EQ(s.Version(), before);
  }
}

TEST(State, KyrelConfigurations) {
  State s;
  auto id = s.CreatePipeline("k", Pipeline::KYREL);
  ASSERT_TRUE(id.ok());
  const std::string text =
      "brokers:\n  - sourceHost: h\n    sourcePort: 9092\ntopicRegexes: ['a.*']\n";
  auto ok = s.AddConfig(*id, text, NoLint);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // A KYREL configuration is stored byte for byte, unlike a MORVA one, which is rewritten into its
  // saved form.
  EXPECT_EQ(s.FindPipeline(*id)->configuration(0).value(), text);
  auto bad = s.AddConfig(*id, "topicRegexes: ['(']\n", NoLint);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("unable to validate kyrel config invalid regex in kyrel "
                                        "config: ",
                                        0),
            0u)
      << bad.error().message();
}

}  // namespace
}  // namespace vt::pipelines
