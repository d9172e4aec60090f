#include "zolvane/pkg/kversion/kversion.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/registry.h"

namespace zolvane::kversion {

namespace {

constexpr listener Z = zkBroker;
constexpr listener B = rBroker;
constexpr listener C = rController;

struct listenerKey {
  listener l = 0;
  int16_t version = 0;
};
using listenerKeys = std::vector<listenerKey>;

struct Added {
  int16_t key;
  listener l;
};
struct Raised {
  int16_t key;
  int16_t to;
};
struct Release {
  const char* name;
  std::initializer_list<Added> added;
  std::initializer_list<Raised> raised;
};

// Each release relative to the one before: keys added (at version 0, with the endpoint kinds
// that serve them) and keys raised to a new highest version. Keys are never removed, lowered or
// moved to other endpoint kinds.
const Release kReleases[] = {
    {"v0.8.0",
     {{0, Z | B}, {1, Z | B | C}, {2, Z | B}, {3, Z | B}, {4, Z}, {5, Z}, {6, Z}, {7, Z | C}},
     {}},
    {"v0.8.1", {{8, Z | B}, {9, Z | B}}, {}},
    {"v0.8.2", {{10, Z | B}, {11, Z | B}, {12, Z | B}}, {{8, 1}, {9, 1}}},
    {"v0.9.0",
     {{13, Z | B}, {14, Z | B}, {15, Z | B}, {16, Z | B}},
     {{0, 1}, {1, 1}, {6, 1}, {7, 1}, {8, 2}}},
    {"v0.10.0", {{17, Z | B | C}, {18, Z | B | C}}, {{0, 2}, {1, 2}, {3, 1}, {6, 2}}},
    {"v0.10.1", {{19, Z | B | C}, {20, Z | B | C}}, {{1, 3}, {2, 1}, {3, 2}, {11, 1}}},
    {"v0.10.2", {}, {{6, 3}, {19, 1}}},
    {"v0.11.0",
     {{21, Z | B},
      {22, Z | B},
      {23, Z | B},
      {24, Z | B},
      {25, Z | B},
      {26, Z | B},
      {27, Z | B},
      {28, Z | B},
      {29, Z | B | C},
      {30, Z | B | C},
      {31, Z | B | C},
      {32, Z | B},
      {33, Z | B | C}},
     {{0, 3},
      {1, 5},
      {2, 2},
      {3, 4},
      {8, 3},
      {9, 3},
      {10, 1},
      {11, 2},
      {12, 1},
      {13, 1},
      {14, 1},
      {15, 1},
      {16, 1},
      {18, 1},
      {19, 2},
      {20, 1}}},
    {"v1.0",
     {{34, Z | B}, {35, Z | B}, {36, Z | B | C}, {37, Z | B | C}},
     {{0, 5}, {1, 6}, {3, 5}, {4, 1}, {6, 4}, {17, 1}}},
    {"v1.1", {{38, Z}, {39, Z}, {40, Z}, {41, Z}, {42, Z | B}}, {{1, 7}, {32, 1}}},
    {"v2.0", {}, {{0, 6},  {1, 8},  {2, 3},  {3, 6},  {8, 4},  {9, 4},  {10, 2}, {11, 3}, {12, 2},
                  {13, 2}, {14, 2}, {15, 2}, {16, 2}, {18, 2}, {19, 3}, {20, 2}, {21, 1}, {22, 1},
                  {23, 1}, {24, 1}, {25, 1}, {26, 1}, {28, 1}, {29, 1}, {30, 1}, {31, 1}, {32, 2},
                  {33, 1}, {34, 1}, {35, 1}, {37, 1}, {38, 1}, {39, 1}, {40, 1}, {41, 1}, {42, 1}}},
    {"v2.1", {}, {{0, 7}, {1, 10}, {2, 4}, {3, 7}, {8, 6}, {9, 5}, {20, 3}, {23, 2}, {28, 2}}},
    {"v2.2", {{43, Z | B | C}}, {{2, 5}, {4, 2}, {5, 1}, {6, 5}, {7, 2}, {11, 4}, {36, 1}}},
    {"v2.3",
     {{44, Z | B | C}},
     {{1, 11}, {3, 8}, {8, 7}, {11, 5}, {12, 3}, {14, 3}, {15, 3}, {23, 3}}},
    {"v2.4",
     {{45, Z | B | C}, {46, Z | B | C}, {47, Z | B}},
     {{0, 8},  {3, 9},  {4, 4},  {5, 2},  {6, 6},  {7, 3},  {8, 8},  {9, 6},
      {10, 3}, {11, 6}, {12, 4}, {13, 4}, {14, 4}, {15, 5}, {16, 3}, {18, 3},
      {19, 5}, {20, 4}, {22, 2}, {38, 2}, {42, 2}, {43, 2}, {44, 1}}},
    {"v2.5",
     {},
     {{9, 7},
      {11, 7},
      {14, 5},
      {22, 3},
      {28, 3},
      {29, 2},
      {30, 2},
      {31, 2},
      {36, 2},
      {37, 2},
      {39, 2},
      {40, 2},
      {41, 2}}},
    {"v2.6", {{48, Z | B}, {49, Z | B | C}}, {{5, 3}, {16, 4}, {21, 2}, {32, 3}, {35, 2}}},
    {"v2.7",
     {{50, Z | B | C},
      {51, Z | B | C},
      {52, C},
      {53, C},
      {54, C},
      {55, B | C},
      {56, Z | C},
      {57, Z | B | C}},
     {{1, 12}, {19, 6}, {20, 5}, {22, 4}, {24, 2}, {25, 2}, {26, 2}, {37, 3}}},
    {"v2.8",
     {{58, Z | C}, {59, C}, {60, Z | B | C}, {61, Z | B}, {62, C}, {63, C}, {64, B | C}},
     {{0, 9},
      {2, 6},
      {3, 11},
      {4, 5},
      {6, 7},
      {19, 7},
      {20, 6},
      {23, 4},
      {24, 3},
      {25, 3},
      {26, 3},
      {27, 1},
      {32, 4},
      {33, 2},
      {34, 2},
      {48, 1},
      {49, 1}}},
    {"v3.0", {{65, Z | B}, {66, Z | B}, {67, Z | C}}, {{2, 7}, {9, 8}, {10, 4}}},
    {"v3.1", {}, {{1, 13}, {3, 12}}},
    {"v3.2", {}, {{4, 6}, {11, 9}, {13, 5}, {35, 3}, {56, 1}}},
    {"v3.3", {}, {{29, 3}, {30, 3}, {31, 3}, {35, 4}, {38, 3}, {41, 3}, {55, 1}, {56, 2}, {57, 1}}},
    {"v3.4", {}, {{4, 7}, {5, 4}, {6, 8}, {62, 1}}},
    {"v3.5", {}, {{1, 15}, {2, 8}, {56, 3}}},
    {"v3.6", {}, {{24, 4}}},
    {"v3.7", {{68, Z | B}}, {{0, 10}, {1, 16}, {8, 9}, {9, 9}, {60, 1}}},
};

struct Tables {
  std::vector<std::string> names;
  std::vector<listenerKeys> tables;
};

// Each table is a copy of the previous one with that release's changes; built once.
const Tables& AllTables() {
  static const Tables* t = [] {
    auto* out = new Tables;
    listenerKeys cur;
    for (const Release& r : kReleases) {
      for (const Added& a : r.added) {
        if (a.key != static_cast<int16_t>(cur.size())) std::abort();  // keys are appended in order
        cur.push_back({a.l, 0});
      }
      for (const Raised& up : r.raised) {
        if (up.key >= static_cast<int16_t>(cur.size()) || up.to <= cur[up.key].version) {
          std::abort();  // a raise names a known key and goes up
        }
        cur[up.key].version = up.to;
      }
      out->names.push_back(r.name);
      out->tables.push_back(cur);
    }
    return out;
  }();
  return *t;
}

std::vector<int16_t> filter(const listenerKeys& keys, listener l) {
  std::vector<int16_t> k2v;
  k2v.reserve(keys.size());
  for (const listenerKey& k : keys) k2v.push_back((k.l & l) != 0 ? k.version : int16_t{-1});
  return k2v;
}

enum guessHow : int8_t {
  guessExact = 0,
  guessAtLeast = 1,
  guessCustomUnknown = 2,
  guessCustomAtLeast = 3,
  guessBetween = 4,
  guessNotEven = 5,
};

struct guess {
  std::string v1, v2;
  guessHow how = guessExact;

  std::string String() const {
    switch (how) {
      case guessExact:
        return v1;
      case guessAtLeast:
        return "at least " + v1;
      case guessCustomUnknown:
        return "unknown custom version";
      case guessCustomAtLeast:
        return "unknown custom version at least " + v1;
      case guessBetween:
        return "between " + v1 + " and " + v2;
      case guessNotEven:
        return "not even " + v1;
    }
    return {};
  }
};

guessCfg defaultGuessCfg() {
  return guessCfg{{4, 5, 6, 7, 27, 52, 53, 54, 55, 56, 57, 58, 59, 62, 63, 64, 67}, zkBroker};
}

guess versionGuess(const std::vector<int16_t>& vs, const std::vector<VersionGuessOpt>& opts) {
  guessCfg cfg = defaultGuessCfg();
  for (const VersionGuessOpt& o : opts) o.apply(cfg);
  const std::set<int16_t> skip(cfg.skipKeys.begin(), cfg.skipKeys.end());
  std::map<int16_t, int16_t> cmp;
  std::map<int16_t, int16_t> cmpskip;
  std::string last;
  const Tables& all = AllTables();
  for (size_t i = 0; i < all.tables.size(); ++i) {
    const std::string& current = all.names[i];
    std::vector<int16_t> view = filter(all.tables[i], cfg.listen);
    for (size_t k = 0; k < view.size(); ++k) {
      if (view[k] == -1) continue;
      auto key = static_cast<int16_t>(k);
      (skip.count(key) != 0 ? cmpskip : cmp)[key] = view[k];
    }
    bool under = false, equal = false, over = false;
    for (size_t k = 0; k < vs.size(); ++k) {
      auto key = static_cast<int16_t>(k);
      int16_t v = vs[k];
      if (skip.count(key) != 0) {
        auto it = cmpskip.find(key);
        if (v == -1 || it == cmpskip.end()) continue;
        cmp[key] = it->second;
      }
      auto it = cmp.find(key);
      if (it != cmp.end()) {
        if (v < it->second) under = true;
        if (v > it->second) over = true;
        if (v == it->second) equal = true;
        cmp.erase(it);
      } else if (v >= 0) {
        over = true;
      }
    }
    if (!cmp.empty()) under = true;

    if (under && over) {
      if (!last.empty()) return {last, "", guessCustomAtLeast};
      return {"", "", guessCustomUnknown};
    }
    if (under) {
      if (!last.empty()) return {last, current, guessBetween};
      return {current, "", guessNotEven};
    }
    if (over) {
      last = current;
      continue;
    }
    if (equal) return {current, "", guessExact};
  }
  return {last, "", guessAtLeast};
}

}  // namespace

VersionGuessOpt TryRaftBroker() {
  return VersionGuessOpt([](guessCfg& c) { c.listen = rBroker; });
}
VersionGuessOpt TryRaftController() {
  return VersionGuessOpt([](guessCfg& c) { c.listen = rController; });
}

std::pair<int16_t, bool> Versions::LookupMaxKeyVersion(int16_t k) const {
  if (k < 0 || static_cast<size_t>(k) >= k2v_.size() || k2v_[k] < 0) return {-1, false};
  return {k2v_[k], true};
}

void Versions::SetMaxKeyVersion(int16_t k, int16_t v) {
  if (v < 0) v = -1;
  if (k < 0) return;
  if (static_cast<size_t>(k) >= k2v_.size()) {
    if (v < 0) return;
    k2v_.resize(static_cast<size_t>(k) + 1, -1);
  }
  k2v_[k] = v;
}

bool Versions::Equal(const Versions& other) const {
  const std::vector<int16_t>& a = k2v_;
  const std::vector<int16_t>& b = other.k2v_;
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return false;
  }
  const std::vector<int16_t>& longer = a.size() > b.size() ? a : b;
  for (size_t i = common; i < longer.size(); ++i) {
    if (longer[i] >= 0) return false;
  }
  return true;
}

void Versions::EachMaxKeyVersion(
    const std::function<void(int16_t key, int16_t version)>& fn) const {
  for (size_t k = 0; k < k2v_.size(); ++k) {
    if (k2v_[k] >= 0) fn(static_cast<int16_t>(k), k2v_[k]);
  }
}

std::string Versions::String() const {
  std::vector<std::pair<std::string, int16_t>> lines;
  size_t width = 0;
  EachMaxKeyVersion([&](int16_t key, int16_t version) {
    std::string name(kafkaproto::NameForKey(key));
    if (name.empty()) name = "Unknown";
    width = std::max(width, name.size());
    lines.emplace_back(std::move(name), version);
  });
  std::string out;
  for (auto& [name, version] : lines) {
    out += name;
    out.append(width + 2 - name.size(), ' ');
    out += std::to_string(version);
    out += '\n';
  }
  return out;
}

std::string Versions::VersionGuess(const std::vector<VersionGuessOpt>& opts) const {
  std::vector<VersionGuessOpt> broker = opts;
  broker.push_back(TryRaftBroker());
  std::vector<VersionGuessOpt> controller = opts;
  controller.push_back(TryRaftController());
  const guess guesses[] = {versionGuess(k2v_, opts), versionGuess(k2v_, broker),
                           versionGuess(k2v_, controller)};
  for (const guess& g : guesses) {
    if (g.how == guessExact) return g.String();
  }
  for (const guess& g : guesses) {
    if (g.how == guessAtLeast) return g.String();
  }
  return guesses[0].String();
}

Versions Stable() { return Versions(filter(AllTables().tables.back(), zkBroker)); }

Versions FromApiVersionsResponse(const kafkaproto::ApiVersionsResponse& resp) {
  Versions v;
  for (const auto& k : resp.ApiKeys) v.SetMaxKeyVersion(k.ApiKey, k.MaxVersion);
  return v;
}

const std::vector<std::string>& ReleaseNames() { return AllTables().names; }

Versions ReleaseView(size_t release, listener l) {
  return Versions(filter(AllTables().tables.at(release), l));
}

}  // namespace zolvane::kversion
