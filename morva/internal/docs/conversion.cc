/*
 * Converts YAML nodes and generic values to the shapes their field specs ask for, builds YAML
 * skeletons from specs and infers specs from example YAML. FromYAML and FromAny follow one
 * pattern: Field handles the array and map kinds and calls itself for their elements, ScalarField
 * converts by type, and an object type goes on to Map, which calls Field for known keys and ends
 * with FillDefaults. An error from a known field gains a "field '...'" prefix at each Map it
 * passes, so nested failures read as a path.
 */
#include "morva/internal/docs/conversion.h"

#include <map>
#include <vector>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "morva/internal/yaml/value.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Kind;
using value::Value;
using vt::core::Errorf;
using vt::core::Result;

// Field specs by name, the later of two namesakes winning; a spec leaves when its key is met.
using Pending = std::map<std::string_view, const FieldSpec*>;

// The table borrows names and spec addresses from `fs`, so the list must outlive it and stay
// unchanged while it is in use.
Pending NameTable(const FieldSpecs& fs) {
  Pending t;
  for (const FieldSpec& f : fs) t[f.Name] = &f;
  return t;
}

// The defaults of the fields no key named. A default that cannot be made is an error for a
// field that needs one, unless the conversion is passive.
vt::core::Error FillDefaults(const Pending& pending, bool passive, value::Object& obj) {
  // The walk is in name order, so when several required fields are missing the error is about the
  // one that sorts first.
  for (const auto& [name, spec] : pending) {
    Result<Value> d = getDefault(spec->Name, *spec);
    if (!d.ok()) {
      if (spec->needsDefault() && !passive) return d.error();
      // The key stays absent rather than becoming null: an optional bool without a default gives
      // no entry.
      continue;
    }
    obj.insert_or_assign(value::Bytes(spec->Name), std::move(*d));
  }
  return {};
}

// One budget for every generic decoding of a conversion, so many aliases of one big anchor
// cannot multiply what a single decoding may cost.
class FromYAML {
 public:
  explicit FromYAML(ToValueConfig conf) : conf_(conf) {}

  Result<Value> Field(const FieldSpec& f, const yaml::NodePtr& in) {
    yaml::NodePtr n = yaml::UnwrapPtr(in);
    if (f.Kind == Kind2DArray || f.Kind == KindArray) {
      // When passive, whatever children the node has are read as elements: a scalar has none and
      // gives an empty array, while `{a: b}` for a string array gives ["a","b"].
      if (!conf_.Passive && n->kind != yaml::Kind::kSequence) {
        return Errorf("line %v: expected array value, got %v", n->line, yaml::ShortTag(*n));
      }
      // Peels off one dimension: for `[[a], []]` under a 2D spec, the items `[a]` and `[]` are
      // converted with the plain array spec, and `a` with the scalar one.
      const FieldSpec item = (f.Kind == Kind2DArray ? f.Array() : f.Scalar());
      value::Array out;
      for (const yaml::NodePtr& c : n->children) {
        Result<Value> v = Field(item, c);
        if (!v.ok()) return v.error();
        out.push_back(std::move(*v));
      }
      return Value::MakeArray(std::move(out));
    }
    if (f.Kind == KindMap) {
      if (!conf_.Passive && n->kind != yaml::Kind::kMapping) {
        return Errorf("line %v: expected map value, got %v", n->line, yaml::ShortTag(*n));
      }
      const FieldSpec item = f.Scalar();
      value::Object out;
      // The bound `i + 1` leaves out a last child without a partner, which a sequence read here
      // passively can have: `[a, 1, b]` for a float map gives {"a":1}.
      for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
        Result<Value> v = Field(item, n->children[i + 1]);
        if (!v.ok()) return v.error();
        out.insert_or_assign(value::Bytes(yaml::Unwrap(*n->children[i]).value), std::move(*v));
      }
      return Value::MakeObject(std::move(out));
    }
    return ScalarField(f, n);
  }

  // The node's kind is not checked, even in a strict conversion. With a child `a` defaulting to 2,
  // the scalar `5` has no pairs and gives {"a":2}, while `[a, 7]` is read as one pair and gives
  // {"a":7}.
  Result<Value> Map(const FieldSpecs& fs, const yaml::NodePtr& in) {
    yaml::NodePtr n = yaml::UnwrapPtr(in);
    Pending pending = NameTable(fs);
    value::Object out;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const std::string& key = yaml::Unwrap(*n->children[i]).value;
      const yaml::NodePtr& val = n->children[i + 1];
      auto it = pending.find(key);
      if (it != pending.end()) {
        const FieldSpec* spec = it->second;
        // Removing the spec keeps FillDefaults from overwriting the key, and sends a second
        // occurrence down the generic branch: for `s: x` followed by `s: 5`, the string spec takes
        // the first and the integer 5 then replaces it.
        pending.erase(it);
        Result<Value> v = Field(*spec, val);
        if (!v.ok()) return vt::core::Errorf("field '%v': %w", key, v.error());
        out.insert_or_assign(value::Bytes(key), std::move(*v));
        continue;
      }
      Result<Value> v = Generic(*val);
      if (!v.ok()) return v.error();
      out.insert_or_assign(value::Bytes(key), std::move(*v));
    }
    if (auto e = FillDefaults(pending, conf_.Passive, out)) return e;
    return Value::MakeObject(std::move(out));
  }

 private:
  Result<Value> Generic(const yaml::Node& n) { return yaml::DecodeValue(n, &budget_); }

  Result<Value> ScalarField(const FieldSpec& f, const yaml::NodePtr& n) {
    if (f.Type == FieldTypeString) {
      Result<std::string> s = yaml::DecodeString(*n);
      if (!s.ok()) return s.error();
      return Value::String(std::move(*s));
    }
    if (f.Type == FieldTypeInt) {
      Result<int64_t> i = yaml::DecodeInt(*n);
      if (!i.ok()) return i.error();
      return Value::Int(*i);
    }
    if (f.Type == FieldTypeFloat) {
      Result<double> d = yaml::DecodeFloat(*n);
      if (!d.ok()) return d.error();
      return Value::Float(*d);
    }
    if (f.Type == FieldTypeBool) {
      Result<bool> b = yaml::DecodeBool(*n);
      if (!b.ok()) return b.error();
      return Value::Bool(*b);
    }
    if (f.Type == FieldTypeUnknown) return Generic(*n);
    if (f.Type == FieldTypeObject) return Map(f.Children, n);
    if (conf_.FallbackToAny) return Generic(*n);
    // Field has already unwrapped the node, so the reference leads to an alias's target; nothing
    // under it is decoded here or charged to the budget.
    return yaml::NodeValue(n);
  }

  ToValueConfig conf_;
  yaml::DecodeBudget budget_;
};

// Of the configuration only `Passive` matters here: `FallbackToAny` is not read, because values of
// types without a converter go through as given.
class FromAny {
 public:
  explicit FromAny(ToValueConfig conf) : conf_(conf) {}

  Result<Value> Field(const FieldSpec& f, Value v) {
    if (f.Kind == Kind2DArray || f.Kind == KindArray) {
      if (!v.is(Kind::kArray)) {
        if (!conf_.Passive) {
          return Errorf("expected array value, got %v", value::ValueTypeName(v));
        }
        return Value::MakeArray();
      }
      const FieldSpec item = (f.Kind == Kind2DArray ? f.Array() : f.Scalar());
      value::Array out;
      out.reserve(v.array().size());
      for (const Value& e : v.array()) {
        Result<Value> c = Field(item, e);
        if (!c.ok()) return c.error();
        out.push_back(std::move(*c));
      }
      return Value::MakeArray(std::move(out));
    }
    if (f.Kind == KindMap) {
      if (!v.is(Kind::kObject)) {
        if (!conf_.Passive) return Errorf("expected map value, got %v", value::ValueTypeName(v));
        return Value::MakeObject();
      }
      const FieldSpec item = f.Scalar();
      for (auto& [k, e] : v.mutable_object()) {
        Result<Value> c = Field(item, e);
        if (!c.ok()) return c.error();
        e = std::move(*c);
      }
      return v;
    }
    return ScalarField(f, std::move(v));
  }

  Result<Value> Map(const FieldSpecs& fs, Value v) {
    // Checked even when passive, so an object field of the wrong shape fails here, where an array
    // or map field would become empty.
    if (!v.is(Kind::kObject)) return Errorf("expected map value, got %v", value::ValueTypeName(v));
    Pending pending = NameTable(fs);
    value::Object& obj = v.mutable_object();
    // Only values are replaced during the walk; missing keys wait for FillDefaults after the loop,
    // so the object does not grow while it is being iterated.
    for (auto& [k, e] : obj) {
      auto it = pending.find(k.view());
      if (it == pending.end()) continue;
      const FieldSpec* spec = it->second;
      pending.erase(it);
      Result<Value> c = Field(*spec, e);
      if (!c.ok()) return Errorf("field '%v': %w", k.view(), c.error());
      e = std::move(*c);
    }
    if (auto e = FillDefaults(pending, conf_.Passive, obj)) return e;
    return v;
  }

 private:
  // Coercion is looser than on the YAML side: 3.7 becomes the int 3 and 0 the bool false, where
  // YAML refuses a quoted '5' for an int.
  Result<Value> ScalarField(const FieldSpec& f, Value v) {
    if (f.Type == FieldTypeString) {
      Result<value::Bytes> s = value::IGetString(v);
      if (!s.ok()) return s.error();
      return Value::String(std::move(*s));
    }
    if (f.Type == FieldTypeInt) {
      Result<int64_t> i = value::IGetInt(v);
      if (!i.ok()) return i.error();
      return Value::Int(*i);
    }
    if (f.Type == FieldTypeFloat) {
      Result<double> d = value::IGetNumber(v);
      if (!d.ok()) return d.error();
      return Value::Float(*d);
    }
    if (f.Type == FieldTypeBool) {
      Result<bool> b = value::IGetBool(v);
      if (!b.ok()) return b.error();
      return Value::Bool(*b);
    }
    if (f.Type == FieldTypeObject) return Map(f.Children, std::move(v));
    return v;
  }

  ToValueConfig conf_;
};

yaml::NodePtr Commented(yaml::NodePtr n, const FieldSpec& f) {
  n->comment = f.IsOptional ? "# No default (optional)" : "# No default (required)";
  return n;
}

}  // namespace

Result<yaml::NodePtr> UnmarshalYAML(std::string_view text) {
  Result<yaml::NodePtr> doc = yaml::Parse(text);
  if (!doc.ok()) return doc.error();
  return yaml::UnwrapPtr(*doc);
}

Result<Value> YAMLToValue(const FieldSpec& f, const yaml::NodePtr& node, ToValueConfig conf) {
  // The budget lives in the converter, so a fresh one per call is what ties it to a single
  // conversion.
  return FromYAML(conf).Field(f, node);
}

Result<Value> YAMLToMap(const FieldSpecs& fs, const yaml::NodePtr& node, ToValueConfig conf) {
  return FromYAML(conf).Map(fs, node);
}

Result<Value> AnyToValue(const FieldSpec& f, Value v, ToValueConfig conf) {
  return FromAny(conf).Field(f, std::move(v));
}

Result<Value> AnyToMap(const FieldSpecs& fs, Value v, ToValueConfig conf) {
  return FromAny(conf).Map(fs, std::move(v));
}

// The order of the checks decides the outcome. A default wins over everything and carries no
// comment; the array kinds come before children, so an array of objects without a default shows
// `[]` and no sample element; examples are consulted only once arrays, maps, objects with children
// and components are ruled out.
yaml::NodePtr ToYAML(const FieldSpec& f, bool recurse) {
  if (f.Default) return yaml::EncodeValue(*f.Default);
  if (f.Kind == KindArray || f.Kind == Kind2DArray) return Commented(yaml::Node::Sequence(), f);
  if (f.Kind == KindMap || !f.Children.empty()) {
    // The list overload passes true for each child, so `recurse` matters only for the field it was
    // given with.
    if (!f.Children.empty() && recurse) return ToYAML(f.Children);
    return Commented(yaml::Node::Mapping(), f);
  }
  if (IsCoreComponent(f.Type)) return Commented(yaml::Node::Scalar("null"), f);
  if (!f.Examples.empty()) return Commented(yaml::EncodeValue(f.Examples[0]), f);
  if (f.Type == FieldTypeString) {
    // Without the quotes the empty scalar would read back as null.
    return Commented(yaml::Node::Scalar("", yaml::Style::kDoubleQuoted), f);
  }
  if (f.Type == FieldTypeInt) return Commented(yaml::Node::Scalar("0"), f);
  if (f.Type == FieldTypeFloat) return Commented(yaml::Node::Scalar("0.0"), f);
  if (f.Type == FieldTypeBool) return Commented(yaml::Node::Scalar("false"), f);
  return Commented(yaml::Node::Scalar("null"), f);
}

yaml::NodePtr ToYAML(const FieldSpecs& fs) {
  yaml::NodePtr map = yaml::Node::Mapping();
  for (const FieldSpec& f : fs) {
    map->children.push_back(yaml::Node::Scalar(f.Name));
    map->children.push_back(ToYAML(f, true));
  }
  return map;
}

FieldSpecs FieldsFromYAML(const yaml::Node& node) {
  const yaml::Node& n = yaml::Unwrap(node);
  FieldSpecs out;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    out.push_back(FieldFromYAML(yaml::Unwrap(*n.children[i]).value, *n.children[i + 1]));
  }
  return out;
}

FieldSpec FieldFromYAML(std::string name, const yaml::Node& node) {
  const yaml::Node& n = yaml::Unwrap(node);
  FieldSpec f;
  f.Name = std::move(name);
  switch (n.kind) {
    case yaml::Kind::kSequence: {
      f.Kind = std::string(KindArray);
      f.Type = std::string(FieldTypeUnknown);
      if (n.children.empty()) {
        f.Default = Value::MakeArray();
        break;
      }
      // The first element alone decides type and children: `[{a: 1}, {b: 2}]` gives the single
      // child `a`.
      FieldSpec item = FieldFromYAML("", *n.children[0]);
      f.Type = item.Type;
      f.Children = item.Children;
      if (f.Type == FieldTypeString || f.Type == FieldTypeInt) {
        value::Array items;
        for (const yaml::NodePtr& c : n.children) {
          if (f.Type == FieldTypeString) {
            // An element that does not decode as the first one's type falls back instead of
            // failing: `[1, x]` gives the default [1,0].
            items.push_back(Value::String(yaml::DecodeString(*c).value_or("")));
          } else {
            items.push_back(Value::Int(yaml::DecodeInt(*c).value_or(0)));
          }
        }
        f.Default = Value::MakeArray(std::move(items));
      }
      break;
    }
    case yaml::Kind::kMapping: {
      f = f.WithChildren(FieldsFromYAML(n));
      f.Type = std::string(FieldTypeObject);
      // A mapping with keys gets no default of its own, because its children carry theirs.
      if (f.Children.empty()) f.Default = Value::MakeObject();
      break;
    }
    case yaml::Kind::kScalar: {
      const std::string tag = yaml::ShortTag(n);
      if (tag == "!!bool") {
        f.Type = std::string(FieldTypeBool);
        f.Default = Value::Bool(yaml::DecodeBool(n).value_or(false));
      } else if (tag == "!!int") {
        f.Type = std::string(FieldTypeInt);
        f.Default = Value::Int(yaml::DecodeInt(n).value_or(0));
      } else if (tag == "!!float") {
        f.Type = std::string(FieldTypeFloat);
        f.Default = Value::Float(yaml::DecodeFloat(n).value_or(0));
      } else {
        // Null ends up here as well: `~` gives a string field with the default "".
        f.Type = std::string(FieldTypeString);
        f.Default = Value::String(yaml::DecodeString(n).value_or(""));
      }
      break;
    }
    case yaml::Kind::kAlias:
      break;
  }
  return f;
}

std::pair<std::string, bool> shouldOmitYAML(const FieldSpec& f, const FieldSpecs& parent_fields,
                                            const yaml::NodePtr& value,
                                            const yaml::NodePtr& parent) {
  if (!f.omitWhenFn) return {"", false};
  const ToValueConfig loose{.Passive = true, .FallbackToAny = true};
  Result<Value> v = YAMLToValue(f, value, loose);
  if (!v.ok()) return {"", false};
  // `Passive` does not cover scalars: a sibling int written `many` fails the parent's conversion,
  // and the field is then kept without asking the rule.
  Result<Value> p = YAMLToMap(parent_fields, parent, loose);
  if (!p.ok()) return {"", false};
  return f.omitWhenFn(*v, *p);
}

}  // namespace morva::docs
