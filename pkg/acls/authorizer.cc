/*
 * Decides whether a client may perform an operation, either on one named resource or on at least
 * one resource of a type. Both decisions first settle the cases that need no ACLs, then load three
 * trees (the client's own principal, User:* and User:) and walk them. The single-resource path
 * asks the allow-everyone setting only when no entry covered the resource, while the by-type path
 * collects names into sets and asks it unless the literal * is denied. Failed lookups travel up as
 * errors to Mapped, which leaves authorized false.
 */
#include "pkg/acls/authorizer.h"

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/pb/config_values.h"

namespace vt::acls {

namespace {

using kafka::types::KafkaError;

constexpr std::string_view kWildcardPrincipal = "User:*";
constexpr std::string_view kEmptyPrincipal = "User:";
constexpr std::string_view kWildcard = "*";

using Trees = std::array<AclTreePtr, 3>;

AuthorizeResult Allowed() {
  AuthorizeResult r;
  r.authorized = true;
  return r;
}

// The default result has authorized false and neither kafka_error nor err, which is what sets a
// plain ACL denial apart from a failure.
AuthorizeResult Denied() { return AuthorizeResult{}; }

// A failure carrying a control-plane error becomes that error's Kafka error; any other stays
// a failed decision.
AuthorizeResult Mapped(const core::Error& err) {
  auto mapped = kafka::types::VyreToKafkaError(err);
  AuthorizeResult r;
  if (mapped.first) {
    r.kafka_error = *mapped.first;
  } else {
    r.err = mapped.second;
  }
  return r;
}

const streampb::ClusterConfiguration* ConfigOf(
    const std::shared_ptr<const streampb::DescribeClusterResponse>& d) {
  // A missing response and a missing configuration both become null. Otherwise the result points
  // into the response, so the caller has to hold its shared_ptr while using it.
  if (!d || !d->has_configuration()) return nullptr;
  return &d->configuration();
}

// Principal and host must both match, each by exact text or through its own wildcard. User: is not
// a wildcard here, so an entry under it does not match a client such as User:a.
bool PrincipalAndHostMatch(const AccessControlEntry& e, const AuthorizableRequestContext& rc) {
  return (e.Principal == rc.KafkaPrincipal || e.Principal == kWildcardPrincipal) &&
         (e.Host == rc.ClientAddress || e.Host == kWildcard);
}

// Implication runs one way and serves allows only: holding kRead grants kDescribe, but holding
// kDescribe does not grant kRead. DenyAclExists does not call this, so a deny of kRead leaves
// kDescribe open.
bool Grants(OperationType held, OperationType requested) {
  if (held == OperationType::kAll || held == requested) return true;
  switch (requested) {
    case OperationType::kDescribe:
      return held == OperationType::kRead || held == OperationType::kWrite ||
             held == OperationType::kDelete || held == OperationType::kAlter;
    case OperationType::kDescribeConfigs:
      return held == OperationType::kAlterConfigs;
    default:
      return false;
  }
}

bool DenyAclExists(const std::vector<AclBinding>& bindings, const AuthorizableRequestContext& rc,
                   OperationType op) {
  for (const AclBinding& b : bindings) {
    if (b.Entry.PermissionType != PermissionType::kDeny) continue;
    if (!PrincipalAndHostMatch(b.Entry, rc)) continue;
    if (b.Entry.Operation == OperationType::kAll || b.Entry.Operation == op) return true;
  }
  return false;
}

bool AllowAclExists(const std::vector<AclBinding>& bindings, const AuthorizableRequestContext& rc,
                    OperationType op) {
  for (const AclBinding& b : bindings) {
    if (b.Entry.PermissionType != PermissionType::kAllow) continue;
    if (!PrincipalAndHostMatch(b.Entry, rc)) continue;
    if (Grants(b.Entry.Operation, op)) return true;
  }
  return false;
}

// kNoMatch means that no entry covered the resource, and it alone lets the allow-everyone setting
// decide. kNotAllowed means that some entry covered it but none granted the operation.
enum class Verdict { kNoMatch, kAllowed, kDenied, kNotAllowed };

// The literal and prefixed phases over the three trees. Pure, so decisions share trees freely.
Verdict Decide(const Trees& trees, const AuthorizableRequestContext& rc, const Operation& op) {
  bool no_match = true;
  bool allow_found = false;
  // Returns false on a deny, which ends the whole decision. An allow is only remembered, because a
  // later entry or tree may still deny. no_match is cleared before the bindings are read, so an
  // entry for another host or operation also counts as covering the resource.
  auto consider = [&](const AclCacheEntry& e) {
    no_match = false;
    if (DenyAclExists(e.entries, rc, op.Operation)) return false;
    if (!allow_found) allow_found = AllowAclExists(e.entries, rc, op.Operation);
    return true;
  };

  const ResourceType rt = op.Pattern.ResourceType;
  const std::string& name = op.Pattern.Name;
  std::array<ResourcePattern, 2> literals;
  // The literal * covers all names of the type. A request for a resource itself named * looks the
  // same entry up twice, which does not change the verdict.
  literals[0] = ResourcePattern{rt, std::string(kWildcard), PatternType::kLiteral};
  literals[1] = ResourcePattern{rt, name, PatternType::kLiteral};
  for (const ResourcePattern& p : literals) {
    for (const AclTreePtr& t : trees) {
      if (const AclCacheEntry* e = t->Find(p); e != nullptr && !consider(*e)) {
        return Verdict::kDenied;
      }
    }
  }

  if (!name.empty()) {
    // A non-empty prefix that covers the name shares its first character, so for "abc" the scan
    // can begin at "a". An empty name has no first character and skips this phase. The kUnknown
    // bound must not sort after a kPrefixed entry of the same name, or a one-letter prefix would
    // be passed over.
    ResourcePattern from{rt, name.substr(0, 1), PatternType::kUnknown};
    for (const AclTreePtr& t : trees) {
      bool denied = false;
      t->AscendGreaterOrEqual(from, [&](const AclCacheEntry& e) {
        if (e.pattern.ResourceType != rt) return false;
        // A miss does not end the scan, since entries that do not cover the name can lie between
        // two that do: for "abc", the literal "aa" sits between the prefixes "a" and "ab". The
        // walk ends at another resource type or at a deny.
        if (e.pattern.PatternType != PatternType::kPrefixed ||
            !std::string_view(name).starts_with(e.pattern.Name)) {
          return true;
        }
        if (!consider(e)) {
          // Returning false stops this tree alone; the flag carries the deny out of the callback
          // so that the remaining trees are skipped too.
          denied = true;
          return false;
        }
        return true;
      });
      if (denied) return Verdict::kDenied;
    }
  }

  // Denials have already returned by this point, so a remembered allow can stand.
  if (allow_found) return Verdict::kAllowed;
  if (no_match) return Verdict::kNoMatch;
  return Verdict::kNotAllowed;
}

// Names gathered across all three trees. Literals and prefixes are kept apart because
// SomeResourceAllowed lets a denied prefix cancel longer names, but a denied literal only the
// equal allowed literal.
struct NameSets {
  std::set<std::string> allowed_literals, allowed_prefixes, denied_literals, denied_prefixes;
};

// Probes each binding with two principals, two hosts and two operations, that is eight allow and
// eight deny combinations. The implications in Grants are not applied: a request for kDescribe is
// probed as kDescribe and kAll, not as kRead.
void UpdatePermissionsMaps(const AclCacheEntry& e, const AuthorizableRequestContext& rc,
                           OperationType op, NameSets& sets) {
  const bool literal = e.pattern.PatternType == PatternType::kLiteral;
  const bool prefixed = e.pattern.PatternType == PatternType::kPrefixed;
  if (!literal && !prefixed) return;
  const std::array<std::string, 2> principals = {rc.KafkaPrincipal,
                                                 std::string(kWildcardPrincipal)};
  const std::array<std::string, 2> hosts = {rc.ClientAddress, std::string(kWildcard)};
  const std::array<OperationType, 2> ops = {op, OperationType::kAll};
  for (const AclBinding& b : e.entries) {
    for (const std::string& p : principals) {
      for (const std::string& h : hosts) {
        for (OperationType o : ops) {
          if (b.Entry.Matches(AccessControlEntry{p, h, o, PermissionType::kAllow})) {
            (literal ? sets.allowed_literals : sets.allowed_prefixes).insert(e.pattern.Name);
          }
          if (b.Entry.Matches(AccessControlEntry{p, h, o, PermissionType::kDeny})) {
            (literal ? sets.denied_literals : sets.denied_prefixes).insert(e.pattern.Name);
          }
        }
      }
    }
  }
}

// An equal name counts as covered: the denied prefix "t" covers both "t" and "t1". A denied empty
// prefix covers all names.
bool HasDeniedPrefixOf(const NameSets& s, const std::string& name) {
  for (const std::string& d : s.denied_prefixes) {
    if (std::string_view(name).starts_with(d)) return true;
  }
  return false;
}

// Steps after the ALLOW_EVERYONE_IF_NO_ACL_FOUND check, when something was denied.
bool SomeResourceAllowed(const NameSets& s) {
  if (s.denied_literals.empty() && s.denied_prefixes.empty()) {
    return !s.allowed_literals.empty() || !s.allowed_prefixes.empty();
  }
  // An allowed literal survives if neither its own name nor a prefix of it is denied. With "t1"
  // and "u1" allowed and the prefix "t" denied, "t1" is cancelled and "u1" makes the answer true.
  for (const std::string& a : s.allowed_literals) {
    if (!s.denied_literals.contains(a) && !HasDeniedPrefixOf(s, a)) return true;
  }
  // Only an equal or shorter denied prefix cancels an allowed one. An allowed "p" survives a
  // denied prefix "p1", since a name such as "p2" stays open.
  for (const std::string& a : s.allowed_prefixes) {
    if (!HasDeniedPrefixOf(s, a)) return true;
  }
  return false;
}

class AclAuthorizerInMemory final : public AclAuthorizer {
 public:
  AclAuthorizerInMemory(instrumentation::Scope scope, std::shared_ptr<AclBTreeCache> cache,
                        std::shared_ptr<ClusterCache> cluster,
                        std::shared_ptr<SuperusersCache> superusers)
      : scope_(std::move(scope)),
        cache_(std::move(cache)),
        cluster_(std::move(cluster)),
        superusers_(std::move(superusers)) {}

  core::Task<core::Result<bool>> AreACLsEnabled(core::Context ctx,
                                                AuthorizableRequestContext rc) override {
    auto d = co_await cluster_->Get(ctx, rc.RSMID, rc.VirtualClusterID, rc.RequestAttrs);
    // The %w wrapping has to stay, because Mapped looks for a control-plane error beneath the
    // added text.
    if (!d.ok()) co_return core::Errorf("error querying cluster configuration: %w", d.error());
    co_return stream::pb::ACLsEnabled(ConfigOf(*d));
  }

  // The arguments are taken by value so that the coroutine frame owns them; references could
  // dangle once the task suspends.
  core::Task<AuthorizeResult> Authorize(core::Context ctx, instrumentation::Scope scope,
                                        AuthorizableRequestContext rc, Operation op) override {
    std::optional<AuthorizeResult> pre = co_await PreValidationAndAuthorization(ctx, scope, rc);
    if (pre) co_return *pre;
    core::Result<Trees> trees = co_await GetCachesForPrincipal(ctx, rc);
    if (!trees.ok()) {
      scope.Logger().Error(ctx, "error querying acls for principal", RequestContextAttr(rc),
                           OperationAttr(op), logging::Error(trees.error()));
      co_return Mapped(trees.error());
    }
    Verdict v = Decide(*trees, rc, op);
    if (v == Verdict::kAllowed) co_return Allowed();
    if (v != Verdict::kNoMatch) co_return Denied();
    core::Result<bool> everyone = co_await IsEmptyAclAndAuthorized(ctx, rc);
    if (!everyone.ok()) {
      scope.Logger().Error(ctx, "error determining if empty acls is authorized",
                           RequestContextAttr(rc), OperationAttr(op),
                           logging::Error(everyone.error()));
      co_return Mapped(everyone.error());
    }
    AuthorizeResult r;
    r.authorized = *everyone;
    co_return r;
  }

  core::Task<AuthorizeResult> AuthorizeByResourceType(core::Context ctx,
                                                      instrumentation::Scope scope,
                                                      AuthorizableRequestContext rc,
                                                      OperationType op,
                                                      ResourceType resource_type) override {
    std::optional<AuthorizeResult> pre = co_await PreValidationAndAuthorization(ctx, scope, rc);
    if (pre) co_return *pre;
    logging::Attr op_attr = logging::StringAttr("operation", std::string(OperationName(op)));
    core::Result<Trees> trees = co_await GetCachesForPrincipal(ctx, rc);
    if (!trees.ok()) {
      scope.Logger().Error(ctx, "error querying acls for principal", RequestContextAttr(rc),
                           op_attr, logging::Error(trees.error()));
      co_return Mapped(trees.error());
    }
    NameSets sets;
    // Only the type is set, so this bound must sort no later than the real entries of that type.
    // The scan stops at the first entry of another type and so relies on one type's entries being
    // adjacent.
    ResourcePattern from;
    from.ResourceType = resource_type;
    for (const AclTreePtr& t : *trees) {
      t->AscendGreaterOrEqual(from, [&](const AclCacheEntry& e) {
        if (e.pattern.ResourceType != resource_type) return false;
        UpdatePermissionsMaps(e, rc, op, sets);
        return true;
      });
    }
    // A denied literal * closes the whole type. This check has to come before the allow-everyone
    // setting, which would otherwise grant the request.
    if (sets.denied_literals.contains(std::string(kWildcard))) co_return Denied();
    // Unlike in Authorize, the setting is asked even when entries were found: a deny on one name
    // leaves other names of the type open to everyone.
    core::Result<bool> everyone = co_await IsEmptyAclAndAuthorized(ctx, rc);
    if (!everyone.ok()) {
      scope.Logger().Error(ctx, "error determining if empty acls is authorized",
                           RequestContextAttr(rc), op_attr, logging::Error(everyone.error()));
      co_return Mapped(everyone.error());
    }
    if (*everyone) co_return Allowed();
    AuthorizeResult r;
    r.authorized = SomeResourceAllowed(sets);
    co_return r;
  }

 private:
  // An answer when the ACLs need not be consulted, none to go on to them.
  core::Task<std::optional<AuthorizeResult>> PreValidationAndAuthorization(
      core::Context ctx, instrumentation::Scope scope, AuthorizableRequestContext rc) {
    // This check comes before validation, so with ACLs off even a context with an empty principal
    // is allowed.
    core::Result<bool> enabled = co_await AreACLsEnabled(ctx, rc);
    if (!enabled.ok()) {
      core::Error err =
          core::Errorf("error determining if cluster acls are enabled: %w", enabled.error());
      scope.Logger().Error(ctx, "error determining if cluster acls are enabled",
                           RequestContextAttr(rc), logging::Error(err));
      co_return Mapped(err);
    }
    if (!*enabled) co_return Allowed();

    if (core::Error invalid = rc.Validate()) {
      scope.Logger().Error(ctx, "error validating request context", RequestContextAttr(rc),
                           logging::Error(invalid));
      AuthorizeResult r;
      r.kafka_error = kafka::types::ErrSaslAuthenticationFailed.WithSubError(invalid.message());
      co_return r;
    }

    // The mTLS name wins when both names are set. The pipeline prefix counts only for SASL names,
    // so a certificate name that happens to start with it still goes through the superuser and ACL
    // checks.
    const bool is_mtls = !rc.MTLSUsername.empty();
    const std::string& user = is_mtls ? rc.MTLSUsername : rc.SASLCredentialsUsername;
    if (!is_mtls && std::string_view(user).starts_with(kPipelineUsernamePrefix)) {
      co_return Allowed();
    }

    AclSuperuserKey key;
    key.Username = user;
    key.UsernameIsMTLS = is_mtls;
    key.TenantID = rc.TenantID;
    key.VirtualClusterID = rc.VirtualClusterID;
    SuperusersCache::Lookup found = co_await superusers_->Get(ctx, key);
    if (const core::Error& err = std::get<2>(found)) {
      scope.Logger().Error(ctx, "error querying superusers", RequestContextAttr(rc),
                           logging::Error(err));
      co_return Mapped(err);
    }
    // Both the found flag and the cached value must be true. A name without an entry goes on to
    // the ACLs instead of passing as a superuser.
    if (std::get<1>(found) && std::get<0>(found).value) co_return Allowed();
    co_return std::nullopt;
  }

  core::Task<core::Result<Trees>> GetCachesForPrincipal(core::Context ctx,
                                                        AuthorizableRequestContext rc) {
    static const std::shared_ptr<const AclTree> kEmptyTree = std::make_shared<const AclTree>();
    // The position in this array also selects the error text in the switch below, so the two must
    // change together. The lookups run one after another, and the first failure ends the load
    // without returning partial trees.
    std::array<std::string, 3> principals;
    principals[0] = rc.KafkaPrincipal;
    principals[1] = std::string(kWildcardPrincipal);
    principals[2] = std::string(kEmptyPrincipal);
    Trees out;
    for (size_t i = 0; i < principals.size(); ++i) {
      AclLookupKey key;
      key.key.Principal = principals[i];
      key.key.RsmID = rc.RSMID;
      key.key.VirtuaclClusterID = rc.VirtualClusterID;
      key.metadata = rc.RequestAttrs;
      core::Result<cache::Entry<AclTreePtr>> got = co_await cache_->Get(ctx, std::move(key));
      if (!got.ok()) {
        switch (i) {
          case 0:
            co_return core::Errorf("error loading cache for principal: %w", got.error());
          case 1:
            co_return core::Errorf("error loading cache for wildcard: %w", got.error());
          default:
            co_return core::Errorf("error loading cache for empty: %w", got.error());
        }
      }
      // A null tree is replaced by the shared empty one, because the decision code dereferences
      // all three trees unchecked.
      out[i] = got->value ? got->value : kEmptyTree;
    }
    co_return out;
  }

  // Reads the setting and nothing else; whether ACL entries were absent is for the caller to
  // establish.
  core::Task<core::Result<bool>> IsEmptyAclAndAuthorized(core::Context ctx,
                                                         AuthorizableRequestContext rc) {
    auto d = co_await cluster_->Get(ctx, rc.RSMID, rc.VirtualClusterID, rc.RequestAttrs);
    if (!d.ok()) {
      co_return core::Errorf(
          "error retriving cluster configuration to check 'allow.everyone.if.no.acl.found': %w",
          d.error());
    }
    co_return stream::pb::AllowEveryoneIfNoACLFound(ConfigOf(*d));
  }

  instrumentation::Scope scope_;
  std::shared_ptr<AclBTreeCache> cache_;
  std::shared_ptr<ClusterCache> cluster_;
  std::shared_ptr<SuperusersCache> superusers_;
};

}  // namespace

// The cache, cluster and superusers pointers must not be null, as decisions dereference them
// without a check.
std::shared_ptr<AclAuthorizer> NewAclAuthorizerInMemory(
    const instrumentation::Scope& scope, std::shared_ptr<AclBTreeCache> cache,
    std::shared_ptr<ClusterCache> cluster, std::shared_ptr<SuperusersCache> superusers) {
  return std::make_shared<AclAuthorizerInMemory>(scope, std::move(cache), std::move(cluster),
                                                 std::move(superusers));
}

}  // namespace vt::acls
