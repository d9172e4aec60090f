// The object and array methods that inspect a structure (all, any, contains, exists, find*,
// index, keys, values, key_values, length, not_empty, sum) and those that build a new one from it
// (append, collapse, enumerated, explode, filter, flatten, fold, map_each, map_each_key, without,
// slice). Results share unchanged elements with the target; values are copy-on-write, so nothing
// here can change what it was given.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Array;
using value::Bytes;
using value::Kind;
using value::Object;
using value::Value;
using vt::core::Sprintf;

namespace {

// Inspects arrays and objects or builds new ones from them, and registers these bodies by name at
// the end. A constructor reads its arguments once and returns a closure that runs for each target.
// Bodies with a query run it with the current element as the context value; filter and map_each
// pass an object's entry as the two-field object built here. Dot paths are split up front and
// walked recursively, one segment a level, while collapse walks the whole tree with its own stack.
// Explode chains the path helpers: look up, remove, then set each element. The two keys must
// differ, since emplace keeps the first.
Value KeyValueObject(std::string_view k1, Value v1, std::string_view k2, Value v2) {
  Object o;
  o.emplace(Bytes(k1), std::move(v1));
  o.emplace(Bytes(k2), std::move(v2));
  return Value::MakeObject(std::move(o));
}

// A path segment read as an array index: an optional sign and decimal digits.
std::optional<int64_t> SegmentIndex(std::string_view seg) {
  vt::core::Result<int64_t> i = value::ParseIntDecimal(seg);
  if (!i.ok()) return std::nullopt;
  return *i;
}

// The pointer leads into arr, so it is good only while arr lives and is not changed. Null covers a
// segment that is no number, a negative index and one past the end; the sign is tested before the
// cast, which would make a negative index huge.
const Value* ArrayElement(const Value& arr, std::string_view seg) {
  std::optional<int64_t> i = SegmentIndex(seg);
  if (!i || *i < 0 || static_cast<uint64_t>(*i) >= arr.array().size()) return nullptr;
  return &arr.array()[static_cast<size_t>(*i)];
}

// Segments split once per call site: a dot path, where the empty text is one empty segment.
std::vector<std::string> PathSegments(std::string_view path) {
  // The path helpers index segs[at], so there has to be at least one segment. The empty path then
  // names the field whose key is empty.
  if (path.empty()) return {std::string()};
  return DotPathToSlice(path);
}

// --- all, any ---

Result<simpleMethod> AllAnyCtor(const ParsedParamsPtr& args, bool want_all) {
  // One body serves both methods: it looks for the first element whose result differs from
  // want_all, and that element settles the answer. If there is none, the answer is want_all.
  VT_ASSIGN_OR_RETURN(FunctionPtr test, args->FieldQuery("test"));
  return simpleMethod(
      [test, want_all](const Value& v, const FunctionContext& ctx) -> Result<Value> {
        if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
        const Array& arr = v.array();
        // An empty array is false for both methods, so all does not follow the usual rule that it
        // holds for no elements.
        if (arr.empty()) return Value::Bool(false);
        for (size_t i = 0; i < arr.size(); ++i) {
          Result<Value> r = test->Exec(ctx.WithValue(arr[i]));
          if (!r.ok()) return WrapWith(Sprintf("element %v: ", i), r.error());
          if (!r->is(Kind::kBool)) {
            return WrapWith(Sprintf("element %v: ", i), value::NewTypeError(*r, {value::TBool}));
          }
          // Stops here, so later elements are not tested and their errors do not show: for all,
          // the results true, false end the loop at index 1 with false.
          if (r->bool_value() != want_all) return Value::Bool(!want_all);
        }
        return Value::Bool(want_all);
      });
}

// --- contains ---

Result<simpleMethod> ContainsCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(Value arg, args->Field("value"));
  // No run exists yet while the method is constructed, so the budget comes from the construction
  // and not from a function context.
  VT_RETURN_IF_ERROR(AffordWritten(ConstructionBudget::Current(), arg, 0));
  // Both written forms are made once, because the kind of the target is known only at the call:
  // text is searched for the string form, a byte string for the bytes.
  std::string text = value::IToString(arg);
  Bytes bytes = value::IToBytes(arg);
  return simpleMethod([arg, text, bytes](const Value& v, const FunctionContext&) -> Result<Value> {
    // Text and byte strings are searched for a substring, containers for an equal element. An
    // object is searched by its values; its keys do not count. An empty written form is found in
    // any text.
    switch (v.kind()) {
      case Kind::kString:
        return Value::Bool(v.str().view().find(text) != std::string_view::npos);
      case Kind::kBytes:
        return Value::Bool(v.str().view().find(bytes.view()) != std::string_view::npos);
      case Kind::kArray:
        for (const Value& e : v.array()) {
          if (value::ICompare(arg, e)) return Value::Bool(true);
        }
        return Value::Bool(false);
      case Kind::kObject:
        for (const auto& [k, e] : v.object()) {
          if (value::ICompare(arg, e)) return Value::Bool(true);
        }
        return Value::Bool(false);
      default:
        return value::NewTypeError(v, {value::TString, value::TArray, value::TObject});
    }
  });
}

// --- exists ---

bool PathExists(const Value& v, const std::vector<std::string>& segs, size_t at) {
  // The path was used up, so the value exists, even if it is null.
  if (at == segs.size()) return true;
  const std::string& seg = segs[at];
  if (v.is(Kind::kObject)) {
    auto it = v.object().find(std::string_view(seg));
    return it != v.object().end() && PathExists(it->second, segs, at + 1);
  }
  if (v.is(Kind::kArray)) {
    // "*" is special only in an array; in an object it is looked up as an ordinary key. As the
    // last segment it asks for at least one element, and before that for one element in which the
    // rest of the path exists.
    if (seg == "*") {
      if (at + 1 == segs.size()) return !v.array().empty();
      for (const Value& e : v.array()) {
        if (PathExists(e, segs, at + 1)) return true;
      }
      return false;
    }
    const Value* e = ArrayElement(v, seg);
    return e != nullptr && PathExists(*e, segs, at + 1);
  }
  // Segments are left but the value is a scalar, so the path cannot go on.
  return false;
}

Result<simpleMethod> ExistsCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string path, args->FieldString("path"));
  std::vector<std::string> segs = PathSegments(path);
  return simpleMethod([segs](const Value& v, const FunctionContext&) -> Result<Value> {
    return Value::Bool(PathExists(v, segs, 0));
  });
}

// --- find, find_all, find_by, find_all_by ---

Result<simpleMethod> FindCtor(const ParsedParamsPtr& args, bool all) {
  // One body serves find and find_all. The first returns the index of the first match and stops,
  // or -1; the second collects every matching index and gives an empty array when there is none.
  VT_ASSIGN_OR_RETURN(Value arg, args->Field("value"));
  return simpleMethod([arg, all](const Value& v, const FunctionContext&) -> Result<Value> {
    if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
    Array found;
    const Array& arr = v.array();
    for (size_t i = 0; i < arr.size(); ++i) {
      if (!value::ICompare(arg, arr[i])) continue;
      if (!all) return Value::Int(static_cast<int64_t>(i));
      found.push_back(Value::Int(static_cast<int64_t>(i)));
    }
    if (!all) return Value::Int(-1);
    return Value::MakeArray(std::move(found));
  });
}

// Like FindCtor with a query in place of the comparison. A failing or non-boolean result ends the
// search with an error that names the index. With all false the elements behind the first match
// are never queried.
Result<simpleMethod> FindByCtor(const ParsedParamsPtr& args, bool all) {
  VT_ASSIGN_OR_RETURN(FunctionPtr query, args->FieldQuery("query"));
  return simpleMethod([query, all](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
    Array found;
    const Array& arr = v.array();
    for (size_t i = 0; i < arr.size(); ++i) {
      Result<Value> r = query->Exec(ctx.WithValue(arr[i]));
      if (!r.ok()) {
        return WrapWith(Sprintf("query returned an error for index %v: ", i), r.error());
      }
      if (!r->is(Kind::kBool)) {
        return WrapWith(Sprintf("query returned a non-boolean value for index %v: ", i),
                        value::NewTypeError(*r, {value::TBool}));
      }
      if (!r->bool_value()) continue;
      if (!all) return Value::Int(static_cast<int64_t>(i));
      found.push_back(Value::Int(static_cast<int64_t>(i)));
    }
    if (!all) return Value::Int(-1);
    return Value::MakeArray(std::move(found));
  });
}

// --- index ---

Result<simpleMethod> IndexCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(int64_t index, args->FieldInt64("index"));
  return simpleMethod([index](const Value& v, const FunctionContext&) -> Result<Value> {
    int64_t n = 0;
    if (v.is(Kind::kArray)) {
      n = static_cast<int64_t>(v.array().size());
    } else if (v.is(Kind::kBytes)) {
      n = static_cast<int64_t>(v.str().size());
    } else {
      return value::NewTypeError(v, {value::TArray});
    }
    // index + n cannot overflow: n is a size, well below 2^62, and index is negative here.
    int64_t i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) {
      return Error(Sprintf("index '%v' was out of bounds for array size: %v", i, n));
    }
    if (v.is(Kind::kArray)) return v.array()[static_cast<size_t>(i)];
    // The cast makes the result 0 to 255; a signed char would turn the byte 0xFF into -1.
    return Value::Int(static_cast<unsigned char>(v.str().data()[i]));
  });
}

// --- keys, values, key_values, length, not_empty ---

Result<simpleMethod> KeysCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    if (!v.is(Kind::kObject)) return value::NewTypeError(v, {value::TObject});
    Array out;
    out.reserve(v.object().size());
    // Objects keep their keys in byte order already.
    for (const auto& [k, e] : v.object()) out.push_back(Value::String(k));
    return Value::MakeArray(std::move(out));
  });
}

Result<simpleMethod> ValuesCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    if (!v.is(Kind::kObject)) return value::NewTypeError(v, {value::TObject});
    Array out;
    out.reserve(v.object().size());
    for (const auto& [k, e] : v.object()) out.push_back(e);
    return Value::MakeArray(std::move(out));
  });
}

// The entries follow the object's key order, as do the results of keys and values, so position i
// means the same entry in all three.
Result<simpleMethod> KeyValuesCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    if (!v.is(Kind::kObject)) return value::NewTypeError(v, {value::TObject});
    Array out;
    out.reserve(v.object().size());
    for (const auto& [k, e] : v.object()) {
      out.push_back(KeyValueObject("key", Value::String(k), "value", e));
    }
    return Value::MakeArray(std::move(out));
  });
}

// Text is measured in bytes, not characters: "é" has length 2.
Result<simpleMethod> LengthCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    switch (v.kind()) {
      case Kind::kString:
      case Kind::kBytes:
        return Value::Int(static_cast<int64_t>(v.str().size()));
      case Kind::kArray:
        return Value::Int(static_cast<int64_t>(v.array().size()));
      case Kind::kObject:
        return Value::Int(static_cast<int64_t>(v.object().size()));
      default:
        return value::NewTypeError(v, {value::TString, value::TArray, value::TObject});
    }
  });
}

// Passes the target through unchanged or fails, so it serves as a check inside a chain of methods.
Result<simpleMethod> NotEmptyCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    switch (v.kind()) {
      case Kind::kString:
        if (v.str().empty()) return Error("string value is empty");
        return v;
      case Kind::kArray:
        if (v.array().empty()) return Error("array value is empty");
        return v;
      case Kind::kObject:
        if (v.object().empty()) return Error("object value is empty");
        return v;
      default:
        return value::NewTypeError(v, {value::TString, value::TArray, value::TObject});
    }
  });
}

// --- sum ---

bool IsNumberKind(const Value& v) {
  return v.is(Kind::kInt) || v.is(Kind::kUint) || v.is(Kind::kFloat);
}

// Takes the target function itself, not its value, so it runs the target and reports the target's
// annotation in a type error. The query targets are those of the target, since summing reads
// nothing else.
Result<FunctionPtr> SumCtor(const FunctionPtr& target, const ParsedParamsPtr&) {
  return ClosureFunction(
      "method sum",
      [target](const FunctionContext& ctx) -> Result<Value> {
        Result<Value> v = target->Exec(ctx);
        if (!v.ok()) return v.error();
        Value s = value::ISanitize(*v);
        // A single number is its own sum and comes back as it was, with its kind kept, while the
        // sum of an array is a float.
        if (IsNumberKind(s)) return *v;
        if (!s.is(Kind::kArray))
          return value::NewTypeErrorFrom(target->Annotation(), *v, {value::TArray});
        // Adding in double rounds integers beyond 2^53. An empty array gives 0.
        double total = 0;
        Error last;
        const Array& arr = s.array();
        for (size_t i = 0; i < arr.size(); ++i) {
          Result<double> f = value::IGetNumber(arr[i]);
          if (!f.ok()) {
            // The loop goes on after a failure and the error is overwritten: if the elements 1 and
            // 3 fail, index 3 is reported. A single failure is enough to discard the total.
            last = WrapWith(Sprintf("index %v: ", i), f.error());
            continue;
          }
          total += *f;
        }
        if (last) return last;
        return Value::Float(total);
      },
      [target](const TargetsContext& ctx) { return target->QueryTargets(ctx); });
}

// --- append, enumerated, flatten ---

Result<simpleMethod> AppendCtor(const ParsedParamsPtr& args) {
  Array extra = args->Raw();
  return simpleMethod([extra](const Value& v, const FunctionContext&) -> Result<Value> {
    if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
    Array out;
    out.reserve(v.array().size() + extra.size());
    out.insert(out.end(), v.array().begin(), v.array().end());
    out.insert(out.end(), extra.begin(), extra.end());
    return Value::MakeArray(std::move(out));
  });
}

Result<simpleMethod> EnumeratedCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
    Array out;
    out.reserve(v.array().size());
    int64_t i = 0;
    for (const Value& e : v.array()) {
      out.push_back(KeyValueObject("index", Value::Int(i++), "value", e));
    }
    return Value::MakeArray(std::move(out));
  });
}

Result<simpleMethod> FlattenCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
    Array out;
    for (const Value& e : v.array()) {
      if (e.is(Kind::kArray)) {
        // Opens one level only: [1, [2, [3]]] becomes [1, 2, [3]]. An empty inner array adds
        // nothing and so disappears.
        out.insert(out.end(), e.array().begin(), e.array().end());
      } else {
        out.push_back(e);
      }
    }
    return Value::MakeArray(std::move(out));
  });
}

// --- collapse ---

// Walks with a stack of its own: documents may nest as deep as the decoders admit. One path is
// extended and cut back on the way, so the walk copies only what the keys it stores hold, and
// those are charged as they are stored: a long key above many leaves is repeated in each key.
// Entries are visited last first.
Error Collapse(const Value& root, bool include_empty, const FunctionContext& ctx, Object& out) {
  struct Frame {
    const Value* v;
    size_t path_len;  // of the path to v
    size_t left;      // entries not yet visited: the next is the one before them
    Object::const_reverse_iterator entry;
  };
  // Shared by all frames. For {"a": {"b": 1, "c": [2]}} it grows to "a.c.0", which is stored, and
  // is then cut back to "a" and extended to "a.b".
  std::string path;
  // Frames hold pointers into root, which therefore has to stay alive and unchanged for the whole
  // walk.
  std::vector<Frame> stack;
  // Stores v under the current path, or enters it when it is a container with entries.
  auto visit = [&](const Value& v) -> Error {
    const bool object = v.is(Kind::kObject);
    if (object || v.is(Kind::kArray)) {
      const size_t n = object ? v.object().size() : v.array().size();
      // Entering a container is a step: shared elements make a tree far larger than the value.
      VT_RETURN_IF_ERROR(ctx.ChargeSteps());
      if (n > 0) {
        // The current length of the path is saved, so that each entry of this container can start
        // again from it. The iterator is filled in for objects only; array frames find their entry
        // through left.
        stack.push_back(
            {&v, path.size(), n, object ? v.object().rbegin() : Object::const_reverse_iterator()});
        return {};
      }
      // Reached only by containers without entries: they are dropped here, or stored as an empty
      // value of their kind below.
      if (!include_empty) return {};
    }
    VT_RETURN_IF_ERROR(ctx.ChargeBytes(path.size()));
    if (object) {
      out.insert_or_assign(Bytes(path), Value::MakeObject());
    } else if (v.is(Kind::kArray)) {
      out.insert_or_assign(Bytes(path), Value::MakeArray());
    } else {
      // Two entries can lead to one key, as "a.b" at the top and "b" inside "a". The later store
      // wins, and since entries are visited last first, that is the nested one here.
      out.insert_or_assign(Bytes(path), v);
    }
    return {};
  };
  VT_RETURN_IF_ERROR(visit(root));
  while (!stack.empty()) {
    Frame& f = stack.back();
    // All entries were visited. The path needs no repair here, because the frame below cuts it to
    // its own length before use.
    if (f.left == 0) {
      stack.pop_back();
      continue;
    }
    // Lowered before use, so that left is also the index of the array element: with 3 elements the
    // walk visits 2, 1 and 0.
    --f.left;
    path.resize(f.path_len);
    // The separator depends on the path and not on the depth, so that keys at the top start
    // without a dot.
    if (!path.empty()) path += '.';
    const Value* child;
    if (f.v->is(Kind::kObject)) {
      path += f.entry->first.view();
      child = &f.entry->second;
      ++f.entry;
    } else {
      path += std::to_string(f.left);
      child = &f.v->array()[f.left];
    }
    // f is not used past this point: visiting may grow the stack.
    VT_RETURN_IF_ERROR(visit(*child));
  }
  return {};
}

Result<simpleMethod> CollapseCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(bool include_empty, args->FieldBool("include_empty"));
  return simpleMethod([include_empty](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    // Scalars are refused here because Collapse itself would store one under the empty path.
    if (!v.is(Kind::kObject) && !v.is(Kind::kArray)) return Error("not an object or array");
    Object out;
    VT_RETURN_IF_ERROR(Collapse(v, include_empty, ctx, out));
    return Value::MakeObject(std::move(out));
  });
}

// --- without, explode ---

using Path = std::vector<std::string>;

// The object without the fields the paths name; a path through anything but objects removes
// nothing.
Value MapWithout(const Value& obj, const std::vector<const Path*>& paths, size_t depth) {
  Object out = obj.object();  // shares every value until one is replaced
  // Paths that go on below a key are grouped by it, so that a child is rebuilt once with all its
  // paths: "a.b" and "a.c" become one call for "a".
  absl::flat_hash_map<std::string, std::vector<const Path*>> deeper;
  for (const Path* p : paths) {
    if (depth >= p->size()) continue;
    const std::string& key = (*p)[depth];
    if (depth + 1 == p->size()) {
      out.erase(std::string_view(key));
    } else {
      deeper[key].push_back(p);
    }
  }
  for (auto& [key, sub] : deeper) {
    auto it = out.find(std::string_view(key));
    // The key may be gone because a shorter path erased it above: with "a" and "a.b" the whole of
    // "a" is removed, whatever the order of the paths.
    if (it == out.end() || !it->second.is(Kind::kObject)) continue;
    // The new child is complete before it replaces the old one, so the call can read the old value
    // while it works.
    it->second = MapWithout(it->second, sub, depth + 1);
  }
  return Value::MakeObject(std::move(out));
}

Result<simpleMethod> WithoutCtor(const ParsedParamsPtr& args) {
  std::vector<Path> paths;
  const std::vector<Value>& raw = args->Raw();
  for (size_t i = 0; i < raw.size(); ++i) {
    Result<Bytes> s = value::IGetString(raw[i]);
    // Arguments are converted when the method is constructed, so one that cannot be read as text
    // fails there, with its position.
    if (!s.ok()) return WrapWith(Sprintf("argument %v: ", i), s.error());
    paths.push_back(PathSegments(s->view()));
  }
  return simpleMethod([paths](const Value& v, const FunctionContext&) -> Result<Value> {
    if (!v.is(Kind::kObject)) return value::NewTypeError(v, {value::TObject});
    std::vector<const Path*> ptrs;
    // MapWithout takes pointers so that grouping by key copies no path. They point into the
    // closure's own list, which lives through the call.
    for (const Path& p : paths) ptrs.push_back(&p);
    return MapWithout(v, ptrs, 0);
  });
}

// The value at segs[at:] below v, "*" reaching into every element of an array; nothing when the
// path does not lead anywhere.
std::optional<Value> Lookup(const Value& v, const Path& segs, size_t at) {
  if (at == segs.size()) return v;
  const std::string& seg = segs[at];
  if (v.is(Kind::kObject)) {
    auto it = v.object().find(std::string_view(seg));
    if (it == v.object().end()) return std::nullopt;
    return Lookup(it->second, segs, at + 1);
  }
  if (v.is(Kind::kArray)) {
    if (seg == "*") {
      // As the last segment "*" stands for the array itself, so no new one is built. An empty
      // array counts as not found.
      if (at + 1 == segs.size()) {
        if (v.array().empty()) return std::nullopt;
        return v;
      }
      Array found;
      for (const Value& e : v.array()) {
        // Elements in which the rest of the path is missing are skipped, so positions can shift:
        // "*.a" over [{"a": 1}, {}, {"a": 3}] gives [1, 3].
        if (std::optional<Value> f = Lookup(e, segs, at + 1)) found.push_back(std::move(*f));
      }
      if (found.empty()) return std::nullopt;
      return Value::MakeArray(std::move(found));
    }
    const Value* e = ArrayElement(v, seg);
    if (e == nullptr) return std::nullopt;
    return Lookup(*e, segs, at + 1);
  }
  return std::nullopt;
}

// Sets the path in v, making objects for missing or null keys on the way; a path that cannot be
// set leaves v as far as it was built.
void SetPath(Value& v, const Path& segs, size_t at, const Value& x) {
  // Requires at to be below the number of segments; the recursion stops at the last one and does
  // not go past it.
  const std::string& seg = segs[at];
  bool last = at + 1 == segs.size();
  if (v.is(Kind::kObject)) {
    // The mutable access gives v a level of its own, so that other values sharing the object do
    // not see the change. The recursion repeats this for each container on the path.
    Object& o = v.mutable_object();
    auto it = o.find(std::string_view(seg));
    if (last) {
      // Adds a missing key and overwrites one that exists, so it matters little whether the old
      // value was removed before.
      o.insert_or_assign(Bytes(seg), x);
      return;
    }
    // Only a missing key or a null is replaced by an object. Another scalar in the way is kept,
    // and the call below then changes nothing.
    if (it == o.end() || it->second.is_null()) {
      it = o.insert_or_assign(Bytes(seg), Value::MakeObject()).first;
    }
    SetPath(it->second, segs, at + 1, x);
    return;
  }
  if (v.is(Kind::kArray)) {
    Array& a = v.mutable_array();
    Value* slot = nullptr;
    // "-" appends an element and sets the path in it. It starts as an object, so that the segments
    // behind it have something to go into.
    if (seg == "-" && at > 0) {
      a.push_back(Value::MakeObject());
      slot = &a.back();
    } else {
      std::optional<int64_t> i = SegmentIndex(seg);
      // An index outside the array never enlarges it.
      if (!i || *i < 0 || static_cast<uint64_t>(*i) >= a.size()) return;
      slot = &a[static_cast<size_t>(*i)];
    }
    if (last) {
      *slot = x;
      return;
    }
    SetPath(*slot, segs, at + 1, x);
  }
}

// What setting segs in a copy of v copies: one level of each container along the path.
uint64_t PathCopyBytes(const Value& v, const Path& segs) {
  // Follows the same path as SetPath and counts an object's entry as two values, key and value. An
  // object of 3 entries that leads to an array of 4 elements gives 3 * 2 + 4 = 10 times the size
  // of a Value. It stops where the path ends early, as nothing is there to copy.
  uint64_t total = 0;
  const Value* at = &v;
  for (const std::string& seg : segs) {
    if (at->is(Kind::kObject)) {
      total += at->object().size() * 2 * sizeof(Value);
      auto it = at->object().find(std::string_view(seg));
      if (it == at->object().end()) break;
      at = &it->second;
    } else if (at->is(Kind::kArray)) {
      total += at->array().size() * sizeof(Value);
      at = ArrayElement(*at, seg);
      if (at == nullptr) break;
    } else {
      break;
    }
  }
  return total;
}

// Makes one document for each element at the path, with the element in place of the container:
// {"id": 1, "v": [5, 6]} with path "v" gives [{"id": 1, "v": 5}, {"id": 1, "v": 6}]. An object at
// the path gives an object of documents under the same keys.
Result<simpleMethod> ExplodeCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string path_text, args->FieldString("path"));
  Path segs = PathSegments(path_text);
  return simpleMethod(
      [segs, path_text](const Value& v, const FunctionContext& ctx) -> Result<Value> {
        if (!v.is(Kind::kObject)) return value::NewTypeError(v, {value::TObject});
        std::optional<Value> at = Lookup(v, segs, 0);
        // A path that leads nowhere and a scalar found there both fail; the first is reported as
        // null.
        if (!at || (!at->is(Kind::kArray) && !at->is(Kind::kObject))) {
          return Error(Sprintf("expected array or object value at path '%v', found: %v", path_text,
                               at ? value::ITypeOf(*at) : value::TNull));
        }
        // Each result starts as a copy of the remainder that shares all its containers; setting the
        // path copies only the containers along it.
        Value rest = MapWithout(v, {&segs}, 0);
        const uint64_t per_doc = PathCopyBytes(rest, segs);
        if (at->is(Kind::kArray)) {
          Array out;
          out.reserve(at->array().size());
          for (const Value& e : at->array()) {
            // Charged before the copy is made, so a run stops as soon as its budget is used up and
            // not after all documents exist.
            VT_RETURN_IF_ERROR(ctx.ChargeBytes(per_doc));
            Value doc = rest;
            SetPath(doc, segs, 0, e);
            out.push_back(std::move(doc));
          }
          return Value::MakeArray(std::move(out));
        }
        Object out;
        for (const auto& [k, e] : at->object()) {
          VT_RETURN_IF_ERROR(ctx.ChargeBytes(per_doc));
          Value doc = rest;
          SetPath(doc, segs, 0, e);
          out.emplace(k, std::move(doc));
        }
        return Value::MakeObject(std::move(out));
      });
}

// --- filter, fold, map_each, map_each_key ---

Result<simpleMethod> FilterCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(FunctionPtr test, args->FieldQuery("test"));
  return simpleMethod([test](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    // Only a boolean true keeps an element. Any other kind counts as false and is no error, unlike
    // in all, any and find_by.
    auto keep = [](const Value& r) { return r.is(Kind::kBool) && r.bool_value(); };
    if (v.is(Kind::kArray)) {
      Array out;
      for (const Value& e : v.array()) {
        Result<Value> r = test->Exec(ctx.WithValue(e));
        if (!r.ok()) return r.error();
        if (keep(*r)) out.push_back(e);
      }
      return Value::MakeArray(std::move(out));
    }
    if (v.is(Kind::kObject)) {
      Object out;
      for (const auto& [k, e] : v.object()) {
        Value kv = KeyValueObject("key", Value::String(k), "value", e);
        Result<Value> r = test->Exec(ctx.WithValue(kv));
        if (!r.ok()) return r.error();
        // The pair is built for the test alone; what is kept is the entry's own value under its
        // own key.
        if (keep(*r)) out.emplace(k, e);
      }
      return Value::MakeObject(std::move(out));
    }
    return value::NewTypeError(v, {value::TArray, value::TObject});
  });
}

// The query sees {"tally": so far, "value": element} and its result becomes the next tally. For an
// empty array the result is the initial value, and the query does not run.
Result<simpleMethod> FoldCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(Value initial, args->Field("initial"));
  VT_ASSIGN_OR_RETURN(FunctionPtr query, args->FieldQuery("query"));
  return simpleMethod(
      [initial, query](const Value& v, const FunctionContext& ctx) -> Result<Value> {
        if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
        // The closure is used for many targets, so each call starts from its own clone and leaves
        // initial as it was.
        Value tally = value::IClone(initial);
        for (const Value& e : v.array()) {
          // The tally is moved into the step and is empty of meaning until the result is assigned
          // below; on an error the function returns before it could be read again.
          Value step = KeyValueObject("tally", std::move(tally), "value", e);
          Result<Value> r = query->Exec(ctx.WithValue(step));
          if (!r.ok()) return r.error();
          tally = std::move(*r);
        }
        return tally;
      });
}

// The kind of the result decides: a delete drops the element, nothing keeps the original, and any
// other value takes its place. For an object the query sees key and value, but only the value can
// change.
Result<simpleMethod> MapEachCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(FunctionPtr query, args->FieldQuery("query"));
  return simpleMethod([query](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    if (v.is(Kind::kArray)) {
      Array out;
      out.reserve(v.array().size());
      for (size_t i = 0; i < v.array().size(); ++i) {
        const Value& e = v.array()[i];
        Result<Value> r = query->Exec(ctx.WithValue(e));
        if (!r.ok()) {
          // The index is the position in the source array, which can differ from that in the
          // result once elements were dropped.
          return WrapWith(Sprintf("failed to process element %v: ", i), ErrFrom(r.error(), query));
        }
        if (r->is(Kind::kDelete)) continue;
        out.push_back(r->is(Kind::kNothing) ? e : std::move(*r));
      }
      return Value::MakeArray(std::move(out));
    }
    if (v.is(Kind::kObject)) {
      Object out;
      for (const auto& [k, e] : v.object()) {
        Value kv = KeyValueObject("key", Value::String(k), "value", e);
        Result<Value> r = query->Exec(ctx.WithValue(kv));
        if (!r.ok()) {
          return WrapWith(Sprintf("failed to process element %v: ", k.view()),
                          ErrFrom(r.error(), query));
        }
        if (r->is(Kind::kDelete)) continue;
        out.emplace(k, r->is(Kind::kNothing) ? e : std::move(*r));
      }
      return Value::MakeObject(std::move(out));
    }
    return value::NewTypeError(v, {value::TArray, value::TObject});
  });
}

Result<simpleMethod> MapEachKeyCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(FunctionPtr query, args->FieldQuery("query"));
  return simpleMethod([query](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    if (!v.is(Kind::kObject)) return value::NewTypeError(v, {value::TObject});
    Object out;
    for (const auto& [k, e] : v.object()) {
      Value key = Value::String(k);
      Result<Value> r = query->Exec(ctx.WithValue(key));
      if (!r.ok()) return r.error();
      if (r->is(Kind::kString)) {
        // Two keys may map to one name; the later in key order wins. If "a" and "b" both become
        // "x", the value of "b" remains.
        out.insert_or_assign(r->str(), e);
      } else if (r->is(Kind::kNothing)) {
        out.insert_or_assign(k, e);
      } else {
        // Only text or nothing is accepted, so a delete result does not remove the entry but
        // fails.
        return WrapWith("unexpected result from key mapping: ",
                        value::NewTypeError(*r, {value::TString}));
      }
    }
    return Value::MakeObject(std::move(out));
  });
}

// --- slice ---

Result<simpleMethod> SliceCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(int64_t low, args->FieldInt64("low"));
  VT_ASSIGN_OR_RETURN(std::optional<int64_t> high, args->FieldOptionalInt64("high"));
  // Only bounds that cannot work for any length are refused here. With a high of zero or below,
  // the outcome depends on the target's length and is settled at the call.
  if (high && *high > 0 && low >= *high) {
    return Error(Sprintf("lower slice bound %v must be lower than upper (%v)", low, *high));
  }
  return simpleMethod([low, high](const Value& v, const FunctionContext&) -> Result<Value> {
    int64_t n = 0;
    if (v.is(Kind::kString) || v.is(Kind::kBytes)) {
      n = static_cast<int64_t>(v.str().size());
    } else if (v.is(Kind::kArray)) {
      n = static_cast<int64_t>(v.array().size());
    } else {
      return value::NewTypeError(v, {value::TArray, value::TString});
    }
    // Bounds are adjusted only when negative, so no sum below can overflow.
    int64_t end = n;
    if (high) {
      // A negative bound counts from the end, and the result is held between 0 and n. For "hello"
      // with low 1 and high -1, end is 4 and start is 1, which gives "ell".
      end = *high < 0 ? *high + n : *high;
      if (end > n) end = n;
      if (end < 0) end = 0;
    }
    int64_t start = low < 0 ? low + n : low;
    // A start before the beginning is raised to 0, but one past the end is not lowered: low 7 on 5
    // elements fails below.
    if (start < 0) start = 0;
    if (start > end) {
      return Error(
          Sprintf("lower slice bound %v must be lower than or equal to upper bound (%v) and target "
                  "length (%v)",
                  start, end, n));
    }
    // At this point 0 <= start <= end <= n, so the casts and the iterator ranges below hold. Equal
    // bounds give an empty result.
    size_t s = static_cast<size_t>(start), len = static_cast<size_t>(end - start);
    if (v.is(Kind::kArray)) {
      return Value::MakeArray(Array(v.array().begin() + s, v.array().begin() + s + len));
    }
    // Bounds of text count bytes, so a cut can fall inside a multi-byte character.
    if (v.is(Kind::kString)) return Value::String(v.str().Slice(s, len));
    return Value::ByteString(v.str().Slice(s, len));
  });
}

}  // namespace

// The methods that share a constructor differ only in the flag bound here, as with all and any or
// find and find_all.
void AddStructureBodies(Bodies& b) {
  AddSimpleMethod(b, "all", [](const ParsedParamsPtr& a) { return AllAnyCtor(a, true); });
  AddSimpleMethod(b, "any", [](const ParsedParamsPtr& a) { return AllAnyCtor(a, false); });
  AddSimpleMethod(b, "contains", ContainsCtor);
  AddSimpleMethod(b, "exists", ExistsCtor);
  AddSimpleMethod(b, "find", [](const ParsedParamsPtr& a) { return FindCtor(a, false); });
  AddSimpleMethod(b, "find_all", [](const ParsedParamsPtr& a) { return FindCtor(a, true); });
  AddSimpleMethod(b, "find_by", [](const ParsedParamsPtr& a) { return FindByCtor(a, false); });
  AddSimpleMethod(b, "find_all_by", [](const ParsedParamsPtr& a) { return FindByCtor(a, true); });
  AddSimpleMethod(b, "index", IndexCtor);
  AddSimpleMethod(b, "keys", KeysCtor);
  AddSimpleMethod(b, "values", ValuesCtor);
  AddSimpleMethod(b, "key_values", KeyValuesCtor);
  AddSimpleMethod(b, "length", LengthCtor);
  AddSimpleMethod(b, "not_empty", NotEmptyCtor);
  // Goes into the other table because SumCtor takes the target function, while the simple methods
  // receive its value.
  b.methods.emplace("sum", SumCtor);

  AddSimpleMethod(b, "append", AppendCtor);
  AddSimpleMethod(b, "collapse", CollapseCtor);
  AddSimpleMethod(b, "enumerated", EnumeratedCtor);
  AddSimpleMethod(b, "explode", ExplodeCtor);
  AddSimpleMethod(b, "filter", FilterCtor);
  AddSimpleMethod(b, "flatten", FlattenCtor);
  AddSimpleMethod(b, "fold", FoldCtor);
  AddSimpleMethod(b, "map_each", MapEachCtor);
  AddSimpleMethod(b, "map_each_key", MapEachKeyCtor);
  AddSimpleMethod(b, "without", WithoutCtor);
  AddSimpleMethod(b, "slice", SliceCtor);
}

}  // namespace morva::tarquish::query
