/*
 * Spreads the topics' partitions over the group's members, starting from what members claim to own
 * and then evening out the counts. Partitions of all topics share one number range and members go
 * by their index, so most working tables are plain arrays. One run reads the claims into plan,
 * drops those on unlisted topics, places free partitions and levels the counts: balance does so
 * when every member lists every topic, balanceComplex otherwise. Each step relies on tables left
 * by the one before, so the order in run is fixed. into finally turns the numbers back into topics
 * and partitions.
 */
#include "zolvane/pkg/zir/internal/sticky/sticky.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace zolvane::zir::sticky {

namespace {

// Stands in cxns for having no member, so a real member index must never reach this value.
constexpr uint16_t unassignedPart = 65534;
// The distance of a member that the steal search has not reached yet.
constexpr int32_t infinityScore = std::numeric_limits<int32_t>::max();
// Claim generations are never negative, so the top bit is free. Setting it keeps their order while
// lifting a claim at generation 0 above an empty entry.
constexpr uint32_t claimedBit = 0x80000000u;

// One member's partition numbers: a slice of the balancer's shared buffer that moves to its own
// storage only when it outgrows the slice.
class memberPartitions {
 public:
  int32_t* begin() { return data_; }
  int32_t* end() { return data_ + len_; }
  const int32_t* begin() const { return data_; }
  const int32_t* end() const { return data_ + len_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  int32_t operator[](size_t i) const { return data_[i]; }

  // The slice is borrowed: the buffer behind it must stay alive until the list has grown out of it
  // or is no longer used.
  void init(int32_t* slice, uint32_t cap) {
    data_ = slice;
    cap_ = cap;
  }
  void add(int32_t p) {
    if (len_ == cap_) grow();
    data_[len_++] = p;
  }
  // Overwrites the first p with the last entry.
  void remove(int32_t p) {
    for (uint32_t i = 0; i < len_; ++i) {
      if (data_[i] == p) {
        data_[i] = data_[--len_];
        return;
      }
    }
  }
  // The last entry now sits at i, so a loop has to look at i again before moving on. The list must
  // not be empty, here or in takeEnd.
  void removeAt(uint32_t i) { data_[i] = data_[--len_]; }
  int32_t takeEnd() { return data_[--len_]; }

 private:
  void grow() {
    uint32_t cap = cap_ * 2 + 4;
    auto own = std::make_unique<int32_t[]>(cap);
    // Copy before own_ is replaced, because data_ may point into the old own_. A full slice of 3
    // gets room for 10.
    std::copy(data_, data_ + len_, own.get());
    own_ = std::move(own);
    data_ = own_.get();
    cap_ = cap;
  }

  int32_t* data_ = nullptr;
  uint32_t len_ = 0;
  uint32_t cap_ = 0;
  std::unique_ptr<int32_t[]> own_;
};

struct topicInfo {
  int32_t partNum;  // first partition number of the topic
  int32_t partitions;
  const std::string* topic;
};

// Who claimed a partition: generations carry claimedBit, so zero means nobody.
struct memberGeneration {
  uint16_t memberNew = 0;
  uint16_t memberOld = 0;
  uint32_t genNew = 0;
  uint32_t genOld = 0;
};

// memberNum follows the partition as it moves, while originalNum keeps the member whose claim was
// accepted first, so that a steal can recognise a partition going home.
struct partitionConsumer {
  uint16_t memberNum;
  uint16_t originalNum;
};

// Search state of one member. parent is one step nearer to the member that wants a partition, and
// srcEdge is the partition this member would hand to parent.
struct pathScore {
  bool done = false;
  bool srcIsOriginal = false;
  uint16_t node = 0;
  int32_t distance = infinityScore;
  int32_t srcEdge = 0;
  int32_t level = 0;
  pathScore* parent = nullptr;
  // Position in the heap, kept up to date by push and swap so that fix can find an entry whose
  // rank changed.
  int32_t heapIdx = 0;
};

struct stealSegment {
  uint16_t src;
  uint16_t dst;
  int32_t part;
};

// The best-first queue of a steal search: a binary heap ordered by pathLess.
class pathHeap {
 public:
  bool empty() const { return h_.empty(); }
  size_t size() const { return h_.size(); }
  void clear() { h_.clear(); }
  void push(pathScore* s) {
    s->heapIdx = static_cast<int32_t>(h_.size());
    h_.push_back(s);
    up(h_.size() - 1);
  }
  pathScore* pop() {
    size_t n = h_.size() - 1;
    // The best entry goes to the back and the rest is reordered without it, so that it can be
    // popped cheaply. The heap must not be empty.
    swap(0, n);
    down(0, n);
    pathScore* s = h_.back();
    h_.pop_back();
    return s;
  }
  void fix(size_t i) {
    // The changed entry may belong in either direction; down reports whether it moved, and only if
    // not is up tried.
    if (!down(i, h_.size())) up(i);
  }

 private:
  // Paths that give a partition back to its original member first; then the most loaded
  // member, the shortest path, the lowest member number.
  static bool less(const pathScore* l, const pathScore* r) {
    if (l->srcIsOriginal) return !r->srcIsOriginal;
    if (r->srcIsOriginal) return false;
    if (l->level != r->level) return l->level > r->level;
    if (l->distance != r->distance) return l->distance < r->distance;
    return l->node < r->node;
  }
  void swap(size_t i, size_t j) {
    std::swap(h_[i], h_[j]);
    h_[i]->heapIdx = static_cast<int32_t>(i);
    h_[j]->heapIdx = static_cast<int32_t>(j);
  }
  void up(size_t j) {
    while (j > 0) {
      size_t i = (j - 1) / 2;
      if (!less(h_[j], h_[i])) break;
      swap(i, j);
      j = i;
    }
  }
  bool down(size_t i0, size_t n) {
    size_t i = i0;
    for (;;) {
      size_t j1 = 2 * i + 1;
      if (j1 >= n) break;
      size_t j = j1;
      if (size_t j2 = j1 + 1; j2 < n && less(h_[j2], h_[j1])) j = j2;
      if (!less(h_[j], h_[i])) break;
      swap(i, j);
      i = j;
    }
    return i > i0;
  }

  std::vector<pathScore*> h_;
};

// One claim read from a member: a topic (a view into the member's data) and a partition.
struct claim {
  std::string_view topic;
  int32_t partition;
};

// The claims and generation of sticky user data; invalid data claims nothing.
int32_t deserializeUserData(std::string_view userData, std::vector<claim>& claims) {
  claims.clear();
  kbin::Reader r(userData);
  int32_t topics = r.ArrayLen();
  for (int32_t i = 0; i < topics && r.Ok(); ++i) {
    std::string_view topic = r.UnsafeString();
    int32_t parts = r.ArrayLen();
    for (int32_t j = 0; j < parts && r.Ok(); ++j) {
      int32_t p = r.Int32();
      if (r.Ok()) claims.push_back({topic, p});
    }
  }
  int32_t generation = 0;
  // The generation is optional: when missing or negative it counts as 0. The check below comes
  // after this read, so a cut-off generation discards the claims as well.
  if (r.Ok() && !r.Src.empty()) generation = r.Int32();
  if (!r.Ok()) {
    claims.clear();
    return 0;
  }
  return generation > 0 ? generation : 0;
}

class balancer {
 public:
  balancer(const std::vector<GroupMember>& members, const std::map<std::string, int32_t>& topics);

  Plan run();

 private:
  void parseMemberMetadata();
  void assignUnassignedAndInitGraph();
  void tryRestickyStales();
  void assignUnassigned();
  void newGraph();
  void initPlanByNumPartitions();
  void balance();
  void balanceComplex();
  bool findSteal(uint16_t from);
  void reassignPartition(uint16_t src, uint16_t dst, int32_t part);
  Plan into();

  // With topics of 3 and 2 partitions, the second topic starts at number 3, so number 4 is its
  // partition 1.
  int32_t literal(int32_t partNum) const {
    return partNum - topicInfos[partOwners[partNum]].partNum;
  }
  // The binary search needs potentials in ascending member order, which holds until
  // assignUnassigned reorders the first list as a heap.
  bool listsTopic(uint16_t member, uint32_t topicNum) const {
    const std::vector<uint16_t>& ps = potentials[topicNum];
    return std::binary_search(ps.begin(), ps.end(), member);
  }
  void sortMemberByLiteralPartNum(uint16_t member);
  void sortPartNums(memberPartitions& ps) { std::sort(ps.begin(), ps.end()); }
  // Creates the level when it is absent, so the caller must add a member at once or an empty level
  // stays in the tree.
  std::vector<uint16_t>& findLevel(int32_t level) { return planByNumPartitions[level]; }
  void removeLevelingMember(int32_t level, uint16_t member);
  void fixMemberLevel(int32_t oldLevel, uint16_t member, const memberPartitions& partitions) {
    removeLevelingMember(oldLevel, member);
    findLevel(static_cast<int32_t>(partitions.size())).push_back(member);
  }

  const std::vector<GroupMember>& members;
  absl::flat_hash_map<std::string_view, uint16_t> memberNums;
  absl::flat_hash_map<std::string_view, uint32_t> topicNums;
  std::vector<topicInfo> topicInfos;
  std::vector<uint32_t> partOwners;
  std::map<int32_t, uint16_t> stales;  // partition -> its previous-but-one owner
  std::unique_ptr<int32_t[]> planBuf;
  std::vector<memberPartitions> plan;
  // Levels: partition count -> the members holding that many, in a red-black tree (std::map)
  // so that the lowest and highest are at hand. No level is kept without members.
  std::map<int32_t, std::vector<uint16_t>> planByNumPartitions;
  // Set once some topic is not listed by every member; a topic listed by nobody sets it too.
  bool isComplex = false;
  int32_t nparts = 0;

  // Per topic number, the members listing the topic, in member order.
  std::vector<std::vector<uint16_t>> potentials;
  std::vector<partitionConsumer> cxns;

  // The graph of the general case.
  std::vector<std::vector<uint32_t>> out;
  std::vector<pathScore> scores;
  pathHeap heapBuf;
  std::vector<stealSegment> pathBuf;
};

balancer::balancer(const std::vector<GroupMember>& ms, const std::map<std::string, int32_t>& ts)
    : members(ms) {
  memberNums.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    memberNums[members[i].ID] = static_cast<uint16_t>(i);
  }
  topicNums.reserve(ts.size());
  topicInfos.reserve(ts.size());
  int64_t total = 0;
  for (const auto& [topic, count] : ts) {
    // Partition numbers are 32-bit: counts beyond that range are cut rather than wrapped.
    auto n = static_cast<int32_t>(
        std::min<int64_t>(std::max(count, 0), std::numeric_limits<int32_t>::max() - total));
    topicNums[topic] = static_cast<uint32_t>(topicInfos.size());
    // The topic name is borrowed from the caller's map, which must therefore outlive the balancer.
    topicInfos.push_back({static_cast<int32_t>(total), n, &topic});
    total += n;
  }
  nparts = static_cast<int32_t>(total);
  partOwners.resize(nparts);
  for (uint32_t t = 0; t < topicInfos.size(); ++t) {
    int32_t first = topicInfos[t].partNum;
    for (int32_t p = 0; p < topicInfos[t].partitions; ++p) partOwners[first + p] = t;
  }
  // Room for an even share, rounded up or one more: 7 partitions over 3 members give slices of 3.
  // The division needs at least one member, which Balance ensures.
  uint32_t per = static_cast<uint32_t>(nparts / static_cast<int64_t>(members.size())) + 1;
  planBuf = std::make_unique<int32_t[]>(static_cast<size_t>(per) * members.size());
  plan.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) plan[i].init(planBuf.get() + i * per, per);
}

Plan balancer::run() {
  // Without partitions the steps are skipped, and into still returns an empty entry for each
  // member.
  if (nparts > 0) {
    parseMemberMetadata();
    assignUnassignedAndInitGraph();
    initPlanByNumPartitions();
    if (isComplex) {
      balanceComplex();
    } else {
      balance();
    }
  }
  return into();
}

void balancer::parseMemberMetadata() {
  std::vector<memberGeneration> gens(nparts);
  std::vector<claim> claims;
  for (size_t i = 0; i < members.size(); ++i) {
    const GroupMember& m = members[i];
    int32_t generation;
    // A cooperative member's owned partitions are used directly; a negative generation, or an
    // eager member, falls back on the user data.
    if (m.Cooperative && m.Generation >= 0) {
      claims.clear();
      for (const TopicPartitions& tp : m.Owned) {
        for (int32_t p : tp.Partitions) claims.push_back({tp.Topic, p});
      }
      generation = m.Generation;
    } else {
      generation = deserializeUserData(m.UserData, claims);
    }
    uint32_t c = static_cast<uint32_t>(generation) | claimedBit;
    std::string_view lastTopic;
    const topicInfo* info = nullptr;
    for (const claim& cl : claims) {
      // Claims usually come grouped by topic, so the lookup is repeated only when the topic
      // changes or was unknown.
      if (info == nullptr || cl.topic != lastTopic) {
        auto it = topicNums.find(cl.topic);
        info = it == topicNums.end() ? nullptr : &topicInfos[it->second];
        lastTopic = cl.topic;
      }
      // Claims on topics or partitions that are not being balanced are dropped here, before they
      // could index gens out of range.
      if (info == nullptr || cl.partition < 0 || cl.partition >= info->partitions) continue;
      memberGeneration& r = gens[info->partNum + cl.partition];
      auto num = static_cast<uint16_t>(i);
      // The two highest claims are kept. If members 0 and 1 both claim at generation 5, member 0
      // stays the owner and member 1 becomes the older claimant; a later claim at 7 by member 2
      // pushes member 0 into the older place.
      if (c > r.genNew) {
        r.memberOld = r.memberNew;
        r.genOld = r.genNew;
        r.memberNew = num;
        r.genNew = c;
      } else if (c > r.genOld) {
        r.memberOld = num;
        r.genOld = c;
      }
    }
  }
  // Lists are filled only after every claim was compared, so each partition lands in one member's
  // list at most.
  for (int32_t p = 0; p < nparts; ++p) {
    const memberGeneration& r = gens[p];
    if (r.genNew == 0) continue;
    plan[r.memberNew].add(p);
    if (r.genOld != 0) stales[p] = r.memberOld;
  }
}

void balancer::assignUnassignedAndInitGraph() {
  potentials.resize(topicInfos.size());
  for (size_t i = 0; i < members.size(); ++i) {
    auto num = static_cast<uint16_t>(i);
    for (const std::string& topic : members[i].Topics) {
      auto it = topicNums.find(topic);
      if (it == topicNums.end()) continue;
      std::vector<uint16_t>& ps = potentials[it->second];
      // A topic listed twice by one member still makes it one consumer of the topic.
      if (!ps.empty() && ps.back() == num) continue;
      ps.push_back(num);
    }
  }
  for (const std::vector<uint16_t>& ps : potentials) {
    // A topic that some member does not list rules out the simple path, where any partition may go
    // to any member.
    if (ps.size() != members.size()) isComplex = true;
  }

  cxns.assign(nparts, {unassignedPart, unassignedPart});
  for (size_t i = 0; i < members.size(); ++i) {
    auto num = static_cast<uint16_t>(i);
    memberPartitions& ps = plan[i];
    for (uint32_t j = 0; j < ps.size();) {
      int32_t p = ps[j];
      if (!listsTopic(num, partOwners[p])) {
        // j is not advanced, since the former last entry now stands there unchecked. The partition
        // stays unassigned in cxns and is placed later.
        ps.removeAt(j);
        continue;
      }
      cxns[p] = {num, num};
      ++j;
    }
  }

  // Order matters: stale claims need the pruned lists and cxns. Sorting comes before
  // assignUnassigned so that newly placed partitions stay at the end, where balance takes them
  // before claimed ones.
  tryRestickyStales();
  for (size_t i = 0; i < members.size(); ++i) sortMemberByLiteralPartNum(static_cast<uint16_t>(i));
  assignUnassigned();
  if (isComplex) newGraph();
}

void balancer::tryRestickyStales() {
  for (const auto& [p, lastOwner] : stales) {
    // A last owner that stopped consuming the topic cannot take it back; the others still can.
    if (!listsTopic(lastOwner, partOwners[p])) continue;
    uint16_t current = cxns[p].memberNum;
    // The newest claimant no longer lists the topic, so the partition is left for assignUnassigned
    // to place.
    if (current == unassignedPart) continue;
    // Moves only if the older owner still ends up no fuller than the current one: sizes 1 and 3
    // become 2 and 2, while 2 and 3 stay. A member that is both owners never passes this test.
    if (plan[lastOwner].size() + 1 < plan[current].size()) {
      plan[current].remove(p);
      plan[lastOwner].add(p);
      cxns[p].memberNum = lastOwner;
    }
  }
}

void balancer::sortMemberByLiteralPartNum(uint16_t member) {
  memberPartitions& ps = plan[member];
  // Orders by partition number before topic, so the end of the list holds the highest numbers
  // across topics: two topics a and b with two partitions each give a0, b0, a1, b1.
  std::sort(ps.begin(), ps.end(), [this](int32_t l, int32_t r) {
    int32_t ll = literal(l), lr = literal(r);
    if (ll != lr) return ll < lr;
    // Topics are numbered in name order (the counts come as an ordered map).
    return partOwners[l] < partOwners[r];
  });
}

void balancer::assignUnassigned() {
  if (isComplex) {
    for (int32_t p = 0; p < nparts; ++p) {
      if (cxns[p].memberNum != unassignedPart) continue;
      const std::vector<uint16_t>& ps = potentials[partOwners[p]];
      // Nobody lists the topic: its partitions stay unassigned and do not appear in the plan.
      if (ps.empty()) continue;
      uint16_t best = ps[0];
      for (uint16_t m : ps) {
        // The strict comparison gives ties to the lowest member index. originalNum is left alone,
        // so a partition placed here counts as nobody's original.
        if (plan[m].size() < plan[best].size()) best = m;
      }
      plan[best].add(p);
      cxns[p].memberNum = best;
    }
    return;
  }

  // Every member consumes every topic: a min-heap of members keyed by their list length.
  std::vector<uint16_t>& heap = potentials[0];
  auto len = [this, &heap](size_t i) { return plan[heap[i]].size(); };
  auto down = [&heap, &len](size_t i) {
    size_t n = heap.size();
    for (;;) {
      size_t l = 2 * i + 1;
      if (l >= n) return;
      size_t c = l;
      if (l + 1 < n && len(l + 1) < len(l)) c = l + 1;
      if (!(len(c) < len(i))) return;
      std::swap(heap[i], heap[c]);
      i = c;
    }
  };
  for (size_t i = heap.size() / 2; i-- > 0;) down(i);
  for (int32_t p = 0; p < nparts; ++p) {
    if (cxns[p].memberNum != unassignedPart) continue;
    plan[heap[0]].add(p);
    cxns[p].memberNum = heap[0];
    // Only the root's count grew, so sifting it down restores the heap. With loads 0 and 2, the
    // next two partitions both go to the first member.
    down(0);
  }
}

void balancer::newGraph() {
  // Each member's list grows with the topics it lists: room for every topic in every member's
  // would cost members times topics for a few bytes of interests.
  out.resize(members.size());
  for (uint32_t t = 0; t < potentials.size(); ++t) {
    for (uint16_t m : potentials[t]) out[m].push_back(t);
  }
  // Sized once here: parent pointers and heap entries point into scores, so it must not be resized
  // during a search.
  scores.resize(members.size());
  pathBuf.reserve(16);
}

void balancer::initPlanByNumPartitions() {
  for (size_t i = 0; i < members.size(); ++i) {
    // Reads the list sizes, so it has to run after the last partition was placed.
    findLevel(static_cast<int32_t>(plan[i].size())).push_back(static_cast<uint16_t>(i));
  }
}

void balancer::removeLevelingMember(int32_t level, uint16_t member) {
  auto it = planByNumPartitions.find(level);
  // A missing level or member is normal: balanceComplex may have given up on the member earlier,
  // and a steal passing through it then puts it back at its new level.
  if (it == planByNumPartitions.end()) return;
  std::vector<uint16_t>& ms = it->second;
  auto m = std::find(ms.begin(), ms.end(), member);
  if (m != ms.end()) {
    *m = ms.back();
    ms.pop_back();
  }
  if (ms.empty()) planByNumPartitions.erase(it);
}

// Each round moves one partition from each of n fullest members to n emptiest ones. Counts 1, 1, 4
// become 2, 1, 3 and then 2, 2, 2. Only plan is changed; cxns is not read again on this path.
void balancer::balance() {
  for (;;) {
    auto minIt = planByNumPartitions.begin();
    auto maxIt = std::prev(planByNumPartitions.end());
    int32_t minLevel = minIt->first, maxLevel = maxIt->first;
    if (minLevel + 1 >= maxLevel) return;
    std::vector<uint16_t>& mins = minIt->second;
    std::vector<uint16_t>& maxs = maxIt->second;
    size_t n = std::min(mins.size(), maxs.size());
    for (size_t i = 0; i < n; ++i) plan[mins[i]].add(plan[maxs[i]].takeEnd());

    // The two target levels lie strictly between min and max, so min and max stay valid.
    std::vector<uint16_t>& up = findLevel(minLevel + 1);
    up.insert(up.end(), mins.begin(), mins.begin() + static_cast<ptrdiff_t>(n));
    std::vector<uint16_t>& down = findLevel(maxLevel - 1);
    down.insert(down.end(), maxs.begin(), maxs.begin() + static_cast<ptrdiff_t>(n));
    mins.erase(mins.begin(), mins.begin() + static_cast<ptrdiff_t>(n));
    maxs.erase(maxs.begin(), maxs.begin() + static_cast<ptrdiff_t>(n));
    // Emptied levels must go, since the next round takes the first and last levels as the true
    // minimum and maximum.
    if (mins.empty()) planByNumPartitions.erase(minLevel);
    if (maxs.empty()) planByNumPartitions.erase(maxLevel);
  }
}

// Works upwards from the lowest level, trying to steal for each member there. It stops when the
// remaining levels differ by at most one, or when a single level or none is left.
void balancer::balanceComplex() {
  while (planByNumPartitions.size() > 1) {
    int32_t level = planByNumPartitions.begin()->first;
    int32_t maxLevel = std::prev(planByNumPartitions.end())->first;
    if (maxLevel <= level + 1) return;
    for (;;) {
      auto it = planByNumPartitions.find(level);
      if (it == planByNumPartitions.end()) break;
      uint16_t m = it->second.front();
      if (findSteal(m)) {
        for (const stealSegment& s : pathBuf) reassignPartition(s.src, s.dst, s.part);
        // Once the highest level is gone the spread may be small enough, so the outer loop has to
        // measure it again.
        if (planByNumPartitions.count(maxLevel) == 0) break;
        continue;
      }
      // Nothing can move to m for now: it leaves the level, and the level leaves the tree once
      // nobody in it can be helped.
      std::vector<uint16_t>& ms = it->second;
      // Only the level tree forgets the member; its partitions stay in plan, from which the result
      // is built.
      ms.front() = ms.back();
      ms.pop_back();
      if (ms.empty()) {
        planByNumPartitions.erase(it);
        break;
      }
    }
  }
}

// Best-first search from the member that wants a partition. An edge leads from a member to the
// owner of any partition of a topic it lists, so partitions can travel through several members to
// reach it.
bool balancer::findSteal(uint16_t from) {
  for (size_t i = 0; i < scores.size(); ++i) {
    scores[i] = pathScore{};
    scores[i].node = static_cast<uint16_t>(i);
    scores[i].level = static_cast<int32_t>(plan[i].size());
  }
  heapBuf.clear();
  pathScore* first = &scores[from];
  first->distance = 0;
  first->done = true;
  heapBuf.push(first);
  int32_t fromLevel = first->level;
  while (!heapBuf.empty()) {
    pathScore* current = heapBuf.pop();
    // The source needs at least two more than the receiver: from level 1 it must hold 3, since
    // taking from one with 2 would only swap the counts.
    if (current->level > fromLevel + 1) {
      pathBuf.clear();
      // The path runs from the full member back to from. If Y gives to X and X gives to from, Y
      // loses one, from gains one and X keeps its count.
      for (pathScore* s = current; s->parent != nullptr; s = s->parent) {
        pathBuf.push_back({s->node, s->parent->node, s->srcEdge});
      }
      return true;
    }
    current->done = true;
    for (uint32_t t : out[current->node]) {
      const topicInfo& info = topicInfos[t];
      for (int32_t p = info.partNum; p < info.partNum + info.partitions; ++p) {
        const partitionConsumer& cx = cxns[p];
        if (cx.memberNum == unassignedPart) continue;
        pathScore* nb = &scores[cx.memberNum];
        // Also skips the partitions that current owns itself, as current is already done.
        if (nb->done) continue;
        bool isOriginal = cx.originalNum == current->node;
        if (nb->distance == infinityScore) {
          nb->parent = current;
          nb->srcIsOriginal = isOriginal;
          nb->srcEdge = p;
          nb->distance = current->distance + 1;
          heapBuf.push(nb);
        } else if (!nb->srcIsOriginal && isOriginal) {
          nb->parent = current;
          nb->srcIsOriginal = true;
          nb->srcEdge = p;
          nb->distance = current->distance + 1;
          heapBuf.fix(static_cast<size_t>(nb->heapIdx));
        }
      }
    }
  }
  return false;
}

void balancer::reassignPartition(uint16_t src, uint16_t dst, int32_t part) {
  auto s = static_cast<int32_t>(plan[src].size());
  auto d = static_cast<int32_t>(plan[dst].size());
  plan[src].remove(part);
  plan[dst].add(part);
  fixMemberLevel(s, src, plan[src]);
  fixMemberLevel(d, dst, plan[dst]);
  cxns[part].memberNum = dst;
}

Plan balancer::into() {
  Plan result;
  for (size_t i = 0; i < members.size(); ++i) {
    // A member ID given twice gets the partitions of both entries.
    auto& topics = result[members[i].ID];
    memberPartitions& ps = plan[i];
    if (ps.empty()) continue;
    // Global numbers of one topic are adjacent, so after sorting one pass can collect each topic
    // as a run.
    sortPartNums(ps);
    for (size_t j = 0; j < ps.size();) {
      uint32_t t = partOwners[ps[j]];
      std::vector<int32_t>& lits = topics[*topicInfos[t].topic];
      bool merged = !lits.empty();
      for (; j < ps.size() && partOwners[ps[j]] == t; ++j) lits.push_back(literal(ps[j]));
      // Needed only when an ID repeats: appending 1 to an earlier 0 and 3 leaves the numbers out
      // of order.
      if (merged) std::sort(lits.begin(), lits.end());
    }
  }
  return result;
}

}  // namespace

vt::core::Result<Plan> Balance(const std::vector<GroupMember>& members,
                               const std::map<std::string, int32_t>& topics) {
  // Checked before a balancer exists, because it stores member indexes in 16 bits.
  if (members.size() > kMaxMembers) {
    return vt::core::Error(
        vt::core::Sprintf("unable to balance %d group members: at most %d members can be balanced",
                          members.size(), kMaxMembers));
  }
  // No members gives an empty plan, and also keeps the constructor from dividing by zero.
  if (members.empty()) return Plan{};
  return balancer(members, topics).run();
}

}  // namespace zolvane::zir::sticky
