#include "zolvane/pkg/kversion/kversion.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kafkaproto/generated/api_versions_response.h"

namespace zolvane::kversion {
namespace {

// The printed v3.7 table, key:version.
const char kStableRow[] =
    "0:10 1:16 2:8 3:12 4:7 5:4 6:8 7:3 8:9 9:9 10:4 11:9 12:4 13:5 14:5 15:5 16:4 17:1 18:3 "
    "19:7 20:6 21:2 22:4 23:4 24:4 25:3 26:3 27:1 28:3 29:3 30:3 31:3 32:4 33:2 34:2 35:4 36:2 "
    "37:3 38:3 39:2 40:2 41:3 42:2 43:2 44:1 45:0 46:0 47:0 48:1 49:1 50:0 51:0 52:0 53:0 54:0 "
    "55:1 56:3 57:1 58:0 59:0 60:1 61:0 62:1 63:0 64:0 65:0 66:0 67:0 68:0";

TEST(Kversion, StableIsTheZooKeeperViewOfTheLastRelease) {
  std::vector<int16_t> want;
  std::istringstream in(kStableRow);
  std::string kv;
  while (in >> kv) want.push_back(static_cast<int16_t>(std::stoi(kv.substr(kv.find(':') + 1))));
  ASSERT_EQ(want.size(), 69u);
  for (int k : {52, 53, 54, 55, 59, 62, 63, 64}) want[k] = -1;
  EXPECT_EQ(Stable().k2v(), want);

  Versions s = Stable();
  EXPECT_EQ(s.LookupMaxKeyVersion(0), std::make_pair(int16_t{10}, true));
  EXPECT_EQ(s.LookupMaxKeyVersion(1), std::make_pair(int16_t{16}, true));
  for (int16_t absent : {int16_t{52}, int16_t{69}, int16_t{-1}}) {
    EXPECT_EQ(s.LookupMaxKeyVersion(absent), std::make_pair(int16_t{-1}, false)) << absent;
    EXPECT_FALSE(s.HasKey(absent));
  }
  // Each call hands out a table of its own.
  s.SetMaxKeyVersion(0, 3);
  EXPECT_EQ(Stable().LookupMaxKeyVersion(0).first, 10);
}

TEST(Kversion, EveryReleaseViewGuessesItsOwnRelease) {
  const auto& names = ReleaseNames();
  ASSERT_EQ(names.size(), 27u);
  EXPECT_EQ(names.front(), "v0.8.0");
  EXPECT_EQ(names.back(), "v3.7");
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ReleaseView(i, zkBroker).VersionGuess(), names[i]);
  }
  EXPECT_EQ(Stable().VersionGuess(), "v3.7");
}

size_t ReleaseIndex(const std::string& name) {
  const auto& names = ReleaseNames();
  return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST(Kversion, GuessesOfChangedTables) {
  struct Case {
    const char* name;
    Versions table;
    std::string want;
  };
  auto raised = [](Versions v, int16_t key, int16_t to) {
    v.SetMaxKeyVersion(key, to);
    return v;
  };
  Case cases[] = {
      {"empty table", Versions(), "not even v0.8.0"},
      {"stable with produce 11", raised(Stable(), 0, 11), "at least v3.7"},
      {"v3.6 with produce 10", raised(ReleaseView(ReleaseIndex("v3.6"), zkBroker), 0, 10),
       "between v3.6 and v3.7"},
      {"v2.8 with produce 10", raised(ReleaseView(ReleaseIndex("v2.8"), zkBroker), 0, 10),
       "unknown custom version at least v2.8"},
      {"v3.4 KRaft broker", ReleaseView(ReleaseIndex("v3.4"), rBroker), "v3.3"},
      {"v3.4 KRaft controller", ReleaseView(ReleaseIndex("v3.4"), rController), "v3.4"},
      {"only an unknown key",
       Versions({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0}),
       "unknown custom version"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.table.VersionGuess(), c.want) << c.name;
}

TEST(Kversion, SetEqualAndEach) {
  Versions v;
  v.SetMaxKeyVersion(5, 2);
  EXPECT_EQ(v.k2v(), (std::vector<int16_t>{-1, -1, -1, -1, -1, 2}));
  v.SetMaxKeyVersion(5, -7);
  EXPECT_FALSE(v.HasKey(5));
  EXPECT_EQ(v.k2v()[5], -1);
  v.SetMaxKeyVersion(-3, 4);
  v.SetMaxKeyVersion(40, -1);  // unsetting past the end leaves the table as it was
  EXPECT_TRUE(v.Equal(Versions()));

  EXPECT_TRUE(Versions({3, -1}).Equal(Versions({3})));
  EXPECT_TRUE(Versions({3}).Equal(Versions({3, -1})));
  EXPECT_FALSE(Versions({3, 0}).Equal(Versions({3})));
  EXPECT_FALSE(Versions({3}).Equal(Versions({4})));

  std::vector<std::pair<int16_t, int16_t>> seen;
  Versions({-1, 4, -1, 0}).EachMaxKeyVersion([&](int16_t k, int16_t ver) {
    seen.emplace_back(k, ver);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<int16_t, int16_t>>{{1, 4}, {3, 0}}));
}

TEST(Kversion, StringAlignsNames) {
  Versions v({9, -1, -1, 12});
  v.SetMaxKeyVersion(100, 1);
  EXPECT_EQ(v.String(),
            "Produce   9\n"
            "Metadata  12\n"
            "Unknown   1\n");
}

TEST(Kversion, FromApiVersionsResponse) {
  kafkaproto::ApiVersionsResponse resp;
  auto add = [&](int16_t key, int16_t max) {
    kafkaproto::ApiVersionsResponse::ApiVersion a;
    a.ApiKey = key;
    a.MaxVersion = max;
    resp.ApiKeys.push_back(a);
  };
  add(3, 12);
  add(0, 9);
  add(3, 7);  // a later entry for the same key wins
  Versions v = FromApiVersionsResponse(resp);
  EXPECT_EQ(v.k2v(), (std::vector<int16_t>{9, -1, -1, 7}));
}

}  // namespace
}  // namespace zolvane::kversion
