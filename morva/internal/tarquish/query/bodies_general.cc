// The general and coercion methods: applying a named map, recovering from failures (catch, or),
// reading other messages of the batch (from, from_all), and checking or converting types.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"

namespace morva::tarquish::query {

using value::Kind;
using value::Value;

namespace {

// --- apply ---

Result<FunctionPtr> applyCtor(const FunctionPtr& target, const ParsedParamsPtr& args) {
  // The map name is fixed when the function is built, but the map itself is looked up at each call
  // through ctx.Maps. Building therefore succeeds for an unknown name, and the failure comes from
  // Exec.
  VT_ASSIGN_OR_RETURN(std::string name, args->FieldString("mapping"));
  return ClosureFunction(
      "map " + name,
      [target, name](const FunctionContext& ctx) -> Result<Value> {
        VT_ASSIGN_OR_RETURN(Value v, target->Exec(ctx));
        // The target has already run, so its own error is reported ahead of a missing map. A null
        // map set and an empty one give the same error.
        if (ctx.Maps == nullptr || ctx.Maps->size() == 0) return Error("no maps were found");
        FunctionPtr m = ctx.Maps->Get(name);
        if (m == nullptr) return Error("map " + name + " was not found");
        // The map gets a fresh variable table, so it neither sees nor changes the caller's
        // variables. The table lives on this stack frame and inner only points at it, so inner
        // must not outlive the call.
        VarTable vars;
        FunctionContext inner = ctx.WithValue(v);
        inner.Vars = &vars;
        return m->Exec(inner);
      },
      [target, name](const TargetsContext& ctx) -> TargetsResult {
        FunctionPtr m = ctx.Maps != nullptr ? ctx.Maps->Get(name) : nullptr;
        TargetsResult t = target->QueryTargets(ctx);
        // Unlike Exec, a missing map is no error here: the target's own paths are still reported.
        if (m == nullptr) return t;
        // The map runs on the target's value, so its queries are resolved with the target's paths
        // as their context. This has to come before t.paths is moved from below.
        TargetsResult r = m->QueryTargets(t.ctx.WithValues(t.paths).WithValuesAsContext());
        std::vector<TargetPath> paths = std::move(t.paths);
        paths.insert(paths.end(), r.paths.begin(), r.paths.end());
        return {std::move(r.ctx), std::move(paths)};
      });
}

// --- bool and number ---

TargetsFn PassTargets(const FunctionPtr& target) {
  return [target](const TargetsContext& ctx) { return target->QueryTargets(ctx); };
}

Result<FunctionPtr> boolCtor(const FunctionPtr& target, const ParsedParamsPtr& args) {
  // An optional keeps "no default" apart from a default of false: the tests on def below ask
  // whether one was given, not what it is.
  VT_ASSIGN_OR_RETURN(std::optional<bool> def, args->FieldOptionalBool("default"));
  return ClosureFunction(
      "method bool",
      [target, def](const FunctionContext& ctx) -> Result<Value> {
        Result<Value> v = target->Exec(ctx);
        if (!v.ok()) {
          // The default does not cover an exhausted budget; that error must pass through, or the
          // run would carry on past its limit.
          if (def && !ctx.BudgetExhausted()) return Value::Bool(*def);
          return v.error();
        }
        Result<bool> b = value::IToBool(*v);
        if (!b.ok()) {
          if (def) return Value::Bool(*def);
          // The target itself succeeded and only the conversion failed, so the error is built with
          // the target to tie it to its source. A failure of the target, above, is passed on as it
          // came.
          return ErrFrom(b.error(), target);
        }
        return Value::Bool(*b);
      },
      PassTargets(target));
}

// Follows the same two-stage pattern as boolCtor, with a default covering a failed target or a
// failed conversion. The result is a float whatever the input kind, so integers beyond 2^53 may be
// rounded: 9007199254740993 becomes 9007199254740992.
Result<FunctionPtr> numberCtor(const FunctionPtr& target, const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::optional<double> def, args->FieldOptionalFloat("default"));
  return ClosureFunction(
      "method number",
      [target, def](const FunctionContext& ctx) -> Result<Value> {
        Result<Value> v = target->Exec(ctx);
        if (!v.ok()) {
          if (def && !ctx.BudgetExhausted()) return Value::Float(*def);
          return v.error();
        }
        Result<double> f = value::IToFloat64(*v);
        if (!f.ok()) {
          if (def) return Value::Float(*def);
          return ErrFrom(f.error(), target);
        }
        return Value::Float(*f);
      },
      PassTargets(target));
}

// --- catch and or ---

TargetsFn BothTargets(const FunctionPtr& target, const FunctionPtr& fallback) {
  // Either branch may run, so the paths of both are reported, the target's first. The context
  // handed back is the one passed in, not one that a branch produced.
  return [target, fallback](const TargetsContext& ctx) -> TargetsResult {
    TargetsResult t = target->QueryTargets(ctx);
    TargetsResult f = fallback->QueryTargets(ctx);
    std::vector<TargetPath> paths = std::move(t.paths);
    paths.insert(paths.end(), f.paths.begin(), f.paths.end());
    return {ctx, std::move(paths)};
  };
}

Result<FunctionPtr> catchCtor(const FunctionPtr& target, const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(FunctionPtr fallback, args->FieldQuery("fallback"));
  return ClosureFunction(
      "method catch",
      [target, fallback](const FunctionContext& ctx) -> Result<Value> {
        Result<Value> v = target->Exec(ctx);
        // Any success is returned as it is, null included; replacing null is what orCtor adds.
        if (v.ok()) return v;
        // A run that has spent its budget ends; nothing may carry on past it.
        if (ctx.BudgetExhausted()) return v;
        // The fallback sees the error's message as its current value, a plain string, in place of
        // the value the target ran on.
        const Value text = Value::String(v.error().message());
        return fallback->Exec(ctx.WithValue(text));
      },
      BothTargets(target, fallback));
}

Result<FunctionPtr> orCtor(const FunctionPtr& target, const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(FunctionPtr fallback, args->FieldQuery("fallback"));
  return ClosureFunction(
      "method or",
      [target, fallback](const FunctionContext& ctx) -> Result<Value> {
        Result<Value> v = target->Exec(ctx);
        // Only null or a failure leads to the fallback; false, 0 and an empty string are returned
        // as they are.
        if (v.ok() && !value::IIsNull(*v)) return v;
        if (!v.ok() && ctx.BudgetExhausted()) return v;
        // The context is passed on unchanged, so unlike in catchCtor the fallback cannot see the
        // error it replaces.
        return fallback->Exec(ctx);
      },
      BothTargets(target, fallback));
}

// --- from and from_all ---

class fromMethod final : public Function {
 public:
  fromMethod(int64_t index, FunctionPtr target) : index_(index), target_(std::move(target)) {}
  std::string Annotation() const override {
    return target_->Annotation() + " from " + std::to_string(index_);
  }
  Result<Value> Exec(const FunctionContext& ctx) const override {
    // The index is changed on a copy, so it applies to the target alone and the caller goes on
    // reading its own message.
    FunctionContext c = ctx;
    c.Index = index_;
    return target_->Exec(c);
  }
  // Changing the message does not change which paths are read, so the index plays no part here.
  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    return target_->QueryTargets(ctx);
  }

 private:
  int64_t index_;
  FunctionPtr target_;
};

Result<FunctionPtr> fromCtor(const FunctionPtr& target, const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(int64_t index, args->FieldInt64("index"));
  return FunctionPtr(std::make_shared<fromMethod>(index, target));
}

Result<FunctionPtr> fromAllCtor(const FunctionPtr& target, const ParsedParamsPtr&) {
  return ClosureFunction(
      "method from_all",
      [target](const FunctionContext& ctx) -> Result<Value> {
        // Without a batch the loop does not run and the result is an empty array, not an error.
        size_t n = ctx.MsgBatch == nullptr ? 0 : ctx.MsgBatch->Len();
        value::Array out;
        out.reserve(n);
        // One copy serves all the messages, since only Index differs between runs. Element i of
        // the result belongs to message i.
        FunctionContext c = ctx;
        for (size_t i = 0; i < n; ++i) {
          c.Index = static_cast<int64_t>(i);
          // The first message whose target fails ends the whole call with that error; no partial
          // array is returned.
          VT_ASSIGN_OR_RETURN(Value v, target->Exec(c));
          out.push_back(std::move(v));
        }
        return Value::MakeArray(std::move(out));
      },
      PassTargets(target));
}

// --- simple methods ---

Result<Value> arrayOp(const Value& v, const FunctionContext&) {
  if (v.is(Kind::kArray)) return v;
  // Anything that is not an array is wrapped, null too, which becomes an array holding one null.
  // An array is never nested a second time.
  return Value::MakeArray({v});
}

Result<Value> notNullOp(const Value& v, const FunctionContext&) {
  if (v.is_null()) return Error("value is null");
  return v;
}

Result<Value> typeOp(const Value& v, const FunctionContext&) {
  return Value::String(value::ITypeOf(v));
}

}  // namespace

// Entries in methods get the target unevaluated and run it themselves, which lets them handle its
// failure or change its context. Entries in simpleMethods work on a value that has already been
// computed.
void AddGeneralBodies(Bodies& b) {
  b.methods.emplace("apply", applyCtor);
  b.methods.emplace("bool", boolCtor);
  b.methods.emplace("catch", catchCtor);
  b.methods.emplace("from", fromCtor);
  b.methods.emplace("from_all", fromAllCtor);
  b.methods.emplace("number", numberCtor);
  b.methods.emplace("or", orCtor);
  b.simpleMethods.emplace("array", SimpleBody(arrayOp));
  b.simpleMethods.emplace("not_null", SimpleBody(notNullOp));
  b.simpleMethods.emplace("type", SimpleBody(typeOp));
}

}  // namespace morva::tarquish::query
