/*
 * Stores counters and gauges in one map of atomic cells and timers in another, both keyed by
 * labelled path and guarded by mut. A fetch finds or makes the cell and returns a shared pointer,
 * and later updates go to the cell without touching the maps. A family composes its key on each
 * With and then takes the same lookup. The Flush methods reset the cells but leave them in place,
 * so pointers fetched earlier keep working.
 */
#include "morva/internal/component/metrics/local.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "morva/internal/value/coerce.h"
#include "pkg/core/sprintf.h"

namespace morva::component::metrics {
namespace {

template <class Vec, class Ptr, class Get>
class LocalVec final : public Vec {
 public:
  LocalVec(std::string path, Labels names, Get get)
      : path_(std::move(path)), names_(std::move(names)), get_(std::move(get)) {}
  Ptr With(const Labels& values) const override {
    return get_(createLabelledPath(path_, names_, values));
  }

 private:
  std::string path_;
  Labels names_;
  Get get_;
};

template <class Vec, class Ptr, class Get>
std::shared_ptr<Vec> MakeVec(std::string path, Labels names, Get get) {
  return std::make_shared<LocalVec<Vec, Ptr, Get>>(std::move(path), std::move(names),
                                                   std::move(get));
}

}  // namespace

std::string createLabelledPath(const std::string& name, const Labels& label_names,
                               const Labels& label_values) {
  if (label_names.empty() || label_names.size() != label_values.size()) return name;
  // A later duplicate overwrites an earlier one: names {x, x} with values {1, 2} leave 2 for x,
  // while sorted keeps both entries, giving a{x="2",x="2"}.
  std::map<std::string, std::string> last;
  for (size_t i = 0; i < label_names.size(); ++i) last[label_names[i]] = label_values[i];
  // Sorting a copy makes the key independent of the order in which a family declares its names, so
  // {path, label} and {label, path} lead to the same cell.
  Labels sorted = label_names;
  std::sort(sorted.begin(), sorted.end());
  std::string out = name + "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += tagEncodingSeparator;
    out += sorted[i];
    out += '=';
    out += vt::core::Quote(last[sorted[i]]);
  }
  out += '}';
  return out;
}

LabelledPath ReverseLabelledPath(std::string_view path) {
  LabelledPath out;
  const size_t open = path.find('{');
  if (path.empty() || path.back() != '}' || open == std::string_view::npos) {
    out.name = std::string(path);
    return out;
  }
  out.name = std::string(path.substr(0, open));
  // Drops both braces. The text ends in "}" and has a "{" before it, so open is at most size - 2
  // and the length cannot wrap: "a{b}" has size 4 and open 1, which leaves one character.
  std::string_view inner = path.substr(open + 1, path.size() - open - 2);
  size_t start = 0;
  while (start <= inner.size()) {
    size_t comma = inner.find(tagEncodingSeparator, start);
    if (comma == std::string_view::npos) comma = inner.size();
    std::string_view piece = inner.substr(start, comma - start);
    size_t eq = piece.find('=');
    // The split ignores quotes, so c="1,2" arrives as two pieces: c="1, which does not unquote and
    // gives c an empty value, and 2", which has no "=" and is dropped.
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
      out.label_names.emplace_back(piece.substr(0, eq));
      vt::core::Result<std::string> v = vt::core::Unquote(piece.substr(eq + 1));
      out.label_values.push_back(v.ok() ? std::move(*v) : std::string());
    }
    start = comma + 1;
  }
  return out;
}

void LocalStat::IncrFloat64(double count) { Incr(value::TruncateClamped(count)); }
void LocalStat::DecrFloat64(double count) { Decr(value::TruncateClamped(count)); }
void LocalStat::SetFloat64(double value) { Set(value::TruncateClamped(value)); }

void LocalTiming::Timing(int64_t delta_ns) {
  // FlushTimings replaces t under this same lock, so no update can run during the swap.
  std::lock_guard l(lock);
  t.Update(delta_ns);
}

std::shared_ptr<LocalStat> Local::Stat(const std::string& key) {
  std::lock_guard l(mut);
  // A new key starts as a null pointer and is filled before mut is released, so concurrent first
  // fetches share one cell. The pointer is copied out under mut because a later insertion may move
  // the map's slots.
  auto& cell = flatCounters[key];
  if (!cell) cell = std::make_shared<LocalStat>();
  return cell;
}

std::shared_ptr<LocalTiming> Local::Timing(const std::string& key) {
  std::lock_guard l(mut);
  auto& cell = flatTimings[key];
  if (!cell) cell = std::make_shared<LocalTiming>(clock_);
  return cell;
}

StatCounterPtr Local::GetCounter(const std::string& path) { return Stat(path); }
StatGaugePtr Local::GetGauge(const std::string& path) { return Stat(path); }
StatTimerPtr Local::GetTimer(const std::string& path) { return Timing(path); }

StatCounterVecPtr Local::GetCounterVec(const std::string& path, const Labels& names) {
  // The lambda keeps a bare this, so the family does not keep the back end alive and is for use
  // only while it exists.
  return MakeVec<StatCounterVec, StatCounterPtr>(
      path, names, [this](const std::string& key) -> StatCounterPtr { return Stat(key); });
}

StatGaugeVecPtr Local::GetGaugeVec(const std::string& path, const Labels& names) {
  return MakeVec<StatGaugeVec, StatGaugePtr>(
      path, names, [this](const std::string& key) -> StatGaugePtr { return Stat(key); });
}

StatTimerVecPtr Local::GetTimerVec(const std::string& path, const Labels& names) {
  return MakeVec<StatTimerVec, StatTimerPtr>(
      path, names, [this](const std::string& key) -> StatTimerPtr { return Timing(key); });
}

std::map<std::string, int64_t> Local::GetCounters() {
  std::lock_guard l(mut);
  std::map<std::string, int64_t> out;
  for (const auto& [k, s] : flatCounters) out[k] = s->Value->load(std::memory_order_relaxed);
  return out;
}

std::map<std::string, int64_t> Local::FlushCounters() {
  std::lock_guard l(mut);
  std::map<std::string, int64_t> out;
  // exchange reads and zeroes in one atomic step, so an increment running alongside lands in this
  // flush or the next and is not lost between them.
  for (const auto& [k, s] : flatCounters) out[k] = s->Value->exchange(0, std::memory_order_relaxed);
  return out;
}

std::map<std::string, TimerSnapshot> Local::GetTimings() {
  std::lock_guard l(mut);
  std::map<std::string, TimerSnapshot> out;
  for (const auto& [k, t] : flatTimings) {
    std::lock_guard tl(t->lock);
    out[k] = t->t.Snapshot();
  }
  return out;
}

std::map<std::string, TimerSnapshot> Local::FlushTimings() {
  std::lock_guard l(mut);
  std::map<std::string, TimerSnapshot> out;
  for (const auto& [k, t] : flatTimings) {
    std::lock_guard tl(t->lock);
    out[k] = t->t.Snapshot();
    t->t.Stop();
    // Replaces the Timer inside the cell, not the cell, so stats that callers already hold record
    // into the new one. The lock spans snapshot and swap, or a duration recorded between them
    // would vanish.
    t->t = Timer(t->clock_);
  }
  return out;
}

std::shared_ptr<Local> NewLocal(vt::core::Clock* clock) { return std::make_shared<Local>(clock); }

}  // namespace morva::component::metrics
