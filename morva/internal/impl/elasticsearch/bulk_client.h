#pragma once

// The client of a search cluster's Bulk API that the elasticsearch and opensearch outputs share:
// a set of nodes reached over pkg/xhttp (gzip, basic authentication, TLS, AWS signing for
// service "es"), node discovery and health checks when it is created, and one bulk request sent
// and its per-item answer decoded.
//
// User information in a node URL is sent as that node's basic authentication (unless the
// username setting is given) and kept out of the URL, so it never shows in errors or logs.
//
// Discovery asks a configured node for the cluster's HTTP nodes (GET /_nodes/http) and keeps
// only the configured nodes the answer names, with the configured scheme: credentials and
// documents never go to an address the configuration did not give.

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/config.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/resources.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/client.h"

namespace morva::impl::elasticsearch {

// The cap of one bulk answer read into memory.
inline constexpr int64_t kMaxBulkResponseBytes = int64_t{64} << 20;

struct BulkClientOptions {
  // Node URLs; empty: a node on this machine at port 9200.
  std::vector<std::string> urls;
  bool sniff = false;
  bool healthcheck = false;
  std::string username, password;  // basic authentication when username is not empty
  bool gzip = false;
  // Each request's time limit; zero: the caller's context alone bounds it.
  vt::core::Duration timeout{};
  // Client TLS settings for https nodes; null: the system's trust store.
  pub::service::TLSSettings tls;
  // Requests are signed for service "es" with the session's credentials, fetched from its
  // provider for every request, so refreshed ones are used as soon as the provider has them.
  std::optional<aws::Session> aws;
  // The stream's connect-time address guard, kept by the transport made here.
  vt::xhttp::AddressGuard address_guard;
  // Tests: the transport under the signing and compression layers; null: a new one.
  std::shared_ptr<vt::xhttp::RoundTripper> transport;
};

// One operation's answer in a bulk response.
struct BulkItem {
  std::string action;  // the key of the item: "index", "create", "update", "delete"
  std::string id;
  int status = 0;
  bool has_error = false;
  std::string error_type, error_reason;
};

struct BulkResponse {
  bool errors = false;
  std::vector<BulkItem> items;
};

// Decodes a bulk answer; "failed to decode bulk response: ..." when it is not one.
vt::core::Result<BulkResponse> ParseBulkResponse(std::string_view body);

// Appends an operation's action line, {"<action>":{"<key>":"<value>",...}} and a newline; keys
// whose value is empty are left out.
void AppendActionLine(std::string& out, std::string_view action,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> keys);

// Every item split at commas, the empty pieces dropped.
std::vector<std::string> SplitURLs(const std::vector<std::string>& items);

class BulkClient {
 public:
  // Checks the URLs, then discovers and checks the nodes as the options ask.
  static vt::core::Task<vt::core::Result<std::shared_ptr<BulkClient>>> Create(
      vt::core::Context ctx, BulkClientOptions opts, pub::service::Logger log);

  // POSTs one newline-delimited body to /_bulk of the next node. A transport failure, an
  // answer outside 2xx or an undecodable answer is the error.
  vt::core::Task<vt::core::Result<BulkResponse>> Bulk(vt::core::Context ctx, std::string body);

  // The nodes requests go to (tests).
  const std::vector<std::string>& nodes() const { return nodes_; }

 private:
  BulkClient(BulkClientOptions opts, std::shared_ptr<vt::xhttp::Client> http,
             pub::service::Logger log);

  vt::core::Task<vt::core::Result<vt::xhttp::Response>> Send(vt::core::Context ctx,
                                                             const std::string& node,
                                                             vt::xhttp::Request req);
  vt::core::Task<vt::core::Error> Sniff(vt::core::Context ctx);
  vt::core::Task<vt::core::Error> HealthCheck(vt::core::Context ctx);

  const BulkClientOptions opts_;
  const std::shared_ptr<vt::xhttp::Client> http_;
  const pub::service::Logger log_;
  std::vector<std::string> nodes_;  // fixed once Create returns; never with user information
  // The basic authentication that a node's URL carried, by node; the basic_auth settings win.
  std::map<std::string, std::string> url_auth_;
  std::atomic<size_t> next_{0};
};

// Signs every request for service "es" with the session's credentials, unless it already
// carries an AWS4 Authorization; the body's SHA-256 goes into "X-Amz-Content-Sha256".
std::shared_ptr<vt::xhttp::RoundTripper> NewSigningRoundTripper(
    std::shared_ptr<vt::xhttp::RoundTripper> parent, aws::Session session);

}  // namespace morva::impl::elasticsearch
