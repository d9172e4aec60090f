// Balances members whose interests, owned partitions and sticky user data come from arbitrary
// bytes. Nothing may crash, and the plan must hand every partition of a consumed topic to exactly
// one member that lists the topic.
//
// Input: byte 0 picks the member count (1 to 8), byte 1 which members are cooperative; the rest
// is cut into one chunk per member: its first byte is a mask of the three topics it lists, its
// second the generation it reports (-1 from 128 up), then pairs of (topic, partition) bytes it
// reports owning, and the whole chunk once more as its user data.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "zolvane/pkg/zir/internal/sticky/sticky.h"

namespace sticky = zolvane::zir::sticky;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string names[] = {"a", "b", "c"};
  const std::map<std::string, int32_t> counts = {{"a", 5}, {"b", 3}, {"c", 1}};
  size_t n = data[0] % 8 + 1;
  uint8_t coop = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t chunk = rest.size() / n;
  std::vector<sticky::GroupMember> members(n);
  for (size_t i = 0; i < n; ++i) {
    std::string_view c = rest.substr(i * chunk, chunk);
    sticky::GroupMember& m = members[i];
    m.ID = "m" + std::to_string(i % 7);  // IDs may repeat
    m.UserData = std::string(c);
    m.Cooperative = (coop >> i) & 1;
    if (!c.empty()) {
      for (int t = 0; t < 3; ++t) {
        if ((static_cast<uint8_t>(c[0]) >> t) & 1) m.Topics.push_back(names[t]);
      }
    }
    if (c.size() > 1) m.Generation = static_cast<uint8_t>(c[1]) < 128 ? c[1] : -1;
    for (size_t j = 2; j + 1 < c.size(); j += 2) {
      const std::string& topic = names[static_cast<uint8_t>(c[j]) % 3];
      int32_t partition = static_cast<int8_t>(c[j + 1]);
      m.Owned.push_back(sticky::TopicPartitions{topic, {partition}});
    }
  }
  auto plan = sticky::Balance(members, counts);
  if (!plan.ok()) std::abort();

  std::map<std::string, std::set<std::string>> lists;  // member ID -> topics
  for (const auto& m : members) lists[m.ID].insert(m.Topics.begin(), m.Topics.end());
  std::set<std::pair<std::string, int32_t>> seen;
  for (const auto& [id, tps] : *plan) {
    for (const auto& [t, ps] : tps) {
      if (!lists[id].count(t)) std::abort();
      for (int32_t p : ps) {
        if (p < 0 || p >= counts.at(t) || !seen.insert({t, p}).second) std::abort();
      }
    }
  }
  for (const auto& [t, count] : counts) {
    bool consumed = false;
    for (const auto& [id, ts] : lists) consumed |= ts.count(t) > 0;
    for (int32_t p = 0; consumed && p < count; ++p) {
      if (!seen.count({t, p})) std::abort();
    }
  }
  return 0;
}
