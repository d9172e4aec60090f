/*
 * Runs the authorizer against in-memory fakes and checks its answers, its errors and the lookups
 * it makes. Fixture wires three fakes into a real authorizer and keeps typed pointers to them, so
 * a test can change their public fields before the call that reads them. Two table tests cover
 * decisions on one resource and by type, with a new Fixture for each row; the others check call
 * counts, lookup order and how failures surface. Tasks are run to completion through
 * core::RunSync, so expectations can directly follow the call.
 */
#include "pkg/acls/authorizer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::acls {
namespace {

using core::Task;

constexpr auto T = ResourceType::kTopic;
constexpr auto G = ResourceType::kGroup;
constexpr auto LIT = PatternType::kLiteral;
constexpr auto PRE = PatternType::kPrefixed;
constexpr auto ALLOW = PermissionType::kAllow;
constexpr auto DENY = PermissionType::kDeny;
constexpr auto READ = OperationType::kRead;
constexpr auto WRITE = OperationType::kWrite;
constexpr auto ALL = OperationType::kAll;
constexpr auto DESCRIBE = OperationType::kDescribe;
constexpr auto DESCRIBE_CONFIGS = OperationType::kDescribeConfigs;
constexpr auto ALTER_CONFIGS = OperationType::kAlterConfigs;

// The arguments fill the pattern first and then the entry, in field order. Principal and host are
// both strings, so swapping them would still compile and quietly change what a row tests.
AclBinding B(ResourceType rt, std::string name, PatternType pt, std::string principal,
             std::string host, OperationType op, PermissionType perm) {
  return AclBinding{{rt, std::move(name), pt}, {std::move(principal), std::move(host), op, perm}};
}

// ACL trees answered from a list of bindings, grouped by principal as the control plane does.
class FakeAclCache final : public AclBTreeCache {
 public:
  explicit FakeAclCache(std::vector<AclBinding> bindings) {
    std::map<std::string, std::vector<AclBinding>> by;
    // Grouping is by the exact principal text, so bindings for User:* form a tree of their own,
    // reached only when the authorizer asks for User:*.
    for (auto& b : bindings) by[b.Entry.Principal].push_back(b);
    for (auto& [p, list] : by) trees_[p] = std::make_shared<const AclTree>(AclTree::Build(list));
  }
  Task<core::Result<cache::Entry<AclTreePtr>>> Get(core::Context, AclLookupKey key) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so asked_ also holds lookups that fail.
    asked_.push_back(key.key.Principal);
    if (fail_.contains(key.key.Principal)) co_return fail_err_;
    auto it = trees_.find(key.key.Principal);
    cache::Entry<AclTreePtr> e;
    // A principal without bindings gets an empty tree, not null and not an error.
    e.value = it == trees_.end() ? std::make_shared<const AclTree>() : it->second;
    co_return e;
  }
  std::map<std::string, AclTreePtr> trees_;
  // Principals whose lookup answers fail_err_ instead of a tree. Setting one of these two fields
  // without the other does not simulate a failure.
  std::set<std::string> fail_;
  core::Error fail_err_;
  std::vector<std::string> asked_;
  std::mutex mu_;
};

class FakeSuperusers final : public SuperusersCache {
 public:
  // Each lookup is counted, failing ones included, so a count of zero shows that the decision
  // ended earlier. Only the username is compared; the tenant, the cluster and the mTLS flag of the
  // key play no part.
  Task<Lookup> Get(core::Context, AclSuperuserKey key) override {
    calls_.fetch_add(1);
    if (err_) co_return Lookup{cache::Entry<bool>{}, false, err_};
    bool su = names_.contains(key.Username);
    // The found flag is true even for ordinary users, with the answer in the value. A
    // non-superuser is thus a known "no", and the authorizer goes on to the ACLs.
    co_return Lookup{cache::Entry<bool>{0, su}, true, core::Error()};
  }
  std::set<std::string> names_;
  core::Error err_;
  std::atomic<int> calls_{0};
};

class FakeCluster final : public ClusterCache {
 public:
  Task<core::Result<std::shared_ptr<const streampb::DescribeClusterResponse>>> Get(
      core::Context, ids::RSMID, ids::VirtualClusterID,
      instrumentation::RequestAttributes) override {
    if (err_) co_return err_;
    // The response is rebuilt on each call, so a field changed between two calls takes effect on
    // the second.
    auto d = std::make_shared<streampb::DescribeClusterResponse>();
    // Calling mutable_configuration marks the configuration as present even if no setting is
    // added. An unset optional below therefore stands for a present configuration that lacks the
    // key, which is a different case from a stored false.
    auto* cfg = d->mutable_configuration()->mutable_configuration();
    if (acls_enabled_) {
      auto& v = (*cfg)[streampb::ClusterConfiguration::ACLS_ENABLED];
      v.set_value_type(streampb::ConfigurationValue::BOOL);
      v.set_bool_value(*acls_enabled_);
    }
    if (allow_everyone_) {
      auto& v = (*cfg)[streampb::ClusterConfiguration::ALLOW_EVERYONE_IF_NO_ACL_FOUND];
      v.set_value_type(streampb::ConfigurationValue::BOOL);
      v.set_bool_value(*allow_everyone_);
    }
    co_return std::shared_ptr<const streampb::DescribeClusterResponse>(d);
  }
  std::optional<bool> acls_enabled_;
  std::optional<bool> allow_everyone_;
  core::Error err_;
};

// Fills in SASL credentials only and leaves MTLSUsername alone; tests that need mTLS set it
// afterwards. Ctx("") yields the principal "User:", which the tests expect to be refused as empty
// once ACLs are on.
AuthorizableRequestContext Ctx(std::string user, std::string addr = "10.0.0.1") {
  AuthorizableRequestContext rc;
  rc.SASLCredentialsUsername = user;
  rc.KafkaPrincipal = "User:" + user;
  rc.ClientAddress = std::move(addr);
  rc.VirtualClusterID = ids::VirtualClusterID("vci_test");
  return rc;
}

struct Fixture {
  explicit Fixture(std::vector<AclBinding> bindings)
      : acls(std::make_shared<FakeAclCache>(std::move(bindings))),
        superusers(std::make_shared<FakeSuperusers>()),
        cluster(std::make_shared<FakeCluster>()),
        authz(NewAclAuthorizerInMemory(scope, acls, cluster, superusers)) {
    // With ACLs off, or with the setting absent, each decision would be an allow before any tree
    // was read. allow_everyone_ stays unset until a test sets it.
    cluster->acls_enabled_ = true;
  }
  AuthorizeResult Authorize(AuthorizableRequestContext rc, ResourceType rt, std::string name,
                            OperationType op) {
    // The requested resource is a literal name, even in rows about prefixed ACLs: the pattern type
    // in a row belongs to the binding, not to the request.
    Operation o{{rt, std::move(name), LIT}, op};
    return core::RunSync(authz->Authorize(core::Context::Background(), scope, rc, o));
  }
  AuthorizeResult ByType(AuthorizableRequestContext rc, ResourceType rt, OperationType op) {
    return core::RunSync(
        authz->AuthorizeByResourceType(core::Context::Background(), scope, rc, op, rt));
  }
  // Members are initialised in declaration order, and authz is built from the scope and the three
  // fakes, so it has to stay below them.
  instrumentation::Scope scope{logging::Logger(), nullptr, nullptr};
  std::shared_ptr<FakeAclCache> acls;
  std::shared_ptr<FakeSuperusers> superusers;
  std::shared_ptr<FakeCluster> cluster;
  std::shared_ptr<AclAuthorizer> authz;
};

// One decision per row over a small ACL set.
TEST(AuthorizerTest, DecisionTable) {
  // Rows fill these fields by position, so a new field belongs at the end with a default. An unset
  // acls_enabled or allow_everyone leaves that setting out of the cluster description.
  struct Row {
    const char* name;
    std::vector<AclBinding> acls;
    std::optional<bool> acls_enabled = true;
    std::optional<bool> allow_everyone;
    std::set<std::string> superusers;
    AuthorizableRequestContext rc;
    ResourceType rt;
    std::string resource;
    OperationType op;
    bool want;
    int16_t want_code = 0;  // a Kafka error answer
  };
  const std::vector<Row> rows = {
      {"acls off allows everything, even an empty principal and address",
       {B(T, "t", LIT, "User:*", "*", ALL, DENY)},
       false,
       std::nullopt,
       {},
       AuthorizableRequestContext{},
       T,
       "t",
       READ,
       true},
      {"acls setting absent allows",
       {B(T, "t", LIT, "User:*", "*", ALL, DENY)},
       std::nullopt,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       true},
      {"empty principal with acls on", {}, true, true, {}, Ctx(""), T, "t", READ, false, 58},
      {"superuser beats deny",
       {B(T, "t", LIT, "User:root", "*", ALL, DENY)},
       true,
       std::nullopt,
       {"root"},
       Ctx("root"),
       T,
       "t",
       WRITE,
       true},
      {"pipeline credential passes",
       {B(T, "t", LIT, "User:*", "*", ALL, DENY)},
       true,
       std::nullopt,
       {},
       Ctx("pcun_x"),
       T,
       "t",
       WRITE,
       true},
      {"literal allow",
       {B(T, "t", LIT, "User:a", "*", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       true},
      {"allow write does not grant read",
       {B(T, "t", LIT, "User:a", "*", WRITE, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       false},
      {"read implies describe",
       {B(T, "t", LIT, "User:a", "*", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "t",
       DESCRIBE,
       true},
      {"deny read does not deny describe",
       {B(T, "t", LIT, "User:a", "*", READ, DENY), B(T, "t", LIT, "User:a", "*", DESCRIBE, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "t",
       DESCRIBE,
       true},
      {"alter configs implies describe configs",
       {B(T, "t", LIT, "User:a", "*", ALTER_CONFIGS, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "t",
       DESCRIBE_CONFIGS,
       true},
      {"deny all on * for every user beats own allow",
       {B(T, "*", LIT, "User:*", "*", ALL, DENY), B(T, "t", LIT, "User:a", "*", ALL, ALLOW)},
       true,
       true,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       false},
      {"deny on * of another resource type does not apply",
       {B(G, "*", LIT, "User:*", "*", ALL, DENY), B(T, "t", LIT, "User:a", "*", ALL, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       true},
      {"allow on * for wildcard user",
       {B(T, "*", LIT, "User:*", "*", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "anything",
       READ,
       true},
      {"prefixed allow applies to longer name",
       {B(T, "ab", PRE, "User:a", "*", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "abc",
       READ,
       true},
      {"prefixed allow applies to equal name",
       {B(T, "ab", PRE, "User:a", "*", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "ab",
       READ,
       true},
      {"prefixed allow does not apply to shorter name",
       {B(T, "ab", PRE, "User:a", "*", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "a",
       READ,
       false},
      {"prefixed entry found past other entries in tree order",
       {B(T, "a", PRE, "User:a", "*", READ, ALLOW), B(T, "a", LIT, "User:a", "*", WRITE, ALLOW),
        B(T, "aaaa", PRE, "User:a", "*", READ, DENY), B(T, "ab", LIT, "User:a", "*", WRITE, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "abc",
       READ,
       true},
      {"prefixed deny under own tree beats prefixed allow under wildcard",
       {B(T, "ab", PRE, "User:a", "*", READ, DENY), B(T, "ab", PRE, "User:*", "*", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "abc",
       READ,
       false},
      {"host * matches",
       {B(T, "t", LIT, "User:a", "*", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a", "192.168.1.9"),
       T,
       "t",
       READ,
       true},
      {"host equal to the client address matches",
       {B(T, "t", LIT, "User:a", "192.168.1.9", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a", "192.168.1.9"),
       T,
       "t",
       READ,
       true},
      {"deny for an IPv4 host reaches its clients on a dual-stack listener",
       {B(T, "t", LIT, "User:a", "*", READ, ALLOW),
        B(T, "t", LIT, "User:a", "192.168.1.9", READ, DENY)},
       true,
       std::nullopt,
       {},
       Ctx("a", ClientHostOf("[::ffff:192.168.1.9]:40000")),
       T,
       "t",
       READ,
       false},
      {"other host does not match",
       {B(T, "t", LIT, "User:a", "192.168.1.8", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a", "192.168.1.9"),
       T,
       "t",
       READ,
       false},
      {"empty host matches nobody",
       {B(T, "t", LIT, "User:a", "", READ, ALLOW)},
       true,
       std::nullopt,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       false},
      {"no entry: allow everyone decides yes",
       {B(T, "u", LIT, "User:a", "*", READ, ALLOW)},
       true,
       true,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       true},
      {"no entry: allow everyone unset decides no",
       {B(T, "u", LIT, "User:a", "*", READ, ALLOW)},
       true,
       false,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       false},
      {"entry without the operation is not rescued by allow everyone",
       {B(T, "t", LIT, "User:a", "*", WRITE, ALLOW)},
       true,
       true,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       false},
      {"entry of another principal still counts as a match",
       {B(T, "t", LIT, "User:*", "10.9.9.9", READ, ALLOW)},
       true,
       true,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       false},
      {"entries under the empty principal are consulted",
       {B(T, "t", LIT, "User:", "*", READ, ALLOW)},
       true,
       true,
       {},
       Ctx("a"),
       T,
       "t",
       READ,
       false},
  };
  for (const Row& row : rows) {
    // A new fixture for each row keeps trees, superusers and settings from leaking into the next
    // one.
    Fixture f(row.acls);
    // Replaces the true set by the constructor, so a row with nullopt really removes the setting.
    f.cluster->acls_enabled_ = row.acls_enabled;
    f.cluster->allow_everyone_ = row.allow_everyone;
    f.superusers->names_ = row.superusers;
    AuthorizeResult r = f.Authorize(row.rc, row.rt, row.resource, row.op);
    EXPECT_EQ(r.authorized, row.want) << row.name;
    // Denials must leave err empty too: a denial is an answer, while err marks a decision that
    // could not be made.
    EXPECT_FALSE(r.err) << row.name << ": " << r.err.message();
    if (row.want_code != 0) {
      // The assertion guards the dereference below. If it fails, it ends the whole test, so later
      // rows do not run.
      ASSERT_TRUE(r.kafka_error) << row.name;
      EXPECT_EQ(r.kafka_error->Code(), row.want_code) << row.name;
    } else {
      EXPECT_FALSE(r.kafka_error) << row.name;
    }
  }
}

TEST(AuthorizerTest, EmptyPrincipalNamesTheRule) {
  Fixture f({});
  AuthorizeResult r = f.Authorize(Ctx(""), T, "t", READ);
  ASSERT_TRUE(r.kafka_error);
  // This is the code of ErrSaslAuthenticationFailed, which the authorizer returns for a context
  // that does not validate.
  EXPECT_EQ(r.kafka_error->Code(), 58);
  EXPECT_EQ(r.kafka_error->SubError(), "kafka principal cannot be empty");
  // Zero lookups show that validation comes before the superuser check.
  EXPECT_EQ(f.superusers->calls_.load(), 0);
}

TEST(AuthorizerTest, PipelinePrefixOnlyWithoutMTLS) {
  // Everything on "t" is denied to everyone, so an allow here can only come from a path that skips
  // the ACLs.
  Fixture f({B(T, "t", LIT, "User:*", "*", ALL, DENY)});
  EXPECT_TRUE(f.Authorize(Ctx("pcun_1"), T, "t", READ).authorized);
  EXPECT_EQ(f.superusers->calls_.load(), 0);

  AuthorizableRequestContext rc = Ctx("pcun_1");
  // The SASL name keeps its pipeline prefix, but the mTLS name now takes precedence. "CN=client"
  // is not a superuser, so the deny applies.
  rc.MTLSUsername = "CN=client";
  EXPECT_FALSE(f.Authorize(rc, T, "t", READ).authorized);
  // The count is cumulative: the first request added nothing, and this one made a single lookup.
  EXPECT_EQ(f.superusers->calls_.load(), 1);
}

TEST(AuthorizerTest, TreesAskedInOrder) {
  Fixture f({});
  // With no entries at all the verdict is kNoMatch, so this setting is what makes the answer true.
  f.cluster->allow_everyone_ = true;
  EXPECT_TRUE(f.Authorize(Ctx("a"), T, "t", READ).authorized);
  // Comparing the whole list checks the number of lookups as well as their order: one for each
  // principal, even though the earlier trees were empty.
  EXPECT_EQ(f.acls->asked_, (std::vector<std::string>{"User:a", "User:*", "User:"}));
}

TEST(AuthorizerTest, FailuresAreMappedOrReturned) {
  // A control-plane error, used both wrapped and bare below. The expected Kafka answer is a
  // request timeout that carries its message.
  auto vyre = xerrors::NewVyreError(
      std::make_shared<xerrors::PlainStreamError>(14, "TIMEOUT", "slow backend"));
  {
    Fixture f({});
    // The second lookup fails after the client's own tree has loaded, which must spoil the whole
    // decision and not leave it to the trees at hand.
    f.acls->fail_ = {"User:*"};
    // The authorizer wraps this once more, so the mapping has to find the control-plane error
    // through two layers. The sub-error is expected to be the inner message without either prefix.
    f.acls->fail_err_ = core::Errorf("error loading ACLs from cache: %w", vyre);
    AuthorizeResult r = f.Authorize(Ctx("a"), T, "t", READ);
    EXPECT_FALSE(r.authorized);
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(r.kafka_error);
    EXPECT_EQ(r.kafka_error->Code(), kafka::types::ErrRequestTimedOut.Code());
    EXPECT_EQ(r.kafka_error->SubError(), "slow backend");
  }
  {
    Fixture f({});
    // User: is the third lookup, which takes the default branch of the switch and its "for empty"
    // text. A plain error has no Kafka counterpart, so it comes back in err.
    f.acls->fail_ = {"User:"};
    f.acls->fail_err_ = core::Error("boom");
    AuthorizeResult r = f.Authorize(Ctx("a"), T, "t", READ);
    EXPECT_FALSE(r.authorized);
    EXPECT_FALSE(r.kafka_error);
    EXPECT_EQ(r.err.message(), "error loading cache for empty: boom");
  }
  {
    Fixture f({});
    // The cluster description is needed first, to learn whether ACLs are on. Two prefixes are
    // expected because AreACLsEnabled and its caller each wrap the error once.
    f.cluster->err_ = core::Error("no cluster");
    AuthorizeResult r = f.Authorize(Ctx("a"), T, "t", READ);
    EXPECT_EQ(r.err.message(),
              "error determining if cluster acls are enabled: error querying cluster "
              "configuration: no cluster");
  }
  {
    Fixture f({});
    // The superuser error goes to the mapping without added text and must give the same Kafka code
    // as the wrapped one.
    f.superusers->err_ = vyre;
    AuthorizeResult r = f.Authorize(Ctx("a"), T, "t", READ);
    ASSERT_TRUE(r.kafka_error);
    EXPECT_EQ(r.kafka_error->Code(), kafka::types::ErrRequestTimedOut.Code());
  }
}

TEST(AuthorizerTest, ByResourceType) {
  // With allow-everyone on, a deny on "t" leaves other topics open and the answer is yes, whereas
  // a deny on the literal * gives no. An allowed prefix "p" outlives the denied literal "p1",
  // because only denied prefixes can cancel a prefix. The empty-host row expects a match here,
  // while DecisionTable expects the same kind of binding to match nobody: this path goes through
  // Matches, the other through PrincipalAndHostMatch. A WRITE binding gives nothing for READ in
  // either form.
  struct Row {
    const char* name;
    std::vector<AclBinding> acls;
    std::optional<bool> allow_everyone;
    bool want;
  } rows[] = {
      {"allow everyone with deny on * still denies",
       {B(T, "*", LIT, "User:*", "*", READ, DENY), B(T, "t", LIT, "User:a", "*", READ, ALLOW)},
       true,
       false},
      {"allow everyone with ordinary deny allows",
       {B(T, "t", LIT, "User:a", "*", READ, DENY)},
       true,
       true},
      {"nothing allowed", {}, false, false},
      {"one literal allowed", {B(T, "t1", LIT, "User:a", "*", READ, ALLOW)}, false, true},
      {"allowed literal under a denied prefix",
       {B(T, "t1", LIT, "User:a", "*", READ, ALLOW), B(T, "t", PRE, "User:a", "*", READ, DENY)},
       false,
       false},
      {"a second literal outside the denied prefix",
       {B(T, "t1", LIT, "User:a", "*", READ, ALLOW), B(T, "t", PRE, "User:a", "*", READ, DENY),
        B(T, "u1", LIT, "User:a", "*", READ, ALLOW)},
       false,
       true},
      {"allowed prefix not covered by a denied literal",
       {B(T, "p", PRE, "User:a", "*", READ, ALLOW), B(T, "p1", LIT, "User:a", "*", READ, DENY)},
       false,
       true},
      {"empty host matches in this form",
       {B(T, "t1", LIT, "User:a", "", READ, ALLOW)},
       false,
       true},
      {"implied operations play no part",
       {B(T, "t1", LIT, "User:a", "*", WRITE, ALLOW)},
       false,
       false},
      {"other resource types ignored", {B(G, "g", LIT, "User:a", "*", READ, ALLOW)}, false, false},
  };
  for (const Row& row : rows) {
    Fixture f(row.acls);
    f.cluster->allow_everyone_ = row.allow_everyone;
    // All rows ask the same question, READ on topics as User:a, so they differ only in bindings
    // and in the allow-everyone setting. ACLs stay on from the constructor.
    AuthorizeResult r = f.ByType(Ctx("a"), T, READ);
    EXPECT_EQ(r.authorized, row.want) << row.name;
    EXPECT_FALSE(r.err) << row.name;
    EXPECT_FALSE(r.kafka_error) << row.name;
  }
}

TEST(AuthorizerTest, AreACLsEnabled) {
  Fixture f({});
  // The empty user does no harm, since AreACLsEnabled reads the cluster description without
  // validating the context.
  EXPECT_TRUE(*core::RunSync(f.authz->AreACLsEnabled(core::Context::Background(), Ctx(""))));
  // Dropping the setting must give false, not an error.
  f.cluster->acls_enabled_.reset();
  EXPECT_FALSE(*core::RunSync(f.authz->AreACLsEnabled(core::Context::Background(), Ctx(""))));
  // The fake checks err_ before building a response, so the same fixture now fails whatever its
  // settings are.
  f.cluster->err_ = core::Error("x");
  auto r = core::RunSync(f.authz->AreACLsEnabled(core::Context::Background(), Ctx("")));
  // Stops here on success, because reading error() makes sense only for a failed result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error querying cluster configuration: x");
}

}  // namespace
}  // namespace vt::acls
