// The bulk fake fed by the real npm clients (testdata/bulk_clients.js), so that it answers as a
// cluster does: each client's health check and info, one bulk of index, create and delete with a
// rejected item, and the client's bulk helper resending an item refused with 429.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "morva/internal/impl/elasticsearch/bulk_fake.h"
#include "morva/internal/impl/pure/parse_test_peers.h"

namespace morva::impl::elasticsearch {
namespace {

namespace json = boost::json;

using testing::BulkFake;
using testing::ItemAnswer;
using testing::Op;
using testing::Received;

struct ClientCase {
  std::string flavour;      // the script's argument
  std::string package;      // under tests/peers/node_modules
  std::string ndjson_type;  // the Content-Type of its bulk requests
  friend void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.package; }
};

class BulkClientsTest : public ::testing::TestWithParam<ClientCase> {};

// What the script prints for the answers the fake gives below. The helpers count the lines they
// send again: the action and source of the item refused with 429.
constexpr char kPrinted[] =
    "ping true\n"
    "info bulk-fake 9.0.0\n"
    "bulk errors true\n"
    "item index a 201 -\n"
    "item create b 409 version_conflict_engine_exception\n"
    "item delete c 200 -\n"
    "helper total 4 successful 3 failed 1 retry 2 aborted false\n"
    "dropped h2 400 mapper_parsing_exception\n";

TEST_P(BulkClientsTest, TheClientReadsEveryAnswerAsACluster) {
  const ClientCase& c = GetParam();
  const std::string peers = std::string(VT_SOURCE_DIR) + "/tests/peers/node_modules";
  ASSERT_TRUE(std::filesystem::exists(peers + "/" + c.package))
      << c.package << " is required in tests/peers (scripts/setup)";
  ASSERT_EQ(system("command -v node >/dev/null 2>&1"), 0) << "node is required";

  bool h3_refused = false;  // read and written under the fake's lock
  BulkFake fake;
  fake.SetPolicy([&](size_t, const Op& op) {
    const std::string id = op.meta.contains("_id") ? op.meta.at("_id").as_string().c_str() : "";
    if (id == "b") {
      return ItemAnswer{409, "version_conflict_engine_exception",
                        "[b]: version conflict, document already exists"};
    }
    if (id == "h2") return ItemAnswer{400, "mapper_parsing_exception", "failed to parse"};
    if (id == "h3" && !h3_refused) {
      h3_refused = true;
      return ItemAnswer{429, "es_rejected_execution_exception", "rejected execution"};
    }
    return ItemAnswer{op.action == "delete" ? 200 : 201, "", ""};
  });

  pure::testing::RunResult r = pure::testing::Run(
      {"timeout", "60", "env", "NODE_PATH=" + peers, "node",
       std::string(VT_SOURCE_DIR) + "/morva/internal/impl/elasticsearch/testdata/bulk_clients.js",
       c.flavour, fake.URL()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPrinted);

  std::vector<Received> reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "HEAD /");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /");
  auto summary = [](const Received& req) {
    std::string s;
    for (const Op& op : req.ops) {
      s += op.action + " " + json::serialize(op.meta) + (op.source.empty() ? "" : " " + op.source) +
           "\n";
    }
    return s;
  };
  for (size_t i = 2; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method + " " + reqs[i].path, "POST /_bulk");
    EXPECT_EQ(reqs[i].header.Get("Content-Type"), c.ndjson_type);
  }
  EXPECT_EQ(summary(reqs[2]),
            "index {\"_index\":\"docs\",\"_id\":\"a\"} {\"msg\":\"first\"}\n"
            "create {\"_index\":\"docs\",\"_id\":\"b\"} {\"msg\":\"second\"}\n"
            "delete {\"_index\":\"docs\",\"_id\":\"c\"}\n");
  std::string helped;
  for (const char* id : {"h1", "h2", "h3", "h4"}) {
    helped += std::string("index {\"_index\":\"helped\",\"_id\":\"") + id + "\"} {\"id\":\"" + id +
              "\",\"msg\":\"from the helper\"}\n";
  }
  EXPECT_EQ(summary(reqs[3]), helped);
  // Only the item refused with 429 goes again.
  EXPECT_EQ(summary(reqs[4]),
            "index {\"_index\":\"helped\",\"_id\":\"h3\"} "
            "{\"id\":\"h3\",\"msg\":\"from the helper\"}\n");
}

INSTANTIATE_TEST_SUITE_P(
    NpmClients, BulkClientsTest,
    ::testing::Values(ClientCase{"elastic", "@elastic/elasticsearch",
                                 "application/vnd.elasticsearch+x-ndjson; compatible-with=9"},
                      ClientCase{"opensearch", "@opensearch-project/opensearch",
                                 "application/x-ndjson"}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.flavour; });

}  // namespace
}  // namespace morva::impl::elasticsearch
