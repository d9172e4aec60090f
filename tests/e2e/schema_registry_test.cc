// Schema validation on produce against the agent executable and the real tavix-local: schemas
// registered with curl through the agent's schema-registry port (every request reaches the
// control plane's registry with its path, query, method and body, and its answer comes back
// unchanged), topics made by the kafkajs admin client with their validation configs, framed
// records from a librdkafka producer and from kafkajs, read back with kcat. Raw produce requests
// cover what clients do not send: batches mixing bad and good records, short frames, hostile
// datums.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/record_batch.h"
#include "pkg/schemaregistry/avroc/avroc.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;
namespace json = boost::json;

// Validation on, warning-only off: bad records are refused.
const json::object kStrict = {{"value.schema.validation", "true"},
                              {"schema.validation.warning.only", "false"}};

// Sends the values (null keys) with a librdkafka producer to partition 0, all in one batch, and
// returns the delivery result of each, in order.
std::vector<rd_kafka_resp_err_t> ProduceWithLibrdkafka(const std::string& broker,
                                                       const std::string& topic,
                                                       const std::vector<std::string>& values) {
  std::vector<rd_kafka_resp_err_t> results(values.size(), RD_KAFKA_RESP_ERR__TIMED_OUT);
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // A long linger gathers the values into one batch; one request in flight keeps their order.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"bootstrap.servers", broker},
           {"linger.ms", "200"},
           {"max.in.flight.requests.per.connection", "1"},
           {"message.timeout.ms", "30000"}}) {
    EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)), RD_KAFKA_CONF_OK)
        << k << ": " << err;
  }
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    auto* out = static_cast<std::vector<rd_kafka_resp_err_t>*>(opaque);
    (*out)[reinterpret_cast<uintptr_t>(m->_private)] = m->err;
  });
  rd_kafka_conf_set_opaque(conf, &results);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (rk == nullptr) {
    ADD_FAILURE() << err;
    return results;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    rd_kafka_resp_err_t e = rd_kafka_producev(
        rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_VALUE(const_cast<char*>(values[i].data()), values[i].size()),
        RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<uintptr_t>(i))), RD_KAFKA_V_END);
    EXPECT_EQ(e, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(e);
  }
  EXPECT_EQ(rd_kafka_flush(rk, 40000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(rk);
  return results;
}

struct HttpAnswer {
  int status = 0;
  std::vector<std::string> headers;  // "Name: value", as received
  std::string body;
};

// Splits curl -i output into the status, the header lines and the body.
HttpAnswer ParseCurl(const std::string& out) {
  HttpAnswer a;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || out.rfind("HTTP/", 0) != 0) {
    a.body = out;  // what curl said instead, for the failure message
    return a;
  }
  std::string head = out.substr(0, end);
  a.body = out.substr(end + 4);
  size_t sp = head.find(' ');
  a.status = std::stoi(head.substr(sp + 1, 3));
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    a.headers.push_back(head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2));
    pos = next;
  }
  return a;
}

class SchemaRegistryE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // curl, kcat and kafkajs are test peers that scripts/setup installs: their absence fails
    // the test.
    ASSERT_TRUE(HaveCommand("curl")) << "curl is not installed";
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is not installed";
    ASSERT_FALSE(PeersDir().empty()) << "no kafkajs in tests/peers, or node is missing";
    cluster_ = std::make_unique<Cluster>("schema_registry");
    ASSERT_FALSE(HasFailure());
    port_ = FreeLoopbackPort();
    // Nothing a record or a registered schema holds may stop the agent.
    cluster_->StartAgent(0, AgentOptions{{"PANIC_ON_INVARIANT_VIOLATION=true"},
                                         {"-enableSchemaRegistry=true",
                                          "-schemaRegistryPort=" + std::to_string(port_)}});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port_); }, milliseconds(10000)))
        << cluster_->AgentLog();
  }

  HttpAnswer Curl(const std::string& method, const std::string& path,
                  const std::string& body = "") {
    std::string cmd = "timeout 30 curl -sS -i -X " + method +
                      " -H 'Content-Type: application/vnd.schemaregistry.v1+json'";
    if (!body.empty()) {
      fs::path in = cluster_->Dir() / "body.json";
      std::ofstream(in, std::ios::trunc) << body;
      cmd += " --data-binary @" + in.string();
    }
    cmd += " 'http://127.0.0.1:" + std::to_string(port_) + path + "' 2>&1";
    return ParseCurl(Shell(cmd));
  }

  // Registers a schema document under `subject` through the agent's port and returns its ID.
  uint32_t Register(const std::string& subject, const std::string& schema,
                    const std::string& type) {
    std::string body = "{\"schema\":\"";
    for (char ch : schema) {
      if (ch == '\n') continue;
      if (ch == '"' || ch == '\\') body += '\\';
      body += ch;
    }
    body += "\"" + (type.empty() ? "" : ",\"schemaType\":\"" + type + "\"") + "}";
    HttpAnswer a = Curl("POST", "/subjects/" + subject + "/versions", body);
    EXPECT_EQ(a.status, 200) << a.body;
    size_t at = a.body.find(':');
    return at == std::string::npos ? 0u : static_cast<uint32_t>(std::stoul(a.body.substr(at + 1)));
  }

  // Creates single-partition topics with their configs through the kafkajs admin client.
  void CreateTopics(const std::vector<std::pair<std::string, json::object>>& topics) {
    std::vector<KafkajsTopic> list;
    for (const auto& [name, configs] : topics) list.push_back({name, 1, configs});
    KafkajsCreateTopics(*cluster_, list);
  }

  // Produces the values (null keys) as one batch to partition 0; the code and message back.
  std::pair<int16_t, std::string> Produce(const std::string& topic,
                                          const std::vector<std::string>& values,
                                          size_t agent = 0) {
    kafkaproto::RecordBatch b;
    b.base_timestamp = b.max_timestamp = 1;
    b.last_offset_delta = static_cast<int32_t>(values.size()) - 1;
    std::vector<kafkaproto::Record> records;
    for (size_t i = 0; i < values.size(); ++i) {
      kafkaproto::Record r;
      r.offset_delta = static_cast<int32_t>(i);
      r.value = std::string_view(values[i]);
      records.push_back(r);
    }
    std::string batch;
    EXPECT_FALSE(kafkaproto::AppendRecordBatch(batch, b, records));
    kafkaproto::ProduceRequest req;
    req.SetVersion(8);
    req.Acks = -1;
    req.TimeoutMs = 10000;
    auto& pd = req.TopicData.emplace_back();
    pd.Name = topic;
    auto& part = pd.PartitionData.emplace_back();
    part.Index = 0;
    part.Records = kafkaproto::Bytes(batch);
    KafkaConn c(cluster_->KafkaPort(agent));
    EXPECT_TRUE(c.ok());
    auto resp = c.Call<kafkaproto::ProduceResponse>(req);
    if (!resp) return {-1, "no answer"};
    const auto& p = resp->Responses.at(0).PartitionResponses.at(0);
    return {p.ErrorCode, p.ErrorMessage.value_or("")};
  }

  std::unique_ptr<Cluster> cluster_;
  int port_ = 0;
};

// Magic byte 0, the schema ID big-endian, then the payload.
std::string Framed(uint32_t id, const std::string& payload) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(id >> shift));
  return out + payload;
}

TEST_F(SchemaRegistryE2ETest, ProducedValuesAreValidatedAgainstTheRegisteredSchema) {
  // {"id": long, "note": string}: id 21 is zig-zag 42; "hi" is length 2 (zig-zag 4) then the text.
  const std::string order =
      R"({"schema":"{\"type\":\"record\",\"name\":\"Order\",\"namespace\":\"com.acme\",)"
      R"(\"fields\":[{\"name\":\"id\",\"type\":\"long\"},{\"name\":\"note\",\"type\":\"string\"}]}"})";
  HttpAnswer reg = Curl("POST", "/subjects/orders-value/versions", order);
  ASSERT_EQ(reg.status, 200) << reg.body;
  ASSERT_EQ(reg.body, R"({"id":1})");
  CreateTopics(
      {{"orders", kStrict},
       {"orders-warn", {{"value.schema.validation", "true"}}},
       {"orders-key",
        {{"key.schema.validation", "true"}, {"schema.validation.warning.only", "false"}}}});
  ASSERT_FALSE(HasFailure());

  const std::string good = Framed(1, std::string("\x2a\x04hi", 4));
  struct Case {
    std::string name, topic;
    std::vector<std::string> values;
    int16_t want;
  } cases[] = {
      {"valid", "orders", {good, good}, 0},
      {"trailing bytes", "orders", {good, good + "x"}, 87},
      {"truncated", "orders", {Framed(1, std::string("\x2a\x04h", 3))}, 87},
      {"fewer than 5 bytes", "orders", {std::string("\0\0\0", 3)}, 87},
      {"magic byte 1", "orders", {"\x01" + good.substr(1)}, 87},
      {"ID 4294967295", "orders", {Framed(4294967295u, "x")}, 87},
      // Registered under orders-value only: the strategy asks for orders-warn-value.
      {"warning only by default", "orders-warn", {good, "plain text"}, 0},
      // Null keys are not validated.
      {"null keys pass", "orders-key", {good}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, message] = Produce(c.topic, c.values);
    EXPECT_EQ(code, c.want) << message << cluster_->AgentLog();
    if (c.want == 87) {
      EXPECT_NE(message.find("Sub Error: invalid record for topic " + c.topic), std::string::npos)
          << message;
    }
  }
  // Only the valid request landed: offsets 0 and 1.
  std::string offsets =
      Shell("timeout 60 kcat -C -q -e -b " + cluster_->Broker() + " -t orders -f '%o\n' 2>&1");
  EXPECT_EQ(offsets, "0\n1\n");
}

// The invalid-record count of one reason in the agent's /metrics (0 when absent). Without
// -kafkaHighCardinalityMetrics a series carries no subject or topic label.
double InvalidRecords(const std::string& metrics, const std::string& reason) {
  const std::string name = "vellumtide_schema_registry_validation_invalid_record{";
  const std::string label = "reason=\"" + reason + "\"";
  double sum = 0;
  size_t at = 0;
  while (at < metrics.size()) {
    size_t end = metrics.find('\n', at);
    if (end == std::string::npos) end = metrics.size();
    std::string line = metrics.substr(at, end - at);
    at = end + 1;
    if (line.rfind(name, 0) != 0 || line.find(label) == std::string::npos) continue;
    EXPECT_EQ(line.find("topic="), std::string::npos) << line;
    EXPECT_EQ(line.find("subject="), std::string::npos) << line;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

TEST_F(SchemaRegistryE2ETest, WarningOnlyStoresBadRecordsAndCountsEachBatchOnceByOutcome) {
  const std::string order =
      R"({"schema":"{\"type\":\"record\",\"name\":\"Order\",\"namespace\":\"com.acme\",)"
      R"(\"fields\":[{\"name\":\"id\",\"type\":\"long\"}]}"})";
  ASSERT_EQ(Curl("POST", "/subjects/lenient-value/versions", order).status, 200);
  // The same document under another subject only: the strategy gives lenient-value, not this.
  const std::string other = R"({"schema":"{\"type\":\"record\",\"name\":\"Other\",)"
                            R"(\"fields\":[{\"name\":\"n\",\"type\":\"int\"}]}"})";
  HttpAnswer reg = Curl("POST", "/subjects/elsewhere-value/versions", other);
  ASSERT_EQ(reg.status, 200) << reg.body;
  const uint32_t elsewhere =
      static_cast<uint32_t>(std::stoul(reg.body.substr(reg.body.find(':') + 1)));
  CreateTopics({{"lenient", {{"value.schema.validation", "true"}}}});
  ASSERT_FALSE(HasFailure());

  auto metrics = [&] {
    return Shell("timeout 10 curl -s --noproxy '*' http://127.0.0.1:" +
                 std::to_string(cluster_->HttpPort()) + "/metrics");
  };
  const std::string good = Framed(1, std::string("\x2a", 1));
  struct Case {
    std::string reason;
    std::string bad;
  } cases[] = {
      {"no schema ID", std::string("\0\0\0", 3)},
      {"invalid magic byte", "\x01" + good.substr(1)},
      {"schema not found", Framed(4294967295u, "x")},
      {"schema not found", Framed(elsewhere, std::string("\x02", 1))},
      {"invalid record", good + "trailing"},
  };
  int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const double before = InvalidRecords(metrics(), c.reason);
    // Two bad records in one batch, around a good one: all stored, the batch counted once.
    auto [code, message] = Produce("lenient", {c.bad, good, c.bad});
    EXPECT_EQ(code, 0) << message << cluster_->AgentLog();
    stored += 3;
    double after = before;
    WaitUntil(
        [&] {
          after = InvalidRecords(metrics(), c.reason);
          return after > before;
        },
        milliseconds(10000));
    EXPECT_EQ(after, before + 1) << metrics();
  }
  // Every record landed, at contiguous offsets.
  std::string offsets =
      Shell("timeout 60 kcat -C -q -e -b " + cluster_->Broker() + " -t lenient -f '%o\n' 2>&1");
  std::string want;
  for (int64_t i = 0; i < stored; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(offsets, want);
}

TEST_F(SchemaRegistryE2ETest, CurlRegistersAndLooksUpSchemasWithTheRegistryStatusCodes) {
  const std::string v1 =
      R"({"schema":"{\"type\":\"record\",\"name\":\"Order\",\"fields\":[{\"name\":\"id\",\"type\":\"long\"}]}"})";
  const std::string v2 =
      R"({"schema":"{\"type\":\"record\",\"name\":\"Order\",\"fields\":[{\"name\":\"id\",\"type\":\"long\"},{\"name\":\"note\",\"type\":\"string\",\"default\":\"\"}]}"})";

  // Each step: the request, the status that must come back, and texts the body must hold (an
  // exact body where it is fixed).
  struct Step {
    std::string method, path, body;
    int status;
    std::string exact;                  // when not empty, the whole body
    std::vector<std::string> contains;  // otherwise, parts of it
  };
  const std::vector<Step> steps = {
      {"GET", "/subjects", "", 200, "[]", {}},
      {"GET", "/subjects/orders-value/versions", "", 404, "", {"\"error_code\":40401"}},
      {"POST", "/subjects/orders-value/versions", v1, 200, R"({"id":1})", {}},
      {"POST", "/subjects/orders-value/versions", v1, 200, R"({"id":1})", {}},  // same ID again
      {"POST", "/subjects/orders-value/versions", v2, 200, R"({"id":2})", {}},
      {"GET", "/subjects", "", 200, R"(["orders-value"])", {}},
      {"GET", "/subjects/orders-value/versions", "", 200, "[1,2]", {}},
      {"GET",
       "/subjects/orders-value/versions/latest",
       "",
       200,
       "",
       {"\"subject\":\"orders-value\"", "\"version\":2", "\"id\":2"}},
      {"GET", "/subjects/orders-value/versions/1/schema", "", 200, "", {"\"name\":\"Order\""}},
      {"GET", "/schemas/ids/1", "", 200, "", {"\"schema\":"}},
      {"POST", "/subjects/orders-value", v1, 200, "", {"\"version\":1", "\"id\":1"}},  // lookup
      {"POST",
       "/subjects/orders-value/versions",
       R"({"schema":"{\"type\":\"record\",\"name\":"})",
       422,
       "",
       {"\"error_code\":42201"}},
      {"POST", "/subjects/orders-value/versions", "this is not JSON", 400, "", {}},
      {"GET", "/subjects/orders-value/versions/abc", "", 422, "", {"\"error_code\":42202"}},
      {"GET", "/subjects/orders-value/versions/9", "", 404, "", {"\"error_code\":40402"}},
      {"GET", "/schemas/ids/99", "", 404, "", {"\"error_code\":40403"}},
      // The query reaches the registry: a permanent deletion needs a soft one first.
      {"DELETE",
       "/subjects/orders-value/versions/1?permanent=true",
       "",
       409,
       "",
       {"\"error_code\":40407"}},
      {"DELETE", "/subjects/orders-value/versions/1", "", 200, "1", {}},
      {"GET", "/subjects/orders-value/versions", "", 200, "[2]", {}},
      {"GET", "/subjects/orders-value/versions?deleted=true", "", 200, "[1,2]", {}},
      {"PUT", "/config/orders-value", R"({"compatibility":"FULL"})", 200, "", {"FULL"}},
      {"GET", "/config/orders-value", "", 200, R"({"compatibilityLevel":"FULL"})", {}},
      {"PUT", "/subjects", "", 405, "", {}},
      {"GET", "/no/such/resource", "", 404, "", {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    HttpAnswer a = Curl(s.method, s.path, s.body);
    EXPECT_EQ(a.status, s.status) << a.body << cluster_->AgentLog();
    if (!s.exact.empty()) {
      EXPECT_EQ(a.body, s.exact);
    }
    for (const auto& part : s.contains) EXPECT_NE(a.body.find(part), std::string::npos) << a.body;
    // The registry's own content type comes back under the canonical header name.
    EXPECT_NE(std::find(a.headers.begin(), a.headers.end(),
                        "Content-Type: application/vnd.schemaregistry.v1+json"),
              a.headers.end());
  }
}

TEST_F(SchemaRegistryE2ETest, AvroCDatumsAndJSONRecordsLandAndReadBackByteForByte) {
  namespace avroc = schemaregistry::avroc;
  const uint32_t order = Register("avro-orders-value", avroc::OrderSchemaJSON(), "");
  const uint32_t doc = Register(
      "json-orders-value",
      R"({"type":"object","required":["id"],"properties":{"id":{"type":"integer"},"tags":{"type":"array","items":{"type":"string"}}}})",
      "JSON");
  CreateTopics({{"avro-orders", kStrict}, {"json-orders", kStrict}});
  ASSERT_FALSE(HasFailure());

  // Datums Avro C writes: a record with namespace and aliases, enum, fixed, null|string, array,
  // map, uuid and a linked list; one with its map as a block of negative count. librdkafka
  // sends them framed.
  std::vector<std::string> avro;
  for (int variant = 0; variant < 6; ++variant) {
    auto d = variant == 5 ? avroc::WriteOrderDatumWithNegativeMapBlock(variant)
                          : avroc::WriteOrderDatum(variant);
    ASSERT_TRUE(d.ok()) << d.error().message();
    avro.push_back(Framed(order, *d));
  }
  const std::string broker = cluster_->Broker();
  for (rd_kafka_resp_err_t e : ProduceWithLibrdkafka(broker, "avro-orders", avro)) {
    ASSERT_EQ(e, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(e) << cluster_->AgentLog();
  }
  // A cut datum in a later batch: the client is told INVALID_RECORD for the whole batch.
  for (rd_kafka_resp_err_t e : ProduceWithLibrdkafka(
           broker, "avro-orders", {avro[1], avro[2].substr(0, avro[2].size() - 1)})) {
    EXPECT_EQ(e, RD_KAFKA_RESP_ERR_INVALID_RECORD) << rd_kafka_err2str(e);
  }

  // JSON records from kafkajs: one batch that matches, then one whose id is a string.
  const std::vector<std::string> docs = {Framed(doc, R"({"id":1,"tags":["a","b"]})"),
                                         Framed(doc, R"({"id":2})")};
  auto batch = [](const std::vector<std::string>& values) {
    json::array messages;
    for (const auto& v : values)
      messages.push_back(json::object{{"key", nullptr}, {"value", Hex(v)}});
    return json::object{{"topic", "json-orders"},
                        {"partition", 0},
                        {"compression", "none"},
                        {"messages", messages}};
  };
  json::object plan = {
      {"reportRefusals", true},
      {"batches", json::array{batch(docs), batch({Framed(doc, R"({"id":"three"})")})}}};
  const fs::path plan_file = cluster_->Dir() / "json-orders.json";
  std::ofstream(plan_file, std::ios::trunc) << json::serialize(plan);
  auto lines = RunKafkajs(*cluster_, "produce.js", {plan_file.string()});
  // The first batch sent at offset 0; the second refused with the broker's INVALID_RECORD.
  auto fields = [](const json::object& o, std::initializer_list<const char*> keys) {
    json::object picked;
    for (const char* k : keys) picked[k] = o.contains(k) ? o.at(k) : json::value("<absent>");
    return json::serialize(picked);
  };
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(fields(lines[0], {"event", "error", "base"}), R"({"event":"sent","error":0,"base":0})")
      << json::serialize(lines[0]);
  EXPECT_EQ(fields(lines[1], {"event", "type", "code"}),
            R"({"event":"refused","type":"INVALID_RECORD","code":87})")
      << json::serialize(lines[1]);

  // Read back with kcat, each value followed by its offset: the bytes as sent, at contiguous
  // offsets, and nothing of the refused batches.
  auto read = [&](const std::string& topic) {
    return Shell("timeout 60 kcat -C -q -e -b " + broker + " -t " + topic +
                 " -o beginning -f '%s|%o\\n' 2>/dev/null");
  };
  std::string want_avro, want_json;
  for (size_t i = 0; i < avro.size(); ++i) want_avro += avro[i] + "|" + std::to_string(i) + "\n";
  for (size_t i = 0; i < docs.size(); ++i) want_json += docs[i] + "|" + std::to_string(i) + "\n";
  EXPECT_EQ(read("avro-orders"), want_avro);
  EXPECT_EQ(read("json-orders"), want_json);
}

TEST_F(SchemaRegistryE2ETest, HostileRecordsAreAnsweredAndTheAgentStaysUp) {
  auto reg = [&](const std::string& subject, const std::string& schema, const std::string& type) {
    return Register(subject, schema, type);
  };
  const uint32_t nulls = reg("nulls-value", R"({"type":"array","items":"null"})", "");
  const uint32_t list = reg(
      "list-value",
      R"({"type":"record","name":"Node","fields":[{"name":"v","type":"int"},{"name":"next","type":["null","Node"]}]})",
      "");
  const uint32_t tree = reg("tree-value", R"({"type":"array","items":{"$ref":"#"}})", "JSON");
  const uint32_t any = reg("any-value", "{}", "JSON");
  CreateTopics({{"nulls", kStrict}, {"list", kStrict}, {"tree", kStrict}, {"any", kStrict}});
  ASSERT_FALSE(HasFailure());
  // 2^62 null items in one block: nothing backs them but a per-datum cap.
  // The count 2^62 (zig-zag), then the end of the blocks.
  const std::string huge_count("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10);
  std::string nodes;
  for (int i = 0; i < 252; ++i) nodes += std::string("\x02\x02", 2);  // v=1, then the Node branch
  nodes += std::string("\x02\x00", 2);                                // v=1, null
  struct Case {
    std::string name, topic, value;
  } cases[] = {
      {"2^62 null items", "nulls", Framed(nulls, huge_count + std::string(1, '\0'))},
      {"252-node list", "list", Framed(list, nodes)},
      {"100,000-deep array", "tree",
       Framed(tree, std::string(100000, '[') + std::string(100000, ']'))},
      {"1 MiB of [", "any", Framed(any, std::string(1 << 20, '['))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, message] = Produce(c.topic, {c.value});
    // Each is refused with a verdict (the list nests past the 500 levels a datum may use), not
    // an invariant, which would stop this agent.
    EXPECT_EQ(code, 87) << message << cluster_->AgentLog();
  }
  // Still up, still validating.
  EXPECT_EQ(Produce("any", {Framed(any, "{}")}).first, 0) << cluster_->AgentLog();
  EXPECT_EQ(Produce("nulls", {Framed(nulls, "x")}).first, 87);
}

TEST_F(SchemaRegistryE2ETest, AnUnreachableRegistryFailsOnlyTheValidatedTopics) {
  const int closed = FreeLoopbackPort();
  cluster_->StartAgent(
      1, AgentOptions{{}, {"-schemaRegistryURL=http://127.0.0.1:" + std::to_string(closed)}});
  ASSERT_FALSE(HasFailure());
  CreateTopics({{"checked", {{"value.schema.validation", "true"}}}, {"free", {}}});
  ASSERT_FALSE(HasFailure());
  auto [code, message] = Produce("checked", {Framed(1, "x")}, 1);
  EXPECT_EQ(code, 32764) << message;
  EXPECT_NE(message.find("unexpected error when validating records against schema registry for "
                         "topic checked. Err: "),
            std::string::npos)
      << message;
  EXPECT_EQ(Produce("free", {"plain"}, 1).first, 0);
}

}  // namespace
}  // namespace vt::e2e
