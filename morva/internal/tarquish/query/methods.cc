/*
 * Builds the nodes for path access, mapping a query over a value, and negation, and the
 * constructors that read their arguments from parsed parameters. Each node can be run with Exec or
 * analysed with QueryTargets, which reports the paths it may read. Path access is flattened while
 * the tree is built, so a getMethod node is made only when the target is not a field reference.
 * The constructors take the argument out first and then hand over to the plain builders, so both
 * ways give the same nodes.
 */
#include "morva/internal/tarquish/query/methods.h"

#include <memory>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/query/chain.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/value/type.h"

namespace morva::tarquish::query {

using value::Kind;
using value::Value;

namespace {

// A path into its target's value: a link of the target's chain.
class getMethod final : public ChainLink {
 public:
  getMethod(FunctionPtr fn, std::vector<std::string> path)
      : ChainLink(std::move(fn)), path_(std::move(path)) {}

  std::string Annotation() const override { return "path `" + SliceToDotPath(path_) + "`"; }

  const std::vector<std::string>& path() const { return path_; }

 protected:
  Result<Value> Apply(const Value& v, const FunctionContext&) const override {
    Value out;
    // A path that does not resolve is null and not an error, so out is used only when the walk
    // succeeds.
    if (!ResolvePath(v, path_, &out)) return Value();
    return out;
  }

  TargetsResult ApplyTargets(TargetsResult t) const override {
    std::vector<TargetPath> extended;
    // The charge is made before any path is copied. If it is refused, the paths gathered so far
    // are still returned, but the context is left without values to extend.
    if (!t.ctx.Charge(t.ctx.Value().size())) return {t.ctx.WithValues({}), std::move(t.paths)};
    for (const TargetPath& p : t.ctx.Value()) {
      TargetPath np = p;
      np.Path.insert(np.Path.end(), path_.begin(), path_.end());
      extended.push_back(std::move(np));
    }
    std::vector<TargetPath> paths = std::move(t.paths);
    // The extended paths are copied here because the return below moves the originals into the
    // context.
    paths.insert(paths.end(), extended.begin(), extended.end());
    return {t.ctx.WithValues(std::move(extended)), std::move(paths)};
  }

 private:
  std::vector<std::string> path_;
};

class notMethod final : public Function {
 public:
  explicit notMethod(FunctionPtr fn) : fn_(std::move(fn)) {}
  std::string Annotation() const override { return "not " + fn_->Annotation(); }
  Result<Value> Exec(const FunctionContext& ctx) const override {
    Result<Value> v = fn_->Exec(ctx);
    if (!v.ok()) return v.error();
    // The error carries the target's annotation, so it names the expression that gave the wrong
    // type and not the negation.
    if (!v->is(Kind::kBool)) return value::NewTypeErrorFrom(fn_->Annotation(), *v, {value::TBool});
    return Value::Bool(!v->bool_value());
  }
  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    return fn_->QueryTargets(ctx);
  }

 private:
  FunctionPtr fn_;
};

class mapOnValue final : public Function {
 public:
  // The annotation is taken from the member query_, since the parameter has been moved from by
  // then. This relies on query_ being declared before annotation_, as members are initialised in
  // declaration order.
  mapOnValue(FunctionPtr target, FunctionPtr query)
      : target_(std::move(target)), query_(std::move(query)), annotation_(query_->Annotation()) {}
  std::string Annotation() const override { return annotation_; }
  Result<Value> Exec(const FunctionContext& ctx) const override {
    // The step is charged before the target runs, so an exhausted budget stops nested maps before
    // they do more work.
    VT_RETURN_IF_ERROR(ctx.ChargeSteps());
    Result<Value> v = target_->Exec(ctx);
    if (!v.ok()) return v.error();
    return query_->Exec(ctx.WithValue(*v));
  }
  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    TargetsResult t = target_->QueryTargets(ctx);
    // The target's paths become the context value for the query, so its fields are reported below
    // them: target x and query y give x, then x.y. This call has to come before t.paths is moved
    // from.
    TargetsResult q = query_->QueryTargets(t.ctx.WithValues(t.paths).WithValuesAsContext());
    std::vector<TargetPath> paths = std::move(t.paths);
    paths.insert(paths.end(), q.paths.begin(), q.paths.end());
    return {std::move(q.ctx), std::move(paths)};
  }

 private:
  FunctionPtr target_;
  FunctionPtr query_;
  std::string annotation_;
};

// A get path splits like a field path, except that the empty text is one empty segment.
std::vector<std::string> GetPathSegments(std::string_view path) {
  if (path.empty()) return {std::string()};
  return DotPathToSlice(path);
}

}  // namespace

Result<FunctionPtr> NewGetMethod(FunctionPtr target, std::string_view path) {
  std::vector<std::string> segments = GetPathSegments(path);
  if (std::optional<FieldRef> f = AsFieldFunction(target.get())) {
    // The path is copied because the target may be shared with other nodes, which must keep their
    // own shorter path.
    std::vector<std::string> joined = *f->path;
    joined.insert(joined.end(), segments.begin(), segments.end());
    return NewFieldFunctionFromSegments(std::string(f->named_context), f->from_root,
                                        std::move(joined));
  }
  if (const auto* g = dynamic_cast<const getMethod*>(target.get())) {
    std::vector<std::string> joined = g->path();
    joined.insert(joined.end(), segments.begin(), segments.end());
    // The new node hangs on the inner node's target and skips the inner node: get "b" on get "a"
    // becomes one access with the path a.b.
    return FunctionPtr(std::make_shared<getMethod>(g->target(), std::move(joined)));
  }
  return FunctionPtr(std::make_shared<getMethod>(std::move(target), std::move(segments)));
}

Result<FunctionPtr> getMethodCtor(FunctionPtr target, const ParsedParamsPtr& args) {
  Result<std::string> path = args->FieldString("path");
  if (!path.ok()) return path.error();
  return NewGetMethod(std::move(target), *path);
}

Result<FunctionPtr> NewMapMethod(FunctionPtr target, FunctionPtr query) {
  return FunctionPtr(std::make_shared<mapOnValue>(std::move(target), std::move(query)));
}

Result<FunctionPtr> mapMethod(FunctionPtr target, const ParsedParamsPtr& args) {
  Result<FunctionPtr> q = args->FieldQuery("query");
  if (!q.ok()) return q.error();
  return NewMapMethod(std::move(target), std::move(q).value());
}

FunctionPtr NewNotMethod(FunctionPtr target) {
  return std::make_shared<notMethod>(std::move(target));
}

Result<FunctionPtr> notMethodCtor(FunctionPtr target, const ParsedParamsPtr&) {
  return NewNotMethod(std::move(target));
}

}  // namespace morva::tarquish::query
