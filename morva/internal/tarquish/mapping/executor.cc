#include "morva/internal/tarquish/mapping/executor.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/lazy_message.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/stack.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::mapping {

using value::Kind;
using value::Value;
using vt::core::Errorf;

Error NewFailedAssignmentErr(int64_t line, const Error& err, std::string file) {
  auto p = std::make_shared<failedAssignmentErr>();
  p->line = line;
  p->file = std::move(file);
  std::string text = p->file.empty()
                         ? vt::core::Sprintf("failed assignment (line %v): %v", line, err.message())
                         : vt::core::Sprintf("failed assignment (line %v of '%v'): %v", line,
                                             p->file, err.message());
  return Error::WithPayload(std::move(text), std::move(p), err);
}

Error NewErrStacks(std::string annotation, int64_t max_stacks) {
  auto p = std::make_shared<errStacks>();
  p->annotation = std::move(annotation);
  p->maxStacks = max_stacks;
  std::string text = vt::core::Sprintf(
      "entering %v exceeded maximum allowed stacks of %v, this could be due to unbounded recursion",
      p->annotation, max_stacks);
  return Error::WithPayload(std::move(text), std::move(p));
}

namespace {

// How many members the statements outside any branch give a new value that they make an object:
// the distinct first segments of the paths they assign into it. The object is made with room for
// as many, so that a mapping that builds a document member by member fills one block of the
// right size; members that only some branches assign make it grow as before.
size_t RootMembersAssigned(const std::vector<StatementPtr>& statements) {
  std::vector<std::string> names;
  for (const StatementPtr& s : statements) {
    if (dynamic_cast<const SingleStatement*>(s.get()) == nullptr) continue;
    for (TargetPath& t : s->AssignmentTargets()) {
      if (t.Type != TargetType::TargetValue || t.Path.empty()) continue;
      std::string& first = t.Path.front();
      if (std::find(names.begin(), names.end(), first) == names.end()) {
        names.push_back(std::move(first));
      }
    }
  }
  return names.size();
}

// Whether some statement, in any branch, assigns into the new value: only then can a run give
// the new message content of its own.
bool AssignsValue(const std::vector<StatementPtr>& statements) {
  for (const StatementPtr& s : statements) {
    for (const TargetPath& t : s->AssignmentTargets()) {
      if (t.Type == TargetType::TargetValue) return true;
    }
  }
  return false;
}

}  // namespace

Executor::Executor(std::string annotation, text::Runes input, std::shared_ptr<query::MapTable> maps,
                   std::vector<StatementPtr> statements)
    : annotation_(std::move(annotation)),
      input_(std::move(input)),
      maps_(maps != nullptr ? std::move(maps) : std::make_shared<query::MapTable>()),
      statements_(std::move(statements)) {
  for (const FunctionPtr& fn : maps_->Pin()) {
    if (auto e = std::dynamic_pointer_cast<const Executor>(fn)) named_.push_back(std::move(e));
  }
  pinned_ = maps_->Pin();
  rootRoom_ = RootMembersAssigned(statements_);
  assignsValue_ = AssignsValue(statements_);
}

void Executor::SetMaxMapRecursion(int64_t m) {
  maxMapStacks_ = m;
  // The named mappings of one text are set with it; they are not shared with anything else yet.
  for (const std::shared_ptr<const Executor>& e : named_) {
    std::const_pointer_cast<Executor>(e)->maxMapStacks_ = m;
  }
}

void Executor::SetEvalLimits(query::EvalLimits limits) {
  evalLimits_ = limits;
  for (const std::shared_ptr<const Executor>& e : named_) {
    std::const_pointer_cast<Executor>(e)->evalLimits_ = limits;
  }
}

ExecutorPtr NewExecutor(std::string annotation, text::Runes input,
                        std::shared_ptr<query::MapTable> maps,
                        std::vector<StatementPtr> statements) {
  return std::make_shared<Executor>(std::move(annotation), std::move(input), std::move(maps),
                                    std::move(statements));
}

query::TargetsResult Executor::QueryTargets(const query::TargetsContext& ctx) const {
  query::TargetsContext child = ctx;
  child.Maps = maps_.get();
  query::TargetsResult out{ctx, {}};
  for (const StatementPtr& s : statements_) {
    query::TargetsResult r = s->QueryTargets(child);
    out.paths.insert(out.paths.end(), r.paths.begin(), r.paths.end());
  }
  return out;
}

std::vector<TargetPath> Executor::AssignmentTargets() const {
  std::vector<TargetPath> out;
  for (const StatementPtr& s : statements_) {
    std::vector<TargetPath> t = s->AssignmentTargets();
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

Error Executor::FailedAt(const Statement& s, const Error& err, const Error& cause) const {
  const text::Runes& at = FailedStatementInput(s, err);
  if (input_.empty() || at.empty()) return NewFailedAssignmentErr(0, cause);
  // Lines count from the start of the text the statement was written in, also for the
  // statements of a named mapping (whose own text starts at its definition) and of a block.
  return NewFailedAssignmentErr(text::LineAndColInWhole(at).line, cause, std::string(at.Name()));
}

namespace {

// The error of a failed statement of a message mapping, told what reading the message gave.
Error ExplainRead(const LazyMessage& reader, Error err) {
  if (!reader.err()) return err;
  const auto* nc = vt::core::As<query::ErrNoContext>(err);
  if (nc == nullptr) return err;
  if (!nc->FieldName.empty()) {
    return Errorf("unable to reference message as structured (with 'this.%v'): %w", nc->FieldName,
                  reader.err());
  }
  return Errorf("unable to reference message as structured (with 'this'): %w", reader.err());
}

// The first error along err's chain whose payload is a T.
template <class T>
const Error* FindInChain(const Error& err) {
  if (!err) return nullptr;
  if (dynamic_cast<const T*>(err.payload()) != nullptr) return &err;
  for (const Error& c : err.causes()) {
    if (const Error* e = FindInChain<T>(c)) return e;
  }
  return nullptr;
}

// Replaces metadata of `to` with that of `from`.
void CopyMeta(const message::Part& from, message::Part* to) {
  std::vector<std::string> stale;
  to->MetaIterMut([&](std::string_view k, const Value&) {
      if (from.MetaGet(k) == nullptr) stale.emplace_back(k);
      return Error();
    }).ok();
  for (const std::string& k : stale) to->MetaDelete(k);
  from.MetaIterMut([&](std::string_view k, const Value& v) {
        to->MetaSetMut(k, v);
        return Error();
      })
      .ok();
}

// Puts the new value into a part as its content.
void SetContent(message::Part* part, Value v) {
  if (v.is(Kind::kString) || v.is(Kind::kBytes)) {
    part->SetBytes(v.str());
  } else {
    part->SetStructuredMut(std::move(v));
  }
}

}  // namespace

Result<std::optional<message::Part>> Executor::Map(message::Part* onto, int64_t index,
                                                   Message& msg) const {
  VT_RETURN_IF_ERROR(query::CheckNativeStack());
  try {
    return MapWithin(onto, index, msg);
  } catch (const std::bad_alloc&) {
    return query::ErrOutOfMemory();
  }
}

Result<std::optional<message::Part>> Executor::MapWithin(message::Part* onto, int64_t index,
                                                         Message& msg) const {
  query::EvalBudget budget(evalLimits_);
  LazyMessage reader(&msg, index);
  message::Part target;
  // Whether target lacks the input's content, which it then takes only if the run leaves the
  // content as it is: a mapping that sets the content would replace the copied content (and
  // count and uncount the input's shared buffers) at once. Only for an input without metadata,
  // which target would otherwise have to copy entry by entry.
  bool content_left_out = false;
  if (onto != nullptr) {
    target = onto->ShallowCopy();
  } else {
    message::Part in = msg.Get(index);
    if (assignsValue_ && !in.HasMetadata()) {
      target = target.WithContext(in.GetContext());
      if (in.ErrorGet()) target.ErrorSet(in.ErrorGet());
      content_left_out = true;
    } else {
      target = in.ShallowCopy();
    }
  }
  Value cell = Value::Nothing();
  if (onto != nullptr) {
    vt::core::Result<const Value*> start = target.AsStructured();
    if (start.ok()) cell = **start;
  }
  query::VarTable vars;
  PartMeta meta(&target);

  FunctionContext base;
  base.Maps = maps_.get();
  base.Vars = &vars;
  base.Index = index;
  base.MsgBatch = &msg;
  base.NewMeta = &target;
  base.NewValue = &cell;
  base.Budget = &budget;
  const FunctionContext ctx = base.WithValueFunc(&reader);
  const AssignmentContext as{&vars, &meta, &cell, rootRoom_};

  for (const StatementPtr& s : statements_) {
    Error err = s->Execute(ctx, as);
    if (err) return FailedAt(*s, err, ExplainRead(reader, err));
  }
  // A failure some built-in swallowed does not make a spent run a success.
  VT_RETURN_IF_ERROR(budget.Failure());

  if (cell.is(Kind::kDelete)) return std::optional<message::Part>();
  const bool content_changed = !cell.is(Kind::kNothing);
  if (onto == nullptr) {
    if (content_changed) {
      SetContent(&target, std::move(cell));
    } else if (content_left_out) {
      // The input as it is, with what the run wrote to the metadata.
      message::Part out = msg.Get(index).ShallowCopy();
      CopyMeta(target, &out);
      return std::optional<message::Part>(std::move(out));
    }
    return std::optional<message::Part>(std::move(target));
  }
  // Only now, with every statement done, does the given part change.
  if (content_changed) SetContent(onto, std::move(cell));
  if (meta.touched()) CopyMeta(target, onto);
  return std::optional<message::Part>(*onto);
}

Result<std::optional<message::Part>> Executor::MapPart(int64_t index, Message& msg) const {
  return Map(nullptr, index, msg);
}

Result<std::optional<message::Part>> Executor::MapOnto(message::Part& part, int64_t index,
                                                       Message& msg) const {
  return Map(&part, index, msg);
}

Result<bool> Executor::QueryPart(int64_t index, Message& msg) const {
  Result<std::optional<message::Part>> mapped = MapPart(index, msg);
  if (!mapped.ok()) return mapped.error();
  if (!mapped->has_value()) {
    return Error("query mapping resulted in deleted message, expected a boolean value");
  }
  vt::core::Result<const Value*> v = (*mapped)->AsStructured();
  if (!v.ok()) return v.error();
  if (!(*v)->is(Kind::kBool)) return value::NewTypeErrorFrom("mapping", **v, {value::TBool});
  return (*v)->bool_value();
}

Error Executor::NestedError(const Statement& s, Error err) const {
  if (const Error* inner = FindInChain<failedAssignmentErr>(err)) return *inner;
  Error cause = err;
  if (const Error* spent = FindInChain<query::BudgetExceeded>(err)) {
    cause = *spent;
  } else if (const Error* stacks = FindInChain<errStacks>(err)) {
    cause = *stacks;
  } else if (const Error* native = FindInChain<query::NativeStackExhausted>(err)) {
    cause = *native;
  }
  return FailedAt(s, err, cause);
}

Result<Value> Executor::Exec(const FunctionContext& ctx) const {
  if (ctx.Budget != nullptr) return RunExec(ctx);
  query::EvalBudget budget(evalLimits_);
  FunctionContext owned = ctx;
  owned.Budget = &budget;
  try {
    Result<Value> v = RunExec(owned);
    if (v.ok() && budget.exhausted()) return budget.Failure();
    return v;
  } catch (const std::bad_alloc&) {
    return query::ErrOutOfMemory();
  }
}

Result<Value> Executor::RunExec(const FunctionContext& ctx) const {
  VT_RETURN_IF_ERROR(query::CheckNativeStack());
  VT_RETURN_IF_ERROR(ctx.ChargeSteps(query::kMapEntrySteps));
  auto [entered, count] = ctx.IncrStackCount();
  if (count > maxMapStacks_) return NewErrStacks(annotation_, maxMapStacks_);
  Value cell = Value::Nothing();
  entered.NewValue = &cell;
  const AssignmentContext as{entered.Vars, nullptr, &cell, rootRoom_};
  for (const StatementPtr& s : statements_) {
    Error err = s->Execute(entered, as);
    if (err) return NestedError(*s, std::move(err));
  }
  return cell;
}

Error Executor::ExecOnto(const FunctionContext& ctx, const AssignmentContext& onto) const {
  if (ctx.Budget != nullptr) return RunExecOnto(ctx, onto);
  query::EvalBudget budget(evalLimits_);
  FunctionContext owned = ctx;
  owned.Budget = &budget;
  try {
    VT_RETURN_IF_ERROR(RunExecOnto(owned, onto));
    return budget.Failure();
  } catch (const std::bad_alloc&) {
    return query::ErrOutOfMemory();
  }
}

Error Executor::RunExecOnto(const FunctionContext& ctx, const AssignmentContext& onto) const {
  VT_RETURN_IF_ERROR(query::CheckNativeStack());
  VT_RETURN_IF_ERROR(ctx.ChargeSteps());
  for (const StatementPtr& s : statements_) {
    Error err = s->Execute(ctx, onto);
    if (err) return NestedError(*s, std::move(err));
  }
  return {};
}

Result<value::Bytes> Executor::ToBytes(const FunctionContext& ctx) const {
  Result<Value> v = Exec(ctx);
  if (!v.ok()) return v.error();
  return value::IToBytes(*v);
}

Result<std::string> Executor::ToString(const FunctionContext& ctx) const {
  Result<Value> v = Exec(ctx);
  if (!v.ok()) return v.error();
  return value::IToString(*v);
}

}  // namespace morva::tarquish::mapping
