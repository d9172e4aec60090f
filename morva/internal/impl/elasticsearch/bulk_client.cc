/*
 * Posts newline-delimited bulk bodies to a rotating list of nodes and turns each answer into
 * per-item results. Create does the setup in a fixed order: it strips credentials out of the URLs,
 * stacks the HTTP client over optional signing over the transport, then lets Sniff and HealthCheck
 * narrow the node list. Every request, probes included, goes through Send, which joins node and
 * path and adds the authentication and time limit. Bulk runs after Create and shares just the node
 * list and an atomic counter between calls. AppendActionLine helps callers build the body, and
 * ParseBulkResponse reads what comes back.
 */
#include "morva/internal/impl/elasticsearch/bulk_client.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "pkg/blob/s3/sigv4.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/url.h"

namespace morva::impl::elasticsearch {

namespace json = boost::json;
namespace s3 = vt::blob::s3;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

// Used when the options list no URL at all, so the node list is not empty when Create goes on to
// probe it.
constexpr std::string_view kDefaultURL = "http://127.0.0.1:9200";
// Discovery and health answers are small; anything larger is not one.
constexpr int64_t kMaxSmallResponseBytes = int64_t{4} << 20;

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// apart from a real empty one.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "host:port" of a configured node, with the scheme: what a discovered node must match.
std::string SchemeHostPort(const vt::xhttp::URLParts& u) { return u.scheme + "://" + u.HostPort(); }

// A discovered publish address: "host:port", "name/ip:port", or "[v6]:port".
std::vector<std::string> PublishHostPorts(std::string addr) {
  std::vector<std::string> out;
  size_t slash = addr.find('/');
  if (slash != std::string::npos) {
    // The search runs from the end because an IPv6 address has colons of its own and the port
    // follows the last one. A colon before the slash is no port, so no name form is made from it.
    size_t colon = addr.rfind(':');
    if (colon != std::string::npos && colon > slash) {
      out.push_back(addr.substr(0, slash) + addr.substr(colon));
    }
    addr = addr.substr(slash + 1);
  }
  out.push_back(addr);
  return out;
}

// A transport layer that signs a request and hands it to its parent. It has to be the last layer
// to touch the body, since the hash is taken over req.body as it stands here.
class SigningRoundTripper final : public vt::xhttp::RoundTripper {
 public:
  SigningRoundTripper(std::shared_ptr<vt::xhttp::RoundTripper> parent, aws::Session s)
      : parent_(std::move(parent)), s_(std::move(s)) {}

  Task<Result<vt::xhttp::Response>> RoundTrip(const Context& ctx, vt::xhttp::Request req) override {
    // A search from position 0 that must match at 0 is a prefix test. A request that already has
    // such a signature passes through untouched, even when no region is set.
    if (req.header.Get("Authorization").rfind("AWS4", 0) == 0) {
      co_return co_await parent_->RoundTrip(ctx, std::move(req));
    }
    if (s_.region.empty()) co_return Error("aws region cannot be empty");
    Result<vt::xhttp::URLParts> u = vt::xhttp::ParseURL(req.url);
    if (!u.ok()) co_return u.error();
    Result<s3::Credentials> creds = co_await s_.credentials->Retrieve(ctx);
    if (!creds.ok()) co_return creds.error();
    s3::SigningRequest sr;
    sr.method = req.method;
    sr.host = u->HostHeader();
    const std::string& target = u->target;
    size_t q = target.find('?');
    // Without a '?', q is npos and substr takes the whole target as the path.
    sr.escaped_path = target.substr(0, q);
    if (q != std::string::npos) {
      std::string_view rest = std::string_view(target).substr(q + 1);
      // Splits the query at '&' and each piece at its first '=': "a=1&b" gives ("a", "1") and
      // ("b", ""). When no '&' is left, rest becomes empty, which ends the loop.
      while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        size_t eq = pair.find('=');
        sr.query.emplace_back(vt::xhttp::PercentDecode(pair.substr(0, eq), true),
                              eq == std::string_view::npos
                                  ? std::string()
                                  : vt::xhttp::PercentDecode(pair.substr(eq + 1), true));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      }
    }
    sr.payload_hash = s3::HexSHA256(req.body);
    // Set before the headers are copied into the signing request, so that the hash header is among
    // those handed to the signer.
    req.header.Set("X-Amz-Content-Sha256", sr.payload_hash);
    sr.header = req.header;
    s3::SignRequest(
        sr, *creds, s_.region, "es",
        std::chrono::time_point_cast<vt::core::Duration>(std::chrono::system_clock::now()));
    // The signer works on the copy in sr, so what it adds reaches the wire through this move back.
    req.header = std::move(sr.header);
    co_return co_await parent_->RoundTrip(ctx, std::move(req));
  }

 private:
  const std::shared_ptr<vt::xhttp::RoundTripper> parent_;
  const aws::Session s_;
};

}  // namespace

std::shared_ptr<vt::xhttp::RoundTripper> NewSigningRoundTripper(
    std::shared_ptr<vt::xhttp::RoundTripper> parent, aws::Session session) {
  return std::make_shared<SigningRoundTripper>(std::move(parent), std::move(session));
}

namespace {

// A JSON string literal of s: quotes, backslashes and control characters escaped.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Most strings need no escape and are appended in one piece. The cast matters where char is
  // signed: bytes of 0x80 and up, as in UTF-8 text, would compare as negative and be taken for
  // control characters.
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c != '"' && c != '\\';
  });
  if (plain) {
    out.append(s);
    out += '"';
    return;
  }
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

void AppendActionLine(std::string& out, std::string_view action,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
  out += '{';
  AppendJSONString(out, action);
  out += ":{";
  // Commas depend on what was written, not on the position in the list, because empty values are
  // skipped. With an empty "_index" and "_id" of "7" the result is {"index":{"_id":"7"}}; with all
  // values empty it is {"index":{}}.
  bool first = true;
  for (const auto& kv : keys) {
    if (kv.second.empty()) continue;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, kv.first);
    out += ':';
    AppendJSONString(out, kv.second);
  }
  out += "}}\n";
}

// Create takes each URL entry whole, so a comma-separated setting has to pass through here first.
// Spaces around a piece are kept.
std::vector<std::string> SplitURLs(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    for (size_t from = 0; from <= item.size();) {
      // Clamping to the size makes the last piece end at the end of the string and lets the loop
      // stop; with npos, from would wrap to 0 and start over. For "a,,b", from goes 0, 2, 3, 5 and
      // the pieces are "a" and "b".
      size_t comma = std::min(item.find(',', from), item.size());
      if (comma > from) out.push_back(item.substr(from, comma - from));
      from = comma + 1;
    }
  }
  return out;
}

Result<BulkResponse> ParseBulkResponse(std::string_view body) {
  // The tree lives only while the items are read out of it: one arena for all its nodes, in
  // place of an allocation for each.
  json::monotonic_resource arena;
  boost::system::error_code ec;
  // The error_code overload reports bad JSON through ec instead of throwing. The value is declared
  // after the arena so that it is destroyed first, while its memory still exists.
  json::value v = json::parse(body, ec, &arena);
  if (ec || !v.is_object()) {
    return Errorf("failed to decode bulk response: %v", ec ? ec.message() : "not an object");
  }
  BulkResponse r;
  const json::object& o = v.as_object();
  if (const json::value* e = o.if_contains("errors"); e && e->is_bool()) r.errors = e->as_bool();
  const json::value* items = o.if_contains("items");
  // An object without "items" is accepted as an answer with no items, whereas "items" of another
  // type is an error.
  if (!items) return r;
  if (!items->is_array()) return Error("failed to decode bulk response: items is not a list");
  r.items.reserve(items->as_array().size());
  for (const json::value& entry : items->as_array()) {
    // The emptiness test must come before begin() is dereferenced. One malformed entry fails the
    // whole answer, so the items returned are as many as the answer listed, in the same order.
    if (!entry.is_object() || entry.as_object().empty() ||
        !entry.as_object().begin()->value().is_object()) {
      return Error("failed to decode bulk response: an item is not an object of one action");
    }
    const auto& kv = *entry.as_object().begin();
    const json::object& it = kv.value().as_object();
    BulkItem item;
    item.action = std::string(kv.key());
    item.id = Str(it, "_id");
    // A status that is absent or not an integer leaves the item at 0.
    if (const json::value* s = it.if_contains("status"); s && s->is_int64()) {
      item.status = static_cast<int>(s->as_int64());
    }
    // The error may be an object with type and reason or a bare string, which becomes the reason
    // with an empty type. A value of any other kind, such as null, does not mark the item as
    // failed.
    if (const json::value* e = it.if_contains("error"); e && e->is_object()) {
      item.has_error = true;
      item.error_type = Str(e->as_object(), "type");
      item.error_reason = Str(e->as_object(), "reason");
    } else if (e && e->is_string()) {
      item.has_error = true;
      item.error_reason = std::string(e->as_string());
    }
    r.items.push_back(std::move(item));
  }
  return r;
}

BulkClient::BulkClient(BulkClientOptions opts, std::shared_ptr<vt::xhttp::Client> http,
                       pub::service::Logger log)
    : opts_(std::move(opts)), http_(std::move(http)), log_(std::move(log)) {}

Task<Result<std::shared_ptr<BulkClient>>> BulkClient::Create(Context ctx, BulkClientOptions opts,
                                                             pub::service::Logger log) {
  std::vector<std::string> nodes;
  std::map<std::string, std::string> url_auth;
  for (const std::string& raw : opts.urls) {
    const std::string bare = vt::xhttp::WithoutUserinfo(raw);
    Result<vt::xhttp::URLParts> u = vt::xhttp::ParseURL(bare);
    if (!u.ok()) co_return Errorf("invalid node URL %q: %v", bare, u.error().message());
    nodes.push_back(TrimSlash(bare));
    // The raw URL is parsed a second time just to get at its user information. The key is the
    // trimmed node string, the same one Send looks up. If a node is listed twice with different
    // credentials, emplace keeps the first.
    if (Result<vt::xhttp::URLParts> full = vt::xhttp::ParseURL(raw);
        full.ok() && !full->userinfo.empty()) {
      url_auth.emplace(nodes.back(), vt::xhttp::BasicCredentials(full->userinfo));
    }
  }
  if (nodes.empty()) nodes.emplace_back(kDefaultURL);

  std::shared_ptr<vt::xhttp::RoundTripper> t = opts.transport;
  // The TLS settings and the address guard are applied to the transport built here; one supplied
  // in the options is used as it is.
  if (!t) {
    vt::xhttp::TransportOptions topts;
    topts.dial_guard = vt::xhttp::DialGuard(opts.address_guard);
    if (opts.tls) {
      topts.ssl_ctx = opts.tls;
      topts.set_server_name = [](ssl_st* ssl, std::string_view host) {
        return pub::service::SetTLSServerName(ssl, host);
      };
    }
    t = std::make_shared<vt::xhttp::Transport>(std::move(topts));
  }
  // Signing sits under compression, so that the signature covers the body as it is sent.
  if (opts.aws) t = NewSigningRoundTripper(std::move(t), *opts.aws);
  vt::xhttp::ClientOpts copts;
  copts.should_compress_request = opts.gzip;
  std::shared_ptr<vt::xhttp::Client> http =
      vt::xhttp::NewDefaultClientFromTransport(std::move(t), copts);

  // The constructor is private, which rules out make_shared. The options are moved at this point
  // because the steps above still read them.
  std::shared_ptr<BulkClient> c(new BulkClient(std::move(opts), std::move(http), std::move(log)));
  c->nodes_ = std::move(nodes);
  c->url_auth_ = std::move(url_auth);
  // Discovery goes first so that the health check probes the reduced list. An error from either
  // one means no client is returned.
  if (c->opts_.sniff) {
    if (Error err = co_await c->Sniff(ctx)) co_return err;
  }
  if (c->opts_.healthcheck) {
    if (Error err = co_await c->HealthCheck(ctx)) co_return err;
  }
  co_return c;
}

Task<Result<vt::xhttp::Response>> BulkClient::Send(Context ctx, const std::string& node,
                                                   vt::xhttp::Request req) {
  // On entry req.url holds just the path, such as "/_bulk".
  req.url = node + req.url;
  if (!opts_.username.empty()) {
    req.header.Set("Authorization",
                   "Basic " + vt::xcrypto::Base64Encode(opts_.username + ":" + opts_.password));
  } else if (auto it = url_auth_.find(node); it != url_auth_.end()) {
    req.header.Set("Authorization", it->second);
  }
  if (opts_.timeout.count() > 0) {
    std::pair<Context, vt::core::CancelFunc> timed = vt::core::WithTimeout(ctx, opts_.timeout);
    Result<vt::xhttp::Response> r = co_await http_->Do(timed.first, std::move(req));
    // The result is held in a local so that the cancel function runs once the request is done,
    // before returning.
    timed.second();
    co_return r;
  }
  co_return co_await http_->Do(ctx, std::move(req));
}

Task<Error> BulkClient::Sniff(Context ctx) {
  // Discovery may rename nodes but never adds one: the configured URLs by scheme and address.
  std::map<std::string, std::string> configured;
  // Maps the scheme, host and port of each node to the string it was configured as, since that
  // exact string is also the key of url_auth_. Of two nodes with the same address, the first is
  // kept.
  for (const std::string& n : nodes_) {
    Result<vt::xhttp::URLParts> u = vt::xhttp::ParseURL(n);
    if (u.ok()) configured.emplace(SchemeHostPort(*u), n);
  }
  Error last;
  // Nodes are asked in turn until one gives a usable list; that answer settles the matter, and the
  // last failure is reported only if none does.
  for (const std::string& node : nodes_) {
    vt::xhttp::Request req;
    req.method = "GET";
    req.url = "/_nodes/http";
    req.max_response_bytes = kMaxSmallResponseBytes;
    Result<vt::xhttp::Response> resp = co_await Send(ctx, node, std::move(req));
    if (!resp.ok()) {
      last = resp.error();
      continue;
    }
    if (resp->status / 100 != 2 || resp->body_error) {
      last = Errorf("node discovery at %v answered with status %d", node, resp->status);
      continue;
    }
    boost::system::error_code ec;
    json::value v = json::parse(resp->body, ec);
    const json::value* ns = !ec && v.is_object() ? v.as_object().if_contains("nodes") : nullptr;
    if (!ns || !ns->is_object()) {
      last = Errorf("node discovery at %v gave no node list", node);
      continue;
    }
    // Publish addresses carry no scheme, so the one of the node that answered is put in front. A
    // configured URL can therefore match only if it uses the same scheme.
    const std::string scheme = node.substr(0, node.find("://"));
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& kv : ns->as_object()) {
      const json::value* http =
          kv.value().is_object() ? kv.value().as_object().if_contains("http") : nullptr;
      if (!http || !http->is_object()) continue;
      std::string addr = Str(http->as_object(), "publish_address");
      bool matched = false;
      for (const std::string& hp : PublishHostPorts(addr)) {
        auto it = configured.find(scheme + "://" + hp);
        // The set keeps a configured node from entering the list twice when several discovered
        // addresses lead to it, which would give it a double share of the requests.
        if (it != configured.end() && seen.insert(it->second).second) {
          kept.push_back(it->second);
          matched = true;
          break;
        }
      }
      if (!matched && !addr.empty()) {
        log_.Warnf("Ignoring discovered node %v: it is not one of the configured URLs\n", addr);
      }
    }
    if (kept.empty()) {
      log_.Warnf("Node discovery named none of the configured URLs; using them as configured\n");
    } else {
      // Replacing the vector invalidates the loop's iterators and the node reference, so the
      // function must return right after this without touching either.
      nodes_ = std::move(kept);
    }
    co_return Error();
  }
  co_return Errorf("no Elasticsearch node available: %w", last);
}

// Probes every node one after another and keeps, in order, those that answer 2xx. One is enough to
// succeed. A node dropped here stays out for the life of the client, as nothing adds it back.
Task<Error> BulkClient::HealthCheck(Context ctx) {
  std::vector<std::string> alive;
  Error last;
  for (const std::string& node : nodes_) {
    vt::xhttp::Request req;
    req.method = "HEAD";
    req.url = "/";
    req.max_response_bytes = kMaxSmallResponseBytes;
    Result<vt::xhttp::Response> resp = co_await Send(ctx, node, std::move(req));
    if (!resp.ok()) {
      last = resp.error();
    } else if (resp->status / 100 != 2) {
      last = Errorf("health check of %v answered with status %d", node, resp->status);
    } else {
      alive.push_back(node);
    }
  }
  if (alive.empty()) co_return Errorf("no Elasticsearch node available: %w", last);
  nodes_ = std::move(alive);
  co_return Error();
}

Task<Result<BulkResponse>> BulkClient::Bulk(Context ctx, std::string body) {
  // Takes nodes in rotation: with three nodes, successive calls use 0, 1, 2, 0. Relaxed order is
  // enough because the counter guards no other data. The modulo needs a non-empty list, which
  // Create, Sniff and HealthCheck each preserve, and the reference stays valid because the list no
  // longer changes.
  const std::string& node = nodes_[next_.fetch_add(1, std::memory_order_relaxed) % nodes_.size()];
  vt::xhttp::Request req;
  req.method = "POST";
  req.url = "/_bulk";
  req.header.Set("Content-Type", "application/x-ndjson");
  req.body = std::move(body);
  req.max_response_bytes = kMaxBulkResponseBytes;
  Result<vt::xhttp::Response> resp = co_await Send(ctx, node, std::move(req));
  if (!resp.ok()) co_return resp.error();
  // The status can arrive and the body still break off, so this is checked before the status and
  // before a partial body could be parsed.
  if (resp->body_error) {
    co_return Errorf("bulk request to %v: reading the answer: %w", node, resp->body_error);
  }
  if (resp->status / 100 != 2) {
    // At most 512 bytes of the answer go into the error, which keeps a large error page out of the
    // message.
    std::string text = resp->body.substr(0, 512);
    co_return Errorf("bulk request to %v failed with status %d: %s", node, resp->status, text);
  }
  // A 2xx status covers the request as a whole; single operations may still have failed, so
  // callers must look at errors and at each item.
  co_return ParseBulkResponse(resp->body);
}

}  // namespace morva::impl::elasticsearch
