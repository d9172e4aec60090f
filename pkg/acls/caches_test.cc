/*
 * Runs both caches against a fake control plane and a fake clock, checking what is loaded, kept,
 * refreshed and evicted. Lookups go through the real ACLsCacheDataFetcher, so the conversion of
 * wire codes and the wrapping of errors are covered too. FakeControlPlane records each request,
 * and the tests tell a cache hit from a load by the number of recorded calls. Tests set its
 * answers or its failure first and then look up; time passes for the cache when a test advances
 * the clock. A last test drives the stream client adapter without a cache.
 */
#include "pkg/acls/caches.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::acls {
namespace {

using core::Task;

// Polls about once a millisecond, up to 5000 times, so a condition that never holds fails after at
// least five seconds. The last call covers a change made during the final sleep.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Builds one wire ACL. The host is fixed to "*", which is what the expected entries contain.
streampb::ACL Acl(streampb::ACL::ResourceType rt, std::string name,
                  streampb::ACL::ResourcePatternType pt, std::string principal,
                  streampb::ACL::Operation op, streampb::ACL::PermissionType perm) {
  streampb::ACL a;
  a.set_resource_type(rt);
  a.set_resource_name(std::move(name));
  a.set_pattern_type(pt);
  a.set_principal(std::move(principal));
  a.set_host("*");
  a.set_operation(op);
  a.set_permission_type(perm);
  return a;
}

// Answers from acls_ or fails with fail_ when that is set. Neither method awaits anything, so the
// lock is not held across a suspension.
class FakeControlPlane final : public AclsControlPlane {
 public:
  Task<core::Result<streampb::ListACLsResponse>> ListACLs(
      core::Context, const streampb::ListACLsRequest& req) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so failed calls are counted as well.
    acl_calls_.push_back(req.principal());
    if (fail_) co_return fail_;
    streampb::ListACLsResponse resp;
    for (const auto& a : acls_) {
      // Filters by principal as the caches expect of the control plane; the fetcher does no
      // filtering of its own.
      if (a.principal() == req.principal()) *resp.add_acls() = a;
    }
    co_return resp;
  }
  Task<core::Result<streampb::ListClusterSuperusersResponse>> ListClusterSuperusers(
      core::Context, const streampb::ListClusterSuperusersRequest& req) override {
    std::lock_guard lock(mu_);
    su_calls_.push_back(req);
    if (fail_) co_return fail_;
    streampb::ListClusterSuperusersResponse resp;
    // Only "root" is a superuser, whatever the name type, so the type shows solely in the recorded
    // request.
    resp.set_is_cluster_superuser(req.username() == "root");
    co_return resp;
  }
  // Returns a copy made under the lock, because a background refresh may append while a test is
  // polling.
  std::vector<std::string> AclCalls() {
    std::lock_guard lock(mu_);
    return acl_calls_;
  }

  std::mutex mu_;
  std::vector<streampb::ACL> acls_;
  core::Error fail_;
  std::vector<std::string> acl_calls_;
  std::vector<streampb::ListClusterSuperusersRequest> su_calls_;
};

cache::LoadingCacheOptions Refreshing() {
  cache::LoadingCacheOptions o;
  // The factories overwrite this name with their own.
  o.Name = "ignored";
  o.RefreshPolicy.Enabled = true;
  // Tests that want a refresh have to advance the clock past these 60 seconds.
  o.RefreshPolicy.RefreshAfter = std::chrono::seconds(60);
  o.RefreshPolicy.MaxConcurrency = 4;
  return o;
}

class AclCacheTest : public ::testing::Test {
 protected:
  // Leaves the executor unset, so the default one is used. With max_entries at 0 the cache takes
  // its default bound.
  std::shared_ptr<AclBTreeCache> Make(int64_t max_entries = 0) {
    AclCacheSettings s;
    s.max_entries = max_entries;
    s.clock = &clock_;
    return NewAclCache(scope_, std::make_shared<ACLsCacheDataFetcher>(cp_), Refreshing(), s);
  }
  // Runs the lookup to completion and returns its result. RsmID stays empty, which is why it
  // prints as nothing in the expected error text.
  core::Result<cache::Entry<AclTreePtr>> Get(const std::shared_ptr<AclBTreeCache>& c,
                                             std::string principal,
                                             std::map<std::string, std::string> attrs = {}) {
    AclLookupKey k;
    k.key.Principal = std::move(principal);
    k.key.VirtuaclClusterID = ids::VirtualClusterID("vci_a");
    k.metadata.Attributes = std::move(attrs);
    return core::RunSync(c->Get(core::Context::Background(), k));
  }

  // The caches keep a pointer to this clock. Each test's cache is a local of the test body and so
  // is gone before the fixture's members.
  core::FakeClock clock_;
  instrumentation::Scope scope_{logging::Logger(), nullptr, nullptr};
  std::shared_ptr<FakeControlPlane> cp_ = std::make_shared<FakeControlPlane>();
};

TEST_F(AclCacheTest, EmptyTreeCachedUntilRefresh) {
  auto c = Make();
  auto r = Get(c, "User:nobody");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // No ACLs gives a tree of length 0, not a null pointer.
  ASSERT_TRUE(r->value);
  EXPECT_EQ(r->value->Len(), 0u);
  ASSERT_TRUE(Get(c, "User:nobody").ok());
  // The second lookup was answered from the cache, so the empty result was kept.
  EXPECT_EQ(cp_->AclCalls().size(), 1u);

  // 61 seconds is just past the 60-second refresh age.
  clock_.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(Get(c, "User:nobody").ok());
  // The lookup above can return before the refresh has reached the control plane, so the second
  // call is awaited by polling.
  EXPECT_TRUE(Eventually([&] { return cp_->AclCalls().size() == 2; }));
}

TEST_F(AclCacheTest, BuildsTreeFromAnswerInOrder) {
  using A = streampb::ACL;
  // The prefixed pattern comes first and the two literal bindings follow, so the expected order of
  // patterns differs from that of the answer. The "User:b" group is there to be left out.
  cp_->acls_ = {
      Acl(A::TOPIC, "t", A::PREFIXED, "User:a", A::READ, A::ALLOW),
      Acl(A::TOPIC, "t", A::LITERAL, "User:a", A::WRITE, A::DENY),
      Acl(A::TOPIC, "t", A::LITERAL, "User:a", A::READ, A::ALLOW),
      Acl(A::GROUP, "g", A::LITERAL, "User:b", A::READ, A::ALLOW),
  };
  auto c = Make();
  auto r = Get(c, "User:a");
  ASSERT_TRUE(r.ok());
  const AclTree& t = *r->value;
  // Three bindings match "User:a", but two share the literal pattern "t", which leaves two tree
  // entries.
  ASSERT_EQ(t.Len(), 2u);
  EXPECT_EQ(t.Entries()[0].pattern,
            (ResourcePattern{ResourceType::kTopic, "t", PatternType::kLiteral}));
  // Within the literal pattern the DENY on WRITE stays ahead of the ALLOW on READ, as in the
  // answer.
  ASSERT_EQ(t.Entries()[0].entries.size(), 2u);
  EXPECT_EQ(t.Entries()[0].entries[0].Entry,
            (AccessControlEntry{"User:a", "*", OperationType::kWrite, PermissionType::kDeny}));
  EXPECT_EQ(t.Entries()[0].entries[1].Entry.Operation, OperationType::kRead);
  EXPECT_EQ(t.Entries()[1].pattern.PatternType, PatternType::kPrefixed);
  EXPECT_EQ(cp_->AclCalls(), (std::vector<std::string>{"User:a"}));
}

// Codes beyond eight bits name nothing: they must not wrap onto ALL, DENY or ALLOW.
TEST_F(AclCacheTest, CodesBeyondEightBitsAreUnknown) {
  using A = streampb::ACL;
  A wide = Acl(A::TOPIC, "t", A::LITERAL, "User:a", A::READ, A::ALLOW);
  // Adding 256 leaves the low byte unchanged, so a bare cast to eight bits would give back the
  // named code.
  wide.set_resource_type(static_cast<A::ResourceType>(256 + A::TOPIC));
  wide.set_pattern_type(static_cast<A::ResourcePatternType>(256 + A::LITERAL));
  wide.set_operation(static_cast<A::Operation>(256 + A::ALL));
  // Goes below zero instead, to cover the lower end of the range check; its low byte is still that
  // of ALLOW.
  wide.set_permission_type(static_cast<A::PermissionType>(-256 + A::ALLOW));
  A narrow = Acl(A::TOPIC, "t", A::LITERAL, "User:a", A::READ, A::DENY);
  narrow.set_operation(static_cast<A::Operation>(200));
  cp_->acls_ = {wide, narrow};
  auto c = Make();
  auto r = Get(c, "User:a");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The two bindings end up under different patterns, so they are gathered from all tree entries.
  std::vector<AclBinding> got;
  for (const AclCacheEntry& e : r->value->Entries()) {
    got.insert(got.end(), e.entries.begin(), e.entries.end());
  }
  ASSERT_EQ(got.size(), 2u);
  // Tells the two apart by DENY, which only the narrow one has. Had the wide one wrapped onto
  // ALLOW, it would still be picked correctly and fail the checks below.
  const AclBinding* w = got[0].Entry.PermissionType == PermissionType::kDeny ? &got[1] : &got[0];
  const AclBinding* n = w == &got[0] ? &got[1] : &got[0];
  EXPECT_EQ(w->Pattern.ResourceType, ResourceType::kUnknown);
  EXPECT_EQ(w->Pattern.PatternType, PatternType::kUnknown);
  EXPECT_EQ(w->Entry.Operation, OperationType::kUnknown);
  EXPECT_EQ(w->Entry.PermissionType, PermissionType::kUnknown);
  // An eight-bit code without a name is kept as it came.
  EXPECT_EQ(static_cast<int>(n->Entry.Operation), 200);
  EXPECT_EQ(n->Entry.PermissionType, PermissionType::kDeny);
}

// The attributes travel in the key's metadata, which is not part of AclPrincipalKey, so the second
// lookup finds the first one's entry.
TEST_F(AclCacheTest, RequestAttributesDoNotSplitEntries) {
  auto c = Make();
  ASSERT_TRUE(Get(c, "User:a", {{"k", "1"}}).ok());
  ASSERT_TRUE(Get(c, "User:a", {{"k", "2"}}).ok());
  EXPECT_EQ(cp_->AclCalls().size(), 1u);
}

TEST_F(AclCacheTest, FailedLoadIsNotCached) {
  cp_->fail_ = xerrors::NewVyreError(
      std::make_shared<xerrors::PlainStreamError>(1, "INTERNAL_ERROR", "down"));
  auto c = Make();
  auto r = Get(c, "User:a");
  ASSERT_FALSE(r.ok());
  // Shows the three layers of wrapping from the outside in: AclCache::Get, LoadAcls, then the
  // fetcher around the control plane's own "down".
  EXPECT_EQ(r.error().message(),
            "error loading ACLs from cache: error loading ACLs from database {Principal:User:a "
            "RsmID: VirtuaclClusterID:vci_a}: error listing ACLs from backend: down");
  // The control-plane error stays in the chain for the authorizer's mapping.
  EXPECT_NE(core::As<xerrors::VyreError>(r.error()), nullptr);
  // The clock does not move, so the second call below proves that the failure was not kept, rather
  // than that it grew old.
  cp_->fail_ = core::Error();
  ASSERT_TRUE(Get(c, "User:a").ok());
  EXPECT_EQ(cp_->AclCalls().size(), 2u);
}

TEST_F(AclCacheTest, BoundedByEntryCount) {
  // With a bound of 2, loading the third principal pushes out the first. The repeated "User:3" is
  // a hit, which keeps the count at 3.
  auto c = Make(2);
  ASSERT_TRUE(Get(c, "User:1").ok());
  ASSERT_TRUE(Get(c, "User:2").ok());
  ASSERT_TRUE(Get(c, "User:3").ok());
  ASSERT_TRUE(Get(c, "User:3").ok());
  EXPECT_EQ(cp_->AclCalls().size(), 3u);
  // The least recently used principal was evicted and loads again.
  ASSERT_TRUE(Get(c, "User:1").ok());
  EXPECT_EQ(cp_->AclCalls().size(), 4u);
}

// The name type is part of AclSuperuserKey, so "root" by certificate and "root" by SASL are
// separate entries with separate loads.
TEST_F(AclCacheTest, SuperusersKeyedByNameKind) {
  AclCacheSettings s;
  s.clock = &clock_;
  auto c = NewSuperusersCache(scope_, std::make_shared<ACLsCacheDataFetcher>(cp_), Refreshing(), s);
  auto get = [&](std::string name, bool mtls) {
    AclSuperuserKey k;
    k.Username = std::move(name);
    k.UsernameIsMTLS = mtls;
    return core::RunSync(c->Get(core::Context::Background(), k));
  };
  auto a = get("root", true);
  EXPECT_TRUE(std::get<1>(a));
  EXPECT_TRUE(std::get<0>(a).value);
  auto b = get("root", false);
  EXPECT_TRUE(std::get<0>(b).value);
  auto d = get("bob", false);
  // Bob is not a superuser, yet the flag is true: the fetcher reports every successful answer as
  // existing.
  EXPECT_TRUE(std::get<1>(d));
  EXPECT_FALSE(std::get<0>(d).value);
  get("root", true);
  // Two loads for "root" and one for "bob"; the repeated certificate lookup for "root" added none.
  ASSERT_EQ(cp_->su_calls_.size(), 3u);
  EXPECT_EQ(cp_->su_calls_[0].username_type(), streampb::MTLS);
  EXPECT_EQ(cp_->su_calls_[1].username_type(), streampb::SASL);

  cp_->fail_ = core::Error("down");
  // Uses a name not looked up before, since a cached one could be answered without reaching the
  // failing control plane.
  auto e = get("carol", false);
  ASSERT_TRUE(std::get<2>(e));
  // The bool in the key prints as 0, and the unset ids print as nothing.
  EXPECT_EQ(std::get<2>(e).message(),
            "error loading superusers from cache: error loading superusers from database "
            "{Username:carol UsernameIsMTLS:0 TenantID: VirtualClusterID:}: error listing "
            "cluster superuser from backend: down");
}

// The stream client's operation shapes, for the adapter.
struct StreamLike {
  Task<core::Result<streampb::ListACLsResponse>> ListACLs(core::Context,
                                                          const streampb::ListACLsRequest& req) {
    streampb::ListACLsResponse resp;
    auto* a = resp.add_acls();
    a->set_principal(req.principal());
    a->set_resource_type(streampb::ACL::CLUSTER);
    co_return resp;
  }
  Task<core::Result<streampb::ListClusterSuperusersResponse>> ListClusterSuperusers(
      core::Context, const streampb::ListClusterSuperusersRequest&) {
    co_return core::Error("unavailable");
  }
};

TEST(StreamClientAclsControlPlaneTest, ForwardsBothCalls) {
  ACLsCacheDataFetcher f(
      std::make_shared<StreamClientAclsControlPlane<StreamLike>>(std::make_shared<StreamLike>()));
  // Empty ids are enough, because the fetcher does not use them.
  auto acls = core::RunSync(f.ListAcls(core::Context::Background(), {}, {}, "User:x"));
  ASSERT_TRUE(acls.ok());
  ASSERT_EQ(acls->size(), 1u);
  EXPECT_EQ((*acls)[0].Entry.Principal, "User:x");
  EXPECT_EQ((*acls)[0].Pattern.ResourceType, ResourceType::kCluster);
  auto su = core::RunSync(f.IsClusterSuperuser(core::Context::Background(), {}, {}, "x", false));
  ASSERT_FALSE(su.ok());
  EXPECT_EQ(su.error().message(), "error listing cluster superuser from backend: unavailable");
}

}  // namespace
}  // namespace vt::acls
