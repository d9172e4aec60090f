/*
 * Answers the account calls over HTTP: sign-up, logout, and the listing and management of an
 * account's virtual clusters, credentials and keys. Handle maps the path to an Op and then narrows
 * step by step: logout and sign-up come first because they need no verified tenant, then the
 * session and API key are resolved to a tenant, then the request's virtual cluster is looked up
 * among that tenant's own. Request members are read through Fields, which remembers the first type
 * error, so callers read several members and check once. Expire is the separate clean-up of
 * sessions, credentials and temporary accounts past their time.
 */
#include "tavix/server/account_api.h"

#include <boost/json.hpp>
#include <charconv>
#include <limits>
#include <map>

#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "tavix/acls/acl_store.h"
#include "tavix/sasl/sasl_service.h"
#include "tavix/server/account_drop.h"
#include "tavix/server/topic_config.h"
#include "tavix/store/random_ids.h"

namespace tavix::server {
namespace {

namespace json = boost::json;
using vt::core::Sprintf;

enum class Op {
  kSignup,
  kLogout,
  kListVirtualClusters,
  kDescribeCluster,
  kUpdateConfiguration,
  kDescribeConfiguration,
  kCreateCredentials,
  kListCredentials,
  kDeleteCredentials,
  kListAPIKeys,
  kPipelines,
  kNotSupported,
};

// The single table behind both routing and dispatch: Paths() lists its keys and Handle looks
// operations up in it. A new Op also needs its branch in Handle, or calls to it end in the default
// case with a 500.
const std::map<std::string, Op, std::less<>>& Ops() {
  static const std::map<std::string, Op, std::less<>> ops = {
      {"/api/v1/signup", Op::kSignup},
      {"/logout", Op::kLogout},
      {"/api/v1/list_virtual_clusters", Op::kListVirtualClusters},
      {"/api/v1/describe_virtual_cluster", Op::kDescribeCluster},
      {"/api/v1/update_virtual_cluster_configuration", Op::kUpdateConfiguration},
      {"/api/v1/describe_virtual_cluster_configuration", Op::kDescribeConfiguration},
      {"/api/v1/create_virtual_cluster_credentials", Op::kCreateCredentials},
      {"/api/v1/list_virtual_cluster_credentials", Op::kListCredentials},
      {"/api/v1/delete_virtual_cluster_credentials", Op::kDeleteCredentials},
      {"/api/v1/list_api_keys", Op::kListAPIKeys},
      {"/api/v1/create_virtual_cluster", Op::kNotSupported},
      {"/api/v1/get_virtual_cluster_and_deleted_at", Op::kNotSupported},
      {"/api/v1/delete_virtual_cluster", Op::kNotSupported},
      {"/api/v1/create_pipeline", Op::kPipelines},
      {"/api/v1/list_pipelines", Op::kPipelines},
      {"/api/v1/create_pipeline_configuration", Op::kPipelines},
      {"/api/v1/change_pipeline_state", Op::kPipelines},
      {"/api/v1/describe_pipeline", Op::kPipelines},
      {"/api/v1/delete_pipeline", Op::kPipelines},
  };
  return ops;
}

constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxEmailBytes = 320;
constexpr size_t kMinPasswordBytes = 8;
constexpr size_t kMaxPasswordBytes = 1024;
// Ten years of 365 days, 315,360,000 seconds. In nanoseconds that is about 3.2e17, so adding it to
// the present time in nanoseconds stays well below the int64_t limit of about 9.2e18.
constexpr int64_t kMaxExpiresInSeconds = int64_t{10} * 365 * 24 * 3600;
constexpr uint32_t kMaxDefaultPartitions = 100000;
constexpr int kMaxSignupsInFlight = 2;

// What a topic created without retention.ms keeps its records for.
int64_t DefaultRetentionMs() {
  // Stays 0 when the topic configuration has no such entry or its default does not start with a
  // number.
  int64_t ms = 0;
  if (const TopicConfigEntry* e = FindTopicConfig("retention.ms")) {
    std::from_chars(e->default_value.data(), e->default_value.data() + e->default_value.size(), ms);
  }
  return ms;
}

AccountAnswer Reply(const json::value& v) { return AccountAnswer{200, json::serialize(v)}; }

AccountAnswer Fail(int status, std::string_view code, std::string_view message) {
  return AccountFailure(status, code, message);
}

AccountAnswer Internal(const Error& e) { return Fail(500, "internal_error", e.message()); }

// The count is used as nanoseconds throughout, in stored records and in comparisons, so WallTime
// must tick in nanoseconds.
int64_t NanosOf(vt::core::WallTime t) { return t.time_since_epoch().count(); }

std::string TimeText(int64_t nanos) {
  return vt::core::FormatRFC3339Nano(vt::core::WallTime(std::chrono::nanoseconds(nanos)));
}

// The members of a request body with their types checked; the first problem wins.
class Fields {
 public:
  // Keeps a pointer into `v`, so the value must outlive this object. A null value counts as an
  // object without members; any other non-object sets the error at once.
  explicit Fields(const json::value& v) {
    if (v.is_object()) {
      o_ = &v.as_object();
    } else if (!v.is_null()) {
      error_ = "the request body must be a JSON object";
    }
  }

  const std::string& error() const { return error_; }

  // Absent and null give the empty text.
  std::string Text(std::string_view key) {
    const json::value* v = Find(key);
    if (v != nullptr && v->is_string()) return std::string(v->as_string());
    if (v != nullptr) Wrong(key, "a string");
    return "";
  }
  std::optional<bool> Bool(std::string_view key) {
    const json::value* v = Find(key);
    if (v != nullptr && v->is_bool()) return v->as_bool();
    if (v != nullptr) Wrong(key, "a boolean");
    return std::nullopt;
  }
  // Only JSON integers are accepted: 5.0 and 1e3 parse as doubles and are refused, and so is an
  // unsigned value above the int64_t maximum. Absent and null give nullopt without an error, which
  // lets callers tell "not given" from 0.
  std::optional<int64_t> Int(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64() && v->as_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(v->as_uint64());
    }
    Wrong(key, "an integer");
    return std::nullopt;
  }
  // A nested object, or null when absent.
  json::value Object(std::string_view key) {
    const json::value* v = Find(key);
    if (v != nullptr && v->is_object()) return *v;
    if (v != nullptr) Wrong(key, "an object");
    return nullptr;
  }

 private:
  // Treats a null member like an absent one, which is why the typed readers report an error only
  // for a present value of the wrong type.
  const json::value* Find(std::string_view key) const {
    if (o_ == nullptr) return nullptr;
    const json::value* v = o_->if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Wrong(std::string_view key, std::string_view what) {
    // Later problems are dropped, so the answer names the member that was read first, whatever the
    // order in the request.
    if (error_.empty()) error_ = Sprintf("%s must be %s", std::string(key), std::string(what));
  }

  const json::object* o_ = nullptr;
  std::string error_;
};

json::object Grant(std::string_view principal_kind, const std::string& vci) {
  json::object g;
  g["principal_kind"] = principal_kind;
  g["resource_kind"] = "virtual_cluster";
  g["resource_id"] = vci;
  return g;
}

// `vcs` are the clusters of the key's account. An agent key is granted its own cluster only; a key
// of another kind gets one grant for each cluster in `vcs`, and so none when the list is empty.
json::object KeyJSON(const store::KeyRecord& k,
                     const std::vector<store::VirtualClusterRecord>& vcs) {
  json::object o;
  o["id"] = k.id;
  o["name"] = k.name;
  // Keys are kept as hashes only; the secret is shown once, at creation.
  o["key"] = k.hint;
  o["created_at"] = TimeText(k.created_nanos);
  json::array grants;
  if (k.kind == store::KeyRecord::Kind::kAgent) {
    grants.push_back(Grant("agent", k.virtual_cluster_id));
  } else {
    for (const auto& vc : vcs) grants.push_back(Grant("app", vc.id));
  }
  o["access_grants"] = std::move(grants);
  return o;
}

}  // namespace

AccountAnswer AccountFailure(int status, std::string_view code, std::string_view message) {
  json::object o;
  o["code"] = code;
  o["message"] = message;
  return AccountAnswer{status, json::serialize(o)};
}

// Takes the first cookie with this name across all header lines; an empty result can mean either a
// missing cookie or an empty value. The split is at the first equals sign, so s=a=b gives a=b for
// s, and one pair of surrounding double quotes is removed. Names are compared exactly, including
// case.
std::string CookieValue(const std::vector<std::string>& header_values, std::string_view name) {
  for (const std::string& line : header_values) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      // `rest` moves past the semicolon before the part is examined, so the `continue` below
      // cannot loop on the same part.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

const std::vector<std::string>& AccountAPI::Paths() {
  // Built once from the operation table, in the sorted order of the map.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> v;
    for (const auto& [path, op] : Ops()) v.push_back(path);
    return v;
  }();
  return paths;
}

// Cleans up as much as it can in one pass and returns the first error. A credential that fails
// does not stop the ones after it; only a failure to list them ends the pass early.
Error AccountAPI::Expire() {
  const int64_t now = NanosOf(cp_.clock().WallNow());
  Error first = cp_.store().DeleteExpiredSessions(now);
  auto expired = cp_.store().ExpiredClusterCredentials(now);
  if (!expired.ok()) return first ? first : expired.error();
  for (const auto& c : *expired) {
    // The record is deleted last and only when the steps before it succeeded. After a failure it
    // stays in the store, so the link to the username is kept for a later pass.
    Error e;
    if (cp_.sasl() != nullptr) e = cp_.sasl()->DeleteUser(c.virtual_cluster_id, c.username);
    if (!e && cp_.acl() != nullptr) {
      e = cp_.acl()->RemoveSuperuser(c.virtual_cluster_id, c.username, streampb::SASL);
    }
    if (!e) {
      auto gone = cp_.store().DeleteClusterCredentials(c.virtual_cluster_id, c.id);
      if (!gone.ok()) e = gone.error();
    }
    if (e && !first) first = e;
  }
  // A temporary account goes with its last session.
  if (Error e = DropAbandonedDemoAccounts(cp_, now); e && !first) first = e;
  return first;
}

AccountAnswer AccountAPI::Handle(const AccountRequest& req) {
  auto found = Ops().find(req.path);
  if (found == Ops().end()) return Fail(404, "not_found", "no such operation");
  const Op op = found->second;
  store::Store& st = cp_.store();
  // Read once, so that the session check, creation times and expiry times of one request all use
  // the same moment.
  const int64_t now = NanosOf(cp_.clock().WallNow());

  if (op == Op::kLogout) {
    if (req.method != "GET") return Fail(405, "method_not_allowed", "logout takes GET");
    if (req.session.empty()) return Fail(401, "unauthorized", "no session cookie");
    // The owner has to be looked up while the session still exists; after EndSession there would
    // be nothing left to find the tenant by.
    auto owner = st.TenantForSession(req.session, now);
    if (!owner.ok()) return Internal(owner.error());
    auto ended = st.EndSession(req.session);
    if (!ended.ok()) return Internal(ended.error());
    if (!*ended) return Fail(401, "unauthorized", "the session does not exist or has ended");
    // A temporary account ends with its session.
    if (owner->has_value()) {
      auto demo = st.TenantIsDemo(**owner);
      if (!demo.ok()) return Internal(demo.error());
      if (demo->value_or(false)) {
        if (Error e = DropAccount(cp_, **owner)) return Internal(e);
      }
    }
    return Reply(json::object());
  }
  if (req.method != "POST") return Fail(405, "method_not_allowed", "account calls take POST");

  boost::system::error_code ec;
  // An empty body is not valid JSON and is refused here, while the body null passes and counts as
  // a request without members.
  json::value body = json::parse(req.body, ec);
  if (ec) return Fail(400, "invalid_json", "the request body is not JSON: " + ec.message());
  Fields f(body);
  if (!f.error().empty()) return Fail(400, "invalid_request", f.error());

  if (op == Op::kSignup) {
    store::SignupRecord rec;
    rec.tenant_name = f.Text("tenant_name");
    rec.first_name = f.Text("primary_user_first_name");
    rec.last_name = f.Text("primary_user_last_name");
    rec.email = f.Text("primary_user_email");
    const std::string password = f.Text("primary_user_password");
    rec.is_demo = f.Bool("is_demo").value_or(false);
    // Type errors are reported before the checks below, so a tenant_name of 5 is answered as a
    // wrong type and not as an empty name.
    if (!f.error().empty()) return Fail(400, "invalid_request", f.error());
    if (rec.tenant_name.empty()) {
      return Fail(400, "empty_tenant_name", "tenant name cannot be empty");
    }
    if (rec.email.empty()) return Fail(400, "empty_email", "primary user email cannot be empty");
    if (rec.email.find('@') == std::string::npos) {
      return Fail(400, "invalid_email", "primary user email must contain @");
    }
    if (password.empty()) {
      return Fail(400, "empty_password", "primary user password cannot be empty");
    }
    if (password.size() < kMinPasswordBytes) {
      return Fail(
          400, "weak_password",
          Sprintf("primary user password must have at least %d characters", kMinPasswordBytes));
    }
    if (rec.tenant_name.size() > kMaxNameBytes || rec.first_name.size() > kMaxNameBytes ||
        rec.last_name.size() > kMaxNameBytes || rec.email.size() > kMaxEmailBytes ||
        password.size() > kMaxPasswordBytes) {
      return Fail(400, "too_long", "a sign-up field is too long");
    }
    // The guard exists before the counter is raised, so its destructor undoes the increment on
    // every way out, the refusal below included. With a limit of 2, a third sign-up at the same
    // time raises the counter to 3, is refused, and brings it back to 2.
    struct InFlight {
      std::atomic<int>& n;
      ~InFlight() { --n; }
    } in_flight{signups_in_flight_};
    if (++signups_in_flight_ > kMaxSignupsInFlight) {
      return Fail(429, "too_many_signups", "too many sign-ups in progress, try again");
    }
    // Hashing comes after the field checks and inside the in-flight limit, so a malformed request
    // costs no hash and at most kMaxSignupsInFlight run at once.
    rec.password_hash = store::HashAccountPassword(password);
    rec.now_nanos = now;
    // The lifetime's count is added to a nanosecond time, so kSessionLifetime must be expressed in
    // nanoseconds.
    rec.session_expires_nanos = now + kSessionLifetime.count();
    auto made = st.Signup(rec);
    if (!made.ok()) {
      // A conflict gets its own status because the caller can act on it; other store failures are
      // answered as 500.
      if (vt::core::Is(made.error(), vt::core::Kind::kAlreadyExists)) {
        return Fail(409, "email_taken", made.error().message());
      }
      return Internal(made.error());
    }
    json::object o;
    o["ID"] = made->tenant_id;
    o["DefaultAPIKey"] = made->api_key;
    o["DefaultSessionKey"] = made->session_key;
    o["DefaultAgentPoolID"] = made->agent_pool_id;
    o["DefaultAgentPoolName"] = made->agent_pool_name;
    o["DefaultVirtualClusterID"] = made->virtual_cluster_id;
    o["DefaultVirtualClusterAgentKeySecret"] = made->agent_key;
    return Reply(o);
  }

  // Every credential presented must be valid, so that a call with an ended session fails even
  // when the client still sends the account's API key beside it.
  if (req.session.empty() && req.api_key.empty()) {
    return Fail(401, "unauthorized", "no session cookie and no API key");
  }
  // Set by the session, the API key or both. At least one of them is non-empty here, and each
  // block either sets the tenant or returns, so the code after the blocks can dereference it.
  std::optional<std::string> tenant;
  if (!req.session.empty()) {
    auto t = st.TenantForSession(req.session, now);
    if (!t.ok()) return Internal(t.error());
    if (!t->has_value())
      return Fail(401, "unauthorized", "the session does not exist or has ended");
    tenant = **t;
  }
  if (!req.api_key.empty()) {
    auto t = st.TenantForAPIKey(req.api_key);
    if (!t.ok()) return Internal(t.error());
    if (!t->has_value()) return Fail(401, "unauthorized", "invalid API key");
    // Both credentials may be valid and still name different accounts; acting for either one would
    // be a guess, so the call is refused.
    if (tenant && *tenant != **t) {
      return Fail(401, "unauthorized", "the session and the API key belong to different accounts");
    }
    tenant = **t;
  }

  // Comes after the credential checks, so a caller without valid credentials gets 401 for these
  // paths and not 501.
  if (op == Op::kNotSupported) {
    return Fail(501, "not_supported", "not supported by tavix-local");
  }

  auto clusters = st.VirtualClustersOf(*tenant);
  if (!clusters.ok()) return Internal(clusters.error());
  // The caller passes the account's keys in, so listing several clusters reads them from the store
  // once. Fails only when the live brokers cannot be read.
  auto cluster_json =
      [&](const store::VirtualClusterRecord& vc,
          const std::vector<store::KeyRecord>& keys) -> vt::core::Result<json::object> {
    json::object o;
    o["id"] = vc.id;
    o["agent_pool_id"] = vc.agent_pool_id;
    o["agent_pool_name"] = vc.agent_pool_name;
    json::array agent_keys;
    for (const auto& k : keys) {
      if (k.kind == store::KeyRecord::Kind::kAgent && k.virtual_cluster_id == vc.id) {
        agent_keys.push_back(KeyJSON(k, *clusters));
      }
    }
    o["agent_keys"] = std::move(agent_keys);
    o["name"] = vc.name;
    o["created_at"] = TimeText(vc.created_nanos);
    o["type"] = "byoc";
    o["region"] = "local";
    o["cloud_provider"] = "local";
    // The live agents' Kafka listeners, when there are any.
    auto brokers = cp_.LiveBrokers(vc.id);
    if (!brokers.ok()) return brokers.error();
    // Two brokers give a text like "a:9092,b:9092", the comma-separated form Kafka clients take as
    // bootstrap servers. With no live broker the member is null, not an empty text.
    std::string bootstrap;
    for (const auto& b : *brokers) {
      if (!bootstrap.empty()) bootstrap += ",";
      bootstrap += b.host + ":" + std::to_string(b.port);
    }
    if (bootstrap.empty()) {
      o["bootstrap_url"] = nullptr;
    } else {
      o["bootstrap_url"] = bootstrap;
    }
    return o;
  };

  if (op == Op::kListVirtualClusters) {
    auto keys = st.KeysOf(*tenant);
    if (!keys.ok()) return Internal(keys.error());
    json::array list;
    for (const auto& vc : *clusters) {
      auto o = cluster_json(vc, *keys);
      if (!o.ok()) return Internal(o.error());
      list.push_back(std::move(*o));
    }
    json::object out;
    out["virtual_clusters"] = std::move(list);
    return Reply(out);
  }
  if (op == Op::kListAPIKeys) {
    auto keys = st.KeysOf(*tenant);
    if (!keys.ok()) return Internal(keys.error());
    json::array list;
    for (const auto& k : *keys) list.push_back(KeyJSON(k, *clusters));
    json::object out;
    out["api_keys"] = std::move(list);
    return Reply(out);
  }

  // The remaining calls name one of the account's virtual clusters. Another account's cluster
  // is not found, so that its existence is not told either.
  const std::string vci = f.Text("virtual_cluster_id");
  // Only the describe call may name the cluster instead of giving its ID. The other calls do not
  // read this member, so without an ID they are refused just below.
  const std::string vc_name =
      op == Op::kDescribeCluster ? f.Text("virtual_cluster_name_no_prefix") : std::string();
  if (!f.error().empty()) return Fail(400, "invalid_request", f.error());
  // Needed for the search below, where an empty criterion matches every cluster: with both empty,
  // some cluster would be picked that the caller never named.
  if (vci.empty() && vc_name.empty()) {
    return Fail(400, "empty_virtual_cluster_id", "virtual cluster ID cannot be empty");
  }
  const store::VirtualClusterRecord* vc = nullptr;
  for (const auto& c : *clusters) {
    // When both ID and name are given, both must match. The name comes without its prefix, so
    // "orders" finds the cluster stored as "vcn_orders".
    if ((vci.empty() || c.id == vci) && (vc_name.empty() || c.name == "vcn_" + vc_name)) vc = &c;
  }
  if (vc == nullptr) {
    return Fail(404, "virtual_cluster_not_found",
                "virtual cluster " + (vci.empty() ? vc_name : vci) + " not found");
  }

  if (op == Op::kPipelines) {
    // The pipeline calls share one Op, so the path goes along to tell them apart. The ID passed on
    // is that of a cluster already found to belong to the tenant.
    return pipelines_.Handle(req.path, body.is_object() ? body.as_object() : json::object(),
                             vc->id);
  }

  switch (op) {
    case Op::kDescribeCluster: {
      auto keys = st.KeysOf(*tenant);
      if (!keys.ok()) return Internal(keys.error());
      auto o = cluster_json(*vc, *keys);
      if (!o.ok()) return Internal(o.error());
      json::object out;
      out["virtual_cluster"] = std::move(*o);
      return Reply(out);
    }

    case Op::kDescribeConfiguration: {
      if (cp_.acl() == nullptr) return Fail(503, "unavailable", "the ACL store is not open");
      auto acl = cp_.acl()->Settings(vc->id);
      if (!acl.ok()) return Internal(acl.error());
      auto topics = cp_.TopicDefaultsOf(vc->id);
      if (!topics.ok()) return Internal(topics.error());
      json::object cfg;
      cfg["are_acls_enabled"] = acl->acls_enabled;
      cfg["is_auto_create_topic_enabled"] = topics->auto_create_topics;
      cfg["default_num_partitions"] = topics->partitions;
      // A cluster without a setting of its own reports the default of the retention.ms topic
      // configuration.
      cfg["default_retention_millis"] = topics->retention_ms.value_or(DefaultRetentionMs());
      json::object out;
      out["virtual_cluster_configuration"] = std::move(cfg);
      return Reply(out);
    }

    case Op::kUpdateConfiguration: {
      json::value cfg_value = f.Object("virtual_cluster_configuration");
      if (!f.error().empty()) return Fail(400, "invalid_request", f.error());
      // Wraps the local copy, which lives to the end of the case. A missing configuration object
      // reads as one without members, so the call then changes nothing and still answers 200.
      Fields cfg(cfg_value);
      std::optional<bool> acls = cfg.Bool("are_acls_enabled");
      // Members left out stay unset in the patch, which is how a request changes one setting
      // without naming the others. The type and range checks all come before the first write, so a
      // request they refuse has changed nothing.
      store::ClusterSettings patch;
      patch.auto_create_topics = cfg.Bool("is_auto_create_topic_enabled");
      std::optional<int64_t> partitions = cfg.Int("default_num_partitions");
      patch.default_retention_ms = cfg.Int("default_retention_millis");
      if (!cfg.error().empty()) return Fail(400, "invalid_request", cfg.error());
      if (partitions) {
        if (*partitions < 1 || *partitions > kMaxDefaultPartitions) {
          return Fail(
              400, "invalid_default_num_partitions",
              Sprintf("default_num_partitions must lie between 1 and %d", kMaxDefaultPartitions));
        }
        patch.default_partitions = static_cast<uint32_t>(*partitions);
      }
      if (patch.default_retention_ms) {
        // Uses the same check as a topic's own retention.ms, which takes its value as text, so a
        // cluster default cannot be a number that a topic would be refused.
        if (auto bad =
                ValidateTopicConfig("retention.ms", std::to_string(*patch.default_retention_ms))) {
          return Fail(400, "invalid_default_retention_millis", *bad);
        }
      }
      if (acls) {
        if (cp_.acl() == nullptr) return Fail(503, "unavailable", "the ACL store is not open");
        auto current = cp_.acl()->Settings(vc->id);
        if (!current.ok()) return Internal(current.error());
        // Starts from the stored settings and replaces only the flag, because SetSettings takes
        // the whole structure and would otherwise reset its other fields.
        acls::AclSettings next = *current;
        next.acls_enabled = *acls;
        if (Error e = cp_.acl()->SetSettings(vc->id, next)) return Internal(e);
      }
      // Skipped when the request changed only the ACL flag, since the patch would then be empty.
      if (patch.auto_create_topics || patch.default_partitions || patch.default_retention_ms) {
        if (Error e = st.UpdateClusterSettings(vc->id, patch)) return Internal(e);
      }
      return Reply(json::object());
    }

    case Op::kCreateCredentials: {
      const std::string name = f.Text("credentials_name");
      const std::string pool = f.Text("agent_pool_id");
      const bool superuser = f.Bool("is_cluster_superuser").value_or(false);
      // Absent and 0 mean the same: the credentials do not expire.
      const int64_t expires_in = f.Int("expires_in_seconds").value_or(0);
      if (!f.error().empty()) return Fail(400, "invalid_request", f.error());
      if (name.empty())
        return Fail(400, "empty_credentials_name", "credentials name cannot be empty");
      if (name.size() > kMaxNameBytes) {
        return Fail(400, "invalid_credentials_name", "credentials name is too long");
      }
      // The pool is optional and only a cross-check: when given it must be the cluster's own, and
      // the record takes the pool from the cluster either way.
      if (!pool.empty() && pool != vc->agent_pool_id) {
        return Fail(400, "invalid_agent_pool_id",
                    "agent pool " + pool + " does not serve virtual cluster " + vc->id);
      }
      if (expires_in < 0 || expires_in > kMaxExpiresInSeconds) {
        return Fail(
            400, "invalid_expires_in_seconds",
            Sprintf("expires_in_seconds must lie between 0 (never) and %d", kMaxExpiresInSeconds));
      }
      // Checked before anything is written, because the steps below need both stores, and so does
      // undoing them.
      if (cp_.sasl() == nullptr || cp_.acl() == nullptr) {
        return Fail(503, "unavailable", "the SASL and ACL stores are not open");
      }
      store::CredentialsRecord rec;
      rec.id = store::NewTypedID("cci_");
      rec.virtual_cluster_id = vc->id;
      rec.name = name;
      rec.username = "vcu_" + store::RandomHex(10);
      rec.agent_pool_id = vc->agent_pool_id;
      rec.agent_pool_name = vc->agent_pool_name;
      rec.is_superuser = superuser;
      rec.created_nanos = now;
      // 0 is stored as the mark for "never" and not as a time. Otherwise 60 seconds gives now +
      // 60,000,000,000 nanoseconds.
      rec.expires_nanos =
          expires_in == 0
              ? 0
              : now + std::chrono::nanoseconds(std::chrono::seconds(expires_in)).count();
      // Not part of the record: the clear text goes to the SASL store and into this one answer,
      // and the listing call has no member for it.
      const std::string password = store::RandomHex(24);
      if (Error e = cp_.sasl()->SetPassword(vc->id, rec.username, password)) return Internal(e);
      Error e;
      if (superuser) e = cp_.acl()->AddSuperuser(vc->id, rec.username, streampb::SASL);
      // The record comes last, so credentials show up in the store only once their password and
      // superuser entry are in place. The `!e` test skips it when the superuser step failed, and
      // both failures share the undo below.
      if (!e) e = st.AddClusterCredentials(rec);
      if (e) {
        // Leave no usable half: the password goes with the failed record.
        (void)cp_.sasl()->DeleteUser(vc->id, rec.username);
        (void)cp_.acl()->RemoveSuperuser(vc->id, rec.username, streampb::SASL);
        return Internal(e);
      }
      json::object out;
      out["id"] = rec.id;
      out["username"] = rec.username;
      out["password"] = password;
      return Reply(out);
    }

    case Op::kListCredentials: {
      auto list = st.ClusterCredentialsOf(vc->id, now);
      if (!list.ok()) return Internal(list.error());
      json::array creds;
      for (const auto& c : *list) {
        json::object o;
        o["id"] = c.id;
        o["name"] = c.name;
        o["username"] = c.username;
        o["created_at"] = TimeText(c.created_nanos);
        o["agent_pool_id"] = c.agent_pool_id;
        o["agent_pool_name"] = c.agent_pool_name;
        // Taken from the credentials record, not from the ACL store.
        o["is_cluster_superuser"] = c.is_superuser;
        creds.push_back(std::move(o));
      }
      json::object out;
      out["credentials"] = std::move(creds);
      return Reply(out);
    }

    case Op::kDeleteCredentials: {
      const std::string id = f.Text("id");
      if (!f.error().empty()) return Fail(400, "invalid_request", f.error());
      if (id.empty()) return Fail(400, "empty_id", "credentials ID cannot be empty");
      // The SASL and ACL stores are keyed by username, so the record has to be read before
      // anything is removed. The lookup is limited to this cluster, so an ID that belongs to
      // another cluster is answered as not found.
      auto c = st.ClusterCredentialsByID(vc->id, id);
      if (!c.ok()) return Internal(c.error());
      if (!c->has_value())
        return Fail(404, "credentials_not_found", "credentials " + id + " not found");
      if (cp_.sasl() == nullptr || cp_.acl() == nullptr) {
        return Fail(503, "unavailable", "the SASL and ACL stores are not open");
      }
      // The password goes first, so that a failure half way leaves nothing that authenticates.
      if (Error e = cp_.sasl()->DeleteUser(vc->id, (*c)->username)) return Internal(e);
      if (Error e = cp_.acl()->RemoveSuperuser(vc->id, (*c)->username, streampb::SASL)) {
        return Internal(e);
      }
      // The record goes last because it alone links the ID to the username: if a step above fails,
      // the same ID can still be looked up and the call repeated.
      auto gone = st.DeleteClusterCredentials(vc->id, id);
      if (!gone.ok()) return Internal(gone.error());
      return Reply(json::object());
    }

    default:
      // The operations without a case here have all returned further up, so this is reached only
      // by an Op that was added to the table without a branch.
      return Fail(500, "internal_error", "unhandled operation");
  }
}

}  // namespace tavix::server
