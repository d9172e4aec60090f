/*
 * Pins down how brokers are named, compared and given connections. The first two tests set fixed
 * inputs against expected values, and the second also builds a client and a broker to check the
 * state they start in. The last one runs request keys 0 to 68 through the codec's registry and
 * checks the slot picked for each, so moving a request to another connection means changing its
 * table too.
 */
#include "zolvane/pkg/zir/records.h"

#include <gtest/gtest.h>

#include "kafkaproto/generated/registry.h"

namespace zolvane::zir {
namespace {

TEST(Records, LogID) {
  // Ids below -10 print as seeds, numbered by their distance from the smallest int32: -11 +
  // 2147483648 = 2147483637. The neighbours -11 and -10 hold that boundary in place.
  struct {
    int32_t id;
    const char* want;
  } cases[] = {{-2147483648, "seed_0"},
               {-2147483646, "seed_2"},
               {-11, "seed_2147483637"},
               {-10, "-10"},
               {-1, "-1"},
               {0, "0"},
               {3, "3"}};
  for (const auto& c : cases) EXPECT_EQ(logID(c.id), c.want) << c.id;
  EXPECT_EQ(logID(seedNodeID(5)), "seed_5");
}

TEST(Records, BrokerIdentity) {
  EXPECT_EQ(brokerAddr("b1.example", 9092), "b1.example:9092");
  EXPECT_EQ(brokerAddr("::1", 9092), "[::1]:9092");
  BrokerMetadata a{1, 9092, "h", std::nullopt};
  EXPECT_EQ(a, (BrokerMetadata{1, 9092, "h", std::nullopt}));
  EXPECT_NE(a, (BrokerMetadata{1, 9092, "h", std::string("r1")}));
  EXPECT_NE((BrokerMetadata{1, 9092, "h", std::string("r1")}),
            (BrokerMetadata{1, 9092, "h", std::string("r2")}));
  EXPECT_NE(a, (BrokerMetadata{2, 9092, "h", std::nullopt}));
  EXPECT_EQ(unknownBrokerMetadata, (BrokerMetadata{-1, 0, "", std::nullopt}));

  auto v = newBrokerVersions();
  EXPECT_EQ(v->len(), 69u);
  // The mark for an unset entry is -1 because 0 is itself a valid request version.
  for (int16_t x : v->versions) EXPECT_EQ(x, -1);

  Client cl(defaultCfg(), {});
  broker b(&cl, BrokerMetadata{7, 9093, "::1", std::nullopt});
  EXPECT_EQ(b.addr, "[::1]:9093");
  EXPECT_EQ(b.loadVersions(), nullptr);
  b.storeVersions(v);
  // This compares pointers, so the broker has to hand back the very table that was stored, not an
  // equal one.
  EXPECT_EQ(b.loadVersions(), v);
  EXPECT_FALSE(b.dead.load());
  EXPECT_EQ(cl.controllerID, -1);
  EXPECT_EQ(cl.reqFormatter.clientID, std::optional<std::string>("zir"));
  EXPECT_EQ(cl.connTimeouter.def, cl.cfg.requestTimeoutOverhead);
  EXPECT_EQ(std::any_cast<std::string>(cl.OptValue("ClientID")), "zir");
  EXPECT_TRUE(cl.seeds.load()->empty());
}

// Which connection each request of keys 0 to 68 uses, by the codec's own request messages.
TEST(Records, ConnectionSlots) {
  const std::set<int16_t> slow = {19, 20, 21, 37, 43, 45, 46, 57};
  for (int16_t key = 0; key <= 68; ++key) {
    std::unique_ptr<kafkaproto::Request> req = kafkaproto::NewRequest(key);
    ASSERT_NE(req, nullptr) << key;
    cxnSlot want = key == 0                 ? cxnSlot::produce
                   : key == 1               ? cxnSlot::fetch
                   : key == 11 || key == 14 ? cxnSlot::group
                   : slow.count(key) != 0   ? cxnSlot::slow
                                            : cxnSlot::normal;
    EXPECT_EQ(connectionSlot(*req), want) << key << " " << kafkaproto::NameForKey(key);
  }
}

}  // namespace
}  // namespace zolvane::zir
