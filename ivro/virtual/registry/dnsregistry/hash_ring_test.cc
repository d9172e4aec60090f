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

// Placements pinned to values worked out apart from this code (CRC-32 of "<i><server>" for the
// 64 points of each server): agents of different builds must keep agreeing on them.
TEST(HashRing, PinnedPlacementsOfCrc32Points) {
  EXPECT_EQ(Crc32IEEE("1210.0.0.5:8080"), 0x55001ABDu);  // point 12 of 10.0.0.5:8080
  HashRing ring(64, Crc32IEEE);
  ring.Add({"10.0.0.1:8080", "10.0.0.2:8080", "10.0.0.5:8080"});
  const std::map<std::string, std::string> cases = {
      {"a", "10.0.0.2:8080"},                          // 0xE8B7BE43 -> point 0xE906F087
      {"vellumtide/file-cache/r-1", "10.0.0.5:8080"},  // 0x8FE8D6A9 -> 0x90444433
      {"region-0", "10.0.0.2:8080"},                   // 0xF4F56B24 -> 0xF92F148F
      {"region-2", "10.0.0.1:8080"},                   // 0x1AFB0A08 -> 0x1C78228D
      {"region-3", "10.0.0.1:8080"},                   // 0x6DFC3A9E -> 0x6F928229
      {"1210.0.0.5:8080", "10.0.0.5:8080"},            // exactly on point 12
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(ring.Get(key), want) << key;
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
