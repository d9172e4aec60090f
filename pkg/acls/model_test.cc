/*
 * Exercises the ACL rules with small cases and exact error texts, so rewording a message or
 * reordering the checks in Validate fails here. Matching tests hold one side fixed and vary the
 * other to isolate one rule at a time. The last two tests cover the pattern order and then the
 * tree that AclTree::Build makes from bindings, which is expected to follow that order.
 */
#include "pkg/acls/model.h"

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/acls/acl_tree.h"

namespace vt::acls {
namespace {

// Fills just the three fields that Validate reads; the user names, tenant and the rest stay at
// their defaults.
AuthorizableRequestContext Ctx(std::string principal, std::string addr, std::string vci) {
  AuthorizableRequestContext rc;
  rc.KafkaPrincipal = std::move(principal);
  rc.ClientAddress = std::move(addr);
  rc.VirtualClusterID = ids::VirtualClusterID(std::move(vci));
  return rc;
}

TEST(RequestContextTest, ValidateNamesFirstViolatedRule) {
  // An empty want stands for no error. The case with neither address nor virtual cluster ID
  // expects the address message, which pins the order of the two checks.
  struct Case {
    AuthorizableRequestContext rc;
    std::string want;
  } cases[] = {
      {Ctx("User:", "10.0.0.1", "vci_x"), "kafka principal cannot be empty"},
      {Ctx("", "10.0.0.1", "vci_x"), "kafka principal cannot be empty"},
      {Ctx("User:a", "", ""), "client address (host) cannot be empty"},
      {Ctx("User:a", "10.0.0.1", ""), "virtual cluster idcannot be empty"},
      {Ctx("User:a", "10.0.0.1", "vci_x"), ""},
  };
  for (const auto& c : cases) {
    core::Error err = c.rc.Validate();
    EXPECT_EQ(err ? err.message() : "", c.want) << c.rc.KafkaPrincipal;
  }
}

TEST(RequestContextTest, ClientHostDropsOnlyThePort) {
  // "[fe80::1" has no closing bracket and stays whole. The hexadecimal mapped form works like the
  // dotted one: a00:1 is the bytes 0a 00 00 01, hence 10.0.0.1.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1:9092", "10.0.0.1"},
      {"[::1]:9092", "::1"},
      {"::1", "::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"[fe80::1", "[fe80::1"},
      {"", ""},
      {"host.local:1", "host.local"},
      // A dual-stack listener sees IPv4 clients as IPv4-mapped IPv6 addresses.
      {"[::ffff:10.0.0.1]:9092", "10.0.0.1"},
      {"[::FFFF:10.0.0.1]:9092", "10.0.0.1"},
      {"[::ffff:a00:1]:9092", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"[2001:db8::1]:9092", "2001:db8::1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClientHostOf(in), want) << in;
}

TEST(ResourcePatternTest, MatchFilterAgainstPatterns) {
  // Resource type ANY lets the group case through. "t" starts with the prefixes "t" and "", but
  // not with the longer "tt".
  ResourcePattern filter{ResourceType::kAny, "t", PatternType::kMatch};
  struct Case {
    ResourcePattern p;
    bool want;
  } cases[] = {
      {{ResourceType::kTopic, "t", PatternType::kLiteral}, true},
      {{ResourceType::kTopic, "*", PatternType::kLiteral}, true},
      {{ResourceType::kTopic, "u", PatternType::kLiteral}, false},
      {{ResourceType::kTopic, "t", PatternType::kPrefixed}, true},
      {{ResourceType::kTopic, "", PatternType::kPrefixed}, true},
      {{ResourceType::kTopic, "tt", PatternType::kPrefixed}, false},
      {{ResourceType::kGroup, "t", PatternType::kLiteral}, true},
  };
  for (const auto& c : cases) {
    auto [ok, err] = filter.Matches(c.p);
    EXPECT_FALSE(err);
    EXPECT_EQ(ok, c.want) << c.p.String();
  }
  // Equal names do not help: the filter's MATCH differs from ANY, so the comparison reaches the
  // switch, which knows only LITERAL and PREFIXED.
  auto [ok, err] = filter.Matches({ResourceType::kTopic, "t", PatternType::kAny});
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported PatternType: ANY");
}

TEST(ResourcePatternTest, EmptyLiteralFilterAndTypeMismatch) {
  // The empty name matches "anything", yet the pattern and resource types must still be equal.
  ResourcePattern filter{ResourceType::kTopic, "", PatternType::kLiteral};
  EXPECT_TRUE(filter.Matches({ResourceType::kTopic, "anything", PatternType::kLiteral}).first);
  EXPECT_FALSE(filter.Matches({ResourceType::kTopic, "x", PatternType::kPrefixed}).first);
  EXPECT_FALSE(filter.Matches({ResourceType::kGroup, "x", PatternType::kLiteral}).first);
  // ANY filter pattern type: names must be equal.
  ResourcePattern any{ResourceType::kTopic, "x", PatternType::kAny};
  EXPECT_TRUE(any.Matches({ResourceType::kTopic, "x", PatternType::kPrefixed}).first);
  // A MATCH filter would accept this pair, since there the literal "*" is a wildcard.
  EXPECT_FALSE(any.Matches({ResourceType::kTopic, "*", PatternType::kLiteral}).first);
}

TEST(AccessControlEntryTest, FilterRules) {
  // Every rejected filter below sets one field that differs from this entry and leaves the others
  // wide, so each rejection has a single cause.
  AccessControlEntry e{"User:a", "1.2.3.4", OperationType::kRead, PermissionType::kAllow};
  EXPECT_TRUE((AccessControlEntry{"", "", OperationType::kAny, PermissionType::kAny}).Matches(e));
  EXPECT_TRUE(
      (AccessControlEntry{"User:a", "1.2.3.4", OperationType::kRead, PermissionType::kAllow})
          .Matches(e));
  EXPECT_FALSE(
      (AccessControlEntry{"User:b", "", OperationType::kAny, PermissionType::kAny}).Matches(e));
  EXPECT_FALSE((AccessControlEntry{"", "*", OperationType::kAny, PermissionType::kAny}).Matches(e));
  EXPECT_FALSE(
      (AccessControlEntry{"", "", OperationType::kWrite, PermissionType::kAny}).Matches(e));
  EXPECT_FALSE((AccessControlEntry{"", "", OperationType::kAny, PermissionType::kDeny}).Matches(e));
}

TEST(AclBindingTest, ValidateAndUnknown) {
  AclBinding ok{{ResourceType::kTopic, "t", PatternType::kLiteral},
                {"User:a", "*", OperationType::kRead, PermissionType::kAllow}};
  EXPECT_FALSE(ok.Validate());
  EXPECT_FALSE(ok.IsUnknown());

  AclBinding unknown = ok;
  unknown.Entry.Operation = OperationType::kUnknown;
  EXPECT_TRUE(unknown.IsUnknown());
  EXPECT_EQ(unknown.Validate().message(), "acl binding contains unknown elements");

  AclBinding slash = ok;
  slash.Pattern.Name = "a/b";
  // This principal is wrong too; the expected message about the name shows that the name is
  // checked first.
  slash.Entry.Principal = "nocolon";
  EXPECT_EQ(slash.Validate().message(), "acl binding contains invalid resource name: a/b");

  AclBinding colon = ok;
  colon.Entry.Principal = "nocolon";
  EXPECT_EQ(colon.Validate().message(),
            "expected a string in format principalType:principalName but got nocolon");
}

TEST(ResourcePatternTest, TreeOrder) {
  // "a" precedes "ab" because a prefix sorts first. As a signed char, \xff would be -1 and come
  // before "a"; as 255 it comes last among the topics.
  std::vector<ResourcePattern> v = {
      {ResourceType::kTopic, "a", PatternType::kPrefixed},
      {ResourceType::kTopic, "a", PatternType::kLiteral},
      {ResourceType::kTopic, "ab", PatternType::kLiteral},
      {ResourceType::kGroup, "a", PatternType::kLiteral},
      {ResourceType::kTopic, "\xff", PatternType::kLiteral},
  };
  std::sort(v.begin(), v.end(), LessResourcePattern);
  std::vector<ResourcePattern> want = {
      {ResourceType::kTopic, "a", PatternType::kLiteral},
      {ResourceType::kTopic, "a", PatternType::kPrefixed},
      {ResourceType::kTopic, "ab", PatternType::kLiteral},
      // Names compare as unsigned bytes.
      {ResourceType::kTopic, "\xff", PatternType::kLiteral},
      {ResourceType::kGroup, "a", PatternType::kLiteral},
  };
  EXPECT_EQ(v, want);
}

TEST(AclTreeTest, GroupsBindingsByPatternInOrder) {
  AclBinding b1{{ResourceType::kTopic, "t", PatternType::kLiteral},
                {"User:a", "*", OperationType::kRead, PermissionType::kAllow}};
  AclBinding b2{{ResourceType::kTopic, "t", PatternType::kPrefixed},
                {"User:a", "*", OperationType::kRead, PermissionType::kAllow}};
  AclBinding b3{{ResourceType::kTopic, "t", PatternType::kLiteral},
                {"User:b", "*", OperationType::kWrite, PermissionType::kDeny}};
  // b1 and b3 share a pattern and differ in their entry, so three bindings make two tree entries,
  // and the shared one keeps them in the order given.
  AclTree tree = AclTree::Build({b1, b2, b3});
  ASSERT_EQ(tree.Len(), 2u);
  EXPECT_EQ(tree.Entries()[0].pattern.PatternType, PatternType::kLiteral);
  EXPECT_EQ(tree.Entries()[0].entries, (std::vector<AclBinding>{b1, b3}));
  EXPECT_EQ(tree.Entries()[1].entries, (std::vector<AclBinding>{b2}));
  EXPECT_NE(tree.Find(b2.Pattern), nullptr);
  EXPECT_EQ(tree.Find({ResourceType::kTopic, "u", PatternType::kLiteral}), nullptr);

  std::vector<std::string> seen;
  // The search key has pattern type 0, below LITERAL (3), so the walk starts at the first entry
  // named "t". Returning false ends it after one entry; otherwise the PREFIXED one would follow.
  tree.AscendGreaterOrEqual({ResourceType::kTopic, "t", PatternType::kUnknown},
                            [&](const AclCacheEntry& e) {
                              seen.push_back(e.pattern.String());
                              return false;
                            });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], b1.Pattern.String());
  EXPECT_EQ(AclTree::Build({}).Len(), 0u);
}

}  // namespace
}  // namespace vt::acls
