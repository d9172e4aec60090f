/*
 * Turns the path of a metric into a final path and label set, then asks the wrapped back end for
 * the matching stat. A fetch goes through Resolve, which starts from the view's labels and feeds
 * path and labels through the mappings; GetStat or GetFamily then picks a plain stat, a labelled
 * family or a do-nothing one from the result. Along this whole way an empty path is the signal for
 * a dropped metric. The With methods build new objects that share programs and back ends by
 * pointer, so a fetch already running on the old view is not disturbed.
 */
#include "morva/internal/component/metrics/namespaced.h"

#include <any>
#include <utility>

#include "morva/internal/message/batch.h"
#include "morva/internal/message/part.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/mapping/statement.h"
#include "morva/internal/value/type.h"
#include "morva/public/tarquish/environment.h"

namespace morva::component::metrics {

using value::Kind;
using value::Value;

Mapping::Mapping(std::shared_ptr<const tarquish::mapping::Executor> m, log::ModularPtr logger,
                 std::map<std::string, Value> static_vars)
    : m_(std::move(m)), logger_(std::move(logger)), staticVars_(std::move(static_vars)) {}

vt::core::Result<MappingPtr> Mapping::New(std::string_view text, log::ModularPtr logger) {
  // No parse takes place for an empty text, so this branch does not touch the global environment
  // and cannot fail. The logger is stored, but MapPath returns before using it.
  if (text.empty())
    return MappingPtr(
        std::make_shared<Mapping>(nullptr, std::move(logger), std::map<std::string, Value>{}));
  auto parsed = pub::tarquish::GlobalEnvironment()->Parse(text);
  if (!parsed.ok()) {
    // The line and character are worked out from the input text, which the parse error carries, so
    // the position goes into the message here. Errors of another type pass through unchanged.
    if (const auto* pe = vt::core::As<pub::tarquish::ParseError>(parsed.error())) {
      return vt::core::Error(pe->iErr->ErrorAtPosition(pe->input));
    }
    return parsed.error();
  }
  std::any unwrapper = (*parsed)->XUnwrapper();
  // The internal executor comes wrapped in a std::any, so the cast has to name the exact type
  // held; another type would throw std::bad_any_cast instead of giving an error result.
  auto exec = std::any_cast<pub::tarquish::executorUnwrapper>(unwrapper).Unwrap();
  return MappingPtr(std::make_shared<Mapping>(std::move(exec), std::move(logger),
                                              std::map<std::string, Value>{}));
}

vt::core::Result<MappingPtr> NewMapping(std::string_view text, log::ModularPtr logger) {
  return Mapping::New(text, std::move(logger));
}

MappingPtr Mapping::WithStaticVars(const std::map<std::string, Value>& vars) const {
  std::map<std::string, Value> merged = staticVars_;
  // insert_or_assign lets the new value win, where a plain insert would keep the old one. The
  // program is shared by pointer and not compiled again.
  for (const auto& [k, v] : vars) merged.insert_or_assign(k, v);
  return std::make_shared<Mapping>(m_, logger_, std::move(merged));
}

Mapping::Resolved Mapping::MapPath(const std::string& path, const Labels& names,
                                   const Labels& values) const {
  // Without a program the labels come back in the order given, and nothing is logged.
  if (m_ == nullptr) return {path, names, values};

  const Value path_value = Value::String(path);
  message::Part in;
  in.SetStructured(path_value);
  // The second bound guards the index into values; a name without a value is left out.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    in.MetaSetMut(names[i], Value::String(values[i]));
  }
  // Assignments write to this copy while the program reads the input, so a label the mapping does
  // not mention survives: with path=p, `meta env = "prod"` ends with env and path.
  message::Part out = in.DeepCopy();
  message::Batch batch({in});

  // Each run gets its own table, as the program may write variables through `as`. staticVars_
  // stays untouched, which lets concurrent runs share one Mapping.
  tarquish::query::VarTable vars(staticVars_.begin(), staticVars_.end());
  // Nothing is the mark for "root was not assigned"; it is told apart below from null, which a
  // mapping can assign.
  Value result = Value::Nothing();
  tarquish::mapping::PartMeta meta(&out);
  tarquish::query::FunctionContext base;
  base.Maps = &m_->Maps();
  base.Vars = &vars;
  base.Index = 0;
  base.MsgBatch = &batch;
  base.NewMeta = &out;
  base.NewValue = &result;
  const tarquish::query::FunctionContext ctx = base.WithValue(path_value);
  const tarquish::mapping::AssignmentContext as{&vars, &meta, &result};

  if (vt::core::Error err = m_->ExecOnto(ctx, as)) {
    logger_->Error("Failed to apply path mapping on '%v': %v\n", path, err);
    // The labels are dropped on a failed run, static ones included, so the metric is registered
    // under its old path as a plain stat.
    return {path, {}, {}};
  }

  Labels new_names, new_values;
  // MetaIterMut walks the keys in ascending order.
  (void)out.MetaIterStr([&](std::string_view k, const std::string& v) -> vt::core::Error {
    // Names and values grow together, so index i in both belongs to one label. This happens before
    // the result is looked at, so the label lines are logged even for a metric that is then
    // deleted.
    new_names.emplace_back(k);
    new_values.push_back(v);
    logger_->Trace("Metrics label '%v' created with static value '%v'.\n", k, v);
    return {};
  });

  if (result.is(Kind::kDelete)) {
    logger_->Trace("Deleting metrics path: %v\n", path);
    return {"", {}, {}};
  }
  if (result.is(Kind::kNothing)) {
    logger_->Trace("Metrics path '%v' registered unchanged.\n", path);
    return {path, std::move(new_names), std::move(new_values)};
  }
  // An empty string is accepted here too, and as the path is then empty, Resolve and its callers
  // treat the metric as dropped.
  if (result.is(Kind::kString)) {
    std::string s(result.str());
    logger_->Trace("Updated metrics path '%v' to: %v\n", path, s);
    return {std::move(s), std::move(new_names), std::move(new_values)};
  }
  // Numbers, null and other kinds end here. The arguments are returned, not new_names and
  // new_values, so label changes made by the same run are discarded as well.
  logger_->Error("Path mapping returned invalid result, expected string, found %v\n",
                 value::ValueTypeName(result));
  return {path, names, values};
}

namespace {

// A family whose stats carry the view's static label values before their own.
template <class Vec, class StatPtr>
class VecWithStatic final : public Vec {
 public:
  VecWithStatic(Labels static_values, std::shared_ptr<Vec> child)
      : staticValues_(std::move(static_values)), child_(std::move(child)) {}
  StatPtr With(const Labels& values) const override {
    // Static values go first because GetFamily puts the static names first; the back end pairs
    // them by position. Names [path topic] with static [p] and values [t1] give [p t1].
    Labels all = staticValues_;
    all.insert(all.end(), values.begin(), values.end());
    return child_->With(all);
  }

 private:
  Labels staticValues_;
  std::shared_ptr<Vec> child_;
};

// A dropped metric is the do-nothing back end's.
template <class Vec, class StatPtr, class GetOne, class GetVec>
StatPtr GetStat(const Mapping::Resolved& r, GetOne get_one, GetVec get_vec,
                StatPtr (DudType::*dropped)(const std::string&)) {
  // The dropped member is called on the do-nothing back end, so the caller still gets a usable
  // stat and the real one is not asked.
  if (r.path.empty()) return (Noop().get()->*dropped)(r.path);
  if (r.names.empty()) return get_one(r.path);
  // With labels present, even a single stat has to come from a family, since the plain getters
  // take no label values.
  return get_vec(r.path, r.names)->With(r.values);
}

// The caller's label names join after the mappings have run, so a mapping sees the static labels
// but not these.
template <class Vec, class StatPtr, class GetVec>
std::shared_ptr<Vec> GetFamily(const Mapping::Resolved& r, const Labels& names, GetVec get_vec,
                               std::shared_ptr<Vec> (DudType::*dropped)(const std::string&,
                                                                        const Labels&)) {
  if (r.path.empty()) return (Noop().get()->*dropped)(r.path, names);
  // Without static labels the back end's family is returned as it is, with no wrapper to copy
  // labels on each With.
  if (r.names.empty()) return get_vec(r.path, names);
  Labels all = r.names;
  all.insert(all.end(), names.begin(), names.end());
  return std::make_shared<VecWithStatic<Vec, StatPtr>>(r.values, get_vec(r.path, all));
}

}  // namespace

Namespaced::Namespaced(std::map<std::string, std::string> labels, std::vector<MappingPtr> mappings,
                       TypePtr child)
    : labels_(std::move(labels)), mappings_(std::move(mappings)), child_(std::move(child)) {}

NamespacedPtr NewNamespaced(TypePtr child) {
  return std::make_shared<Namespaced>(std::map<std::string, std::string>{},
                                      std::vector<MappingPtr>{}, std::move(child));
}

NamespacedPtr Namespaced::WithStats(TypePtr child) const {
  return std::make_shared<Namespaced>(labels_, mappings_, std::move(child));
}

NamespacedPtr Namespaced::WithLabels(const std::vector<std::string>& pairs) const {
  std::map<std::string, std::string> labels = labels_;
  // Writing the bound as i + 1 keeps it right for an empty list, where size() - 1 would wrap. With
  // five strings, i takes 0 and 2 and the fifth is skipped.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) labels.insert_or_assign(pairs[i], pairs[i + 1]);
  return std::make_shared<Namespaced>(std::move(labels), mappings_, child_);
}

NamespacedPtr Namespaced::WithMapping(MappingPtr m) const {
  std::vector<MappingPtr> mappings;
  mappings.reserve(mappings_.size() + 1);
  // The newest mapping goes to the front since Resolve walks from the front. It must not be null,
  // as Resolve calls through it.
  mappings.push_back(std::move(m));
  mappings.insert(mappings.end(), mappings_.begin(), mappings_.end());
  return std::make_shared<Namespaced>(labels_, std::move(mappings), child_);
}

Mapping::Resolved Namespaced::Resolve(const std::string& path) const {
  Mapping::Resolved r{path, {}, {}};
  for (const auto& [k, v] : labels_) {
    r.names.push_back(k);
    r.values.push_back(v);
  }
  for (const MappingPtr& m : mappings_) {
    r = m->MapPath(r.path, r.names, r.values);
    // Once a mapping drops the metric, the later ones do not run and so cannot bring it back under
    // a new name.
    if (r.path.empty()) break;
  }
  return r;
}

StatCounterPtr Namespaced::GetCounter(const std::string& path) {
  // Nothing is cached: the labels and mappings are worked through on every fetch, so holding on to
  // the stat saves that work.
  return GetStat<StatCounterVec, StatCounterPtr>(
      Resolve(path), [&](const std::string& p) { return child_->GetCounter(p); },
      [&](const std::string& p, const Labels& n) { return child_->GetCounterVec(p, n); },
      &DudType::GetCounter);
}

StatGaugePtr Namespaced::GetGauge(const std::string& path) {
  return GetStat<StatGaugeVec, StatGaugePtr>(
      Resolve(path), [&](const std::string& p) { return child_->GetGauge(p); },
      [&](const std::string& p, const Labels& n) { return child_->GetGaugeVec(p, n); },
      &DudType::GetGauge);
}

StatTimerPtr Namespaced::GetTimer(const std::string& path) {
  return GetStat<StatTimerVec, StatTimerPtr>(
      Resolve(path), [&](const std::string& p) { return child_->GetTimer(p); },
      [&](const std::string& p, const Labels& n) { return child_->GetTimerVec(p, n); },
      &DudType::GetTimer);
}

StatCounterVecPtr Namespaced::GetCounterVec(const std::string& path, const Labels& label_names) {
  return GetFamily<StatCounterVec, StatCounterPtr>(
      Resolve(path), label_names,
      [&](const std::string& p, const Labels& n) { return child_->GetCounterVec(p, n); },
      &DudType::GetCounterVec);
}

StatGaugeVecPtr Namespaced::GetGaugeVec(const std::string& path, const Labels& label_names) {
  return GetFamily<StatGaugeVec, StatGaugePtr>(
      Resolve(path), label_names,
      [&](const std::string& p, const Labels& n) { return child_->GetGaugeVec(p, n); },
      &DudType::GetGaugeVec);
}

StatTimerVecPtr Namespaced::GetTimerVec(const std::string& path, const Labels& label_names) {
  return GetFamily<StatTimerVec, StatTimerPtr>(
      Resolve(path), label_names,
      [&](const std::string& p, const Labels& n) { return child_->GetTimerVec(p, n); },
      &DudType::GetTimerVec);
}

}  // namespace morva::component::metrics
