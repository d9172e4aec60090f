/*
 * Carries out the statements of a mapping: a query is run for its value, and an assignment then
 * stores that value in the new document, the metadata or the variables. An AssignmentContext
 * carries the three destinations, and metadata or variables may be absent from it, in which case
 * the assignment returns an error. Two marker values steer the flow: nothing skips the assignment,
 * and delete removes the target or, for the whole document, is stored as its value. An if
 * statement runs the first branch that applies and marks a failure with the inner statement it
 * came from, which FailedStatementInput later reads back.
 */
#include "morva/internal/tarquish/mapping/statement.h"

#include <utility>

#include "morva/internal/message/part.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/value/members.h"
#include "morva/internal/value/numbers.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::mapping {

using value::Kind;
using value::Value;
using vt::core::Errorf;

void PartMeta::MetaDelete(std::string_view key) {
  // Set even if the key was absent: it records that a write was asked for, not that something
  // changed. MetaIterMut leaves it alone.
  touched_ = true;
  part_->MetaDelete(key);
}

Error PartMeta::MetaIterMut(
    absl::FunctionRef<Error(std::string_view, const value::Value&)> fn) const {
  return part_->MetaIterMut(fn);
}

void PartMeta::MetaSetMut(std::string_view key, value::Value v) {
  touched_ = true;
  part_->MetaSetMut(key, std::move(v));
}

// The query finishes before the assignment starts, so a failing query leaves the target as it was.
// A delete marker is not handled here but passed on, since each kind of assignment removes its
// target differently.
Error SingleStatement::Execute(const FunctionContext& fn_ctx,
                               const AssignmentContext& as_ctx) const {
  Result<Value> v = query_->Exec(fn_ctx);
  if (!v.ok()) return v.error();
  if (v->is(Kind::kNothing)) return {};
  return assignment_->Apply(std::move(v).value(), as_ctx);
}

// The input of the statement to blame for err: the innermost marked one if there is a mark,
// otherwise s itself. The reference points into err's payload or into s, so it must not outlive
// them.
const text::Runes& FailedStatementInput(const Statement& s, const Error& err) {
  if (const auto* inner = dynamic_cast<const failedInnerStatement*>(err.payload())) {
    return inner->input;
  }
  return s.Input();
}

namespace {

// err, a failure of s (a statement of a block), marked with the statement that failed; a failure
// marked already comes from a block further in and keeps its mark.
Error FailedInside(const Statement& s, Error err) {
  if (dynamic_cast<const failedInnerStatement*>(err.payload()) != nullptr) return err;
  auto p = std::make_shared<failedInnerStatement>();
  p->input = s.Input();
  // Copied before err is moved from in the call below. The message stays the same; only the
  // payload is new.
  std::string text = err.message();
  return Error::WithPayload(std::move(text), std::move(p), std::move(err));
}

}  // namespace

RootLevelIfStatement& RootLevelIfStatement::Add(FunctionPtr query,
                                                std::vector<StatementPtr> statements) {
  pairs_.push_back({std::move(query), std::move(statements)});
  return *this;
}

// Covers every branch, whichever would be taken at run time, so the result is an upper bound on
// what a run writes.
std::vector<TargetPath> RootLevelIfStatement::AssignmentTargets() const {
  std::vector<TargetPath> out;
  for (const auto& p : pairs_) {
    for (const StatementPtr& s : p.statements) {
      std::vector<TargetPath> t = s->AssignmentTargets();
      out.insert(out.end(), t.begin(), t.end());
    }
  }
  return out;
}

Error RootLevelIfStatement::Execute(const FunctionContext& fn_ctx,
                                    const AssignmentContext& as_ctx) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const rootLevelIfStatementPair& p = pairs_[i];
    // A pair without a query is unconditional, like an else. The loop returns after the first pair
    // that runs, so pairs after an unconditional one are not reached.
    if (p.query != nullptr) {
      Result<Value> c = p.query->Exec(fn_ctx);
      // Conditions are numbered from 1 in the text, so a failure at i = 0 reads "if condition 1".
      // Condition errors carry no inner mark added here, unlike those of the statements in the
      // branch.
      if (!c.ok()) return Errorf("failed to check if condition %v: %w", i + 1, c.error());
      if (!c->is(Kind::kBool)) return query::NewNonBooleanError(*p.query, *c);
      if (!c->bool_value()) continue;
    }
    for (const StatementPtr& s : p.statements) {
      Error err = s->Execute(fn_ctx, as_ctx);
      if (err) return FailedInside(*s, std::move(err));
    }
    return {};
  }
  return {};
}

// Conditions count as reads too, and every branch is included, as which one runs is not known
// without a message.
query::TargetsResult RootLevelIfStatement::QueryTargets(const query::TargetsContext& ctx) const {
  query::TargetsResult out{ctx, {}};
  for (const auto& p : pairs_) {
    if (p.query != nullptr) {
      query::TargetsResult r = p.query->QueryTargets(ctx);
      out.paths.insert(out.paths.end(), r.paths.begin(), r.paths.end());
    }
    for (const StatementPtr& s : p.statements) {
      query::TargetsResult r = s->QueryTargets(ctx);
      out.paths.insert(out.paths.end(), r.paths.begin(), r.paths.end());
    }
  }
  return out;
}

Error VarAssignment::Apply(value::Value v, const AssignmentContext& ctx) const {
  // Runs without a variables table (a bare query context) cannot hold variables; refusing beats
  // writing through nothing.
  if (ctx.Vars == nullptr) return Error("unable to assign variables in the current context");
  // Deleting a variable that does not exist is not an error, as erase ignores a missing name.
  if (v.is(Kind::kDelete)) {
    ctx.Vars->erase(name_);
    return {};
  }
  ctx.Vars->insert_or_assign(name_, std::move(v));
  return {};
}

TargetPath MetaAssignment::Target() const {
  if (!key_.has_value()) return {TargetType::TargetMetadata, {}};
  return {TargetType::TargetMetadata, {*key_}};
}

namespace {

// The keys are copied out first, so nothing is deleted while the iteration is still under way.
void ClearMeta(metaMsg* meta) {
  std::vector<std::string> keys;
  meta->MetaIterMut([&](std::string_view k, const Value&) {
        keys.emplace_back(k);
        return Error();
      })
      .ok();
  for (const std::string& k : keys) meta->MetaDelete(k);
}

}  // namespace

Error MetaAssignment::Apply(value::Value v, const AssignmentContext& ctx) const {
  if (ctx.Meta == nullptr) return Error("unable to assign metadata in the current context");
  // With a key, any value but the delete marker is stored as it is, null included. Without one,
  // the value stands for the whole metadata and must be an object.
  if (key_.has_value()) {
    if (v.is(Kind::kDelete)) {
      ctx.Meta->MetaDelete(*key_);
    } else {
      ctx.Meta->MetaSetMut(*key_, std::move(v));
    }
    return {};
  }
  if (v.is(Kind::kDelete)) {
    ClearMeta(ctx.Meta);
    return {};
  }
  // Checked before anything is cleared, so a value of the wrong kind leaves the existing metadata
  // in place.
  if (!v.is(Kind::kObject)) {
    return Errorf("setting root meta object requires object value, received: %v",
                  query::RepresentationName(v));
  }
  // The object replaces the metadata and is not merged into it: with old present, assigning
  // {"a":1} leaves only a.
  ClearMeta(ctx.Meta);
  for (const auto& [k, val] : v.object()) ctx.Meta->MetaSetMut(k.view(), val);
  return {};
}

// Setting and deleting at a path inside the new value.
namespace {

// A collision is a separate outcome because the caller writes its own message for it, naming the
// node in the way. For kAppendAtRoot the caller does the append itself.
enum class SetOutcome { kOk, kCollision, kAppendAtRoot, kError };

struct SetResult {
  SetOutcome outcome = SetOutcome::kOk;
  Error err;
};

// An array index for setting: an optional sign and decimal digits.
Result<int64_t> ParseSetIndex(std::string_view s) { return value::ParseIntDecimal(s); }

// Walks from root and creates missing objects on the way; the path must not be empty, or nothing
// is written. What it creates along the way is an object, and the rest of the walk through new
// objects cannot fail. Errors therefore come only from nodes that were there already, and a failed
// walk leaves no half-built path behind.
SetResult SetAtPath(Value* root, const std::vector<std::string>& path, Value v) {
  Value* cur = root;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = path[i];
    const bool last = i + 1 == path.size();
    if (cur->is(Kind::kObject)) {
      if (last) {
        value::SetMember(cur, seg, std::move(v));
        return {};
      }
      Value* member = value::MutableMember(cur, seg);
      // A missing member and a null one are treated alike: both become objects so the walk can go
      // on. With {"a":null}, path a.b and value 1 the result is {"a":{"b":1}}.
      if (member == nullptr) {
        member = value::SetMember(cur, seg, value::NewMemberObject());
      } else if (member->is_null()) {
        *member = value::NewMemberObject();
      }
      cur = member;
      continue;
    }
    if (cur->is(Kind::kArray)) {
      // Only in an array does "-" mean append; in an object it is an ordinary member name, since
      // objects are handled above. With {"a":[1]}, path a.-.b and value 2 the result is
      // {"a":[1,{"b":2}]}.
      if (seg == "-") {
        if (i == 0) {
          return {SetOutcome::kAppendAtRoot,
                  Error("unable to append new array index at root of path")};
        }
        value::Array& arr = cur->mutable_array();
        if (last) {
          arr.push_back(std::move(v));
          return {};
        }
        arr.push_back(Value::MakeObject());
        cur = &arr.back();
        continue;
      }
      Result<int64_t> idx = ParseSetIndex(seg);
      if (!idx.ok()) {
        return {SetOutcome::kError,
                Errorf("failed to resolve path segment '%v': found array but segment value '%v' "
                       "could not be parsed into array index: %v",
                       i, seg, idx.error().message())};
      }
      if (*idx < 0) {
        return {SetOutcome::kError,
                Errorf("failed to resolve path segment '%v': found array but index '%v' is invalid",
                       i, seg)};
      }
      const size_t len = cur->array().size();
      // The cast is sound because negative indexes were refused above. An index equal to the size
      // is out of range too: in an array of 2, index 2 fails and only "-" appends.
      if (static_cast<uint64_t>(*idx) >= len) {
        return {SetOutcome::kError,
                Errorf("failed to resolve path segment '%v': found array but index '%v' exceeded "
                       "target array size of '%v'",
                       i, seg, len)};
      }
      value::Array& arr = cur->mutable_array();
      Value& elem = arr[static_cast<size_t>(*idx)];
      if (last) {
        elem = std::move(v);
        return {};
      }
      // Unlike a null object member, a null element is not turned into an object when the path
      // goes deeper. As the last segment, its index can still be overwritten, which the branch
      // above has done by now.
      if (elem.is_null()) {
        return {SetOutcome::kError,
                Errorf("failed to resolve path segment '%v': field '%v' was not found", i, seg)};
      }
      cur = &elem;
      continue;
    }
    return {SetOutcome::kCollision, Error("encountered value collision whilst building path")};
  }
  return {};
}

// The culprit of a collision: the path (escaped) and type name of the first node on the way
// that is not an object (arrays are not walked through).
std::pair<std::string, std::string> findTheNonObject(const Value& start, bool allow_arrays,
                                                     const std::vector<std::string>& path) {
  // An empty path in the result tells the caller that the root itself was in the way.
  if (!start.is(Kind::kObject)) return {"", query::TypeName(start)};
  std::vector<std::string> walked;
  const Value* cur = &start;
  static const Value kNull;
  for (const std::string& seg : path) {
    walked.push_back(seg);
    const value::Object& obj = cur->object();
    auto it = obj.find(std::string_view(seg));
    // A missing member is looked at as null, which also ends the walk. For {"a":{"b":5}} and path
    // a.b.c, the walk stops at 5 and returns a.b with the type of 5.
    const Value* child = it == obj.end() ? &kNull : &it->second;
    cur = child;
    if (child->is(Kind::kObject) || (allow_arrays && child->is(Kind::kArray))) continue;
    break;
  }
  return {query::SliceToDotPath(walked), query::TypeName(*cur)};
}

// Writes *out only when it returns true.
bool ValidIndex(std::string_view seg, size_t len, size_t* out) {
  Result<int64_t> idx = value::ParseIntDecimal(seg);
  if (!idx.ok() || *idx < 0 || static_cast<uint64_t>(*idx) >= len) return false;
  *out = static_cast<size_t>(*idx);
  return true;
}

// Whether the parent of the last segment exists, reading only.
bool ParentExists(const Value& root, const std::vector<std::string>& path) {
  const Value* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (cur->is(Kind::kObject)) {
      auto it = cur->object().find(std::string_view(path[i]));
      if (it == cur->object().end()) return false;
      cur = &it->second;
    } else if (cur->is(Kind::kArray)) {
      size_t idx;
      if (!ValidIndex(path[i], cur->array().size(), &idx)) return false;
      cur = &cur->array()[idx];
    } else {
      return false;
    }
  }
  return true;
}

void DeleteAtPath(Value* root, const std::vector<std::string>& path) {
  // This check lets the walk below use the result of find and the index without testing them
  // again. A path whose parent is missing is left alone without an error.
  if (!ParentExists(*root, path)) return;
  Value* parent = root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (parent->is(Kind::kObject)) {
      parent = &parent->mutable_object().find(std::string_view(path[i]))->second;
    } else {
      size_t idx;
      ValidIndex(path[i], parent->array().size(), &idx);
      parent = &parent->mutable_array()[idx];
    }
  }
  const std::string& last = path.back();
  if (parent->is(Kind::kObject)) {
    if (parent->object().contains(std::string_view(last))) {
      parent->mutable_object().erase(std::string_view(last));
    }
    return;
  }
  // A path of one segment removes nothing from a root array; elements are erased only from arrays
  // further in.
  if (parent->is(Kind::kArray) && path.size() >= 2) {
    size_t idx;
    if (!ValidIndex(last, parent->array().size(), &idx)) return;
    value::Array& arr = parent->mutable_array();
    // Later elements move down by one: erasing index 1 of [1,2,3] leaves [1,3].
    arr.erase(arr.begin() + static_cast<ptrdiff_t>(idx));
  }
}

}  // namespace

Error JSONAssignment::Apply(value::Value v, const AssignmentContext& ctx) const {
  Value* cell = ctx.Value;
  // Assigning the whole document stores any value, even the delete marker. A later statement can
  // thus still replace it, and deletion takes effect only if the marker is there at the end.
  if (path_.empty()) {
    *cell = std::move(v);
    return {};
  }
  // Done before the delete branch, so deleting x from an unset root leaves an object rather than
  // nothing.
  if (cell->is(Kind::kNothing) || cell->is_null()) *cell = value::NewMemberObject(ctx.RootRoom);
  if (v.is(Kind::kDelete)) {
    DeleteAtPath(cell, path_);
    return {};
  }
  SetResult r;
  if (path_[0] == "-" && cell->is(Kind::kArray)) {
    r.outcome = SetOutcome::kAppendAtRoot;
  } else {
    r = SetAtPath(cell, path_, v);
  }
  if (r.outcome == SetOutcome::kAppendAtRoot && cell->is(Kind::kArray)) {
    // An append at the root becomes a write to a fixed index. With [1,2], path -.a and value 5, an
    // object is pushed at index 2 and the path becomes 2.a, giving [1,2,{"a":5}]. If "-" is the
    // whole path, the pushed object is simply overwritten by the value.
    value::Array& arr = cell->mutable_array();
    std::vector<std::string> indexed = path_;
    indexed[0] = std::to_string(arr.size());
    arr.push_back(Value::MakeObject());
    r = SetAtPath(cell, indexed, std::move(v));
  }
  switch (r.outcome) {
    case SetOutcome::kOk:
      return {};
    case SetOutcome::kCollision: {
      // Arrays are not walked through here, so with {"a":[5]} and path a.0.x the text names a,
      // although the walk met the collision at the 5 inside it.
      auto [culprit, type] = findTheNonObject(*cell, false, path_);
      if (culprit.empty()) {
        return Errorf(
            "unable to set target path %v as the value of the root was a non-object type "
            "(%v)",
            query::SliceToDotPath(path_), type);
      }
      return Errorf("unable to set target path %v as the value of %v was a non-object type (%v)",
                    query::SliceToDotPath(path_), culprit, type);
    }
    default:
      return Errorf("unable to set target path %v: %w", query::SliceToDotPath(path_), r.err);
  }
}

std::shared_ptr<SingleStatement> NewSingleStatement(text::Runes input, AssignmentPtr assignment,
                                                    FunctionPtr query) {
  return std::make_shared<SingleStatement>(std::move(input), std::move(assignment),
                                           std::move(query));
}

std::shared_ptr<RootLevelIfStatement> NewRootLevelIfStatement(text::Runes input) {
  return std::make_shared<RootLevelIfStatement>(std::move(input));
}

std::shared_ptr<JSONAssignment> NewJSONAssignment(std::vector<std::string> path) {
  return std::make_shared<JSONAssignment>(std::move(path));
}

std::shared_ptr<MetaAssignment> NewMetaAssignment(std::optional<std::string> key) {
  return std::make_shared<MetaAssignment>(std::move(key));
}

std::shared_ptr<VarAssignment> NewVarAssignment(std::string name) {
  return std::make_shared<VarAssignment>(std::move(name));
}

}  // namespace morva::tarquish::mapping
