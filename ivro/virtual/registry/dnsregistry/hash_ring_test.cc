#include "ivro/virtual/registry/dnsregistry/hash_ring.h"

#include <gtest/gtest.h>

#include <map>

namespace vt::ivro::registry::dnsregistry {
namespace {

TEST(Crc32IEEE, IsTheStandardChecksum) {
  EXPECT_EQ(Crc32IEEE("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32IEEE(""), 0u);
}

// Hashes a key to the number it spells, so points and keys can be placed by hand.
uint32_t Numeric(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

TEST(HashRing, LooksUpTheFirstPointAtOrAfterTheHashAndWraps) {
  // One point per server: "0" + "10" -> 10, "0" + "20" -> 20, "0" + "30" -> 30.
  HashRing ring(1, Numeric);
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(ring.Get("5"), "");
  ring.Add({"30", "10", "20"});
  EXPECT_FALSE(ring.IsEmpty());
  const std::map<std::string, std::string> cases = {
      {"5", "10"},  {"10", "10"}, {"11", "20"},
      {"30", "30"}, {"31", "10"},  // above every point: the smallest point's server
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(ring.Get(key), want) << key;
}

TEST(HashRing, TheServerAddedLaterOwnsACoincidingPoint) {
  // Both servers' only point hashes to 7.
  HashRing first_then_second(1, [](std::string_view) { return 7u; });
  first_then_second.Add({"a:1", "b:1"});
  EXPECT_EQ(first_then_second.Get("anything"), "b:1");
  HashRing second_then_first(1, [](std::string_view) { return 7u; });
  second_then_first.Add({"b:1", "a:1"});
  EXPECT_EQ(second_then_first.Get("anything"), "a:1");
}

TEST(HashRing, PointsHashTheIndexFollowedByTheServer) {
  std::vector<std::string> seen;
  HashRing ring(3, [&](std::string_view s) {
    seen.emplace_back(s);
    return Crc32IEEE(s);
  });
  ring.Add({"10.0.0.5:8080"});
  EXPECT_EQ(seen, (std::vector<std::string>{"010.0.0.5:8080", "110.0.0.5:8080", "210.0.0.5:8080"}));
}

TEST(HashRing, SpreadsKeysOverServersWithCrc32) {
  HashRing ring(64, Crc32IEEE);
  ring.Add({"10.0.0.1:8080", "10.0.0.2:8080", "10.0.0.3:8080"});
  std::map<std::string, int> counts;
  for (int i = 0; i < 3000; i++) counts[ring.Get("actor-" + std::to_string(i))]++;
  ASSERT_EQ(counts.size(), 3u);
  for (const auto& [server, n] : counts) EXPECT_GT(n, 500) << server;
}

}  // namespace
}  // namespace vt::ivro::registry::dnsregistry
