/*
 * Exercises the ACL store against an in-memory SQLite database, first by direct calls and then
 * through the Kafka create, describe and delete requests. The fixture builds a new database and
 * store for each test, so no bindings carry over between tests. Within a test the steps do depend
 * on one another: settings, superusers and deletions made early decide what later checks expect.
 * The last test needs no store and checks how a caller's host and principal are derived from a
 * request.
 */
#include "tavix/acls/acl_store.h"

#include <gtest/gtest.h>

namespace tavix::acls {
namespace {

const std::string kVci = "vc-1";

// Builds a caller the way a SASL login would appear: the bare name for the superuser lookup, the
// "User:" form for bindings, and the mTLS name left empty.
Caller Sasl(const std::string& user, const std::string& host = "10.0.0.1") {
  Caller c;
  c.sasl_username = user;
  c.principal = "User:" + user;
  c.host = host;
  return c;
}

// The host comes last so that it can default to "*"; only the host-specific case has to pass one.
AclBinding B(ResourceType t, std::string name, PatternType p, std::string principal, Operation op,
             PermissionType perm, std::string host = "*") {
  AclBinding b;
  b.resource_type = t;
  b.resource_name = std::move(name);
  b.pattern_type = p;
  b.principal = std::move(principal);
  b.host = std::move(host);
  b.operation = op;
  b.permission = perm;
  return b;
}

class AclStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database lives in memory and disappears with its connection.
    auto db = store::Database::Open(":memory:");
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    auto s = AclStore::Open(*db_);
    ASSERT_TRUE(s.ok());
    acls_ = std::move(*s);
  }
  bool Allowed(const Caller& c, ResourceType t, const std::string& name, Operation op) {
    auto r = acls_->Authorize(kVci, c, t, name, op);
    // A storage error fails the test here and then reads as not allowed, so the result is never
    // dereferenced without a value.
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  }
  // Declared before acls_ because the store keeps a reference to the database. Members are
  // destroyed in reverse order, so the store goes first.
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<AclStore> acls_;
};

using RT = ResourceType;
using PT = PatternType;
using Op = Operation;
using Perm = PermissionType;

TEST_F(AclStoreTest, DisabledAllowsEverything) {
  // An Error is true when something failed, so ASSERT_FALSE means the call succeeded. The binding
  // denies everything to everyone, which shows that it isn't consulted while ACLs are off.
  ASSERT_FALSE(acls_->Add(kVci, B(RT::kTopic, "*", PT::kLiteral, "User:*", Op::kAll, Perm::kDeny)));
  // No settings row exists yet, so the defaults apply and even a caller with no name or host
  // passes.
  EXPECT_TRUE(Allowed(Caller{}, RT::kTopic, "t", Op::kRead));
  streampb::ClusterConfiguration cfg;
  ASSERT_FALSE(acls_->DescribeClusterSettings(kVci, &cfg));
  EXPECT_FALSE(cfg.configuration().at(streampb::ClusterConfiguration::ACLS_ENABLED).bool_value());
}

TEST_F(AclStoreTest, KafkaSemantics) {
  // The initializer order is acls_enabled, then allow_everyone_if_no_acl_found. With the second
  // one false, a resource without bindings is refused in the table of cases.
  ASSERT_FALSE(acls_->SetSettings(kVci, {true, false}));
  // Several bindings overlap on purpose. On "secret" alice has an allow for all operations against
  // a read deny for everyone, and on "xy" carol's prefixed deny on "x" meets a literal allow for
  // everyone.
  const std::vector<AclBinding> bindings = {
      B(RT::kTopic, "orders", PT::kLiteral, "User:alice", Op::kRead, Perm::kAllow),
      B(RT::kTopic, "cfg", PT::kLiteral, "User:alice", Op::kAlterConfigs, Perm::kAllow),
      B(RT::kTopic, "ab", PT::kPrefixed, "User:bob", Op::kWrite, Perm::kAllow),
      B(RT::kTopic, "secret", PT::kLiteral, "User:*", Op::kRead, Perm::kDeny),
      B(RT::kTopic, "secret", PT::kLiteral, "User:alice", Op::kAll, Perm::kAllow),
      B(RT::kTopic, "pub", PT::kLiteral, "User:*", Op::kRead, Perm::kAllow, "10.0.0.1"),
      B(RT::kTopic, "x", PT::kPrefixed, "User:carol", Op::kAll, Perm::kDeny),
      B(RT::kTopic, "xy", PT::kLiteral, "User:*", Op::kAll, Perm::kAllow),
      B(RT::kGroup, "g", PT::kLiteral, "User:alice", Op::kRead, Perm::kAllow),
  };
  for (const auto& b : bindings) ASSERT_FALSE(acls_->Add(kVci, b));
  struct Case {
    Caller who;
    RT type;
    std::string name;
    Op op;
    bool allowed;
  };
  // Worth tracing: alice may write to "secret" because the deny names only kRead, and she can't
  // describe "cfg" because kAlterConfigs implies kDescribeConfigs but not kDescribe. The last
  // caller has no principal and is refused before bindings are read.
  const std::vector<Case> cases = {
      {Sasl("alice"), RT::kTopic, "orders", Op::kRead, true},
      {Sasl("alice"), RT::kTopic, "orders", Op::kDescribe, true},  // READ implies DESCRIBE
      {Sasl("alice"), RT::kTopic, "orders", Op::kWrite, false},
      {Sasl("alice"), RT::kTopic, "cfg", Op::kDescribeConfigs, true},
      {Sasl("alice"), RT::kTopic, "cfg", Op::kDescribe, false},
      {Sasl("bob"), RT::kTopic, "abc", Op::kWrite, true},
      {Sasl("bob"), RT::kTopic, "ab", Op::kWrite, true},
      {Sasl("bob"), RT::kTopic, "a", Op::kWrite, false},
      {Sasl("bob"), RT::kTopic, "abc", Op::kRead, false},       // WRITE does not grant READ
      {Sasl("alice"), RT::kTopic, "secret", Op::kRead, false},  // deny beats allow
      {Sasl("alice"), RT::kTopic, "secret", Op::kWrite, true},
      {Sasl("dan"), RT::kTopic, "pub", Op::kRead, true},
      {Sasl("dan", "10.0.0.2"), RT::kTopic, "pub", Op::kRead, false},
      {Sasl("carol"), RT::kTopic, "xy", Op::kRead, false},  // prefixed deny
      {Sasl("dan"), RT::kTopic, "xy", Op::kRead, true},
      {Sasl("alice"), RT::kTopic, "unlisted", Op::kRead, false},  // no ACL, not allowed
      {Sasl("alice"), RT::kGroup, "g", Op::kRead, true},
      {Sasl("alice"), RT::kGroup, "orders", Op::kRead, false},  // the type matters
      {Sasl("pcun_pipeline"), RT::kTopic, "secret", Op::kRead, true},
      {Caller{}, RT::kTopic, "orders", Op::kRead, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(c.who, c.type, c.name, c.op), c.allowed)
        << c.who.principal << "@" << c.who.host << " " << static_cast<int>(c.op) << " " << c.name;
  }

  // Everyone may use what no ACL names, once the setting says so; named resources stay guarded.
  ASSERT_FALSE(acls_->SetSettings(kVci, {true, true}));
  // The same call was refused in the table above; only the setting has changed.
  EXPECT_TRUE(Allowed(Sasl("alice"), RT::kTopic, "unlisted", Op::kRead));
  // Alice's read binding on "orders" covers the resource, so the fallback doesn't apply, and kRead
  // doesn't grant kWrite.
  EXPECT_FALSE(Allowed(Sasl("alice"), RT::kTopic, "orders", Op::kWrite));

  // A superuser passes whatever denies it.
  ASSERT_FALSE(acls_->AddSuperuser(kVci, "carol", streampb::SASL));
  EXPECT_TRUE(Allowed(Sasl("carol"), RT::kTopic, "xy", Op::kRead));
  streampb::ListClusterSuperusersRequest q;
  q.set_username("carol");
  q.set_username_type(streampb::SASL);
  EXPECT_TRUE(acls_->ListClusterSuperusers(kVci, q)->is_cluster_superuser());
  // The same name under the other login type is a different entry.
  q.set_username_type(streampb::MTLS);
  EXPECT_FALSE(acls_->ListClusterSuperusers(kVci, q)->is_cluster_superuser());
  EXPECT_FALSE(acls_->ListClusterSuperusers("vc-2", q)->is_cluster_superuser());

  streampb::ListACLsRequest la;
  la.set_principal("User:alice");
  auto listed = acls_->ListACLs(kVci, la);
  ASSERT_TRUE(listed.ok());
  // Orders, cfg, secret and the group g. The three bindings for "User:*" are not included,
  // although they apply to alice.
  EXPECT_EQ(listed->acls_size(), 4);
  la.set_principal("User:*");
  EXPECT_EQ(acls_->ListACLs(kVci, la)->acls_size(), 3);
  // The same principal has three bindings in the first cluster and none in this one.
  EXPECT_EQ(acls_->ListACLs("vc-2", la)->acls_size(), 0);

  streampb::ClusterConfiguration cfg;
  ASSERT_FALSE(acls_->DescribeClusterSettings(kVci, &cfg));
  EXPECT_TRUE(cfg.configuration().at(streampb::ClusterConfiguration::ACLS_ENABLED).bool_value());
  EXPECT_TRUE(cfg.configuration()
                  .at(streampb::ClusterConfiguration::ALLOW_EVERYONE_IF_NO_ACL_FOUND)
                  .bool_value());
}

TEST_F(AclStoreTest, CreateDescribeDeleteThroughKafka) {
  ASSERT_FALSE(acls_->SetSettings(kVci, {true, false}));
  // No binding grants kAlter on the cluster, so being a superuser is what lets admin through in
  // the requests below.
  ASSERT_FALSE(acls_->AddSuperuser(kVci, "admin", streampb::SASL));
  const Caller admin = Sasl("admin");

  kafkaproto::CreateAclsRequest create;
  create.SetVersion(2);
  // Takes raw wire codes rather than enums, so that values the store must refuse can be sent too.
  auto creation = [](int8_t type, std::string name, int8_t pattern, std::string principal,
                     int8_t op, int8_t perm) {
    kafkaproto::CreateAclsRequest::AclCreation c;
    c.ResourceType = type;
    c.ResourceName = std::move(name);
    c.ResourcePatternType = pattern;
    c.Principal = std::move(principal);
    c.Host = "*";
    c.Operation = op;
    c.PermissionType = perm;
    return c;
  };
  // In these codes, types 2 and 3 are topic and group, patterns 3 and 4 are literal and prefixed,
  // operations 2 and 3 are all and read, and permissions 2 and 3 are deny and allow. The first
  // three entries are valid and each of the other five breaks one rule.
  create.Creations = {
      creation(2, "t", 3, "User:alice", 3, 3),
      creation(2, "t", 3, "User:bob", 3, 2),
      creation(3, "g", 4, "User:alice", 2, 3),
      creation(1, "t", 3, "User:alice", 3, 3),  // ANY resource: not storable
      creation(2, "t", 2, "User:alice", 3, 3),  // MATCH pattern: not storable
      creation(2, "t", 3, "alice", 3, 3),       // no principal type
      creation(2, "a/b", 3, "User:alice", 3, 3),
      creation(2, "t", 3, "User:alice", 0, 3),
  };
  auto created = acls_->CreateAcls(kVci, admin, create);
  ASSERT_TRUE(created.ok());
  std::vector<int16_t> codes;
  for (const auto& r : created->Results) codes.push_back(r.ErrorCode);
  // One code per entry, in request order: the five bad entries don't keep the first three from
  // being stored.
  EXPECT_EQ(codes, (std::vector<int16_t>{0, 0, 0, 42, 42, 42, 42, 42}));

  // Ordinary users may not change or read ACLs.
  auto refused = acls_->CreateAcls(kVci, Sasl("alice"), create);
  EXPECT_EQ(refused->Results.at(0).ErrorCode, 31);
  kafkaproto::DescribeAclsRequest describe;
  describe.SetVersion(1);
  describe.ResourceTypeFilter = 1;  // ANY
  // An absent name, principal or host leaves that field unrestricted, so together with the any
  // codes this filter selects every binding.
  describe.ResourceNameFilter = std::nullopt;
  describe.PatternTypeFilter = 1;
  describe.PrincipalFilter = std::nullopt;
  describe.HostFilter = std::nullopt;
  describe.Operation = 1;
  describe.PermissionType = 1;
  EXPECT_EQ(acls_->DescribeAcls(kVci, Sasl("alice"), describe)->ErrorCode, 31);

  auto all = acls_->DescribeAcls(kVci, admin, describe);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->ErrorCode, 0);
  ASSERT_EQ(all->Resources.size(), 2u);  // (TOPIC t LITERAL) with two entries, (GROUP g PREFIXED)
  // Rows are sorted by type first, so the topic (2) comes before the group (3). The entries of
  // alice and bob on "t" are neighbours and share one resource.
  EXPECT_EQ(all->Resources[0].ResourceName, "t");
  EXPECT_EQ(all->Resources[0].Acls.size(), 2u);

  // MATCH finds the prefixed group binding for a concrete name.
  describe.ResourceTypeFilter = 3;
  // No binding has this name. Pattern filter 2 finds the prefixed "g" because "gx" begins with it.
  describe.ResourceNameFilter = "gx";
  describe.PatternTypeFilter = 2;
  auto matched = acls_->DescribeAcls(kVci, admin, describe);
  ASSERT_EQ(matched->Resources.size(), 1u);
  EXPECT_EQ(matched->Resources[0].PatternType, 4);
  // Zero is the unknown code, which is refused in a filter, unlike 1 for any.
  describe.PatternTypeFilter = 0;
  EXPECT_EQ(acls_->DescribeAcls(kVci, admin, describe)->ErrorCode, 42);

  // The enforced deny is gone once deleted.
  EXPECT_FALSE(Allowed(Sasl("bob"), RT::kTopic, "t", Op::kRead));
  kafkaproto::DeleteAclsRequest del;
  del.SetVersion(1);
  kafkaproto::DeleteAclsRequest::DeleteAclsFilter f;
  f.ResourceTypeFilter = 2;
  f.ResourceNameFilter = "t";
  f.PatternTypeFilter = 3;
  // Narrows the filter to bob's deny. Alice's allow on the same topic has to survive, and the last
  // checks of this test rely on it.
  f.PrincipalFilter = "User:bob";
  f.HostFilter = std::nullopt;
  f.Operation = 1;
  f.PermissionType = 1;
  del.Filters.push_back(f);
  // push_back stored a copy, so this changes only the second filter, which becomes invalid.
  f.Operation = 0;
  del.Filters.push_back(f);
  auto deleted = acls_->DeleteAcls(kVci, admin, del);
  ASSERT_TRUE(deleted.ok());
  ASSERT_EQ(deleted->FilterResults.size(), 2u);
  // The valid filter deletes its one match although the filter after it is refused with 42.
  ASSERT_EQ(deleted->FilterResults[0].MatchingAcls.size(), 1u);
  EXPECT_EQ(deleted->FilterResults[0].MatchingAcls[0].PermissionType, 2);
  EXPECT_EQ(deleted->FilterResults[1].ErrorCode, 42);
  // With the fallback on, a caller is refused only if one of the fetched bindings still covers the
  // topic, which makes the effect of the deletion visible.
  ASSERT_FALSE(acls_->SetSettings(kVci, {true, true}));
  // Only bindings of the caller, of "User:*" and of "User:" count, as in the agent: alice's
  // binding on t does not guard t against bob.
  EXPECT_TRUE(Allowed(Sasl("bob"), RT::kTopic, "t", Op::kRead));
  EXPECT_TRUE(Allowed(Sasl("alice"), RT::kTopic, "t", Op::kRead));
  // Alice's own read binding guards the topic for her, so the fallback that lets bob in doesn't
  // give her write access.
  EXPECT_FALSE(Allowed(Sasl("alice"), RT::kTopic, "t", Op::kWrite));
}

TEST(HostOfTest, SplitsAddresses) {
  EXPECT_EQ(HostOf("10.1.2.3:9092"), "10.1.2.3");
  // Brackets mark where an IPv6 address ends, and they are dropped together with the port.
  EXPECT_EQ(HostOf("[::1]:9092"), "::1");
  // Without brackets the colons belong to the address, so nothing is cut off.
  EXPECT_EQ(HostOf("::1"), "::1");
  EXPECT_EQ(HostOf("host"), "host");
  streampb::KafkaRequest r;
  r.set_connection_remote_address("10.1.2.3:5555");
  r.set_credentials_username("ANONYMOUS");
  Caller c = CallerOf(r);
  EXPECT_EQ(c.principal, "User:ANONYMOUS");
  EXPECT_EQ(c.host, "10.1.2.3");
  // Once an mTLS name is present it replaces the credentials' user name in the principal.
  r.set_mtls_username("CN=svc");
  EXPECT_EQ(CallerOf(r).principal, "User:CN=svc");
}

}  // namespace
}  // namespace tavix::acls
