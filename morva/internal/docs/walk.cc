/*
 * Walks, edits and queries a YAML tree by recursing over the tree and its field specs together.
 * The public functions come in pairs: the field-list form picks a spec by name, the single-field
 * form takes off an array or map level or hands over to a component, and the two call each other.
 * At a component, reserved keys come from its kind and the component's own key from the provider.
 * Walker and LabelIndexer hold a node budget for one call, while the setter and the documentation
 * lookup keep no state.
 */
#include "morva/internal/docs/walk.h"

#include <charconv>
#include <utility>

#include "morva/internal/docs/inference.h"
#include "morva/internal/yaml/value.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using vt::core::Error;
using vt::core::Errorf;
using Path = std::vector<std::string>;

// The path must hold at least one segment, since begin() + 1 on an empty vector is undefined. A
// one-segment path gives an empty one, which the single-field functions read as having arrived.
Path Rest(const Path& path) { return Path(path.begin() + 1, path.end()); }

const std::string& KeyText(const yaml::NodePtr& key) { return yaml::Unwrap(*key).value; }

// A decimal integer with an optional sign, or the parser's error for the text.
vt::core::Result<int64_t> ParseIndex(const std::string& s) {
  std::string_view digits = s;
  // from_chars takes a minus sign but no plus sign, so one plus is dropped first: "+5" gives 5,
  // "-1" gives -1 and "01" gives 1. Refusing negatives is left to the callers.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t out = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parsing %q: value out of range", s);
  }
  // ptr != end catches trailing text, as in "12x". The last test looks at the original text,
  // because "+-1" would pass as -1 once its plus is gone.
  if (digits.empty() || ec != std::errc() || ptr != end ||
      (s.size() > 1 && s[0] == '+' && (s[1] == '-' || s[1] == '+'))) {
    return Errorf("parsing %q: invalid syntax", s);
  }
  return out;
}

// Visits components for one WalkYAML call. Fields, Field and Component recurse into each other,
// and an error from one passes straight up through the others.
class Walker {
 public:
  explicit Walker(const Provider& provider) : provider_(provider) {}

  Error Fields(const FieldSpecs& fields, const yaml::NodePtr& in, const ComponentWalkYAMLFunc& fn) {
    const yaml::NodePtr node = yaml::UnwrapPtr(in);
    VT_RETURN_IF_ERROR(Charge());
    // Children alternate key and value, so i + 1 < size leaves out an unpaired last node. With a
    // duplicate key the last value wins.
    std::map<std::string, yaml::NodePtr> by_key;
    for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
      by_key.insert_or_assign(KeyText(node->children[i]), node->children[i + 1]);
    }
    for (const FieldSpec& f : fields) {
      auto it = by_key.find(f.Name);
      if (it == by_key.end()) continue;
      VT_RETURN_IF_ERROR(Field(f, it->second, fn));
    }
    return {};
  }

  Error Field(const FieldSpec& f, const yaml::NodePtr& in, const ComponentWalkYAMLFunc& fn) {
    const yaml::NodePtr node = yaml::UnwrapPtr(in);
    VT_RETURN_IF_ERROR(Charge());
    const std::optional<std::string_view> kind = IsCoreComponent(f.Type);
    // A leaf has nothing to visit, but it has already been charged.
    if (!kind && f.Children.empty()) return {};
    auto each = [&](const yaml::NodePtr& n) -> Error {
      if (kind) return Component(*kind, n, fn);
      return Fields(f.Children, n, fn);
    };
    return ForShape(f.Kind, node, each);
  }

 private:
  // The count is a total that never goes down, so it limits work and not depth. Exactly
  // kMaxWalkNodes charges succeed and the next one fails. A plain object costs two, one in Field
  // and one in Fields.
  Error Charge() {
    if (++visited_ > kMaxWalkNodes) {
      return Errorf("component walk exceeded %v nodes", static_cast<uint64_t>(kMaxWalkNodes));
    }
    return {};
  }

  // Applies fn to each node of the shape: the node itself, a sequence's items, a map's values
  // or the items of each item.
  static Error ForShape(std::string_view kind, const yaml::NodePtr& node,
                        const std::function<Error(const yaml::NodePtr&)>& fn) {
    if (kind == Kind2DArray) {
      // A row may itself be an alias, so it is unwrapped here to reach its items: [[a, b], [c]]
      // gives a, b, c.
      for (const yaml::NodePtr& row : node->children) {
        for (const yaml::NodePtr& item : yaml::UnwrapPtr(row)->children)
          VT_RETURN_IF_ERROR(fn(item));
      }
      return {};
    }
    if (kind == KindArray) {
      for (const yaml::NodePtr& item : node->children) VT_RETURN_IF_ERROR(fn(item));
      return {};
    }
    if (kind == KindMap) {
      for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
        VT_RETURN_IF_ERROR(fn(node->children[i + 1]));
      }
      return {};
    }
    return fn(node);
  }

  Error Component(std::string_view kind, const yaml::NodePtr& in, const ComponentWalkYAMLFunc& fn) {
    const yaml::NodePtr node = yaml::UnwrapPtr(in);
    VT_ASSIGN_OR_RETURN(InferenceCandidate cand,
                        GetInferenceCandidateFromYAML(provider_, kind, *node));
    WalkedYAMLComponent c;
    c.ComponentType = std::string(kind);
    c.Name = cand.Name;
    c.Conf = node;
    // The first label key decides: the search stops there even if its value is not a scalar and
    // the label stays empty.
    for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
      if (KeyText(node->children[i]) != "label") continue;
      const yaml::Node& v = yaml::Unwrap(*node->children[i + 1]);
      if (v.kind == yaml::Kind::kScalar) c.Label = v.value;
      break;
    }
    VT_RETURN_IF_ERROR(fn(c));
    // The reference stays valid through the recursion below even if a nested component of another
    // kind adds an entry, because std::map does not move its elements on insertion.
    const std::map<std::string, FieldSpec>& reserved = Reserved(kind);
    for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
      const std::string& key = KeyText(node->children[i]);
      const yaml::NodePtr& value = node->children[i + 1];
      // For {label: foo, log: {...}} only log is descended into. A key that is neither the
      // inferred name nor reserved is left unvisited, without an error.
      if (key == cand.Name) {
        VT_RETURN_IF_ERROR(Field(cand.Spec.Config, value, fn));
      } else if (key == "type" || key == "label") {
        continue;
      } else if (auto it = reserved.find(key); it != reserved.end()) {
        VT_RETURN_IF_ERROR(Field(it->second, value, fn));
      }
    }
    return {};
  }

  // The reserved fields of a kind, built once per walk.
  const std::map<std::string, FieldSpec>& Reserved(std::string_view kind) {
    // The map's std::less<> lets find take the string_view directly; a string is built only when
    // the kind is new.
    auto it = reserved_.find(kind);
    if (it == reserved_.end()) {
      it = reserved_.emplace(std::string(kind), ReservedFieldsByType(kind)).first;
    }
    return it->second;
  }

  const Provider& provider_;
  size_t visited_ = 0;
  std::map<std::string, std::map<std::string, FieldSpec>, std::less<>> reserved_;
};

// The value node of the first pair keyed by the segment, or a new pair's; the node becomes a
// block mapping whatever it was.
vt::core::Result<yaml::NodePtr> getFieldFromMapping(const std::string& segment,
                                                    const yaml::NodePtr& node) {
  // Setting the kind here is what turns an empty placeholder, created one level up, into a
  // mapping.
  node->kind = yaml::Kind::kMapping;
  node->style = yaml::Style::kBlock;
  for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
    if (KeyText(node->children[i]) == segment) return node->children[i + 1];
  }
  // Encoding a text always succeeds: it is quoted where it would read back as something else.
  yaml::NodePtr key = yaml::EncodeValue(value::Value::String(segment));
  if (!key) return Errorf("%v: failed to encode key: %w", segment, Error("no node"));
  // Starts as a default node; the next path step or the value written into it decides its kind. It
  // is linked into the tree, so writing through the returned pointer changes the document.
  auto fresh = std::make_shared<yaml::Node>();
  node->children.push_back(std::move(key));
  node->children.push_back(fresh);
  return fresh;
}

// Returns the item a segment selects, or a new one for "-". With two items, index 1 is found and
// index 2 fails: only "-" extends the list.
vt::core::Result<yaml::NodePtr> getIndexFromSequence(const std::string& segment,
                                                     const yaml::NodePtr& node) {
  node->kind = yaml::Kind::kSequence;
  node->style = yaml::Style::kBlock;
  if (segment == "-") {
    auto fresh = std::make_shared<yaml::Node>();
    node->children.push_back(fresh);
    return fresh;
  }
  vt::core::Result<int64_t> index = ParseIndex(segment);
  if (!index.ok()) {
    return Errorf("%v: failed to parse path segment as array index: %w", segment, index.error());
  }
  // A negative index names no item; it fails like one past the end.
  if (*index < 0 || static_cast<uint64_t>(*index) >= node->children.size()) {
    return Errorf("%v: target index greater than array length", segment);
  }
  return node->children[static_cast<size_t>(*index)];
}

// Works on positions in a sequence: index 1 of [a, b, c] leaves [a, c]. The message holds the
// index, so the caller adds no prefix for this segment.
Error removeIndexFromMapping(const std::string& segment, const yaml::NodePtr& node) {
  VT_ASSIGN_OR_RETURN(int64_t index, ParseIndex(segment));
  // A negative index removes nothing, so it is refused rather than reported as done.
  if (index < 0 || static_cast<uint64_t>(index) >= node->children.size()) {
    return Errorf("invalid delete index: %v, length: %v", index,
                  static_cast<uint64_t>(node->children.size()));
  }
  std::vector<yaml::NodePtr> kept;
  kept.reserve(node->children.size() - 1);
  for (size_t i = 0; i < node->children.size(); ++i) {
    if (i != static_cast<size_t>(index)) kept.push_back(node->children[i]);
  }
  node->children = std::move(kept);
  return {};
}

// Drops each pair with this key, duplicates included, and keeps the others in order. A key that is
// not there is no error.
void RemoveKey(const std::string& segment, const yaml::NodePtr& node) {
  std::vector<yaml::NodePtr> kept;
  for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
    if (KeyText(node->children[i]) == segment) continue;
    kept.push_back(node->children[i]);
    kept.push_back(node->children[i + 1]);
  }
  node->children = std::move(kept);
}

// Each level adds its own segment as the error returns, so the path grows from the inside out: "x:
// ..." becomes "addresses.x: ..." and then "kafka.addresses.x: ...".
Error Prefixed(const std::string& segment, const Error& cause) {
  return Errorf("%v.%w", segment, cause);
}

// The node takes the value as a sequence: a copy of a sequence value, else the value as its one
// item (wrapped once more for each extra level).
void SetSequence(const yaml::NodePtr& node, const yaml::NodePtr& value, int levels) {
  if (value->kind == yaml::Kind::kSequence) {
    *node = *value;
    return;
  }
  yaml::NodePtr item = value;
  // With levels 2 the value a is wrapped here to [a] and becomes [[a]] below; with levels 1 the
  // loop does not run.
  for (int i = 1; i < levels; ++i) {
    yaml::NodePtr wrap = yaml::Node::Sequence();
    wrap->children.push_back(item);
    item = wrap;
  }
  // Saved because the reset below clears them, so the node keeps its position.
  const int line = node->line;
  const int column = node->column;
  *node = yaml::Node{};
  node->kind = yaml::Kind::kSequence;
  node->style = yaml::Style::kBlock;
  node->line = line;
  node->column = column;
  node->children.push_back(item);
}

Error setYAMLPathCore(const Provider& provider, std::string_view kind, const yaml::NodePtr& node,
                      const yaml::NodePtr& value, const Path& path) {
  const std::string& segment = path.front();
  // The key is created before the segment is looked up, so an unknown name fails with its key
  // already in the tree.
  VT_ASSIGN_OR_RETURN(yaml::NodePtr child, getFieldFromMapping(segment, node));
  Error err;
  // Held by value so that the chosen spec lives through the recursive call. A reserved key takes
  // precedence over a component of the same name.
  const std::map<std::string, FieldSpec> reserved = ReservedFieldsByType(kind);
  if (auto it = reserved.find(segment); it != reserved.end()) {
    err = SetYAMLPath(it->second, provider, child, value, Rest(path));
  } else {
    std::optional<ComponentSpec> spec = provider.GetDocs(segment, kind);
    if (!spec) return Errorf("%v: field not recognised", segment);
    err = SetYAMLPath(spec->Config, provider, child, value, Rest(path));
  }
  // Only errors from deeper levels need the prefix; the one for an unrecognised segment names it
  // itself.
  if (err) return Prefixed(segment, err);
  return {};
}

// Chooses a spec as setYAMLPathCore does but reads no tree. Errors get no prefix, so they name
// just the failing segment.
vt::core::Result<FieldSpec> getDocsForPathCore(const Provider& provider, std::string_view kind,
                                               const Path& path) {
  const std::string& segment = path.front();
  const std::map<std::string, FieldSpec> reserved = ReservedFieldsByType(kind);
  if (auto it = reserved.find(segment); it != reserved.end()) {
    return GetDocsForPath(it->second, provider, Rest(path));
  }
  std::optional<ComponentSpec> spec = provider.GetDocs(segment, kind);
  if (!spec) return Errorf("%v: field not recognised", segment);
  return GetDocsForPath(spec->Config, provider, Rest(path));
}

// The name alone is not enough, since another field may also be called label; the description has
// to match too.
bool IsLabelField(const FieldSpec& f) {
  return f.Name == LabelField().Name && f.Description == LabelField().Description;
}

Path Extended(const Path& path, std::string segment) {
  Path out = path;
  out.push_back(std::move(segment));
  return out;
}

// Fills the caller's index for one YAMLLabelsToPaths call. It returns no error: once the budget is
// spent it stops descending, and the entries found so far remain.
class LabelIndexer {
 public:
  LabelIndexer(const Provider& provider, LabelPaths& index) : provider_(provider), index_(index) {}

  void Fields(const FieldSpecs& fields, const yaml::NodePtr& in, const Path& path) {
    const yaml::NodePtr node = yaml::UnwrapPtr(in);
    if (!Charge()) return;
    std::map<std::string, const FieldSpec*> by_name;
    for (const FieldSpec& f : fields) by_name.insert_or_assign(f.Name, &f);
    // Unlike Walker::Fields this follows the document and not the specs, because the last label in
    // document order has to win.
    for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
      const std::string& key = KeyText(node->children[i]);
      auto it = by_name.find(key);
      if (it == by_name.end()) continue;
      Field(*it->second, node->children[i + 1], Extended(path, key));
    }
  }

  void Field(const FieldSpec& f, const yaml::NodePtr& in, const Path& path) {
    const yaml::NodePtr node = yaml::UnwrapPtr(in);
    if (!Charge()) return;
    if (f.Kind == Kind2DArray || f.Kind == KindArray) {
      // Array() or Scalar() takes off one level and the recursion handles the item, so a two-level
      // list adds two indexes to the path.
      const FieldSpec item = (f.Kind == Kind2DArray ? f.Array() : f.Scalar());
      for (size_t i = 0; i < node->children.size(); ++i) {
        Field(item, node->children[i], Extended(path, std::to_string(i)));
      }
      return;
    }
    if (f.Kind == KindMap) {
      const FieldSpec item = f.Scalar();
      for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
        Field(item, node->children[i + 1], Extended(path, KeyText(node->children[i])));
      }
      return;
    }
    if (std::optional<std::string_view> kind = IsCoreComponent(f.Type)) {
      FieldSpecs fields;
      for (const auto& [name, spec] : ReservedFieldsByType(*kind)) fields.push_back(spec);
      vt::core::Result<InferenceCandidate> cand =
          GetInferenceCandidateFromYAML(provider_, *kind, *node);
      // If inference fails, the reserved fields are still searched, so a label can be indexed all
      // the same.
      if (cand.ok()) {
        FieldSpec conf = cand->Spec.Config;
        // Fields matches specs by key, and the key in the document is the component's name.
        conf.Name = cand->Name;
        fields.push_back(std::move(conf));
      }
      Fields(fields, node, path);
      return;
    }
    if (!f.Children.empty()) {
      Fields(f.Children, node, path);
      return;
    }
    if (IsLabelField(f)) {
      // The path ends in the label key, so its last segment is cut: input, broker, inputs, 1,
      // label gives input, broker, inputs, 1. A label that is not a scalar is stored under the
      // empty text.
      const std::string label = node->kind == yaml::Kind::kScalar ? node->value : "";
      index_.insert_or_assign(label, path.empty() ? path : Path(path.begin(), path.end() - 1));
    }
  }

 private:
  bool Charge() { return ++visited_ <= kMaxWalkNodes; }

  const Provider& provider_;
  LabelPaths& index_;
  size_t visited_ = 0;
};

}  // namespace

Error WalkYAML(const FieldSpecs& fields, const yaml::NodePtr& node, const Provider& provider,
               const ComponentWalkYAMLFunc& fn) {
  // A new Walker for each call starts the budget and the cache of reserved fields afresh.
  Walker w(provider);
  return w.Fields(fields, node, fn);
}

Error WalkYAML(const FieldSpec& field, const yaml::NodePtr& node, const Provider& provider,
               const ComponentWalkYAMLFunc& fn) {
  Walker w(provider);
  return w.Field(field, node, fn);
}

Error SetYAMLPath(const FieldSpecs& fields, const Provider& provider, const yaml::NodePtr& root_in,
                  const yaml::NodePtr& value_in, const Path& path) {
  // Following aliases means a write lands in the anchored node and shows wherever that anchor is
  // used.
  const yaml::NodePtr root = yaml::UnwrapPtr(root_in);
  const yaml::NodePtr value = yaml::UnwrapPtr(value_in);
  if (path.empty()) return Error("an empty path names no field");
  const FieldSpec* found = nullptr;
  for (const FieldSpec& f : fields) {
    if (f.Name == path.front()) {
      found = &f;
      break;
    }
  }
  // Checked before the tree is touched, so an unknown first segment creates no key.
  if (found == nullptr || found->Name.empty()) {
    return Errorf("%v: field not recognised", path.front());
  }
  // A pair can only be removed from its parent, so deletion happens one level early, and before
  // getFieldFromMapping, which would create a missing key.
  if (path.size() == 1 && !value) {
    RemoveKey(path.front(), root);
    return {};
  }
  VT_ASSIGN_OR_RETURN(yaml::NodePtr child, getFieldFromMapping(path.front(), root));
  if (Error err = SetYAMLPath(*found, provider, child, value, Rest(path))) {
    return Prefixed(path.front(), err);
  }
  return {};
}

// The path starts below this field: empty means the field itself is the target. Arrays and maps
// use up one segment here, whereas components and objects pass the whole path on.
Error SetYAMLPath(const FieldSpec& f, const Provider& provider, const yaml::NodePtr& node_in,
                  const yaml::NodePtr& value_in, const Path& path) {
  const yaml::NodePtr node = yaml::UnwrapPtr(node_in);
  const yaml::NodePtr value = yaml::UnwrapPtr(value_in);
  if (path.empty() && !value) return Error("no value to set and no path to delete");
  const bool remove = path.size() == 1 && !value;
  if (f.Kind == Kind2DArray || f.Kind == KindArray) {
    const bool two = f.Kind == Kind2DArray;
    if (path.empty()) {
      SetSequence(node, value, two ? 2 : 1);
      return {};
    }
    if (remove) return removeIndexFromMapping(path.front(), node);
    VT_ASSIGN_OR_RETURN(yaml::NodePtr item, getIndexFromSequence(path.front(), node));
    const Error err =
        SetYAMLPath((two ? f.Array() : f.Scalar()), provider, item, value, Rest(path));
    if (err) return Prefixed(path.front(), err);
    return {};
  }
  if (f.Kind == KindMap) {
    if (path.empty()) return Error("cannot set map directly");
    if (remove) {
      RemoveKey(path.front(), node);
      return {};
    }
    VT_ASSIGN_OR_RETURN(yaml::NodePtr item, getFieldFromMapping(path.front(), node));
    const Error err = SetYAMLPath(f.Scalar(), provider, item, value, Rest(path));
    if (err) return Prefixed(path.front(), err);
    return {};
  }
  // Overwrites the node's content but keeps the node, so the parent's pointer still leads to it.
  if (path.empty()) {
    *node = *value;
    return {};
  }
  if (remove) {
    RemoveKey(path.front(), node);
    return {};
  }
  if (std::optional<std::string_view> kind = IsCoreComponent(f.Type)) {
    return setYAMLPathCore(provider, *kind, node, value, path);
  }
  if (!f.Children.empty()) return SetYAMLPath(f.Children, provider, node, value, path);
  return Errorf("%v: field not recognised", path.front());
}

vt::core::Result<FieldSpec> GetDocsForPath(const FieldSpecs& fields, const Provider& provider,
                                           const Path& path) {
  if (path.empty()) return Error("an empty path names no field");
  for (const FieldSpec& f : fields) {
    if (f.Name == path.front()) return GetDocsForPath(f, provider, Rest(path));
  }
  return Errorf("%v: field not recognised", path.front());
}

vt::core::Result<FieldSpec> GetDocsForPath(const FieldSpec& f, const Provider& provider,
                                           const Path& path) {
  if (path.empty()) return f;
  if (f.Kind == Kind2DArray) return GetDocsForPath(f.Array(), provider, Rest(path));
  // The segment is dropped unread, so 7 and 01 lead to the same item spec.
  if (f.Kind == KindArray || f.Kind == KindMap) {
    return GetDocsForPath(f.Scalar(), provider, Rest(path));
  }
  if (std::optional<std::string_view> kind = IsCoreComponent(f.Type)) {
    return getDocsForPathCore(provider, *kind, path);
  }
  if (!f.Children.empty()) return GetDocsForPath(f.Children, provider, path);
  return Errorf("%v: field not recognised", path.front());
}

// The path is the place of node in the document and is put in front of each path stored. Existing
// entries of index stay unless the same label replaces them.
void YAMLLabelsToPaths(const FieldSpecs& fields, const Provider& provider,
                       const yaml::NodePtr& node, LabelPaths& index, const Path& path) {
  LabelIndexer li(provider, index);
  li.Fields(fields, node, path);
}

// The path must already include this field's own segment, since Field adds only what lies below
// it.
void YAMLLabelsToPaths(const FieldSpec& field, const Provider& provider, const yaml::NodePtr& node,
                       LabelPaths& index, const Path& path) {
  LabelIndexer li(provider, index);
  li.Field(field, node, path);
}

}  // namespace morva::docs
