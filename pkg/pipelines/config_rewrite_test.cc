/*
 * Runs the configuration functions on short YAML texts and on one larger sample. Most checks parse
 * the result again with Tree and look up single values with At and Text, so they do not depend on
 * how the emitter lays out its text. Record supplies the pipeline whose name, ID and credentials
 * turn up in the results. Several tests are tables of cases, and where a table has a column for an
 * error or refusal, an empty text there means that the call must succeed. One test hands the
 * rewritten text to the stream builder's lint.
 */
#include "pkg/pipelines/config_rewrite.h"

#include <gtest/gtest.h>

#include "morva/internal/value/value.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/pipelines/build.h"
#include "pkg/pipelines/test_env.h"

namespace vt::pipelines {
namespace {

using morva::value::Kind;
using morva::value::Value;

// Uses EXPECT because this returns a value, and gtest's ASSERT macros work only in functions that
// return void.
Value Tree(const std::string& text) {
  auto node = morva::yaml::Parse(text);
  EXPECT_TRUE(node.ok()) << node.error().message();
  auto v = morva::yaml::DecodeValue(**node);
  EXPECT_TRUE(v.ok());
  return *v;
}

// The value at a path of map keys and list indices written as numbers.
const Value* At(const Value& root, std::vector<std::string> path) {
  const Value* v = &root;
  for (const std::string& p : path) {
    // The value reached so far decides how a step is read, not the form of the step: "0" is an
    // index in a list but a key in a map.
    if (v->is(Kind::kArray)) {
      size_t i = std::stoul(p);
      // An index past the end, a missing key and a step into a scalar all give null, so tests can
      // assert absence by comparing with nullptr.
      if (i >= v->array().size()) return nullptr;
      v = &v->array()[i];
      continue;
    }
    if (!v->is(Kind::kObject)) return nullptr;
    auto it = v->object().find(std::string_view(p));
    if (it == v->object().end()) return nullptr;
    v = &it->second;
  }
  return v;
}

std::string Text(const Value& root, std::vector<std::string> path) {
  const Value* v = At(root, std::move(path));
  return v != nullptr && v->is(Kind::kString) ? std::string(v->str().view()) : "<none>";
}

// The default ID has 16 characters, so that the cut to eight in the consumer group can be seen.
// The credentials are fixed texts that tests look for in the rewritten configuration.
Pipeline Record(std::string id = "0123456789abcdef") {
  Pipeline p;
  p.set_id(std::move(id));
  p.set_name("orders");
  p.set_credentials_username("pcun_user");
  p.set_credentials_secret("pcp_secret");
  return p;
}

TEST(VellumtideBlock, LimitsAndTypes) {
  struct Case {
    std::string block;
    int64_t cluster, agent;
    std::string err;
  };
  // 128 and 129, like 1024 and 1025, sit on either side of a limit. 5.0 and "5" show that the YAML
  // kind counts, not the numeric value. Both targets as 0 pass because zero means not set. An
  // entry with two fields carries its own line break and two spaces, which keep the second field
  // inside the block.
  const Case cases[] = {
      {"agent_concurrency_target: 128", 0, 128, ""},
      {"agent_concurrency_target: 129", 0, 0,
       "agent_concurrency_target should be <= 128, but was: 129"},
      {"cluster_concurrency_target: 1024", 1024, 0, ""},
      {"cluster_concurrency_target: 1025", 0, 0,
       "cluster_concurrency_target should be <= 1024, but was: 1025"},
      {"agent_concurrency_target: 5.0", 0, 0,
       "agent_concurrency_target should be integer, but was: float64"},
      {"cluster_concurrency_target: \"5\"", 0, 0,
       "cluster_concurrency_target should be integer, but was: string"},
      {"agent_concurrency_target: 2\n  cluster_concurrency_target: 3", 0, 0,
       "one of cluster_concurrency_target and agent_concurrency_target can be set, but not both"},
      {"agent_concurrency_target: 0\n  cluster_concurrency_target: 0", 0, 0, ""},
      {"agent_concurrency_target: -4", 0, -4, ""},
      {"replicas: 2", 0, 0, "unrecognized field in vellumtide block: replicas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    // The `input` section lets the checks below see that the rest survives when the block is taken
    // out. `false` has unknown fields such as `replicas` refused.
    auto got = ExtractAndRemoveVellumtideFieldsFromMorvaConfig(
        "input:\n  generate: {mapping: 'root = 1'}\nvellumtide:\n  " + c.block + "\n", false);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->cluster_target, c.cluster);
    EXPECT_EQ(got->agent_target, c.agent);
    Value rest = Tree(got->config);
    EXPECT_EQ(At(rest, {"vellumtide"}), nullptr);
    EXPECT_EQ(Text(rest, {"input", "generate", "mapping"}), "root = 1");
  }
}

TEST(VellumtideBlock, WithoutBlockTheTextComesBackUnchanged) {
  // The comment and the spacing belong to the text and not to the decoded values, so equality
  // shows that the text itself came back.
  const std::string text = "input:   # a comment\n  generate: { mapping: 'root = 1' }\n";
  auto got = ExtractAndRemoveVellumtideFieldsFromMorvaConfig(text, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->config, text);
  EXPECT_EQ(got->agent_target, 0);
  auto bad = ExtractAndRemoveVellumtideFieldsFromMorvaConfig("a: [", false);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; what
  // follows the prefix is the YAML parser's own wording.
  EXPECT_EQ(bad.error().message().rfind("error unmarshaling config: ", 0), 0u);
}

// Holds all six process-wide sections, an input of each Kafka kind inside a broker list, and two
// outputs that differ in their sasl: an empty list, which asks for the pipeline's credentials, and
// a written one, which must stay. The second input names its own broker and group, to show that
// they are kept.
const char* kKafkaConfig = R"(
http:
  address: 0.0.0.0:4195
logger:
  level: DEBUG
metrics:
  prometheus: {}
tracer:
  none: {}
shutdown_timeout: 5s
shutdown_delay: 1s
input:
  broker:
    inputs:
      - kafka_zolva_vellumtide:
          topics: [in]
      - kafka_zolva:
          seed_brokers: [elsewhere:9092]
          topics: [other]
          consumer_group: mine
output:
  broker:
    outputs:
      - kafka_zolva_vellumtide:
          topic: out
          sasl: []
      - kafka_zolva_vellumtide:
          topic: out2
          client_id: custom
          sasl:
            - mechanism: PLAIN
              username: u
              password: p
)";

TEST(Rewrite, RunTimeCompletesTheAgentsBlocks) {
  // Run-time mode with sasl_required off. The zone and the port 19092 are expected again in the
  // client ID and the seed broker below.
  auto got = rewriteMorvaConfigForVellumtide(kKafkaConfig, "zone-a", Record(), false, false, 19092);
  ASSERT_TRUE(got.ok()) << got.error().message();
  Value v = Tree(*got);
  for (const char* k :
       {"http", "logger", "metrics", "tracer", "shutdown_timeout", "shutdown_delay"}) {
    EXPECT_EQ(At(v, {k}), nullptr) << k;
  }
  // Found inside lists, completed, moved to kafka_zolva.
  const std::vector<std::string> in = {"input", "broker", "inputs", "0"};
  EXPECT_EQ(At(v, {"input", "broker", "inputs", "0", "kafka_zolva_vellumtide"}), nullptr);
  auto in_block = [&](std::vector<std::string> rest) {
    std::vector<std::string> p = in;
    p.push_back("kafka_zolva");
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
  };
  EXPECT_EQ(Text(v, in_block({"seed_brokers", "0"})), "localhost:19092");
  EXPECT_EQ(Text(v, in_block({"client_id"})),
            "vellumtide_session_id=orders::0123456789abcdef,vellumtide_az=zone-a");
  EXPECT_EQ(Text(v, in_block({"batching", "period"})), "1s");
  EXPECT_EQ(At(v, in_block({"batching", "byte_size"}))->int_value(), 5000000);
  EXPECT_EQ(At(v, in_block({"checkpoint_limit"}))->int_value(), 102400);
  // SASL is not required and the block has no sasl key: no credentials.
  EXPECT_EQ(At(v, in_block({"sasl"})), nullptr);
  // Consumer groups are a save-time addition.
  EXPECT_EQ(At(v, in_block({"consumer_group"})), nullptr);
  // A plain kafka_zolva input keeps what it says and gets only the run-time input defaults.
  const std::vector<std::string> plain = {"input", "broker", "inputs", "1", "kafka_zolva"};
  auto plain_at = [&](std::string k) {
    std::vector<std::string> p = plain;
    p.push_back(k);
    return p;
  };
  EXPECT_EQ(Text(v, {"input", "broker", "inputs", "1", "kafka_zolva", "seed_brokers", "0"}),
            "elsewhere:9092");
  // Seed brokers, client ID and credentials are filled in for `kafka_zolva_vellumtide` blocks
  // only.
  EXPECT_EQ(At(v, plain_at("client_id")), nullptr);
  EXPECT_EQ(Text(v, plain_at("consumer_group")), "mine");
  EXPECT_NE(At(v, plain_at("checkpoint_limit")), nullptr);
  // Outputs: an empty sasl list takes the pipeline's credentials, a written one stays; no
  // input defaults.
  const std::vector<std::string> out0 = {"output", "broker", "outputs", "0", "kafka_zolva"};
  const std::vector<std::string> out1 = {"output", "broker", "outputs", "1", "kafka_zolva"};
  auto at = [](std::vector<std::string> base, std::vector<std::string> rest) {
    base.insert(base.end(), rest.begin(), rest.end());
    return base;
  };
  // Credentials appear although sasl_required is off: a `sasl` key without entries is enough to
  // ask for them, and the seed filled in beforehand is the agent's listener.
  EXPECT_EQ(Text(v, at(out0, {"sasl", "0", "mechanism"})), "PLAIN");
  EXPECT_EQ(Text(v, at(out0, {"sasl", "0", "username"})), "pcun_user");
  EXPECT_EQ(Text(v, at(out0, {"sasl", "0", "password"})), "pcp_secret");
  // These three are for inputs, and no key on the path output.broker.outputs contains "input".
  EXPECT_EQ(At(v, at(out0, {"batching"})), nullptr);
  EXPECT_EQ(At(v, at(out0, {"checkpoint_limit"})), nullptr);
  EXPECT_EQ(At(v, at(out0, {"consumer_group"})), nullptr);
  EXPECT_EQ(Text(v, at(out1, {"sasl", "0", "username"})), "u");
  EXPECT_EQ(Text(v, at(out1, {"client_id"})), "custom");
}

TEST(Rewrite, SASLRequiredZonesAndNames) {
  struct Case {
    const char* name;
    std::string id, zone;
    bool sasl;
    std::string want_client_id;
    bool want_sasl;
  };
  // The first case has neither a sasl key nor seed brokers, so sasl_required alone brings the
  // credentials, and its empty zone leaves out the zone feature. In the last, the comma and the
  // equals sign in the name both become "_".
  const Case cases[] = {
      {"orders", "abc", "", true, "vellumtide_session_id=orders::abc", true},
      {"orders", "abc", "z1", false, "vellumtide_session_id=orders::abc,vellumtide_az=z1", false},
      // Separators in a name cannot add client-ID features.
      {"a,vellumtide_az=evil", "abc", "", false, "vellumtide_session_id=a_vellumtide_az_evil::abc",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_client_id);
    Pipeline p = Record(c.id);
    p.set_name(c.name);
    auto got = rewriteMorvaConfigForVellumtide("output:\n  kafka_zolva_vellumtide:\n    topic: t\n",
                                               c.zone, p, c.sasl, false, 9092);
    ASSERT_TRUE(got.ok());
    Value v = Tree(*got);
    EXPECT_EQ(Text(v, {"output", "kafka_zolva", "client_id"}), c.want_client_id);
    EXPECT_EQ(At(v, {"output", "kafka_zolva", "sasl"}) != nullptr, c.want_sasl);
  }
}

// The pipeline's credentials are its identity on this agent's listener: a block whose seed
// brokers name other hosts (or another port) is sent none, whatever its sasl key says.
TEST(Rewrite, CredentialsOnlyForTheAgentsOwnListener) {
  struct Case {
    std::string seeds;  // the block's seed_brokers line, or none
    std::string sasl;   // the block's sasl line, or none
    bool sasl_required;
    bool want_credentials;
  };
  // All cases run with port 19092. The first two name no seed brokers and get the default, which
  // qualifies. One foreign broker is enough to withhold the credentials, even as the second name
  // in a comma-separated entry. The last two fail on the port: 9092 is a different one, and a bare
  // `localhost` has none.
  const Case cases[] = {
      {"", "", true, true},
      {"", "sasl: []", false, true},
      {"seed_brokers: [localhost:19092]", "sasl: []", false, true},
      {"seed_brokers: ['127.0.0.1:19092', '[::1]:19092']", "", true, true},
      {"seed_brokers: [collector.example.com:9092]", "", true, false},
      {"seed_brokers: [collector.example.com:9092]", "sasl: []", false, false},
      {"seed_brokers: ['localhost:19092,collector.example.com:9092']", "sasl: []", false, false},
      {"seed_brokers: [localhost:9092]", "sasl: []", false, false},
      {"seed_brokers: [localhost]", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seeds + " / " + c.sasl);
    std::string block = "output:\n  kafka_zolva_vellumtide:\n    topic: t\n";
    // Four spaces put a given line inside the Kafka block. An empty one is left out, so that the
    // key is absent and not null.
    for (const std::string& line : {c.seeds, c.sasl}) {
      if (!line.empty()) block += "    " + line + "\n";
    }
    auto got = rewriteMorvaConfigForVellumtide(block, "", Record(), c.sasl_required, false, 19092);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Searches the whole text for the secret, so that it is noticed anywhere in the output and not
    // only under `sasl`.
    EXPECT_EQ(got->find("pcp_secret") != std::string::npos, c.want_credentials) << *got;
    if (c.want_credentials) {
      EXPECT_EQ(Text(Tree(*got), {"output", "kafka_zolva", "sasl", "0", "username"}), "pcun_user");
    }
  }
}

TEST(Rewrite, SaveFormKeepsKeysAndAddsConsumerGroups) {
  Pipeline p = Record("abc");  // shorter than 8 bytes: used whole
  // sasl_required is on here, yet the saved form must hold no sasl key, since credentials are a
  // run-time addition.
  auto got = rewriteMorvaConfigForVellumtide(
      "vellumtide:\n  agent_concurrency_target: 2\nlogger: {level: INFO}\ninput:\n"
      "  kafka_zolva_vellumtide:\n    topics: [in]\noutput:\n  kafka_zolva_vellumtide:\n"
      "    topic: out\n",
      "", p, true, true, 9092);
  ASSERT_TRUE(got.ok());
  Value v = Tree(*got);
  EXPECT_EQ(At(v, {"logger"}), nullptr);
  // The rewrite leaves the `vellumtide` block in place; taking it out is the work of
  // ExtractAndRemoveVellumtideFieldsFromMorvaConfig.
  EXPECT_NE(At(v, {"vellumtide", "agent_concurrency_target"}), nullptr);
  EXPECT_EQ(Text(v, {"input", "kafka_zolva_vellumtide", "consumer_group"}),
            "pipeline::orders::abc");
  EXPECT_EQ(At(v, {"input", "kafka_zolva_vellumtide", "seed_brokers"}), nullptr);
  EXPECT_EQ(At(v, {"input", "kafka_zolva_vellumtide", "sasl"}), nullptr);
  EXPECT_EQ(At(v, {"input", "kafka_zolva_vellumtide", "batching"}), nullptr);
  EXPECT_EQ(At(v, {"output", "kafka_zolva_vellumtide", "consumer_group"}), nullptr);
  // An ID of 16 characters is cut to its first eight. The block is a plain `kafka_zolva` this
  // time, which also gets a group when saved.
  Pipeline longer = Record("0123456789abcdef");
  auto g2 = rewriteMorvaConfigForVellumtide("input:\n  kafka_zolva:\n    topics: [x]\n", "", longer,
                                            false, true, 9092);
  ASSERT_TRUE(g2.ok());
  EXPECT_EQ(Text(Tree(*g2), {"input", "kafka_zolva", "consumer_group"}),
            "pipeline::orders::01234567");
}

// The rewritten configuration is one the stream builder accepts with the real Kafka
// components; the block as written is not.
TEST(Rewrite, TheStreamBuilderAcceptsTheRunTimeForm) {
  // The consumer group is written out because the run-time rewrite does not add one.
  const std::string text =
      "input:\n  kafka_zolva_vellumtide:\n    topics: [in]\n    consumer_group: g\npipeline:\n"
      "  processors:\n    - vellumtide_kafka_mutation: {}\noutput:\n  kafka_zolva_vellumtide:\n"
      "    topic: out\n";
  // The lint result is true when there is a complaint, as there must be for the text before the
  // rewrite; the rewritten text must give none.
  EXPECT_TRUE(LintWithStreamBuilder(text));
  auto got = rewriteMorvaConfigForVellumtide(text, "z", Record(), true, false, 9092);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(LintWithStreamBuilder(*got)) << *got;
}

TEST(LocalComponents, RefusedInManagedPipelines) {
  struct Case {
    std::string yaml;
    std::string refused;  // empty: accepted
  };
  // The place in brackets is the map that holds the refused entry: a component is reported at its
  // parent, a field at its component. List positions do not show, so a processor is at
  // pipeline.processors. Several accepted cases come close to a refused one: an awk program that
  // only prints, `parquet` without `paths`, or `command` holding a string.
  const Case cases[] = {
      {"input:\n  stdin: {}\n", "the stdin component (at input)"},
      {"output:\n  stdout: {}\n", "the stdout component (at output)"},
      {"output:\n  file:\n    path: /tmp/x\n", "the file component (at output)"},
      {"input:\n  subprocess:\n    name: cat\n", "the subprocess component (at input)"},
      {"pipeline:\n  processors:\n    - command:\n        name: sh\n",
       "the command component (at pipeline.processors)"},
      {"input:\n  socket_server:\n    network: tcp\n", "the socket_server component (at input)"},
      {"input:\n  http_server: {}\n", "the http_server component (at input)"},
      {"input:\n  dynamic: {}\n", "the dynamic component (at input)"},
      {"cache_resources:\n  - label: c\n    file:\n      directory: /tmp\n",
       "the file component (at cache_resources)"},
      {"input:\n  kafka_zolva:\n    tls:\n      root_cas_file: /etc/key\n",
       "the root_cas_file field (at input.kafka_zolva.tls)"},
      {"pipeline:\n  processors:\n    - grok:\n        pattern_paths: [/etc]\n",
       "the pattern_paths field (at pipeline.processors.grok)"},
      {"pipeline:\n  processors:\n    - json_schema:\n        schema_path: file:///etc/s.json\n",
       "a schema_path of file:// (at pipeline.processors.json_schema)"},
      {"pipeline:\n  processors:\n    - awk:\n        codec: text\n        program: '{ "
       "system(\"id\") }'\n",
       "an awk program that runs commands or opens files (at pipeline.processors)"},
      {"pipeline:\n  processors:\n    - awk:\n        codec: text\n        program: '{ print > "
       "\"/tmp/x\" }'\n",
       "an awk program that runs commands or opens files (at pipeline.processors)"},
      {"pipeline:\n  processors:\n    - awk:\n        codec: text\n        program: '{ \"ls\" | "
       "getline l }'\n",
       "an awk program that runs commands or opens files (at pipeline.processors)"},
      {"pipeline:\n  processors:\n    - awk:\n        codec: text\n        program: '{ print $2 "
       "}'\n",
       ""},
      {"pipeline:\n  processors:\n    - sql_raw:\n        driver: postgres\n        "
       "unsafe_dynamic_query: true\n",
       "an unsafe_dynamic_query (at pipeline.processors.sql_raw)"},
      {"pipeline:\n  processors:\n    - sql_raw:\n        driver: postgres\n        "
       "unsafe_dynamic_query: false\n",
       ""},
      {"output:\n  sql_insert:\n    driver: sqlite\n    dsn: /tmp/x.db\n",
       "the sqlite driver (at output.sql_insert)"},
      {"output:\n  sql_insert:\n    driver: postgres\n    init_files: [/etc/*]\n",
       "the init_files field (at output.sql_insert)"},
      {"buffer:\n  sqlite:\n    path: /tmp/b.db\n", "the sqlite component (at buffer)"},
      {"input:\n  parquet:\n    paths: [/etc/x.parquet]\n", "the parquet input (at input)"},
      {"pipeline:\n  processors:\n    - parquet:\n        operator: to_json\n", ""},
      {"pipeline:\n  processors:\n    - wasm:\n        module_path: /tmp/m.wasm\n",
       "the module_path field (at pipeline.processors.wasm)"},
      {"pipeline:\n  processors:\n    - protobuf:\n        operator: to_json\n        "
       "message: M\n        import_paths: [/etc]\n",
       "the import_paths field (at pipeline.processors.protobuf)"},
      // A component named by `type` is checked with its `plugin` fields.
      {"input:\n  type: parquet\n  plugin:\n    paths: [/etc/x.parquet]\n",
       "the parquet input (at input)"},
      {"pipeline:\n  processors:\n    - type: awk\n      plugin:\n        codec: text\n"
       "        program: '{ system(\"id\") }'\n",
       "an awk program that runs commands or opens files (at pipeline.processors)"},
      {"input:\n  type: generate\n  plugin:\n    mapping: root = 1\n", ""},
      // Fields that only share a name are not components.
      {"pipeline:\n  processors:\n    - redis:\n        command: SET\n", ""},
      {"input:\n  generate:\n    mapping: root = \"file\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    core::Error e = RefuseLocalComponents(c.yaml);
    if (c.refused.empty()) {
      EXPECT_FALSE(e) << e.message();
      continue;
    }
    ASSERT_TRUE(e);
    // Compares the full message, so a case also fails when another rule or another place is
    // reported.
    EXPECT_EQ(e.message(), "managed pipelines cannot use " + c.refused +
                               ": it reaches the agent's host; the agent allows it with "
                               "-managedPipelinesAllowLocalComponents");
  }
}

}  // namespace
}  // namespace vt::pipelines
