#pragma once

// A loopback fake of a search cluster's HTTP API for the output tests: the Bulk API
// (newline-delimited action and source lines, one answer item per operation, in order), node
// discovery (GET /_nodes/http), the health check (HEAD /) and the cluster's info (GET /). Every
// answer carries the product header the Elasticsearch clients insist on (the OpenSearch clients
// ignore it). It records every request, decodes
// gzip bodies, checks basic authentication when asked to, and verifies AWS Signature Version 4
// signatures with a canonical form computed here from what arrived on the wire.

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/compression.h"
#include "pkg/xhttp/test_util.h"
#include "pkg/xhttp/url.h"

namespace morva::impl::elasticsearch::testing {

namespace json = boost::json;

// One operation of a bulk request as the fake read it.
struct Op {
  std::string action;       // the action line's key
  json::object meta;        // the action line's object
  std::string action_line;  // as sent
  std::string source;       // the source line as sent; empty for delete
};

// The answer the fake gives one operation: its status and, when type or reason is set, an
// `error` object.
struct ItemAnswer {
  int status = 201;
  std::string type, reason;
};

struct Received {
  std::string method, path, body;  // body decoded when it came gzip-compressed
  vt::xhttp::Header header;
  std::vector<Op> ops;
  bool signature_ok = false;  // with credentials set: the signature verified
};

class BulkFake {
 public:
  // Answers operation number `n` (counted over the fake's life, from 0); the default accepts.
  using Policy = std::function<ItemAnswer(size_t n, const Op& op)>;

  // With cfg.tls set the fake serves https.
  explicit BulkFake(vt::xhttp::ServerConfig cfg = {})
      : https_(cfg.tls.has_value()), server_(std::move(cfg)) {
    server_.mux().Handle(
        "/",
        [this](const vt::core::Context& ctx,
               const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
          if (req.path == "/_bulk" && Held())
            (void)co_await vt::xhttp::WaitEventSafe(release_, ctx);
          co_return Answer(req);
        });
    server_.Start();
  }
  // The server stops first: a request still being answered must not reach the members below it
  // once they are gone.
  ~BulkFake() {
    release_.Set();
    server_.Stop();
  }

  // Bulk requests get no answer until the fake is destroyed.
  void HoldBulk() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
  }

  std::string URL() const {
    return (https_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port());
  }
  uint16_t port() const { return server_.port(); }

  void SetPolicy(Policy p) {
    std::lock_guard<std::mutex> l(mu_);
    policy_ = std::move(p);
  }
  // Publish addresses that node discovery names.
  void SetNodes(std::vector<std::string> addrs) {
    std::lock_guard<std::mutex> l(mu_);
    nodes_ = std::move(addrs);
  }
  // Whole-request answers: the status of each next bulk request, then the per-item answers; a
  // status of 0 answers that request with its per-item answers.
  void FailRequests(std::vector<int> statuses) {
    std::lock_guard<std::mutex> l(mu_);
    fail_requests_ = std::move(statuses);
  }
  void SetHealthStatus(int status) {
    std::lock_guard<std::mutex> l(mu_);
    health_status_ = status;
  }
  // Every request must carry this basic authentication.
  void RequireBasicAuth(std::string user, std::string pass) {
    std::lock_guard<std::mutex> l(mu_);
    basic_ = "Basic " + vt::xcrypto::Base64Encode(user + ":" + pass);
  }
  // Every request is checked against a signature for service "es" under this key.
  void SetSigningKey(std::string key_id, std::string secret, std::string region) {
    std::lock_guard<std::mutex> l(mu_);
    key_id_ = std::move(key_id);
    secret_ = std::move(secret);
    region_ = std::move(region);
  }

  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<Received> BulkRequests() {
    std::vector<Received> out;
    for (Received& r : Requests()) {
      if (r.path == "/_bulk") out.push_back(std::move(r));
    }
    return out;
  }

 private:
  bool Held() {
    std::lock_guard<std::mutex> l(mu_);
    return hold_;
  }

  vt::xhttp::Response Answer(const vt::xhttp::Request& req) {
    std::lock_guard<std::mutex> l(mu_);
    Received r{req.method, req.path, req.body, req.header, {}, false};
    if (!key_id_.empty()) r.signature_ok = Verify(req);
    if (req.header.Get("Content-Encoding") == "gzip") {
      vt::xhttp::GzipResource gz(1);
      vt::core::Result<std::string> plain = gz.Decompress(req.body);
      EXPECT_TRUE(plain.ok());
      if (plain.ok()) r.body = *plain;
    }
    vt::xhttp::Response resp;
    resp.status = 200;
    resp.header.Set("Content-Type", "application/json");
    resp.header.Set("X-Elastic-Product", "Elasticsearch");
    if (!basic_.empty() && req.header.Get("Authorization") != basic_) {
      resp.status = 401;
    } else if (req.method == "HEAD" && req.path == "/") {
      resp.status = health_status_;
    } else if (req.method == "GET" && req.path == "/") {
      resp.status = health_status_;
      resp.body = json::serialize(json::object{
          {"name", "node0"},
          {"cluster_name", "bulk-fake"},
          {"cluster_uuid", "b7Fq0v6ZR1uYb0a1lCk3xw"},
          {"version", json::object{{"number", "9.0.0"}, {"build_flavor", "default"}}}});
    } else if (req.method == "GET" && req.path == "/_nodes/http") {
      json::object nodes;
      for (size_t i = 0; i < nodes_.size(); ++i) {
        nodes["node" + std::to_string(i)] =
            json::object{{"http", json::object{{"publish_address", nodes_[i]}}}};
      }
      resp.body = json::serialize(json::object{{"nodes", nodes}});
    } else if (req.method == "POST" && req.path == "/_bulk") {
      r.ops = Parse(r.body);
      const int status = fail_requests_.empty() ? 0 : fail_requests_.front();
      if (!fail_requests_.empty()) fail_requests_.erase(fail_requests_.begin());
      if (status != 0) {
        resp.status = status;
        resp.body = "{\"error\":\"refused\"}";
      } else {
        resp.body = BulkAnswer(r.ops);
      }
    } else {
      resp.status = 404;
    }
    requests_.push_back(std::move(r));
    return resp;
  }

  static std::vector<Op> Parse(const std::string& body) {
    std::vector<std::string> lines;
    for (size_t from = 0; from < body.size();) {
      size_t nl = body.find('\n', from);
      EXPECT_NE(nl, std::string::npos) << "the bulk body must end with a newline";
      if (nl == std::string::npos) nl = body.size();
      lines.push_back(body.substr(from, nl - from));
      from = nl + 1;
    }
    std::vector<Op> ops;
    for (size_t i = 0; i < lines.size(); ++i) {
      Op op;
      op.action_line = lines[i];
      json::value v = json::parse(lines[i]);
      op.action = std::string(v.as_object().begin()->key());
      op.meta = v.as_object().begin()->value().as_object();
      if (op.action != "delete") {
        EXPECT_LT(i + 1, lines.size()) << "no source line after " << lines[i];
        if (i + 1 < lines.size()) op.source = lines[++i];
      }
      ops.push_back(std::move(op));
    }
    return ops;
  }

  std::string BulkAnswer(const std::vector<Op>& ops) {
    json::array items;
    bool errors = false;
    for (const Op& op : ops) {
      ItemAnswer a = policy_ ? policy_(count_, op) : ItemAnswer{};
      ++count_;
      json::object item{{"_id", op.meta.contains("_id") ? op.meta.at("_id") : json::value("auto")},
                        {"status", a.status}};
      if (!a.type.empty() || !a.reason.empty()) {
        item["error"] = json::object{{"type", a.type}, {"reason", a.reason}};
      }
      if (a.status > 201 || !a.type.empty()) errors = true;
      items.push_back(json::object{{op.action, std::move(item)}});
    }
    return json::serialize(json::object{{"took", 1}, {"errors", errors}, {"items", items}});
  }

  // The signature recomputed from the request as received: the canonical request over the
  // headers the client listed as signed, the string to sign and the derived key.
  bool Verify(const vt::xhttp::Request& req) const {
    const std::string auth = req.header.Get("Authorization");
    auto part = [&](const std::string& name) {
      size_t at = auth.find(name + "=");
      if (at == std::string::npos) return std::string();
      at += name.size() + 1;
      return auth.substr(at, auth.find(',', at) - at);
    };
    const std::string date = req.header.Get("X-Amz-Date");
    if (auth.rfind("AWS4-HMAC-SHA256 ", 0) != 0 || date.size() < 8) return false;
    const std::string scope = date.substr(0, 8) + "/" + region_ + "/es/aws4_request";
    if (part("Credential") != key_id_ + "/" + scope) return false;
    const std::string payload = vt::xcrypto::HexSHA256(req.body);
    if (req.header.Get("X-Amz-Content-Sha256") != payload) return false;
    std::string names = part("SignedHeaders");
    std::string canonical_headers;
    for (size_t from = 0; from <= names.size();) {
      size_t end = std::min(names.find(';', from), names.size());
      std::string name = names.substr(from, end - from);
      std::string value = name == "host" ? req.header.Get("Host") : req.header.Get(name);
      if (name == "host" && value.empty()) value = req.host;
      canonical_headers += name + ":" + value + "\n";
      from = end + 1;
    }
    // The fake's requests carry no query.
    const std::string canonical =
        req.method + "\n" + req.path + "\n\n" + canonical_headers + "\n" + names + "\n" + payload;
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + vt::xcrypto::HexSHA256(canonical);
    std::string k = vt::xcrypto::HMACSHA256("AWS4" + secret_, date.substr(0, 8));
    k = vt::xcrypto::HMACSHA256(k, region_);
    k = vt::xcrypto::HMACSHA256(k, "es");
    k = vt::xcrypto::HMACSHA256(k, "aws4_request");
    return part("Signature") == vt::xcrypto::HexEncode(vt::xcrypto::HMACSHA256(k, to_sign));
  }

  vt::core::Event release_;
  const bool https_;
  vt::xhttp::testing::TestServer server_;
  std::mutex mu_;  // guards everything below
  Policy policy_;
  size_t count_ = 0;
  std::vector<std::string> nodes_;
  std::vector<int> fail_requests_;
  int health_status_ = 200;
  bool hold_ = false;
  std::string basic_;
  std::string key_id_, secret_, region_;
  std::vector<Received> requests_;
};

}  // namespace morva::impl::elasticsearch::testing
