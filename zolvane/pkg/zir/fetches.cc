/*
 * Builds, flattens and merges the fetches a poll hands back. The plain walks are nested loops over
 * fetch, topic and partition, so they follow stored order. Walking a whole list record by record
 * goes through an iterator instead, which settles on the next existing record after each step.
 * Flattened lists share ownership of the records, while record callbacks get raw pointers.
 */
#include "zolvane/pkg/zir/fetches.h"

#include <map>

#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/zir/errors.h"

namespace zolvane::zir {

using vt::core::Error;

void FetchPartition::EachRecord(const std::function<void(Record*)>& fn) const {
  for (const auto& r : Records) fn(r.get());
}

void FetchTopic::EachPartition(const std::function<void(FetchPartition)>& fn) const {
  for (const auto& p : Partitions) fn(p);
}

void FetchTopic::EachRecord(const std::function<void(Record*)>& fn) const {
  for (const auto& p : Partitions) p.EachRecord(fn);
}

std::vector<std::shared_ptr<Record>> FetchTopic::Records() const {
  size_t n = 0;
  for (const auto& p : Partitions) n += p.Records.size();
  std::vector<std::shared_ptr<Record>> out;
  out.reserve(n);
  for (const auto& p : Partitions) out.insert(out.end(), p.Records.begin(), p.Records.end());
  return out;
}

// One topic with one partition is exactly the shape IsClientClosed tests for and the slot Err0
// reads.
Fetch errFetch(Error err) {
  Fetch f;
  f.Topics.resize(1);
  f.Topics[0].Partitions.resize(1);
  FetchPartition& p = f.Topics[0].Partitions[0];
  p.Partition = -1;
  p.Err = std::move(err);
  return f;
}

void Fetches::EachError(
    const std::function<void(const std::string&, int32_t, const Error&)>& fn) const {
  for (const Fetch& f : *this) {
    for (const FetchTopic& t : f.Topics) {
      for (const FetchPartition& p : t.Partitions) {
        // A partition may hold an error and records together; its records still come up in the
        // record walks.
        if (p.Err) fn(t.Topic, p.Partition, p.Err);
      }
    }
  }
}

std::vector<FetchError> Fetches::Errors() const {
  std::vector<FetchError> out;
  EachError([&](const std::string& t, int32_t p, const Error& e) { out.push_back({t, p, e}); });
  return out;
}

Error Fetches::Err() const {
  for (const Fetch& f : *this) {
    for (const FetchTopic& t : f.Topics) {
      for (const FetchPartition& p : t.Partitions) {
        if (p.Err) return p.Err;
      }
    }
  }
  return {};
}

Error Fetches::Err0() const {
  if (empty() || front().Topics.empty() || front().Topics[0].Partitions.empty()) return {};
  return front().Topics[0].Partitions[0].Err;
}

bool Fetches::IsClientClosed() const {
  if (size() != 1 || front().Topics.size() != 1 || front().Topics[0].Partitions.size() != 1) {
    return false;
  }
  return vt::core::Is(front().Topics[0].Partitions[0].Err, ErrClientClosed());
}

void Fetches::EachPartition(const std::function<void(const FetchTopicPartition&)>& fn) const {
  for (const Fetch& f : *this) {
    for (const FetchTopic& t : f.Topics) {
      for (const FetchPartition& p : t.Partitions) {
        FetchTopicPartition tp;
        // Assigning through the base copies the partition, leaving the topic name to add. tp lasts
        // for one call, so a callback must copy what it keeps.
        static_cast<FetchPartition&>(tp) = p;
        tp.Topic = t.Topic;
        fn(tp);
      }
    }
  }
}

void Fetches::EachTopic(const std::function<void(const FetchTopic&)>& fn) const {
  if (empty()) return;
  if (size() == 1) {
    for (const FetchTopic& t : front().Topics) fn(t);
    return;
  }
  std::map<std::string, std::vector<FetchPartition>> merged;
  for (const Fetch& f : *this) {
    for (const FetchTopic& t : f.Topics) {
      auto& ps = merged[t.Topic];
      // Appended in fetch order without deduplication: if two fetches hold partition 0 of a topic,
      // the merged topic lists partition 0 twice.
      ps.insert(ps.end(), t.Partitions.begin(), t.Partitions.end());
    }
  }
  for (auto& [name, ps] : merged) {
    FetchTopic t;
    t.Topic = name;
    t.Partitions = std::move(ps);
    fn(t);
  }
}

void Fetches::EachRecord(const std::function<void(Record*)>& fn) const {
  FetchesRecordIter it(*this);
  while (!it.Done()) fn(it.Next());
}

int64_t Fetches::NumRecords() const {
  int64_t n = 0;
  for (const Fetch& f : *this) {
    for (const FetchTopic& t : f.Topics) {
      for (const FetchPartition& p : t.Partitions) n += static_cast<int64_t>(p.Records.size());
    }
  }
  return n;
}

std::vector<std::shared_ptr<Record>> Fetches::Records() const {
  std::vector<std::shared_ptr<Record>> out;
  out.reserve(static_cast<size_t>(NumRecords()));
  for (const Fetch& f : *this) {
    for (const FetchTopic& t : f.Topics) {
      for (const FetchPartition& p : t.Partitions) {
        out.insert(out.end(), p.Records.begin(), p.Records.end());
      }
    }
  }
  return out;
}

bool Fetches::Empty() const { return NumRecords() == 0; }

FetchesRecordIter Fetches::RecordIter() const& { return FetchesRecordIter(*this); }
FetchesRecordIter Fetches::RecordIter() && {
  // Moving the base vector selects the owning constructor, so the iterator does not refer to an
  // expiring temporary.
  return FetchesRecordIter(std::move(static_cast<std::vector<Fetch>&>(*this)));
}

FetchesRecordIter::FetchesRecordIter(const std::vector<Fetch>& fetches) : fetches_(&fetches) {
  // Settling here makes Done correct before the first Next, even when the leading fetches are
  // empty.
  prepareNext();
}

FetchesRecordIter::FetchesRecordIter(std::vector<Fetch>&& fetches) : owned_(std::move(fetches)) {
  prepareNext();
}

FetchesRecordIter& FetchesRecordIter::operator=(FetchesRecordIter&& o) noexcept {
  // An owning iterator points at its own owned_, so copying that pointer would leave this one
  // referring into o. A borrowed list keeps its address. The move constructor relies on this too.
  const bool owning = o.fetches_ == &o.owned_;
  owned_ = std::move(o.owned_);
  fetches_ = owning ? &owned_ : o.fetches_;
  fi_ = o.fi_;
  ti_ = o.ti_;
  pi_ = o.pi_;
  ri_ = o.ri_;
  return *this;
}

// Inner indexes reset when the level above advances, not when their loop starts, so a call resumes
// where the last one stopped. With partitions of 0 and 2 records, the first call stops at pi_ 1,
// ri_ 0; after two Next calls ri_ is 2 and the walk moves on. With nothing left, fi_ reaches the
// size, which Done tests.
void FetchesRecordIter::prepareNext() {
  for (; fi_ < fetches_->size(); fi_++, ti_ = 0) {
    const Fetch& f = (*fetches_)[fi_];
    for (; ti_ < f.Topics.size(); ti_++, pi_ = 0) {
      const FetchTopic& t = f.Topics[ti_];
      for (; pi_ < t.Partitions.size(); pi_++, ri_ = 0) {
        if (ri_ < t.Partitions[pi_].Records.size()) return;
      }
    }
  }
}

Record* FetchesRecordIter::Next() {
  if (Done()) {
    vt::xerrors::NewInvariantViolation(Error("Next on a finished fetch record iterator"));
    return nullptr;
  }
  // Read before the indexes move on; the returned pointer does not keep the record alive.
  Record* r = (*fetches_)[fi_].Topics[ti_].Partitions[pi_].Records[ri_].get();
  ri_++;
  prepareNext();
  return r;
}

}  // namespace zolvane::zir
