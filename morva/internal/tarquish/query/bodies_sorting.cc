// sort, sort_by, merge, assign and unique.
//
// Sorting uses a merge sort of our own over a copy of the array: every comparison is a pair of
// positions checked against the copy, so a comparator that contradicts itself (a random result,
// "<=" instead of "<", an error part-way) gives some order but never reads outside the array.
// After the first failing comparison every later one answers false without running anything, and
// the sort reports that first error.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/value_ops.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Array;
using value::Bytes;
using value::Kind;
using value::Object;
using value::Value;
using vt::core::Sprintf;

// Sorts items by less, stably, with n log n calls of less. less may be inconsistent; items ends
// as a permutation of what it held.
void MergeSortValues(Array& items, const std::function<bool(const Value&, const Value&)>& less) {
  const size_t n = items.size();
  if (n < 2) return;
  Array buf(n);
  Array* from = &items;
  Array* to = &buf;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right only when it is strictly less, which keeps equal items in order.
        if (less((*from)[j], (*from)[i])) {
          (*to)[k++] = std::move((*from)[j++]);
        } else {
          (*to)[k++] = std::move((*from)[i++]);
        }
      }
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &items) items = std::move(*from);
}

namespace {

// The default order: numbers by value (integers exactly), texts byte-wise. ErrorPrefix names the
// method in the errors ("sort element " or "sort_by element ").
Error DefaultLess(const Value& l, const Value& r, size_t i, size_t j, std::string_view prefix,
                  const FunctionPtr& from, bool* out) {
  auto fail = [&](size_t at, Error e) {
    if (from != nullptr) e = ErrFrom(e, from);
    return WrapWith(Sprintf("%v%v: ", prefix, at), e);
  };
  switch (l.kind()) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kNumber: {
      std::optional<ExactNumber> a = ReadExactNumber(l);
      std::optional<ExactNumber> b = ReadExactNumber(r);
      if (!a) {
        Result<double> f = value::IGetNumber(l);
        return fail(i, f.ok() ? value::NewTypeError(l, {value::TNumber}) : f.error());
      }
      if (!b) {
        Result<double> f = value::IGetNumber(r);
        return fail(j, f.ok() ? value::NewTypeError(r, {value::TNumber}) : f.error());
      }
      *out = CompareExact(*a, *b) == std::partial_ordering::less;
      return {};
    }
    case Kind::kString:
    case Kind::kBytes: {
      Result<Bytes> b = value::IGetString(r);
      if (!b.ok()) return fail(j, b.error());
      *out = l.str().view() < b->view();
      return {};
    }
    default:
      return fail(i, value::NewTypeError(l, {value::TNumber, value::TString}));
  }
}

// Runs the sort over a copy of target's array with less deciding on positions of the copy.
using PairLess = std::function<Error(const Value&, size_t, const Value&, size_t, bool*)>;

Result<Value> SortCopy(const FunctionPtr& target, const Value& v, const PairLess& less) {
  if (!v.is(Kind::kArray)) return value::NewTypeErrorFrom(target->Annotation(), v, {value::TArray});
  // Sort positions, so that the errors can name the elements being compared.
  const Array& src = v.array();
  Array idx;
  idx.reserve(src.size());
  for (size_t i = 0; i < src.size(); ++i) idx.push_back(Value::Int(static_cast<int64_t>(i)));
  Error first;
  MergeSortValues(idx, [&](const Value& a, const Value& b) {
    if (first) return false;
    size_t i = static_cast<size_t>(a.int_value()), j = static_cast<size_t>(b.int_value());
    bool out = false;
    Error e = less(src.at(i), i, src.at(j), j, &out);
    if (e) {
      first = e;
      return false;
    }
    return out;
  });
  if (first) return first;
  Array sorted;
  sorted.reserve(src.size());
  for (const Value& i : idx) sorted.push_back(src[static_cast<size_t>(i.int_value())]);
  return Value::MakeArray(std::move(sorted));
}

Result<FunctionPtr> SortCtor(const FunctionPtr& target, const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::optional<FunctionPtr> compare, args->FieldOptionalQuery("compare"));
  if (!compare) {
    return ClosureFunction(
        "method sort",
        [target](const FunctionContext& ctx) -> Result<Value> {
          Result<Value> v = target->Exec(ctx);
          if (!v.ok()) return v.error();
          return SortCopy(target, *v,
                          [](const Value& l, size_t i, const Value& r, size_t j, bool* out) {
                            return DefaultLess(l, r, i, j, "sort element ", nullptr, out);
                          });
        },
        [target](const TargetsContext& ctx) { return target->QueryTargets(ctx); });
  }
  FunctionPtr cmp = *compare;
  return ClosureFunction(
      "method sort",
      [target, cmp](const FunctionContext& ctx) -> Result<Value> {
        Result<Value> v = target->Exec(ctx);
        if (!v.ok()) return v.error();
        return SortCopy(target, *v,
                        [&](const Value& l, size_t, const Value& r, size_t, bool* out) -> Error {
                          Object o;
                          o.emplace(Bytes("left"), l);
                          o.emplace(Bytes("right"), r);
                          Value pair = Value::MakeObject(std::move(o));
                          Result<Value> res = cmp->Exec(ctx.WithValue(pair));
                          if (!res.ok()) return res.error();
                          if (!res->is(Kind::kBool)) {
                            return value::NewTypeErrorFrom("sort argument", *res, {value::TBool});
                          }
                          *out = res->bool_value();
                          return {};
                        });
      },
      aggregateTargetPaths({target, cmp}));
}

Result<FunctionPtr> SortByCtor(const FunctionPtr& target, const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(FunctionPtr query, args->FieldQuery("query"));
  return ClosureFunction(
      "method sort_by",
      [target, query](const FunctionContext& ctx) -> Result<Value> {
        Result<Value> v = target->Exec(ctx);
        if (!v.ok()) return v.error();
        return SortCopy(
            target, *v,
            [&](const Value& l, size_t i, const Value& r, size_t j, bool* out) -> Error {
              Result<Value> lv = query->Exec(ctx.WithValue(l));
              if (!lv.ok()) return lv.error();
              Result<Value> rv = query->Exec(ctx.WithValue(r));
              if (!rv.ok()) return rv.error();
              return DefaultLess(*lv, *rv, i, j, "sort_by element ", query, out);
            });
      },
      aggregateTargetPaths({target, query}));
}

// --- merge, assign ---

using Collision = Value (*)(const Value& dst, const Value& src);

Value MergeCollision(const Value& dst, const Value& src) {
  Array out;
  if (dst.is(Kind::kArray)) {
    out = dst.array();
  } else {
    out.push_back(dst);
  }
  if (src.is(Kind::kArray)) {
    out.insert(out.end(), src.array().begin(), src.array().end());
  } else {
    out.push_back(src);
  }
  return Value::MakeArray(std::move(out));
}

Value AssignCollision(const Value&, const Value& src) { return src; }

// Merges src's entries into dst. dst is this method's own copy: changing it copies the shared
// containers along the way, never the target's. The walk keeps a stack of its own, since both
// sides may nest as deep as the decoders admit; a level is finished before its children are
// entered, so no insertion moves an object that is still to be merged into. What it copies or
// builds below the top level (a shared nested object written into, the array of a collision) is
// charged as it goes: a fold that merges into a growing nested value copies it at every step.
Error MergeInto(Object& root_dst, const Object& root_src, Collision policy,
                const FunctionContext& ctx) {
  std::vector<std::pair<Object*, const Object*>> todo = {{&root_dst, &root_src}};
  while (!todo.empty()) {
    auto [dst, src] = todo.back();
    todo.pop_back();
    std::vector<std::pair<Bytes, const Object*>> deeper;
    for (const auto& [k, s] : *src) {
      auto it = dst->find(k.view());
      if (it == dst->end()) {
        dst->emplace(k, s);
      } else if (it->second.is(Kind::kObject) && s.is(Kind::kObject)) {
        deeper.emplace_back(k, &s.object());
      } else {
        it->second = policy(it->second, s);
        if (it->second.is(Kind::kArray) && !it->second.shares_container()) {
          VT_RETURN_IF_ERROR(ctx.ChargeBytes(it->second.array().size() * sizeof(Value)));
        }
      }
    }
    for (const auto& [k, s] : deeper) {
      Value& nested = dst->find(k.view())->second;
      if (nested.shares_container()) {
        VT_RETURN_IF_ERROR(ctx.ChargeBytes(nested.object().size() * 2 * sizeof(Value)));
      }
      todo.emplace_back(&nested.mutable_object(), s);
    }
  }
  return {};
}

MethodCtor MergeCtor(std::string name, Collision policy) {
  return [name = std::move(name), policy](const FunctionPtr& target,
                                          const ParsedParamsPtr& args) -> Result<FunctionPtr> {
    VT_ASSIGN_OR_RETURN(Value with, args->Field("with"));
    return ClosureFunction(
        "method " + name,
        [target, with, policy](const FunctionContext& ctx) -> Result<Value> {
          Result<Value> v = target->Exec(ctx);
          if (!v.ok()) return v.error();
          Value src = value::IClone(with);
          if (v->is(Kind::kArray)) {
            Array out = v->array();
            if (src.is(Kind::kArray)) {
              out.insert(out.end(), src.array().begin(), src.array().end());
            } else {
              out.push_back(src);
            }
            return Value::MakeArray(std::move(out));
          }
          if (v->is(Kind::kObject)) {
            Object out = v->object();
            if (src.is(Kind::kObject)) {
              VT_RETURN_IF_ERROR(MergeInto(out, src.object(), policy, ctx));
            }
            return Value::MakeObject(std::move(out));
          }
          return value::NewTypeErrorFrom(target->Annotation(), *v, {value::TObject, value::TArray});
        },
        [target](const TargetsContext& ctx) { return target->QueryTargets(ctx); });
  };
}

// --- unique ---

Result<simpleMethod> UniqueCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::optional<FunctionPtr> emit, args->FieldOptionalQuery("emit"));
  return simpleMethod([emit](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
    const Array& arr = v.array();
    absl::flat_hash_set<NumberKey> numbers;
    absl::flat_hash_set<std::string> texts;
    Array out;
    for (size_t i = 0; i < arr.size(); ++i) {
      Value check = arr[i];
      if (emit) {
        Result<Value> r = (*emit)->Exec(ctx.WithValue(arr[i]));
        if (!r.ok()) return WrapWith(Sprintf("index %v: ", i), r.error());
        check = std::move(*r);
      }
      Value norm = value::ISanitize(check);
      bool fresh = false;
      if (std::optional<ExactNumber> n = ReadExactNumber(norm)) {
        if (numbers.empty()) numbers.reserve(arr.size());
        fresh = numbers.insert(KeyOf(*n)).second;
      } else if (norm.is(Kind::kString) || norm.is(Kind::kBytes)) {
        if (texts.empty()) texts.reserve(arr.size());
        fresh = texts.insert(norm.str().str()).second;
      } else {
        return WrapWith(Sprintf("index %v: ", i),
                        value::NewTypeError(check, {value::TString, value::TNumber}));
      }
      if (fresh) out.push_back(arr[i]);
    }
    return Value::MakeArray(std::move(out));
  });
}

}  // namespace

void AddSortingBodies(Bodies& b) {
  b.methods.emplace("sort", SortCtor);
  b.methods.emplace("sort_by", SortByCtor);
  b.methods.emplace("merge", MergeCtor("merge", MergeCollision));
  b.methods.emplace("assign", MergeCtor("assign", AssignCollision));
  AddSimpleMethod(b, "unique", UniqueCtor);
}

}  // namespace morva::tarquish::query
