/*
 * Translates between HTTP and the control plane's messages for one relayed request.
 * RelaySchemaRegistryRequest builds the message, awaits the backend and converts the reply; a
 * failed call and an unusable reply both become a 500 through handleSchemaRegistryErr, so the
 * caller gets a response to write in each of these cases.
 */
#include "pkg/kafka/schemaregistry/proxy.h"

#include "pkg/core/sprintf.h"

namespace vt::kafka::schemaregistry {

streampb::SchemaRegistryRequest BuildSchemaRegistryRequest(std::string target, std::string method,
                                                           std::string body) {
  streampb::SchemaRegistryRequest req;
  req.set_url(std::move(target));
  req.set_body(std::move(body));
  req.set_http_method(std::move(method));
  return req;
}

core::Result<xhttp::Response> ResponseFromControlPlane(const streampb::SchemaRegistryResponse& r) {
  // A message whose status was never set reads as 0 and is refused here too. Registry errors such
  // as 404 are in range and pass through as ordinary responses.
  if (r.http_status() < 100 || r.http_status() > 999) {
    return core::Errorf("invalid HTTP status from control plane: %d", r.http_status());
  }
  xhttp::Response out;
  out.status = static_cast<int>(r.http_status());
  for (const auto& [name, values] : r.headers()) {
    std::string canonical = xhttp::CanonicalHeaderKey(name);
    // Add keeps repeated values as separate fields in their order, so "a" and "b" under one name
    // stay two entries.
    for (const std::string& v : values.value()) out.header.Add(canonical, v);
  }
  out.body = r.body();
  return out;
}

xhttp::Response handleSchemaRegistryErr(const core::Error& err) {
  return xhttp::TextResponse(500, err.message());
}

// The parameters are taken by value because the coroutine can outlive the caller's own copies
// while it is suspended. `req` likewise lives in this frame, so the reference given to the backend
// stays valid until the call ends.
core::Task<xhttp::Response> RelaySchemaRegistryRequest(
    core::Context ctx, std::shared_ptr<SchemaRegistryBackend> backend, std::string target,
    std::string method, std::string body) {
  streampb::SchemaRegistryRequest req =
      BuildSchemaRegistryRequest(std::move(target), std::move(method), std::move(body));
  core::Result<streampb::SchemaRegistryResponse> resp = co_await backend->SchemaRegistry(ctx, req);
  if (!resp.ok()) {
    co_return handleSchemaRegistryErr(
        core::Errorf("failed to handle schema registry request. Err: %w", resp.error()));
  }
  core::Result<xhttp::Response> out = ResponseFromControlPlane(*resp);
  if (!out.ok()) {
    co_return handleSchemaRegistryErr(
        core::Errorf("failed to handle schema registry request. Err: %w", out.error()));
  }
  co_return std::move(*out);
}

}  // namespace vt::kafka::schemaregistry
