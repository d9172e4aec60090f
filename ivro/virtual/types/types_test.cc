/*
 * Checks how actor references are built, compared, written as JSON and validated. Failures arrive
 * as values carrying a message, so most tests run a table of inputs and compare the whole message
 * text, with an empty expected text standing for success. Because the texts are compared exactly,
 * rewording an error in the types breaks these tests. The rows also fix the order of checks and
 * the order of comparison, which callers can observe.
 */
#include "ivro/virtual/types/types.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace vt::ivro::types {
namespace {

using std::chrono::seconds;

// Each row fills in one more argument than the row before, so the message shows which check runs
// first. The first row has four bad values, yet only the namespace is reported.
TEST(VirtualActorReference, ChecksInOrder) {
  struct Case {
    std::string ns, module, actor;
    uint64_t generation;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"", "", "", 0, "namespace cannot be empty"},
      {"ns", "", "", 0, "moduleID cannot be empty"},
      {"ns", "m", "", 0, "actorID cannot be empty"},
      {"ns", "m", "a", 0, "generation must be >0"},
      {"ns", "m", "a", 3, ""},
  };
  for (const Case& c : cases) {
    auto got = NewVirtualActorReference(c.ns, c.module, c.actor, c.generation);
    if (c.want.empty()) {
      // This has to be an ASSERT: the lines below read through got, which holds a reference only
      // on success.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Namespace, c.ns);
      EXPECT_EQ(got->ModuleID, c.module);
      EXPECT_EQ(got->ActorID, c.actor);
      EXPECT_EQ(got->Generation, c.generation);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(ActorReference, WrapsVirtualErrorsAndChecksThePhysicalPart) {
  auto bad_ns = NewActorReference("s1", 1, "", "m", "a", 1, "h:1");
  ASSERT_FALSE(bad_ns.ok());
  EXPECT_EQ(bad_ns.error().message(),
            "NewActorReference: error creating new virtual reference: namespace cannot be empty");
  // The full message carries the prefix of the outer constructor, while Unwrap takes off one layer
  // and gives back the original cause.
  EXPECT_EQ(core::Unwrap(bad_ns.error()).message(), "namespace cannot be empty");

  // The virtual part is valid from here on, so the error comes from the physical part and carries
  // no prefix.
  auto no_server = NewActorReference("", 1, "ns", "m", "a", 1, "h:1");
  ASSERT_FALSE(no_server.ok());
  EXPECT_EQ(no_server.error().message(), "serverID cannot be empty");

  auto no_address = NewActorReference("s1", 1, "ns", "m", "a", 1, "");
  ASSERT_FALSE(no_address.ok());
  EXPECT_EQ(no_address.error().message(), "address cannot be empty");
}

TEST(ActorReference, IsLocalAndItsJSONOmitsTypeAndDerivedKeys) {
  // A server version of -1 is accepted, and it has to come out of the JSON below still negative.
  auto ref = NewActorReference("s1", -1, "ns", "m", "a", 2, "10.0.0.5:8080");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->Type, "local");
  // The braces take namespace, actor, module, while NewActorReference takes the module before the
  // actor.
  EXPECT_EQ(ref->Virtual.ActorIDWithNamespace(), (NamespacedActorID{"ns", "a", "m"}));
  EXPECT_EQ(ref->Virtual.ModuleIDWithNamespace(), (NamespacedID{"ns", "m"}));

  boost::json::value v = boost::json::parse(ActorReferenceToJSON(*ref));
  const auto& top = v.as_object();
  EXPECT_EQ(top.size(), 2u);
  EXPECT_FALSE(top.contains("type"));
  EXPECT_FALSE(top.contains("Type"));
  const auto& virt = top.at("virtual").as_object();
  // The exact count catches a derived ID slipping into the JSON, which checks of single keys would
  // miss.
  EXPECT_EQ(virt.size(), 4u);
  EXPECT_EQ(virt.at("module_id").as_string(), "m");
  EXPECT_EQ(virt.at("generation").to_number<uint64_t>(), 2u);
  const auto& phys = top.at("physical").as_object();
  EXPECT_EQ(phys.at("server_id").as_string(), "s1");
  EXPECT_EQ(phys.at("server_version").to_number<int64_t>(), -1);
  EXPECT_EQ(phys.at("server_state").as_object().at("address").as_string(), "10.0.0.5:8080");
}

TEST(NamespacedActorID, OrdersByNamespaceThenModuleThenActor) {
  struct Case {
    // Initialisers read namespace, actor, module. In the first row the actors alone ("b" against
    // "a") would give 1, but module "x" sorts before "y", so the result is -1.
    NamespacedActorID a, b;
    int want;
  };
  const Case cases[] = {
      // The module decides before the actor ID.
      {{"a", "b", "x"}, {"a", "a", "y"}, -1},
      {{"a", "a", "y"}, {"a", "b", "x"}, 1},
      {{"b", "a", "a"}, {"a", "z", "z"}, 1},
      {{"a", "r", "m"}, {"a", "r2", "m"}, -1},  // a proper prefix sorts first
      {{"a", "r", "m"}, {"a", "r", "m"}, 0},
  };
  for (const Case& c : cases) {
    // Less is a three-way comparison returning -1, 0 or 1. Used as a bool it would be true for
    // greater as well as for less.
    EXPECT_EQ(c.a.Less(c.b), c.want) << c.a.String() << " vs " << c.b.String();
  }
  EXPECT_EQ((NamespacedActorID{"ns", "r1", "m"}).String(), "ns::m::r1");
}

TEST(ActorOptions, Validate) {
  struct Case {
    std::string strategy;
    uint64_t extra;
    core::Duration timeout;
    double multiplier;
    std::string want;
  };
  const std::string kBroadcast =
      "PerAttemptTimeout must be > 0 when using ReplicaSelectionStrategyBroadcast";
  const std::string kMultiplier = "RetryPolicy.PerAttemptTimeoutGrowthMultiplier must be >= 1";
  // Broadcast needs a positive timeout only once there are extra replicas: 0 extra passes without
  // one, 2 extra does not. For the multiplier, 0.5 and 0.999 are refused while 0, -1, 1 and 2.5
  // pass.
  const Case cases[] = {
      {"broadcast", 0, core::Duration(0), 0, ""},
      {"broadcast", 2, core::Duration(0), 0, kBroadcast},
      {"broadcast", 2, seconds(-1), 0, kBroadcast},
      {"broadcast", 2, seconds(1), 0, ""},
      {"random", 2, core::Duration(0), 0, ""},
      {"", 0, core::Duration(0), 0.5, kMultiplier},
      {"", 0, core::Duration(0), 0.999, kMultiplier},
      {"", 0, core::Duration(0), 1, ""},
      {"", 0, core::Duration(0), 2.5, ""},
      {"", 0, core::Duration(0), -1, ""},
  };
  for (const Case& c : cases) {
    ActorOptions opts;
    opts.ReplicationStrategy = c.strategy;
    opts.ExtraReplicas = c.extra;
    opts.Retry.PerAttemptTimeout = c.timeout;
    opts.Retry.PerAttemptTimeoutGrowthMultiplier = c.multiplier;
    EXPECT_EQ(opts.Validate().message(), c.want) << c.strategy << " " << c.multiplier;

    CreateIfNotExist create;
    create.Options = opts;
    // The outer message is fixed and does not include the text of the inner error.
    EXPECT_EQ(create.Validate().message(),
              c.want.empty() ? "" : "error validating CreateIfNotExist");
  }
}

}  // namespace
}  // namespace vt::ivro::types
