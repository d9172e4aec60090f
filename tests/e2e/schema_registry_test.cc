// The agent's schema-registry port with curl: every request reaches the control plane's
// registry with its path, query, method and body, and the registry's status, headers and body
// come back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;

struct HttpAnswer {
  int status = 0;
  std::vector<std::string> headers;  // "Name: value", as received
  std::string body;
};

// Splits curl -i output into the status, the header lines and the body.
HttpAnswer ParseCurl(const std::string& out) {
  HttpAnswer a;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || out.rfind("HTTP/", 0) != 0) return a;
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
    if (!HaveCommand("curl")) GTEST_SKIP() << "curl is not installed";
    cluster_ = std::make_unique<Cluster>("schema_registry");
    ASSERT_FALSE(HasFailure());
    port_ = FreeLoopbackPort();
    cluster_->StartAgent(
        0, AgentOptions{
               {}, {"-enableSchemaRegistry=true", "-schemaRegistryPort=" + std::to_string(port_)}});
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

  std::unique_ptr<Cluster> cluster_;
  int port_ = 0;
};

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

}  // namespace
}  // namespace vt::e2e
