/*
 * Tests the processor at two levels. The first test calls Process directly on messages whose
 * metadata is stored with chosen kinds and compares the whole resulting object; the second builds
 * a stream from YAML that names the processor, runs it to its end and reads the file it wrote.
 * Both run after a global GoogleTest environment has done the process-wide start-up, which the
 * second needs in order to find the processor by its name.
 */
#include "pkg/morvaplugins/kafka_metadata.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "morva/internal/value/value.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/morvaplugins/startup.h"

namespace vt::morvaplugins {
namespace {

namespace svc = morva::pub::service;
namespace json = boost::json;
using morva::value::Value;

// GoogleTest runs SetUp once, before the first test, which suits a start-up that may happen once
// per process; a per-test fixture would repeat it.
class Env : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_FALSE(StartStreamProcessor()); }
};
// Initialising this variable does the registration ahead of the test run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

json::object Content(const svc::Message& m) {
  return json::parse(std::string(m.AsBytes())).as_object();
}

// What the processor reads from each metadata kind.
TEST(KafkaMetadata, TakesOnlyTheKindsTheInputStores) {
  struct Case {
    const char* name;
    std::function<void(svc::Message&)> meta;
    std::string content;
    json::object want;
  };
  // The setter copies the value but keeps only the pointer of the key, so keys must outlive it;
  // the literals used below do.
  auto set = [](const char* key, Value v) {
    return [key, v](svc::Message& m) { m.MetaSetMut(key, svc::WrapValue(v)); };
  };
  const Case cases[] = {
      {"as the input stores them",
       [&](svc::Message& m) {
         set("kafka_topic", Value::String("orders"))(m);
         set("kafka_partition", Value::NativeInt(3))(m);
         set("kafka_offset", Value::NativeInt(41))(m);
         set("kafka_timestamp_unix", Value::Int(1700000000))(m);
         set("kafka_key", Value::String("k1"))(m);
         set("kafka_tombstone_message", Value::Bool(false))(m);
       },
       "v1",
       {{"kafka_topic", "orders"},
        {"kafka_partition", 3},
        {"kafka_offset", 41},
        {"kafka_timestamp_unix", 1700000000},
        {"kafka_key", "k1"},
        {"kafka_value", "v1"}}},
      {"no metadata",
       [](svc::Message&) {},
       "plain",
       {{"kafka_topic", ""},
        {"kafka_partition", 0},
        {"kafka_offset", 0},
        {"kafka_timestamp_unix", 0},
        {"kafka_key", ""},
        {"kafka_value", "plain"}}},
      {"other kinds count as missing",
       [&](svc::Message& m) {
         set("kafka_topic", Value::Int(7))(m);
         set("kafka_partition", Value::String("3"))(m);
         set("kafka_offset", Value::Int(41))(m);  // 64-bit, not the native kind
         set("kafka_timestamp_unix", Value::NativeInt(5))(m);
         set("kafka_key", Value::Bool(true))(m);
       },
       "",
       {{"kafka_topic", ""},
        {"kafka_partition", 0},
        {"kafka_offset", 0},
        {"kafka_timestamp_unix", 0},
        {"kafka_key", ""},
        {"kafka_value", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc::Message in(c.content);
    c.meta(in);
    KafkaMetadataProcessor p;
    auto out = core::RunSync(p.Process(core::Context::Background(), in));
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    const svc::Message& m = (*out)[0];
    EXPECT_FALSE(m.SameMessage(in));
    // Comparing whole objects also catches an entry too many, which separate lookups would miss.
    EXPECT_EQ(Content(m), c.want);
    // The first case stores six metadata entries, so a result that was a plain copy of its input
    // would count 6 here.
    int meta = 0;
    (void)m.MetaWalk([&](std::string_view, const std::string&) {
      ++meta;
      return core::Error();
    });
    EXPECT_EQ(meta, 0) << "the incoming metadata travelled on";
  }
}

// A file that cannot be opened gives "", which the stream test then notices as a line count of 0.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Registered under its name: a stream names it, and later steps see only the new content.
TEST(KafkaMetadata, RunsInAStreamByName) {
  const vt::core::testing::TempDir dir("kafka_metadata");
  const std::filesystem::path out = dir / "out.jsonl";
  svc::StreamBuilder b;
  // The partition is stored as text, so 0 is expected for it, as for the offset, which is not set
  // at all; the time stamp 99 comes through. The second mapping copies whatever metadata is left
  // into meta_left.
  std::string yaml = R"(
input:
  generate:
    count: 2
    interval: ""
    mapping: |
      meta kafka_topic = "t"
      meta kafka_key = "key"
      meta kafka_partition = "2"
      meta kafka_timestamp_unix = 99
      root = "v" + counter().string()
pipeline:
  processors:
    - vellumtide_kafka_mutation: {}
    - mapping: |
        root = this
        root.meta_left = @
output:
  file:
    path: )" + out.string() +
                     R"(
    codec: lines
logger:
  level: NONE
)";
  ASSERT_FALSE(b.SetYAML(yaml));
  auto s = core::RunSync(b.Build());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The generator stops after two messages, so Run returns by itself and the file can be read
  // afterwards.
  ASSERT_FALSE(core::RunSync((*s)->Run(core::Context::Background())));
  std::istringstream lines(ReadFile(out));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    json::object o = json::parse(line).as_object();
    EXPECT_EQ(o.at("kafka_topic"), "t");
    EXPECT_EQ(o.at("kafka_key"), "key");
    EXPECT_EQ(o.at("kafka_partition"), 0);
    EXPECT_EQ(o.at("kafka_offset"), 0);
    EXPECT_EQ(o.at("kafka_timestamp_unix"), 99);
    EXPECT_EQ(o.at("kafka_value"), json::value("v" + std::to_string(n)));
    EXPECT_EQ(o.at("meta_left"), json::object()) << line;
    // Six entries from the processor and meta_left.
    EXPECT_EQ(o.size(), 7u);
  }
  // Without this count an empty output would pass, as the loop body would not run.
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace vt::morvaplugins
