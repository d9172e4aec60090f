#include "pkg/kafka/schemaregistry/proxy.h"

#include "gtest/gtest.h"
#include "pkg/core/executor.h"

namespace vt::kafka::schemaregistry {
namespace {

TEST(ProxyTest, RequestCarriesTargetMethodAndBody) {
  // The query string must survive as part of the target, not be split off.
  auto req = BuildSchemaRegistryRequest("/subjects/a/versions?normalize=true", "POST", "{}");
  EXPECT_EQ(req.url(), "/subjects/a/versions?normalize=true");
  EXPECT_EQ(req.http_method(), "POST");
  EXPECT_EQ(req.body(), "{}");
}

TEST(ProxyTest, ResponseHeadersCanonicalAndMultiValued) {
  streampb::SchemaRegistryResponse r;
  // A registry error status is still a valid answer, so the conversion must succeed.
  r.set_http_status(404);
  r.set_body("{\"error_code\":40401}");
  auto& multi = (*r.mutable_headers())["x-multi-value"];
  multi.add_value("a");
  multi.add_value("b");
  (*r.mutable_headers())["content-type"].add_value("application/vnd.schemaregistry.v1+json");
  auto out = ResponseFromControlPlane(r);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, 404);
  EXPECT_EQ(out->body, "{\"error_code\":40401}");
  EXPECT_EQ(out->header.Values("X-Multi-Value"), (std::vector<std::string>{"a", "b"}));
  bool canonical = false;
  // Walks the stored names themselves, to show that the canonical spelling is what gets stored and
  // not merely what a lookup accepts.
  for (const auto& [name, value] : out->header.fields()) {
    if (name == "X-Multi-Value") canonical = true;
  }
  EXPECT_TRUE(canonical);
  EXPECT_EQ(out->header.Get("Content-Type"), "application/vnd.schemaregistry.v1+json");
}

TEST(ProxyTest, StatusHTTPCannotCarryIsAnError) {
  streampb::SchemaRegistryResponse r;
  // A fresh message has status 0, below the lower bound of 100; 1000 below is the first value
  // above the upper bound.
  EXPECT_FALSE(ResponseFromControlPlane(r).ok());
  r.set_http_status(1000);
  EXPECT_FALSE(ResponseFromControlPlane(r).ok());
}

// Does not derive from SchemaRegistryBackend: the adapter template needs just a method of this
// shape. It refuses DELETE and otherwise echoes the URL as the body, so the test can tell that the
// target arrived.
struct StreamLike {
  core::Task<core::Result<streampb::SchemaRegistryResponse>> SchemaRegistry(
      core::Context, const streampb::SchemaRegistryRequest& req) {
    if (req.http_method() == "DELETE") co_return core::Error("SchemaRegistry: error: refused");
    streampb::SchemaRegistryResponse r;
    r.set_http_status(201);
    r.set_body(req.url());
    co_return r;
  }
};

TEST(ProxyTest, RelayThroughStreamClientAdapter) {
  auto backend = std::make_shared<StreamClientSchemaRegistryBackend<StreamLike>>(
      std::make_shared<StreamLike>());
  xhttp::Response ok = core::RunSync(
      RelaySchemaRegistryRequest(core::Context::Background(), backend, "/config", "PUT", "{}"));
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, "/config");
  xhttp::Response failed = core::RunSync(RelaySchemaRegistryRequest(
      core::Context::Background(), backend, "/subjects/a", "DELETE", ""));
  // The client's error becomes a 500 whose body keeps the original text behind the relay's prefix.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "failed to handle schema registry request. Err: SchemaRegistry: error: refused");
}

}  // namespace
}  // namespace vt::kafka::schemaregistry
