/*
 * Keeps bindings, superusers and settings in three SQLite tables keyed by virtual cluster, and
 * answers authorization questions by querying them afresh, with no cache. Public methods that
 * touch the tables take mu_ themselves, while those ending in Locked expect it to be held already.
 * std::mutex can't be taken twice by one thread, so a public method must not call another one
 * while it holds the lock. The Kafka handlers first ask Authorize about the cluster resource, then
 * turn wire codes into enums and validate them. Refusals and bad input are reported inside the
 * response, whereas storage failures come back as the Result's error.
 */
#include "tavix/acls/acl_store.h"

#include <algorithm>
#include <map>

#include "pkg/core/sprintf.h"

namespace tavix::acls {
namespace {

using vt::core::Errorf;
using vt::core::Sprintf;

// Kafka protocol error codes, sent to clients as they are, so the numbers can't be changed.
constexpr int16_t kClusterAuthorizationFailed = 31;
constexpr int16_t kInvalidRequest = 42;
// Kafka's fixed name for the one cluster resource. A binding of type kCluster lets a user manage
// ACLs only if its name matches this string, literally, by prefix or as "*".
constexpr const char* kClusterResource = "kafka-cluster";

// Hosts are compared as plain text: there are no address ranges, and two spellings of the same
// address don't match.
bool HostMatches(const std::string& binding, const std::string& host) {
  return binding == "*" || binding == host;
}

// Whether an ALLOW binding of operation `granted` grants `wanted`.
bool Grants(Operation granted, Operation wanted) {
  // kAll covers whatever is asked. Otherwise an exact match is enough, and the implications below
  // apply in one direction only: kRead gives kDescribe, but kDescribe never gives kRead.
  if (granted == Operation::kAll || granted == wanted) return true;
  if (wanted == Operation::kDescribe) {
    return granted == Operation::kRead || granted == Operation::kWrite ||
           granted == Operation::kDelete || granted == Operation::kAlter;
  }
  // kAlterConfigs is the only other operation that implies this one; kAlter does not.
  if (wanted == Operation::kDescribeConfigs) return granted == Operation::kAlterConfigs;
  return false;
}

// A Describe or Delete filter.
struct Filter {
  ResourceType type;
  // An absent optional places no restriction on that field. The enum fields use their kAny value
  // for the same purpose.
  std::optional<std::string> name;
  PatternType pattern;
  std::optional<std::string> principal;
  std::optional<std::string> host;
  Operation op;
  PermissionType perm;
};

// Returns the reason for refusal, or nullopt when the filter can be used. Both handlers that take
// filters call it before FilterMatches, which assumes valid codes.
std::optional<std::string> ValidateFilter(const Filter& f) {
  if (f.type == ResourceType::kUnknown || f.pattern == PatternType::kUnknown ||
      f.op == Operation::kUnknown || f.perm == PermissionType::kUnknown) {
    return "the filter contains unknown elements";
  }
  // The enums were cast straight from numbers in the request, so they may hold values with no
  // enumerator, negative ones included. Codes such as 1 (any) are fine here, although
  // ValidateBinding refuses them in a stored binding.
  if (static_cast<int>(f.type) > 7 || static_cast<int>(f.pattern) > 4 ||
      static_cast<int>(f.op) > 14 || static_cast<int>(f.perm) > 3 || static_cast<int>(f.type) < 0 ||
      static_cast<int>(f.pattern) < 0 || static_cast<int>(f.op) < 0 ||
      static_cast<int>(f.perm) < 0) {
    return "the filter contains invalid codes";
  }
  return std::nullopt;
}

// Every condition must hold for a match, so each test only looks for a reason to say no.
bool FilterMatches(const Filter& f, const AclBinding& b) {
  if (f.type != ResourceType::kAny && f.type != b.resource_type) return false;
  // kMatch asks which bindings would affect a concrete resource name. For "gx" it finds the
  // literal "gx", the literal "*" and the prefixed "g". Without a name it accepts both pattern
  // types.
  if (f.pattern == PatternType::kMatch) {
    if (f.name) {
      if (b.pattern_type == PatternType::kLiteral) {
        if (b.resource_name != *f.name && b.resource_name != "*") return false;
      } else if (b.pattern_type == PatternType::kPrefixed) {
        // The binding's name is the prefix and the filter's name is the longer string; swapping
        // them would find "gxy" for "gx" and miss "g".
        if (!f.name->starts_with(b.resource_name)) return false;
      } else {
        return false;
      }
    }
  } else {
    // Outside kMatch the name is compared exactly, even for prefixed bindings: "gx" doesn't find
    // the prefixed "g" here, only a binding stored as "gx".
    if (f.pattern != PatternType::kAny && f.pattern != b.pattern_type) return false;
    if (f.name && *f.name != b.resource_name) return false;
  }
  if (f.principal && *f.principal != b.principal) return false;
  if (f.host && *f.host != b.host) return false;
  if (f.op != Operation::kAny && f.op != b.operation) return false;
  if (f.perm != PermissionType::kAny && f.perm != b.permission) return false;
  return true;
}

// Reads columns by position, so the SELECT must list exactly kColumns, in that order and starting
// at column 0.
AclBinding FromRow(const store::Statement& st) {
  AclBinding b;
  b.resource_type = static_cast<ResourceType>(st.Int(0));
  b.resource_name = st.Text(1);
  b.pattern_type = static_cast<PatternType>(st.Int(2));
  b.principal = st.Text(3);
  b.host = st.Text(4);
  b.operation = static_cast<Operation>(st.Int(5));
  b.permission = static_cast<PermissionType>(st.Int(6));
  return b;
}

// The order is shared with FromRow, which reads positions 0 to 6, and with Add, which binds the
// same fields to ?2 to ?8 after the cluster. Change all three together.
constexpr const char* kColumns =
    "resource_type, resource_name, pattern_type, principal, host, operation, permission";

}  // namespace

std::optional<std::string> ValidateBinding(const AclBinding& b) {
  auto in = [](auto v, int lo, int hi) {
    return static_cast<int>(v) >= lo && static_cast<int>(v) <= hi;
  };
  // The lower bounds shut out codes that make sense only in filters: 0 (unknown) and 1 (any)
  // everywhere, and also 2 (match) for the pattern type. A stored pattern is therefore either 3
  // (literal) or 4 (prefixed).
  if (!in(b.resource_type, 2, 7) || !in(b.pattern_type, 3, 4) || !in(b.operation, 2, 14) ||
      !in(b.permission, 2, 3)) {
    return "acl binding contains unknown elements";
  }
  if (b.resource_name.empty()) return "acl binding contains an empty resource name";
  if (b.resource_name.find('/') != std::string::npos) {
    return Sprintf("acl binding contains invalid resource name: %s", b.resource_name);
  }
  // Only the presence of a colon is checked, so "User:" with nothing after it can be stored.
  // Authorize gives such bindings a special role.
  if (b.principal.find(':') == std::string::npos) {
    return Sprintf("expected a string in format principalType:principalName but got %s",
                   b.principal);
  }
  if (b.host.empty()) return "acl binding contains an empty host";
  return std::nullopt;
}

Result<std::unique_ptr<AclStore>> AclStore::Open(store::Database& db) {
  // IF NOT EXISTS makes opening an existing database harmless, but it also means that editing
  // these statements doesn't alter tables that are already there. The first key spans the whole
  // binding, which is what lets Add ignore duplicates.
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS acl_bindings ("
           " vci TEXT NOT NULL, resource_type INTEGER NOT NULL, resource_name TEXT NOT NULL,"
           " pattern_type INTEGER NOT NULL, principal TEXT NOT NULL, host TEXT NOT NULL,"
           " operation INTEGER NOT NULL, permission INTEGER NOT NULL,"
           " PRIMARY KEY (vci, resource_type, resource_name, pattern_type, principal, host,"
           " operation, permission))",
           "CREATE TABLE IF NOT EXISTS acl_superusers ("
           " vci TEXT NOT NULL, username TEXT NOT NULL, username_type INTEGER NOT NULL,"
           " PRIMARY KEY (vci, username, username_type))",
           "CREATE TABLE IF NOT EXISTS acl_settings ("
           " vci TEXT PRIMARY KEY, acls_enabled INTEGER NOT NULL,"
           " allow_everyone_if_no_acl_found INTEGER NOT NULL)",
       }) {
    if (Error e = db.Exec(sql)) return Errorf("creating the ACL tables: %w", e);
  }
  return std::unique_ptr<AclStore>(new AclStore(db));
}

// The caller must hold mu_. A cluster without a row gets the defaults of AclSettings, both false,
// so ACLs are not enforced until SetSettings has been called for it.
Result<AclSettings> AclStore::SettingsLocked(const std::string& vci) {
  store::Statement st(db_.raw(),
                      "SELECT acls_enabled, allow_everyone_if_no_acl_found FROM acl_settings"
                      " WHERE vci = ?1");
  st.Bind(1, vci);
  VT_ASSIGN_OR_RETURN(bool row, st.Step());
  AclSettings s;
  if (row) {
    s.acls_enabled = st.Int(0) != 0;
    s.allow_everyone_if_no_acl_found = st.Int(1) != 0;
  }
  return s;
}

Result<AclSettings> AclStore::Settings(const std::string& vci) {
  std::lock_guard lock(mu_);
  return SettingsLocked(vci);
}

Error AclStore::SetSettings(const std::string& vci, const AclSettings& s) {
  std::lock_guard lock(mu_);
  // Inserts the cluster's row or overwrites both flags of the existing one. There is no partial
  // update, so a caller changing one flag has to pass the current value of the other.
  store::Statement st(db_.raw(),
                      "INSERT INTO acl_settings (vci, acls_enabled, allow_everyone_if_no_acl_found)"
                      " VALUES (?1, ?2, ?3) ON CONFLICT (vci) DO UPDATE SET"
                      " acls_enabled = excluded.acls_enabled,"
                      " allow_everyone_if_no_acl_found = excluded.allow_everyone_if_no_acl_found");
  st.Bind(1, vci)
      .Bind(2, int64_t{s.acls_enabled})
      .Bind(3, int64_t{s.allow_everyone_if_no_acl_found});
  return st.Run();
}

Error AclStore::DescribeClusterSettings(const std::string& vci,
                                        streampb::ClusterConfiguration* cfg) {
  // Settings takes and releases the lock itself; taking mu_ here as well would deadlock.
  VT_ASSIGN_OR_RETURN(AclSettings s, Settings(vci));
  // Writes through the map's key, so an entry already present is replaced and the other
  // configuration values stay.
  auto set = [&](streampb::ClusterConfiguration::ClusterConfigurationKey key, bool v) {
    streampb::ConfigurationValue value;
    value.set_value_type(streampb::ConfigurationValue::BOOL);
    value.set_bool_value(v);
    (*cfg->mutable_configuration())[key] = value;
  };
  set(streampb::ClusterConfiguration::ACLS_ENABLED, s.acls_enabled);
  set(streampb::ClusterConfiguration::ALLOW_EVERYONE_IF_NO_ACL_FOUND,
      s.allow_everyone_if_no_acl_found);
  return {};
}

Error AclStore::AddSuperuser(const std::string& vci, const std::string& user,
                             streampb::ListClusterSuperusersUsernameTypes type) {
  std::lock_guard lock(mu_);
  // Adding the same superuser again changes nothing. The username type is part of the key, so
  // "carol" by SASL and "carol" by mTLS are separate entries.
  store::Statement st(db_.raw(),
                      "INSERT OR IGNORE INTO acl_superusers (vci, username, username_type)"
                      " VALUES (?1, ?2, ?3)");
  st.Bind(1, vci).Bind(2, user).Bind(3, int64_t{type});
  return st.Run();
}

Error AclStore::RemoveSuperuser(const std::string& vci, const std::string& user,
                                streampb::ListClusterSuperusersUsernameTypes type) {
  std::lock_guard lock(mu_);
  store::Statement st(db_.raw(),
                      "DELETE FROM acl_superusers WHERE vci = ?1 AND username = ?2"
                      " AND username_type = ?3");
  // Both the name and the type must match. Removing an entry that doesn't exist deletes no rows
  // and isn't treated as an error here.
  st.Bind(1, vci).Bind(2, user).Bind(3, int64_t{type});
  return st.Run();
}

Result<bool> AclStore::IsSuperuserLocked(const std::string& vci, const std::string& user,
                                         int type) {
  store::Statement st(db_.raw(),
                      "SELECT 1 FROM acl_superusers WHERE vci = ?1 AND username = ?2"
                      " AND username_type = ?3");
  st.Bind(1, vci).Bind(2, user).Bind(3, int64_t{type});
  // Step yields true when there is a row, so the existence of a match is itself the answer. The
  // caller must hold mu_.
  return st.Step();
}

Error AclStore::Add(const std::string& vci, const AclBinding& b) {
  // Validation needs no database, so it runs before the lock is taken. An Error converts to true
  // when it holds a failure, here and in the handlers.
  if (auto bad = ValidateBinding(b)) return Error(*bad);
  std::lock_guard lock(mu_);
  store::Statement st(db_.raw(), Sprintf("INSERT OR IGNORE INTO acl_bindings (vci, %s)"
                                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                         kColumns));
  st.Bind(1, vci).Bind(2, int64_t{static_cast<int>(b.resource_type)}).Bind(3, b.resource_name);
  st.Bind(4, int64_t{static_cast<int>(b.pattern_type)}).Bind(5, b.principal).Bind(6, b.host);
  st.Bind(7, int64_t{static_cast<int>(b.operation)});
  st.Bind(8, int64_t{static_cast<int>(b.permission)});
  return st.Run();
}

Result<std::vector<AclBinding>> AclStore::AllLocked(const std::string& vci) {
  // The sort order is part of the contract: DescribeAcls merges neighbouring rows of the same
  // resource, so type, name and pattern type must come first. The caller must hold mu_.
  store::Statement st(db_.raw(),
                      Sprintf("SELECT %s FROM acl_bindings WHERE vci = ?1 ORDER BY resource_type,"
                              " resource_name, pattern_type, principal, host, operation,"
                              " permission",
                              kColumns));
  st.Bind(1, vci);
  std::vector<AclBinding> out;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(FromRow(st));
  }
}

Result<streampb::ListACLsResponse> AclStore::ListACLs(const std::string& vci,
                                                      const streampb::ListACLsRequest& req) {
  std::lock_guard lock(mu_);
  // The principal is matched as text. Asking for "User:alice" doesn't return the "User:*"
  // bindings, although Authorize applies those to alice too.
  store::Statement st(db_.raw(),
                      Sprintf("SELECT %s FROM acl_bindings WHERE vci = ?1 AND principal = ?2"
                              " ORDER BY resource_type, resource_name, pattern_type, host,"
                              " operation, permission",
                              kColumns));
  st.Bind(1, vci).Bind(2, req.principal());
  streampb::ListACLsResponse resp;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return resp;
    AclBinding b = FromRow(st);
    streampb::ACL* a = resp.add_acls();
    // The casts carry the number across unchanged, so the store's enums and the protobuf ones have
    // to use the same codes.
    a->set_resource_type(static_cast<streampb::ACL::ResourceType>(b.resource_type));
    a->set_resource_name(b.resource_name);
    a->set_pattern_type(static_cast<streampb::ACL::ResourcePatternType>(b.pattern_type));
    a->set_principal(b.principal);
    a->set_host(b.host);
    a->set_operation(static_cast<streampb::ACL::Operation>(b.operation));
    a->set_permission_type(static_cast<streampb::ACL::PermissionType>(b.permission));
  }
}

Result<streampb::ListClusterSuperusersResponse> AclStore::ListClusterSuperusers(
    const std::string& vci, const streampb::ListClusterSuperusersRequest& req) {
  std::lock_guard lock(mu_);
  streampb::ListClusterSuperusersResponse resp;
  VT_ASSIGN_OR_RETURN(bool yes, IsSuperuserLocked(vci, req.username(), req.username_type()));
  resp.set_is_cluster_superuser(yes);
  return resp;
}

Result<bool> AclStore::Authorize(const std::string& vci, const Caller& caller, ResourceType type,
                                 const std::string& name, Operation op) {
  // Held for the whole decision, so the settings, superusers and bindings it reads can't be
  // changed through this object in between.
  std::lock_guard lock(mu_);
  VT_ASSIGN_OR_RETURN(AclSettings s, SettingsLocked(vci));
  if (!s.acls_enabled) return true;
  // Managed pipelines' credentials pass, as they do in the agent.
  if (caller.mtls_username.empty() && caller.sasl_username.starts_with("pcun_")) return true;
  // An mTLS name wins when both names are set. The superuser table is searched with the bare name,
  // without the "User:" in front that principals carry.
  const bool mtls = !caller.mtls_username.empty();
  const std::string& user = mtls ? caller.mtls_username : caller.sasl_username;
  VT_ASSIGN_OR_RETURN(bool super,
                      IsSuperuserLocked(vci, user, mtls ? streampb::MTLS : streampb::SASL));
  if (super) return true;
  // A caller without a principal, user name or host is refused before any binding is read. This
  // also keeps a stored "User:" binding from ever equaling the caller's principal below.
  if (caller.principal.empty() || caller.principal == "User:" || caller.host.empty()) return false;

  // Loads the caller's own bindings, those for every user and those of the empty "User:". Bindings
  // of other users aren't fetched, so they can't make a resource count as guarded for this caller.
  store::Statement st(db_.raw(),
                      Sprintf("SELECT %s FROM acl_bindings WHERE vci = ?1 AND resource_type = ?2"
                              " AND principal IN (?3, 'User:*', 'User:')",
                              kColumns));
  st.Bind(1, vci).Bind(2, int64_t{static_cast<int>(type)}).Bind(3, caller.principal);
  bool any_pattern = false, allowed = false;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    AclBinding b = FromRow(st);
    // A prefixed binding needs a name that begins with its own: "ab" applies to "ab" and "abc" but
    // not to "a". A literal "*" applies to all names of the type.
    const bool applies = (b.pattern_type == PatternType::kLiteral &&
                          (b.resource_name == name || b.resource_name == "*")) ||
                         (b.pattern_type == PatternType::kPrefixed && !name.empty() &&
                          name.starts_with(b.resource_name));
    if (!applies) continue;
    any_pattern = true;
    const bool who = (b.principal == caller.principal || b.principal == "User:*") &&
                     HostMatches(b.host, caller.host);
    if (!who) continue;
    // A deny covers just its own operation or kAll, without the implications in Grants: denying
    // kRead doesn't deny kDescribe. It ends the search at once, since no allow can outweigh it.
    if (b.permission == PermissionType::kDeny &&
        (b.operation == Operation::kAll || b.operation == op)) {
      return false;
    }
    // An allow is only remembered, because the rows come in no set order and a later one may still
    // deny.
    if (b.permission == PermissionType::kAllow && Grants(b.operation, op)) allowed = true;
  }
  if (allowed) return true;
  // The fallback applies only when no fetched binding covers the resource.
  if (!any_pattern) return s.allow_everyone_if_no_acl_found;
  return false;
}

Result<kafkaproto::CreateAclsResponse> AclStore::CreateAcls(
    const std::string& vci, const Caller& caller, const kafkaproto::CreateAclsRequest& req) {
  kafkaproto::CreateAclsResponse resp;
  resp.SetVersion(req.GetVersion());
  // Checked once for the whole request and before any binding is added. Authorize releases the
  // lock on return, which Add then takes for each entry.
  VT_ASSIGN_OR_RETURN(
      bool ok, Authorize(vci, caller, ResourceType::kCluster, kClusterResource, Operation::kAlter));
  for (const auto& c : req.Creations) {
    kafkaproto::CreateAclsResponse::AclCreationResult r;
    r.ErrorMessage = std::nullopt;
    AclBinding b;
    b.resource_type = static_cast<ResourceType>(c.ResourceType);
    b.resource_name = c.ResourceName;
    b.pattern_type = static_cast<PatternType>(c.ResourcePatternType);
    b.principal = c.Principal;
    b.host = c.Host;
    b.operation = static_cast<Operation>(c.Operation);
    b.permission = static_cast<PermissionType>(c.PermissionType);
    // Each creation gets one result, in request order. The permission check comes first, so a
    // caller without it sees 31 even for entries that are malformed.
    if (!ok) {
      r.ErrorCode = kClusterAuthorizationFailed;
      r.ErrorMessage = "Cluster authorization failed.";
    } else if (auto bad = ValidateBinding(b)) {
      r.ErrorCode = kInvalidRequest;
      r.ErrorMessage = *bad;
    } else if (Error e = Add(vci, b)) {
      // What fails here is storage, not input, so no response is sent. Entries added earlier in
      // the loop ran as separate statements and aren't undone by this return.
      return e;
    }
    resp.Results.push_back(std::move(r));
  }
  return resp;
}

Result<kafkaproto::DescribeAclsResponse> AclStore::DescribeAcls(
    const std::string& vci, const Caller& caller, const kafkaproto::DescribeAclsRequest& req) {
  kafkaproto::DescribeAclsResponse resp;
  resp.SetVersion(req.GetVersion());
  resp.ErrorMessage = std::nullopt;
  VT_ASSIGN_OR_RETURN(bool ok, Authorize(vci, caller, ResourceType::kCluster, kClusterResource,
                                         Operation::kDescribe));
  if (!ok) {
    resp.ErrorCode = kClusterAuthorizationFailed;
    resp.ErrorMessage = "Cluster authorization failed.";
    return resp;
  }
  Filter f{static_cast<ResourceType>(req.ResourceTypeFilter),
           req.ResourceNameFilter,
           static_cast<PatternType>(req.PatternTypeFilter),
           req.PrincipalFilter,
           req.HostFilter,
           static_cast<Operation>(req.Operation),
           static_cast<PermissionType>(req.PermissionType)};
  if (auto bad = ValidateFilter(f)) {
    resp.ErrorCode = kInvalidRequest;
    resp.ErrorMessage = *bad;
    return resp;
  }
  std::vector<AclBinding> all;
  {
    // The lock covers only the copying of the rows; filtering and building the response work on
    // the copy. It is taken after Authorize has returned, since Authorize locks too.
    std::lock_guard lock(mu_);
    VT_ASSIGN_OR_RETURN(all, AllLocked(vci));
  }
  for (const auto& b : all) {
    if (!FilterMatches(f, b)) continue;
    // Opens a new resource group when type, name or pattern type differs from the last one. Only
    // the last group is compared, which is enough because AllLocked returns equal resources side
    // by side.
    if (resp.Resources.empty() ||
        resp.Resources.back().ResourceType != static_cast<int8_t>(b.resource_type) ||
        resp.Resources.back().ResourceName != b.resource_name ||
        resp.Resources.back().PatternType != static_cast<int8_t>(b.pattern_type)) {
      kafkaproto::DescribeAclsResponse::DescribeAclsResource r;
      r.ResourceType = static_cast<int8_t>(b.resource_type);
      r.ResourceName = b.resource_name;
      r.PatternType = static_cast<int8_t>(b.pattern_type);
      resp.Resources.push_back(std::move(r));
    }
    kafkaproto::DescribeAclsResponse::AclDescription d;
    d.Principal = b.principal;
    d.Host = b.host;
    d.Operation = static_cast<int8_t>(b.operation);
    d.PermissionType = static_cast<int8_t>(b.permission);
    resp.Resources.back().Acls.push_back(std::move(d));
  }
  return resp;
}

Result<kafkaproto::DeleteAclsResponse> AclStore::DeleteAcls(
    const std::string& vci, const Caller& caller, const kafkaproto::DeleteAclsRequest& req) {
  kafkaproto::DeleteAclsResponse resp;
  resp.SetVersion(req.GetVersion());
  // Must come before the lock below, because Authorize takes mu_ itself.
  VT_ASSIGN_OR_RETURN(
      bool ok, Authorize(vci, caller, ResourceType::kCluster, kClusterResource, Operation::kAlter));
  std::lock_guard lock(mu_);
  // All filters share one transaction, and Commit is reached only after the last of them. A
  // refused filter doesn't stop the rest; a storage error returns before the commit.
  store::Transaction tx(&db_);
  VT_RETURN_IF_ERROR(tx.begin_error());
  for (const auto& rf : req.Filters) {
    kafkaproto::DeleteAclsResponse::DeleteAclsFilterResult r;
    r.ErrorMessage = std::nullopt;
    Filter f{static_cast<ResourceType>(rf.ResourceTypeFilter),
             rf.ResourceNameFilter,
             static_cast<PatternType>(rf.PatternTypeFilter),
             rf.PrincipalFilter,
             rf.HostFilter,
             static_cast<Operation>(rf.Operation),
             static_cast<PermissionType>(rf.PermissionType)};
    if (!ok) {
      r.ErrorCode = kClusterAuthorizationFailed;
      r.ErrorMessage = "Cluster authorization failed.";
    } else if (auto bad = ValidateFilter(f)) {
      r.ErrorCode = kInvalidRequest;
      r.ErrorMessage = *bad;
    } else {
      // Read again for each filter, so a filter sees the deletions of those before it. If two
      // filters match the same binding, only the first one reports it.
      VT_ASSIGN_OR_RETURN(auto all, AllLocked(vci));
      for (const auto& b : all) {
        if (!FilterMatches(f, b)) continue;
        // The conditions name the full primary key, so each run removes the one binding being
        // reported and nothing else.
        store::Statement st(db_.raw(),
                            "DELETE FROM acl_bindings WHERE vci = ?1 AND resource_type = ?2 AND"
                            " resource_name = ?3 AND pattern_type = ?4 AND principal = ?5 AND"
                            " host = ?6 AND operation = ?7 AND permission = ?8");
        st.Bind(1, vci).Bind(2, int64_t{static_cast<int>(b.resource_type)});
        st.Bind(3, b.resource_name).Bind(4, int64_t{static_cast<int>(b.pattern_type)});
        st.Bind(5, b.principal).Bind(6, b.host).Bind(7, int64_t{static_cast<int>(b.operation)});
        st.Bind(8, int64_t{static_cast<int>(b.permission)});
        VT_RETURN_IF_ERROR(st.Run());
        kafkaproto::DeleteAclsResponse::DeleteAclsMatchingAcl m;
        m.ErrorMessage = std::nullopt;
        m.ResourceType = static_cast<int8_t>(b.resource_type);
        m.ResourceName = b.resource_name;
        m.PatternType = static_cast<int8_t>(b.pattern_type);
        m.Principal = b.principal;
        m.Host = b.host;
        m.Operation = static_cast<int8_t>(b.operation);
        m.PermissionType = static_cast<int8_t>(b.permission);
        r.MatchingAcls.push_back(std::move(m));
      }
    }
    resp.FilterResults.push_back(std::move(r));
  }
  VT_RETURN_IF_ERROR(tx.Commit());
  return resp;
}

}  // namespace tavix::acls
