/*
 * Turns an Avro schema document into a tree of schema nodes and resolves type names against a
 * collection that the caller supplies. ParseSchemaBytes reads the JSON into a shared document, and
 * a Parser walks it recursively, handing down the enclosing namespace. Records, enums and fixeds
 * enter the collection as they are met, so a name must be defined before it is used, either
 * earlier in the document or in one parsed before it. Nodes point into the shared JSON instead of
 * copying it, and the parser writes derived namespaces back into that JSON. The collection must
 * outlive the returned tree, because references hold plain pointers to nodes it owns.
 */
#include "pkg/schemaregistry/avrotype/avro_type.h"

#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/utils/json_reader.h"
#include "pkg/schemaregistry/utils/json_text.h"

namespace vt::schemaregistry::avrotype {

namespace json = boost::json;
using core::Error;
using core::Errorf;
using core::Result;
using utils::GoValueText;
using utils::JsonKindName;

namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// ^($|[A-Za-z_][A-Za-z0-9_]*)$: the empty text passes.
bool MatchesNameRegex(std::string_view s) {
  if (s.empty()) return true;
  // The first character has the stricter rule: "a1" passes and "1a" does not. A dot fails at
  // either position, so callers split dotted names before they get here.
  if (!IsNameStart(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// ^[A-Za-z_][A-Za-z0-9_]*$
bool MatchesSymbolRegex(std::string_view s) { return !s.empty() && MatchesNameRegex(s); }

// Parse and ParseObject ask this before they try a name as a reference, so these eight words are
// never looked up in the collection.
bool IsPrimitive(std::string_view t) {
  return t == "null" || t == "boolean" || t == "int" || t == "long" || t == "float" ||
         t == "double" || t == "bytes" || t == "string";
}

// Typed reads of one key of a schema object. A missing key or a null value is absent; a value of
// another JSON kind fails.
Error KindError(std::string_view key, std::string_view want, const json::value& got) {
  return Error(core::Sprintf("cannot decode %q: want %s, got %s", key, want, JsonKindName(got)));
}

// Folds a missing key and an explicit null into nullptr, so that "aliases": null reads the same as
// no aliases at all.
const json::value* Present(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Leaves `out` unset when the key is absent, which lets callers tell a missing value from an empty
// one: a record without a namespace inherits one, while a record with "namespace": "" is refused.
Error GetString(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  const json::value* v = Present(o, key);
  if (!v) return Error();
  if (!v->is_string()) return KindError(key, "a string", *v);
  out = std::string(v->get_string());
  return Error();
}

Error GetStrings(const json::object& o, std::string_view key,
                 std::optional<std::vector<std::string>>& out) {
  const json::value* v = Present(o, key);
  if (!v) return Error();
  if (!v->is_array()) return KindError(key, "a list of strings", *v);
  // Collected in a local list, so `out` stays unset when a later element fails. A null element is
  // an error here, although a null in place of the whole list counts as absent.
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return KindError(key, "a list of strings", e);
    list.emplace_back(e.get_string());
  }
  out = std::move(list);
  return Error();
}

Error GetInt(const json::object& o, std::string_view key, std::optional<int64_t>& out) {
  const json::value* v = Present(o, key);
  if (!v) return Error();
  if (v->is_int64()) {
    out = v->get_int64();
    return Error();
  }
  // An unsigned value is taken only if it fits int64_t: 9223372036854775807 passes and
  // 9223372036854775808 falls through to the error, as does a floating-point value such as 16.0.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return Error();
  }
  return KindError(key, "an integer", *v);
}

// Every key outside `known`.
json::object OtherKeys(const json::object& o, std::initializer_list<std::string_view> known) {
  json::object props;
  for (const auto& kv : o) {
    bool listed = false;
    for (std::string_view k : known) listed = listed || kv.key() == k;
    if (!listed) props.emplace(kv.key(), kv.value());
  }
  return props;
}

// One parser serves one document. The `ns` its methods pass along is the namespace of the nearest
// enclosing record, or the empty one at the top. Objects are taken by non-const reference because
// named types may get a "namespace" key written into them.
class Parser {
 public:
  Parser(std::shared_ptr<json::value> doc, SchemaCollection& c) : doc_(std::move(doc)), c_(c) {}

  Result<SchemaPtr> Parse(json::value& v, const std::string& ns);

 private:
  // Uses shared_ptr's aliasing constructor: the pointer refers to `o` but shares ownership of the
  // whole document, so a node can outlive the parser and still reach its JSON. `o` must lie inside
  // doc_, and the tree must not be rearranged in a way that moves it.
  JsonObjectPtr Alias(json::object& o) const { return JsonObjectPtr(doc_, &o); }
  template <class T>
  void AddNamed(const std::string& full_name, const std::shared_ptr<T>& node) {
    c_.Add(full_name, node);
  }

  Result<SchemaPtr> ParseReference(std::string_view text, const std::string& ns, bool as_string);
  Result<SchemaPtr> ParseObject(json::object& o, const std::string& ns);
  Result<SchemaPtr> ParseRecord(json::object& o, const std::string& ns);
  Result<Field> ParseField(json::object& o, const std::string& ns);
  Result<SchemaPtr> ParseEnum(json::object& o, const std::string& ns);
  Result<SchemaPtr> ParseFixed(json::object& o, const std::string& ns);
  Result<SchemaPtr> ParseArray(json::object& o, const std::string& ns);
  Result<SchemaPtr> ParseMap(json::object& o, const std::string& ns);

  std::shared_ptr<json::value> doc_;
  SchemaCollection& c_;
};

Result<SchemaPtr> Parser::Parse(json::value& v, const std::string& ns) {
  switch (v.kind()) {
    case json::kind::string: {
      std::string text(v.get_string());
      if (IsPrimitive(text)) {
        auto p = std::make_shared<PrimitiveSchema>();
        p->AvroType = text;
        p->RawString = text;
        return SchemaPtr(p);
      }
      return ParseReference(text, ns, true);
    }
    case json::kind::array: {
      auto u = std::make_shared<UnionSchema>();
      // Members keep their order, since Avro data selects a branch by its index. A union adds no
      // namespace of its own, so members resolve names in `ns`. The first member that fails ends
      // the parse.
      for (auto& member : v.get_array()) {
        VT_ASSIGN_OR_RETURN(SchemaPtr m, Parse(member, ns));
        u->Schemas.push_back(std::move(m));
      }
      return SchemaPtr(u);
    }
    case json::kind::object:
      return ParseObject(v.get_object(), ns);
    case json::kind::bool_:
      return Error("boolean schema not supported yet");
    default:
      return Error("avro schema needs to be a JSON string, a JSON object, or a JSON array");
  }
}

Result<SchemaPtr> Parser::ParseReference(std::string_view text, const std::string& ns,
                                         bool as_string) {
  // An undotted name is looked up in the enclosing namespace only: "Line" inside com.acme becomes
  // com.acme.Line, with no second try as plain "Line". A dotted name is taken as it stands.
  VT_ASSIGN_OR_RETURN(Name full, DeriveName(text, EmptyNamespace, ns));
  std::string fqn = full.FullyQualifiedName();
  VT_ASSIGN_OR_RETURN(AvroSchema * target, c_.Get(fqn));
  auto r = std::make_shared<RefSchema>();
  r->Name = std::move(full);
  // A plain pointer, not a shared one, so a record that refers to itself makes no ownership cycle.
  // The target may still be under construction at this point, with fields yet to come, so it must
  // not be walked until parsing ends.
  r->Schema = target;
  // The spelling and the form, a bare string or an object's "type", are kept beside the resolved
  // name, because "Line" and "com.acme.Line" can resolve to the same node.
  r->rawName = std::string(text);
  r->isRawValueAString = as_string;
  return SchemaPtr(r);
}

Result<SchemaPtr> Parser::ParseObject(json::object& o, const std::string& ns) {
  const json::value* t = o.if_contains("type");
  if (t != nullptr && t->is_array()) return Errorf("TODO: %s", "support union type");
  if (t == nullptr || !t->is_string()) {
    return Error(core::Sprintf("invalid type %v", t ? GoValueText(*t) : "<nil>"));
  }
  std::string type(t->get_string());
  if (IsPrimitive(type)) {
    auto p = std::make_shared<PrimitiveSchema>();
    p->AvroType = type;
    // A logicalType that is not a string is ignored here, whereas ParseFixed reports it as an
    // error.
    if (const json::value* lt = o.if_contains("logicalType"); lt && lt->is_string()) {
      p->LogicalType = std::string(lt->get_string());
    }
    p->RawMapValue = Alias(o);
    return SchemaPtr(p);
  }
  if (type == "record") return ParseRecord(o, ns);
  if (type == "enum") return ParseEnum(o, ns);
  if (type == "fixed") return ParseFixed(o, ns);
  if (type == "array") return ParseArray(o, ns);
  if (type == "map") return ParseMap(o, ns);
  // Any other word is taken as the name of a type defined earlier, so {"type": "Line"} resolves
  // just as the bare string "Line" does.
  return ParseReference(type, ns, false);
}

Result<SchemaPtr> Parser::ParseRecord(json::object& o, const std::string& ns) {
  std::optional<std::string> name, declared_ns, doc;
  std::optional<std::vector<std::string>> aliases;
  // An Error tests true when it holds a failure, so each read runs only if the earlier ones
  // succeeded and the first failure is the one reported. `doc` is read just to check its kind; its
  // text stays in the JSON object.
  Error e = GetString(o, "name", name);
  if (!e) e = GetString(o, "namespace", declared_ns);
  if (!e) e = GetStrings(o, "aliases", aliases);
  if (!e) e = GetString(o, "doc", doc);
  const json::value* fields = Present(o, "fields");
  if (!e && fields) {
    if (!fields->is_array()) {
      e = KindError("fields", "a list of objects", *fields);
    } else {
      // Checks every element before anything is built or registered. The field loop further down
      // relies on this, because get_object does not check the kind itself.
      for (const auto& f : fields->get_array()) {
        if (!f.is_object()) {
          e = KindError("fields", "a list of objects", f);
          break;
        }
      }
    }
  }
  if (e) return Errorf("error decoding avro record schema %w", e);
  if (!fields) return Error("record schema must have fields");
  if (!name) return Error("record schema must have a name");
  if (name->empty()) return Error("non-empty name for record must be provided");
  if (declared_ns && declared_ns->empty()) {
    return Error("record schema cannot have empty namespace");
  }

  auto r = std::make_shared<RecordSchema>();
  VT_ASSIGN_OR_RETURN(r->DerivedName, DeriveName(*name, declared_ns.value_or(""), ns));
  r->Name = *name;
  r->Namespace = declared_ns.value_or("");
  r->Aliases = aliases.value_or(std::vector<std::string>{});
  // Reached when the namespace came from a dotted name or from the enclosing record. For
  // "com.acme.Order" without a namespace key, "com.acme" is written into the JSON, replacing a
  // null if one was there. Inserting a key may move the object's entries, so pointers obtained
  // from `o` earlier, `fields` among them, must not be used after this.
  if (!declared_ns && !r->DerivedName.Namespace.empty()) {
    o["namespace"] = r->DerivedName.Namespace;
    r->Namespace = r->DerivedName.Namespace;
  }
  r->RawSchema = Alias(o);
  // Entered before the fields, so that a field may name the record itself.
  AddNamed(r->FullName(), r);
  // An alias resolves to the same node as the full name. An undotted alias takes the declared
  // namespace, or else the enclosing one. These too are entered before the fields, so a field may
  // use an alias of its own record.
  for (const std::string& alias : r->Aliases) {
    VT_ASSIGN_OR_RETURN(Name a, DeriveName(alias, declared_ns.value_or(""), ns));
    AddNamed(a.FullyQualifiedName(), r);
    r->DerivedAliases.push_back(std::move(a));
  }
  // Fields resolve names in the record's own namespace, not in the one around it: in
  // com.acme.Order a field of type "Line" means com.acme.Line.
  const std::string& field_ns = r->DerivedName.Namespace;
  // Looked up again: the namespace may have been added to the object above.
  for (auto& f : o["fields"].get_array()) {
    VT_ASSIGN_OR_RETURN(Field field, ParseField(f.get_object(), field_ns));
    r->Fields.push_back(std::move(field));
  }
  return SchemaPtr(r);
}

Result<Field> Parser::ParseField(json::object& o, const std::string& ns) {
  std::optional<std::string> name, doc, order;
  std::optional<std::vector<std::string>> aliases;
  Error e = GetString(o, "name", name);
  if (!e) e = GetStrings(o, "aliases", aliases);
  if (!e) e = GetString(o, "doc", doc);
  if (!e) e = GetString(o, "order", order);
  if (e) return Errorf("error decoding avro field %w", e);
  // The empty name needs its own test because MatchesNameRegex accepts it. That regex also bars
  // dots, so a field name cannot carry a namespace.
  if (!name || name->empty()) return Error("field name cannot be empty");
  if (!MatchesNameRegex(*name)) return Error("invalid field name");
  json::value* type = o.if_contains("type");
  if (type == nullptr || type->is_null()) return Error("field must have a type");
  Field f;
  f.Name = *name;
  f.Aliases = aliases.value_or(std::vector<std::string>{});
  f.DerivedName = Name{*name, ns};
  f.RawValue = Alias(o);
  // Goes through Parse, so a field's type may be a string, an object or a union array such as
  // ["null", "int"]. An empty string gets past the check above and fails later, in ParseName.
  VT_ASSIGN_OR_RETURN(f.Schema, Parse(*type, ns));
  return f;
}

Result<SchemaPtr> Parser::ParseEnum(json::object& o, const std::string& ns) {
  std::optional<std::string> name, declared_ns, doc, dflt;
  std::optional<std::vector<std::string>> aliases, symbols;
  Error e = GetString(o, "name", name);
  if (!e) e = GetString(o, "namespace", declared_ns);
  if (!e) e = GetStrings(o, "aliases", aliases);
  if (!e) e = GetString(o, "doc", doc);
  if (!e) e = GetStrings(o, "symbols", symbols);
  if (!e) e = GetString(o, "default", dflt);
  if (e) return Errorf("error decoding avro enum schema %w", e);
  if (!name) return Error("enum schema must have a name");
  if (!symbols) return Error("enum schema must have symbols");
  if (symbols->empty()) return Error("enum symbols must have at least one symbol");
  // Uses the symbol form of the regex, which refuses the empty text that the name form lets
  // through.
  for (const std::string& s : *symbols) {
    if (!MatchesSymbolRegex(s))
      return Error("enum symbols must match regex [A-Za-z_][A-Za-z0-9_]*");
  }
  auto en = std::make_shared<EnumSchema>();
  VT_ASSIGN_OR_RETURN(en->DerivedName, DeriveName(*name, declared_ns.value_or(""), ns));
  en->Name = *name;
  en->Namespace = declared_ns.value_or("");
  en->Aliases = aliases.value_or(std::vector<std::string>{});
  en->Doc = doc.value_or("");
  en->Symbols = std::move(*symbols);
  en->Default = dflt.value_or("");
  // "namespace" is among the listed keys, so Props is the same whether it is taken before or after
  // the derived namespace is written below.
  en->Props = OtherKeys(o, {"type", "name", "namespace", "aliases", "doc", "symbols", "default"});
  if (!declared_ns && !en->DerivedName.Namespace.empty()) {
    o["namespace"] = en->DerivedName.Namespace;
    en->Namespace = en->DerivedName.Namespace;
  }
  en->RawValue = Alias(o);
  // Registered only after the symbols and the name have passed, so a refused enum never enters the
  // collection. A bad alias is found later, when the enum is already there.
  AddNamed(en->FullName(), en);
  for (const std::string& alias : en->Aliases) {
    VT_ASSIGN_OR_RETURN(Name a, DeriveName(alias, en->Namespace, ns));
    AddNamed(a.FullyQualifiedName(), en);
    en->DerivedAliases.push_back(std::move(a));
  }
  return SchemaPtr(en);
}

Result<SchemaPtr> Parser::ParseFixed(json::object& o, const std::string& ns) {
  std::optional<std::string> name, declared_ns, logical;
  std::optional<std::vector<std::string>> aliases;
  std::optional<int64_t> size, precision, scale;
  Error e = GetString(o, "name", name);
  if (!e) e = GetString(o, "namespace", declared_ns);
  if (!e) e = GetStrings(o, "aliases", aliases);
  if (!e) e = GetInt(o, "size", size);
  if (!e) e = GetString(o, "logicalType", logical);
  if (!e) e = GetInt(o, "precision", precision);
  if (!e) e = GetInt(o, "scale", scale);
  if (e) return Errorf("error decoding avro fixed schema %w", e);
  if (!name) return Error("fixed schema missing name");
  if (name->empty()) return Error("fixed schema empty name");
  if (size.value_or(0) < 0) return Error("fixed size cannot be negative");
  auto fx = std::make_shared<FixedSchema>();
  VT_ASSIGN_OR_RETURN(fx->DerivedName, DeriveName(*name, declared_ns.value_or(""), ns));
  fx->Name = *name;
  fx->Namespace = declared_ns.value_or("");
  fx->Aliases = aliases.value_or(std::vector<std::string>{});
  fx->Size = size.value_or(0);
  fx->LogicalType = logical.value_or("");
  // Absent and zero look the same in the node for precision and scale; the JSON object still shows
  // which it was.
  fx->Precision = precision.value_or(0);
  fx->Scale = scale.value_or(0);
  fx->Props = OtherKeys(
      o, {"type", "name", "namespace", "aliases", "size", "logicalType", "precision", "scale"});
  // FullName is built from DerivedName, which is already final, so registering does not depend on
  // the Namespace member filled in below.
  AddNamed(fx->FullName(), fx);
  if (!declared_ns && !fx->DerivedName.Namespace.empty()) {
    o["namespace"] = fx->DerivedName.Namespace;
    fx->Namespace = fx->DerivedName.Namespace;
  }
  fx->RawValue = Alias(o);
  for (const std::string& alias : fx->Aliases) {
    auto a = DeriveName(alias, fx->Namespace, ns);
    if (!a.ok()) return Errorf("failed to derive name for alias: %w", a.error());
    fx->DerivedAliases.push_back(std::move(*a));
  }
  return SchemaPtr(fx);
}

Result<SchemaPtr> Parser::ParseArray(json::object& o, const std::string& ns) {
  json::value* items = o.if_contains("items");
  if (items == nullptr || items->is_null()) {
    return Error("array schema must contain the items property");
  }
  auto a = std::make_shared<ArraySchema>();
  // Taken before the items are parsed, yet it shows the namespaces filled in during that parse,
  // because it points at the live object and is not a copy.
  a->RawValue = Alias(o);
  VT_ASSIGN_OR_RETURN(a->Items, Parse(*items, ns));
  return SchemaPtr(a);
}

Result<SchemaPtr> Parser::ParseMap(json::object& o, const std::string& ns) {
  json::value* values = o.if_contains("values");
  if (values == nullptr || values->is_null()) return Error("map cannot have empty values");
  auto m = std::make_shared<MapSchema>();
  m->RawValue = Alias(o);
  // Only the value type is parsed, as Avro map keys are always strings. Named types defined inside
  // it are registered like any others and remain usable after the map.
  VT_ASSIGN_OR_RETURN(m->Schema, Parse(*values, ns));
  return SchemaPtr(m);
}

}  // namespace

std::string Name::FullyQualifiedName() const {
  if (Namespace == EmptyNamespace) return Local;
  return Namespace + "." + Local;
}

Result<Name> ParseName(std::string_view text) {
  if (text.empty()) return Error("avro names cannot be empty");
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // Without a further dot, the segment is the rest of the text. After a trailing dot, `start`
    // equals the length, which substr allows and answers with an empty segment.
    std::string_view seg = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!MatchesNameRegex(seg)) {
      return Error(
          "avro names must start with [A-Za-z_] and subsequently contain only [A-Za-z0-9_]");
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Splits at the last dot: "com.acme.Order" gives Order in com.acme, and "Order" gives Order in
  // the empty namespace.
  size_t last = text.rfind('.');
  if (last == std::string_view::npos) return Name{std::string(text), std::string(EmptyNamespace)};
  return Name{std::string(text.substr(last + 1)), std::string(text.substr(0, last))};
}

Result<Name> DeriveName(std::string_view name, std::string_view ns, std::string_view enclosing) {
  VT_ASSIGN_OR_RETURN(Name n, ParseName(name));
  // Any dot makes the name full, so `ns` and `enclosing` are ignored. This lets ".Order" reach the
  // empty namespace from inside com.acme: its first segment is empty, which the regex permits, and
  // its full name is plain "Order".
  if (name.find('.') != std::string_view::npos) return n;
  n.Namespace = std::string(ns.empty() ? enclosing : ns);
  return n;
}

void SchemaCollection::Add(const std::string& full_name, SchemaPtr node) {
  // The plain pointer is taken before the move below empties `node`. If the name was already
  // present, only the map entry changes; the earlier node stays in owned_, and references resolved
  // to it still point to it.
  schemas_[full_name] = node.get();
  owned_.push_back(std::move(node));
}

Result<AvroSchema*> SchemaCollection::Get(std::string_view full_name) const {
  // An exact match on the full name; namespaces must have been applied by the caller, as
  // ParseReference does through DeriveName.
  auto it = schemas_.find(std::string(full_name));
  if (it == schemas_.end()) return Error(core::Sprintf("failed to find schema %v", full_name));
  return it->second;
}

Result<SchemaPtr> ParseSchemaBytes(std::string_view document, SchemaCollection& collection) {
  if (document.empty()) return Error("cannot compile avro schema with empty bytes");
  // The depth limit also bounds the recursion of Parse, which descends with the nesting of the
  // document.
  auto parsed = utils::ReadJSON(document, kMaxDocumentDepth);
  if (!parsed.ok()) {
    return Errorf("failed to parse avro schema into JSON. Error: %w", parsed.error());
  }
  // Moved into shared ownership before parsing, because nodes take pointers into the tree and
  // share its lifetime; the document is freed only when the last of them is gone.
  auto doc = std::make_shared<json::value>(std::move(*parsed));
  Parser p(doc, collection);
  return p.Parse(*doc, std::string(EmptyNamespace));
}

}  // namespace vt::schemaregistry::avrotype
