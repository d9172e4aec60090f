/*
 * Serves ACL trees and superuser answers from two bounded loading caches. A lookup enters through
 * AclCache or SuperusersCacheImpl, which pass the key to the loading cache; to fill an entry that
 * cache runs the loader built in NewAclCache or NewSuperusersCache, which starts LoadAcls or
 * LoadSuperuser. Those query the source under their own time budget, log the outcome and hand back
 * a value or a wrapped error. ACLsCacheDataFetcher is a source for both, turning control-plane
 * responses into bindings and answers. The loaders keep a bare pointer to the clock, so a clock
 * given in the settings has to outlive the cache.
 */
#include "pkg/acls/caches.h"

#include <sstream>

#include "pkg/cache/lru_cache.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"

namespace vt::acls {

namespace {

// Renders through the type's operator<<, so a key reads the same in log lines and in error texts.
template <class T>
std::string Text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Nests the request attributes in a Metadata group beside the key. They show up in the log only;
// the error texts are built from key.key alone.
logging::Attr StoreKeyAttr(const char* name, const AclLookupKey& key) {
  std::vector<logging::Attr> meta;
  for (const auto& [k, v] : key.metadata.Attributes) meta.push_back(logging::StringAttr(k, v));
  std::vector<logging::Attr> attrs;
  attrs.push_back(logging::StringAttr("Key", Text(key.key)));
  attrs.push_back(logging::GroupAttr("Metadata", std::move(meta)));
  return logging::GroupAttr(name, std::move(attrs));
}

// Returns the clock itself, not something tied to the settings, so the factories may keep its
// address after their settings parameter is gone.
core::Clock& ClockOf(const AclCacheSettings& s) {
  return s.clock != nullptr ? *s.clock : core::SystemClock();
}
core::Executor& ExecutorOf(const AclCacheSettings& s) {
  return s.executor != nullptr ? *s.executor : core::Executor::Default();
}

template <class V, class K>
std::unique_ptr<cache::Cache<V, K>> Bounded(int64_t max_entries, int64_t fallback) {
  // Zero and negative bounds both select the fallback: 0 or -5 gives 50000 with the default
  // constants, while 2 stays 2.
  auto c = cache::NewLRUCache<V, K>(max_entries > 0 ? max_entries : fallback);
  // A cache that can't be built stops the process here, as the next line takes the value out of c
  // without a further check.
  if (!c.ok()) xsync::Fatal(c.error().message());
  return std::move(*c);
}

using AclLoadingCache =
    cache::LoadingCache<AclTreePtr, AclPrincipalKey, instrumentation::RequestAttributes>;
using SuperuserLoadingCache = cache::LoadingCache<bool, AclSuperuserKey>;

// Takes its parameters by value because the coroutine frame must own them: the load can suspend at
// co_await after the loader's arguments are gone.
core::Task<cache::Loaded<AclTreePtr>> LoadAcls(std::shared_ptr<AclDBRead> source,
                                               instrumentation::Scope scope, core::Clock* clock,
                                               AclLookupKey key) {
  // Starts from the background context, so the 30 seconds are counted for this load alone and no
  // lookup's deadline shortens them.
  auto timeout = core::WithTimeout(core::Context::Background(), kAclLoadTimeout, *clock);
  core::Context ctx = timeout.first;
  auto cancel = timeout.second;
  core::Result<std::vector<AclBinding>> listed =
      co_await source->ListAcls(ctx, key.key.RsmID, key.key.VirtuaclClusterID, key.key.Principal);
  // Runs before the result is examined, so both the failure and the success path have released the
  // timeout. After this, ctx serves only for logging.
  cancel();
  cache::Loaded<AclTreePtr> out;
  if (!listed.ok()) {
    // Wrapping with %w keeps the source's error in the chain, where callers can still find it by
    // type.
    out.err =
        core::Errorf("error loading ACLs from database %v: %w", Text(key.key), listed.error());
    scope.Logger().Error(ctx, "error loading ACLs", StoreKeyAttr("acl_store_key", key),
                         logging::Error(out.err));
    co_return out;
  }
  // An empty list is a valid answer and builds an empty tree, so a principal without ACLs is
  // cached like the others.
  auto tree = std::make_shared<const AclTree>(AclTree::Build(*listed));
  // Logged before the tree is moved into out. The count is of bindings, not tree entries: three
  // bindings over two patterns log 3, though the tree's length is 2.
  scope.Logger().Info(ctx, "successfully loaded ACLs", StoreKeyAttr("acl_store_key", key),
                      logging::StringAttr("acls", tree->String()),
                      logging::IntAttr("num_acl_entries", static_cast<int64_t>(listed->size())));
  out.value = std::move(tree);
  // Set even for an empty tree; AclCache::Get reports a successful load without it as an invariant
  // violation.
  out.exists = true;
  co_return out;
}

// Follows the same steps as LoadAcls, but passes on the source's exists flag instead of forcing it
// to true.
core::Task<cache::Loaded<bool>> LoadSuperuser(std::shared_ptr<SuperuserReadStore> source,
                                              instrumentation::Scope scope, core::Clock* clock,
                                              AclSuperuserKey key) {
  auto timeout = core::WithTimeout(core::Context::Background(), kAclLoadTimeout, *clock);
  core::Context ctx = timeout.first;
  auto cancel = timeout.second;
  core::Result<SuperuserAnswer> answer = co_await source->IsClusterSuperuser(
      ctx, key.TenantID, key.VirtualClusterID, key.Username, key.UsernameIsMTLS);
  cancel();
  cache::Loaded<bool> out;
  if (!answer.ok()) {
    out.err =
        core::Errorf("error loading superusers from database %v: %w", Text(key), answer.error());
    scope.Logger().Error(ctx, "error loading superusers",
                         logging::StringAttr("superusers_store_key", Text(key)),
                         logging::Error(out.err));
    co_return out;
  }
  scope.Logger().Info(ctx, "successfully loaded superusers",
                      logging::StringAttr("superusers_store_key", Text(key)),
                      logging::BoolAttr("is_superuser", answer->is_superuser));
  out.value = answer->is_superuser;
  out.exists = answer->exists;
  co_return out;
}

class AclCache final : public AclBTreeCache {
 public:
  explicit AclCache(std::shared_ptr<AclLoadingCache> c) : c_(std::move(c)) {}

  core::Task<core::Result<cache::Entry<AclTreePtr>>> Get(core::Context ctx,
                                                         AclLookupKey key) override {
    // The result is a tuple of entry, exists flag and error. The error is tested first, so that a
    // failed load is reported as such and not as a missing entry.
    AclLoadingCache::Lookup r = co_await c_->Get(ctx, std::move(key));
    if (std::get<2>(r)) co_return core::Errorf("error loading ACLs from cache: %w", std::get<2>(r));
    if (!std::get<1>(r)) {
      co_return xerrors::NewInvariantViolation(
          core::Error("ACLs cache returned not exist which should never happen"));
    }
    co_return std::get<0>(r);
  }

 private:
  std::shared_ptr<AclLoadingCache> c_;
};

class SuperusersCacheImpl final : public SuperusersCache {
 public:
  explicit SuperusersCacheImpl(std::shared_ptr<SuperuserLoadingCache> c) : c_(std::move(c)) {}

  // Has three outcomes: an error, a user the source does not know (false flag, no error), or an
  // entry with its answer. Callers must check the error before reading the flag.
  core::Task<Lookup> Get(core::Context ctx, AclSuperuserKey key) override {
    // The metadata stays at its default, since superuser lookups carry no request attributes.
    cache::Key<AclSuperuserKey> k;
    k.key = std::move(key);
    SuperuserLoadingCache::Lookup r = co_await c_->Get(ctx, std::move(k));
    if (std::get<2>(r)) {
      co_return Lookup{cache::Entry<bool>{}, false,
                       core::Errorf("error loading superusers from cache: %w", std::get<2>(r))};
    }
    if (!std::get<1>(r)) co_return Lookup{cache::Entry<bool>{}, false, core::Error()};
    co_return Lookup{std::get<0>(r), true, core::Error()};
  }

 private:
  std::shared_ptr<SuperuserLoadingCache> c_;
};

// The control plane's enumerations are open: a value that does not fit the eight-bit code is
// UNKNOWN rather than wrapped onto another code.
template <class Code>
Code CodeOf(int value) {
  // The range check comes before the narrowing cast. Cast alone, 300 would become 44 and -1 would
  // become 255; here both give 0. A value such as 200 fits and is kept, whether or not the
  // enumeration names it.
  return value < 0 || value > 0xff ? Code{0} : static_cast<Code>(static_cast<uint8_t>(value));
}

}  // namespace

// Keeps the bindings in the order of the response and relies on the control plane to narrow them
// to the principal.
core::Task<core::Result<std::vector<AclBinding>>> ACLsCacheDataFetcher::ListAcls(
    core::Context ctx, ids::RSMID /*rsm*/, ids::VirtualClusterID /*vci*/, std::string principal) {
  streampb::ListACLsRequest req;
  req.set_principal(principal);
  core::Result<streampb::ListACLsResponse> resp = co_await Stream->ListACLs(ctx, req);
  if (!resp.ok()) co_return core::Errorf("error listing ACLs from backend: %w", resp.error());
  std::vector<AclBinding> out;
  out.reserve(resp->acls_size());
  for (const streampb::ACL& a : resp->acls()) {
    AclBinding b;
    b.Pattern.ResourceType = CodeOf<ResourceType>(a.resource_type());
    b.Pattern.Name = a.resource_name();
    b.Pattern.PatternType = CodeOf<PatternType>(a.pattern_type());
    b.Entry.Principal = a.principal();
    b.Entry.Host = a.host();
    b.Entry.Operation = CodeOf<OperationType>(a.operation());
    b.Entry.PermissionType = CodeOf<PermissionType>(a.permission_type());
    out.push_back(std::move(b));
  }
  co_return out;
}

// Tenant and cluster are not sent, yet they remain part of the cache key, so lookups that differ
// only in those load separately.
core::Task<core::Result<SuperuserAnswer>> ACLsCacheDataFetcher::IsClusterSuperuser(
    core::Context ctx, ids::TenantID /*tenant*/, ids::VirtualClusterID /*vci*/,
    std::string username, bool is_mtls) {
  streampb::ListClusterSuperusersRequest req;
  req.set_username(username);
  // The same name can be asked for as a certificate name or a SASL name, so the kind has to travel
  // with it.
  req.set_username_type(is_mtls ? streampb::MTLS : streampb::SASL);
  core::Result<streampb::ListClusterSuperusersResponse> resp =
      co_await Stream->ListClusterSuperusers(ctx, req);
  if (!resp.ok()) {
    co_return core::Errorf("error listing cluster superuser from backend: %w", resp.error());
  }
  // The response holds just a yes or no, so each successful call counts as existing and a "no" is
  // cached as an answer.
  co_return SuperuserAnswer{resp->is_cluster_superuser(), true};
}

std::shared_ptr<AclBTreeCache> NewAclCache(const instrumentation::Scope& scope,
                                           std::shared_ptr<AclDBRead> source,
                                           cache::LoadingCacheOptions options,
                                           AclCacheSettings settings) {
  options.Name = "acls";
  core::Clock* clock = &ClockOf(settings);
  instrumentation::Scope s = scope;
  // A plain lambda, not a coroutine: it copies its captures and the key into LoadAcls's frame. The
  // lookup's context is dropped, so a caller that gives up does not cancel the load through it.
  AclLoadingCache::Loader loader = [source, s, clock](core::Context, const AclLookupKey& key) {
    return LoadAcls(source, s, clock, key);
  };
  // Entries are stored under AclPrincipalKey alone, while lookups use AclLookupKey, so the request
  // attributes reach the loader without becoming part of an entry's identity.
  auto c = AclLoadingCache::New(Bounded<AclLoadingCache::FutureT, AclPrincipalKey>(
                                    settings.max_entries, kDefaultMaxAclCacheEntries),
                                std::move(loader), scope, std::move(options), *clock,
                                ExecutorOf(settings));
  return std::make_shared<AclCache>(std::move(c));
}

std::shared_ptr<SuperusersCache> NewSuperusersCache(const instrumentation::Scope& scope,
                                                    std::shared_ptr<SuperuserReadStore> source,
                                                    cache::LoadingCacheOptions options,
                                                    AclCacheSettings settings) {
  options.Name = "superusers";
  core::Clock* clock = &ClockOf(settings);
  instrumentation::Scope s = scope;
  // Unwraps k.key, as the loader needs no metadata; the context is dropped as in NewAclCache.
  SuperuserLoadingCache::Loader loader = [source, s, clock](core::Context,
                                                            const cache::Key<AclSuperuserKey>& k) {
    return LoadSuperuser(source, s, clock, k.key);
  };
  auto c = SuperuserLoadingCache::New(Bounded<SuperuserLoadingCache::FutureT, AclSuperuserKey>(
                                          settings.max_entries, kDefaultMaxSuperusersCacheEntries),
                                      std::move(loader), scope, std::move(options), *clock,
                                      ExecutorOf(settings));
  return std::make_shared<SuperusersCacheImpl>(std::move(c));
}

}  // namespace vt::acls
