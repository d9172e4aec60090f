/*
 * Supplies the common machinery of query nodes: the table of named maps, the contexts used for
 * target analysis, closures as nodes, and conversions between dotted paths and segments. Analysis
 * contexts are immutable views: the With and Pop methods return a changed copy whose path lists
 * and links are shared with the old one. The exception is the budget, a single counter shared by
 * such copies, so a charge made deep in a tree is seen at its root. Closures charge steps before
 * they run and, if asked to, the size of their result afterwards.
 */
#include "morva/internal/tarquish/query/function.h"

#include <utility>

#include "morva/internal/value/coerce.h"

namespace morva::tarquish::query {

// The table holds weak references, so an entry does not keep its function alive. Setting a name
// again replaces the earlier entry.
void MapTable::Set(std::string name, const FunctionPtr& fn) { entries_[std::move(name)] = fn; }

// Null means either that the name is unknown or that its function has since been destroyed.
FunctionPtr MapTable::Get(std::string_view name) const {
  auto it = entries_.find(absl::string_view(name.data(), name.size()));
  return it == entries_.end() ? nullptr : it->second.lock();
}

std::vector<std::string> MapTable::Names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, fn] : entries_) names.push_back(name);
  return names;
}

// The returned pointers keep the functions alive while the caller holds them. Entries whose
// function is already gone are left out, so the list can be shorter than Names.
std::vector<FunctionPtr> MapTable::Pin() const {
  std::vector<FunctionPtr> pinned;
  for (const auto& [name, fn] : entries_) {
    if (FunctionPtr p = fn.lock()) pinned.push_back(std::move(p));
  }
  return pinned;
}

TargetPath NewTargetPath(TargetType type, std::vector<std::string> path) {
  return TargetPath{type, std::move(path)};
}

namespace {

// One shared empty list stands for "no paths", so the list pointers in a context can be
// dereferenced without a null check. It is never freed, which keeps references to it valid during
// shutdown.
const std::shared_ptr<const std::vector<TargetPath>>& NoPaths() {
  static const auto* const none = new std::shared_ptr<const std::vector<TargetPath>>(
      std::make_shared<std::vector<TargetPath>>());
  return *none;
}

}  // namespace

TargetsContext::TargetsContext()
    : current_(NoPaths()), main_(NoPaths()), budget_(std::make_shared<Budget>()) {}

// Walks from the newest binding outwards, so an inner name shadows an outer one. An unknown name
// gives the same empty list as a name bound to no paths.
const std::vector<TargetPath>& TargetsContext::NamedContext(std::string_view name) const {
  for (const NamedLink* l = named_.get(); l != nullptr; l = l->next.get()) {
    if (l->name == name) return *l->paths;
  }
  return *NoPaths();
}

TargetsContext TargetsContext::WithValues(std::vector<TargetPath> paths) const {
  TargetsContext c = *this;
  c.current_ =
      paths.empty() ? NoPaths() : std::make_shared<const std::vector<TargetPath>>(std::move(paths));
  return c;
}

// Pushes one level: with current [x] and main [a], the copy has main [x], no current paths, and
// [a] on the previous chain for a later pop.
TargetsContext TargetsContext::WithValuesAsContext() const {
  TargetsContext c = *this;
  c.prev_ = std::make_shared<const PrevLink>(PrevLink{main_, prev_});
  c.main_ = current_;
  c.current_ = NoPaths();
  return c;
}

// Undoes one push and keeps the popped paths under the name. With no previous level the main paths
// stay in place as well as being named.
TargetsContext TargetsContext::WithContextAsNamed(std::string_view name) const {
  TargetsContext c = *this;
  c.named_ = std::make_shared<const NamedLink>(NamedLink{std::string(name), main_, named_});
  if (prev_ != nullptr) {
    c.main_ = prev_->paths;
    c.prev_ = prev_->next;
  }
  return c;
}

TargetsContext TargetsContext::PopContext() const {
  if (prev_ == nullptr) return *this;
  TargetsContext c = *this;
  c.main_ = prev_->paths;
  c.prev_ = prev_->next;
  return c;
}

// Exhaustion is permanent: with 10 left, a charge of 12 fails and leaves 10, but a following
// charge of 1 fails too. Checking before subtracting keeps the counter from going negative, which
// the unsigned comparison depends on.
bool TargetsContext::Charge(size_t n) const {
  Budget& b = *budget_;
  if (b.exhausted || static_cast<uint64_t>(b.left) < n) {
    b.exhausted = true;
    return false;
  }
  b.left -= static_cast<int64_t>(n);
  return true;
}

namespace {

// Estimates the storage a result newly occupies. Shared containers and strings count as 0, since
// they are held elsewhere too. The count is shallow: an array of 10 costs 10 Value sizes whatever
// its elements hold, and an object counts two per entry.
uint64_t BuiltBytes(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kArray:
      return v.shares_container() ? 0 : v.array().size() * sizeof(value::Value);
    case value::Kind::kObject:
      return v.shares_container() ? 0 : v.object().size() * 2 * sizeof(value::Value);
    case value::Kind::kString:
    case value::Kind::kBytes:
      return v.str().SoleOwner() ? v.str().size() : 0;
    default:
      return 0;
  }
}

}  // namespace

Error FunctionContext::ChargeResult(const value::Value& v) const {
  // A context without a budget is not limited.
  if (Budget == nullptr) return {};
  return Budget->Bytes(BuiltBytes(v));
}

namespace {

class closureFunction final : public Function {
 public:
  closureFunction(std::string annotation, ExecFn exec, TargetsFn targets, bool charge_result)
      : annotation_(std::move(annotation)),
        exec_(std::move(exec)),
        targets_(std::move(targets)),
        charge_result_(charge_result) {}

  std::string Annotation() const override { return annotation_; }
  Result<value::Value> Exec(const FunctionContext& ctx) const override {
    VT_RETURN_IF_ERROR(ctx.ChargeSteps());
    Result<value::Value> r = exec_(ctx);
    // The result exists by the time it is charged, so an excess turns a successful run into an
    // error; a failed run is not charged for bytes.
    if (r.ok() && charge_result_) VT_RETURN_IF_ERROR(ctx.ChargeResult(*r));
    return r;
  }
  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    if (!targets_) return {ctx, {}};
    return targets_(ctx);
  }

 private:
  std::string annotation_;
  ExecFn exec_;
  TargetsFn targets_;
  bool charge_result_;
};

}  // namespace

FunctionPtr ClosureFunction(std::string annotation, ExecFn exec, TargetsFn targets) {
  return std::make_shared<closureFunction>(std::move(annotation), std::move(exec),
                                           std::move(targets), true);
}

// Suits a closure that passes on a value another node built, as charging it here could count the
// same bytes twice.
FunctionPtr ForwardingClosure(std::string annotation, ExecFn exec, TargetsFn targets) {
  return std::make_shared<closureFunction>(std::move(annotation), std::move(exec),
                                           std::move(targets), false);
}

TargetsFn aggregateTargetPaths(std::vector<FunctionPtr> fns) {
  // The returned closure owns the function list, so it can outlive the caller. The functions are
  // analysed in the same context and do not see one another's changes to it.
  return [fns = std::move(fns)](const TargetsContext& ctx) {
    TargetsResult out{ctx, {}};
    for (const FunctionPtr& fn : fns) {
      if (fn == nullptr) continue;
      TargetsResult r = fn->QueryTargets(ctx);
      out.paths.insert(out.paths.end(), std::make_move_iterator(r.paths.begin()),
                       std::make_move_iterator(r.paths.end()));
    }
    return out;
  };
}

// Takes borrowed pointers that are used only during the call; null entries are allowed and
// skipped.
TargetsResult AggregateTargets(const TargetsContext& ctx,
                               std::initializer_list<const Function*> fns) {
  TargetsResult out{ctx, {}};
  for (const Function* fn : fns) {
    if (fn == nullptr) continue;
    TargetsResult r = fn->QueryTargets(ctx);
    out.paths.insert(out.paths.end(), std::make_move_iterator(r.paths.begin()),
                     std::make_move_iterator(r.paths.end()));
  }
  return out;
}

// Null when v is not a query, and also when its query is of a type other than Function.
FunctionPtr AsFunction(const value::Value& v) {
  if (!v.is(value::Kind::kQuery)) return nullptr;
  return std::dynamic_pointer_cast<const Function>(v.query());
}

value::Value FunctionValue(FunctionPtr fn) { return value::Value::FromQuery(std::move(fn)); }

Result<std::string> ExecToString(const Function& fn, const FunctionContext& ctx) {
  Result<value::Value> v = fn.Exec(ctx);
  if (!v.ok()) return v.error();
  return value::IToString(*v);
}

Result<value::Bytes> ExecToBytes(const Function& fn, const FunctionContext& ctx) {
  Result<value::Value> v = fn.Exec(ctx);
  if (!v.ok()) return v.error();
  return value::IToBytes(*v);
}

// The tilde is escaped as well as the dot, since otherwise a literal "~1" in a segment would read
// back as a dot. For example, {"a.b", "c~d"} gives "a~1b.c~0d".
std::string SliceToDotPath(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '.';
    for (char c : segments[i]) {
      if (c == '~') {
        out += "~0";
      } else if (c == '.') {
        out += "~1";
      } else {
        out += c;
      }
    }
  }
  return out;
}

// Empty text gives no segments, but empty parts between dots are kept: "a..b" gives "a", "" and
// "b", and "a." ends with an empty segment.
std::vector<std::string> DotPathToSlice(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  size_t start = 0;
  while (true) {
    // Splitting comes before unescaping, so a dot written as "~1" stays inside its segment.
    const size_t dot = path.find('.', start);
    const std::string_view raw =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string seg;
    seg.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // Escapes are resolved in one pass, skipping the digit used: "~01" becomes "~1" and is not
      // read again as a dot. A tilde followed by anything else is kept as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '1' || raw[i + 1] == '0')) {
        seg += raw[i + 1] == '1' ? '.' : '~';
        ++i;
      } else {
        seg += raw[i];
      }
    }
    segments.push_back(std::move(seg));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

}  // namespace morva::tarquish::query
