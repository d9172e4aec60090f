#pragma once

// The schema-registry relay: every HTTP request (any path, any method) goes to the control
// plane's registry with its URI, method and body; the control plane's status, headers and body
// come back. The client's own headers are not forwarded.

#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/xhttp/http.h"

namespace vt::kafka::schemaregistry {

// The control-plane call behind the relay (the stream client of the default virtual cluster).
class SchemaRegistryBackend {
 public:
  virtual ~SchemaRegistryBackend() = default;
  virtual core::Task<core::Result<streampb::SchemaRegistryResponse>> SchemaRegistry(
      core::Context ctx, const streampb::SchemaRegistryRequest& req) = 0;
};

// Adapts any client with the stream client's SchemaRegistry operation.
template <class Client>
class StreamClientSchemaRegistryBackend final : public SchemaRegistryBackend {
 public:
  explicit StreamClientSchemaRegistryBackend(std::shared_ptr<Client> client)
      : client_(std::move(client)) {}
  core::Task<core::Result<streampb::SchemaRegistryResponse>> SchemaRegistry(
      core::Context ctx, const streampb::SchemaRegistryRequest& req) override {
    co_return co_await client_->SchemaRegistry(ctx, req);
  }

 private:
  std::shared_ptr<Client> client_;
};

// `target` is the request-target as received: the path and "?" with the query when present.
streampb::SchemaRegistryRequest BuildSchemaRegistryRequest(std::string target, std::string method,
                                                           std::string body);

// The control plane's answer as an HTTP response, header names in canonical form. A status
// that HTTP cannot carry (outside 100..999) is an error.
core::Result<xhttp::Response> ResponseFromControlPlane(const streampb::SchemaRegistryResponse& r);

// The answer of a failed request: 500 with the error's text as body.
xhttp::Response handleSchemaRegistryErr(const core::Error& err);

// Relays one request whose body has been read. `ctx` ends when the client goes away or the
// server's own context ends; the call then fails and the answer is the error path's.
core::Task<xhttp::Response> RelaySchemaRegistryRequest(
    core::Context ctx, std::shared_ptr<SchemaRegistryBackend> backend, std::string target,
    std::string method, std::string body);

}  // namespace vt::kafka::schemaregistry
