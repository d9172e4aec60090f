// Schema locations: the identifiers ("$id") a location carries down a document, the reference
// keys every compiled sub-schema is recorded under, and the resolution of "$ref" texts to them.

#include "pkg/schemaregistry/jsonschemavalidator/location.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/jsonschemavalidator/validators.h"

namespace vt::schemaregistry::jsonschemavalidator {

using core::Error;
using core::Result;

namespace {

std::string Join(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// The search resumes past the inserted text, so a replacement is not replaced again: turning "~0"
// into "~" makes "~00" into "~0" and leaves it there.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
}

}  // namespace

std::vector<std::string> SplitPath(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    // Without a further slash the length is npos, which takes the rest. A leading slash gives an
    // empty first segment: "/a" becomes {"", "a"}.
    out.emplace_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string_view TrimLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// The copy has its own path but shares the identifiers through their shared_ptr, so an alias that
// compileId adds to one later shows in every location carrying it.
LocationPtr LocationPtr::Extend(std::string segment) const {
  LocationPtr l = *this;
  l.absolutePath.push_back(std::move(segment));
  return l;
}

LocationPtr LocationPtr::Extend(std::string a, std::string b) const {
  LocationPtr l = *this;
  l.absolutePath.push_back(std::move(a));
  l.absolutePath.push_back(std::move(b));
  return l;
}

// A step of the bookkeeping that copies nothing, in compile work.
constexpr int64_t kCompileStepUnits = 16;

int64_t SegmentsCost(const std::vector<std::string>& segments) {
  int64_t n = 0;
  for (const std::string& s : segments) n += static_cast<int64_t>(s.size()) + kCompileStepUnits;
  return n;
}

int64_t LocationCost(const LocationPtr& loc) {
  return SegmentsCost(loc.absolutePath) +
         kCompileStepUnits * static_cast<int64_t>(loc.locationIdStack.size());
}

// The charge that crosses zero is still booked; after it, calls are refused without touching the
// counters, so running out is final. Ending on exactly 0 is within budget.
bool ValidatorCollection::ChargeCompile(int64_t units) {
  if (compileWorkLeft_ < 0) return false;
  compileWorkLeft_ -= units;
  compileWorkUsed_ += units;
  return compileWorkLeft_ >= 0;
}

Error ValidatorCollection::CompileBudgetError() {
  return Error("schema refused: compiling it needs more work than its size allows");
}

Result<ParsedUrl> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Error(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  ParsedUrl out;
  if (u.has_scheme()) {
    std::string scheme(u.scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") {
      return Error(core::Sprintf("Unsupported: %s", core::Sprintf("schema: %s", scheme)));
    }
    out.baseUrl = scheme + "://" + std::string(u.encoded_host_and_port());
  }
  out.path = u.path();
  std::string fragment = u.has_fragment() ? u.fragment() : std::string();
  if (!fragment.empty()) {
    // "~1" has to go before "~0": "~01" stands for a literal "~1", and the other order would make
    // it "/". An unescaped slash is then split like any other, but referenceKey joins the segments
    // again, so "/definitions/a~1b" and a location segment "a/b" under "definitions" meet in the
    // same key.
    ReplaceAll(fragment, "~1", "/");
    ReplaceAll(fragment, "~0", "~");
    ReplaceAll(fragment, "%25", "%");
    std::string_view rest = TrimLeadingSlashes(fragment);
    out.fragment = SplitPath(rest);
  }
  return out;
}

std::string referenceKey(const std::string& base, const std::vector<std::string>& path,
                         const std::vector<std::string>& fragment) {
  std::string key;
  if (path.empty()) {
    key = base;
  } else if (base.empty()) {
    key = Join(path);
  } else {
    key = base + "/" + Join(path);
  }
  if (fragment.empty()) return key + "#";
  return key + "#/" + Join(fragment);
}

// The stack starts with one identifier because compileId takes its back for a root "$id" without
// testing for an empty stack.
LocationPtr RootLocation(const std::string& schema_url) {
  LocationPtr l;
  auto id = std::make_shared<locationIdentifier>();
  id->baseUrl = schema_url;
  l.locationIdStack.push_back(std::move(id));
  return l;
}

Result<LocationPtr> compileId(const boost::json::value& v, const LocationPtr& loc) {
  if (!v.is_string()) return Error("$id must be a string");
  VT_ASSIGN_OR_RETURN(ParsedUrl u, parseUrl(v.get_string()));
  std::string base = u.baseUrl;
  std::vector<std::string> path;
  if (!u.path.empty()) {
    std::vector<std::string> segs = SplitPath(TrimLeadingSlashes(u.path));
    if (segs.size() >= 2) {
      base = base.empty() ? segs[0] : base + "/" + segs[0];
      path.assign(segs.begin() + 1, segs.end());
    } else {
      path = std::move(segs);
    }
  }
  auto id = std::make_shared<locationIdentifier>();
  id->baseUrl = std::move(base);
  // Path segments from this index on are relative to the identifier. One found at {"definitions",
  // "x"} gets 2, so {"definitions", "x", "items"} is later recorded under it as "items".
  id->idx = loc.absolutePath.size();
  id->fragment = std::move(u.fragment);
  id->path = std::move(path);
  if (!loc.absolutePath.empty()) {
    LocationPtr out = loc;
    out.locationIdStack.push_back(std::move(id));
    return out;
  }
  // At the document root the identifier names the same place as the innermost one: every
  // location of the document that shares that identifier sees the alias.
  loc.locationIdStack.back()->aliases.push_back(std::move(id));
  return loc;
}

// Stores v under a key for each identifier on the stack and each alias, so that a "$ref" can reach
// it from any of them. When the compile budget runs out it returns with the remaining keys
// unstored.
void ValidatorCollection::registerValidatorWithLocation(const Validator* v,
                                                        const LocationPtr& loc) {
  const auto& stack = loc.locationIdStack;
  const auto& abs = loc.absolutePath;
  // Keys under the bases of identifiers further out, for an identifier without a base of its
  // own.
  std::function<void(size_t, const std::vector<std::string>&, const std::vector<std::string>&)>
      lend = [&](size_t outer, const std::vector<std::string>& path,
                 const std::vector<std::string>& rel) {
        if (!ChargeCompile(kCompileStepUnits)) return;
        const locationIdentifier& o = *stack[outer];
        std::vector<const locationIdentifier*> lenders{&o};
        for (const auto& a : o.aliases) lenders.push_back(a.get());
        for (const locationIdentifier* y : lenders) {
          const std::vector<std::string>& p = path.empty() ? y->path : path;
          if (!y->baseUrl.empty()) {
            std::string key = referenceKey(y->baseUrl, p, rel);
            if (!ChargeCompile(static_cast<int64_t>(key.size()))) return;
            Store(key, v);
          } else if (outer > 0) {
            lend(outer - 1, p, rel);
          }
        }
      };
  for (size_t i = 0; i < stack.size(); ++i) {
    std::vector<const locationIdentifier*> ids{stack[i].get()};
    for (const auto& a : stack[i]->aliases) ids.push_back(a.get());
    for (const locationIdentifier* x : ids) {
      const size_t from = std::min(x->idx, abs.size());
      int64_t cost = SegmentsCost(x->fragment);
      for (size_t k = from; k < abs.size(); ++k) {
        cost += static_cast<int64_t>(abs[k].size()) + kCompileStepUnits;
      }
      // Paid before the segments are copied, so a spent budget also spares the copies.
      if (!ChargeCompile(cost)) return;
      std::vector<std::string> rel = x->fragment;
      rel.insert(rel.end(), abs.begin() + static_cast<std::ptrdiff_t>(from), abs.end());
      std::string key = referenceKey(x->baseUrl, x->path, rel);
      if (!ChargeCompile(static_cast<int64_t>(key.size()))) return;
      Store(key, v);
      if (x->baseUrl.empty() && i > 0) lend(i - 1, x->path, rel);
    }
  }
}

Result<std::optional<std::string>> ValidatorCollection::resolveValidator(
    std::string_view ref, const LocationPtr& loc) const {
  if (ref.empty()) return Error("ref cannot be empty");
  VT_ASSIGN_OR_RETURN(ParsedUrl u, parseUrl(ref));
  // The text as written is tried ahead of the location's identifiers: "#/definitions/x" has no
  // base or path and looks for exactly that key.
  std::string direct = referenceKey(u.baseUrl, SplitPath(u.path), u.fragment);
  if (Find(direct) != nullptr) return std::optional<std::string>(direct);
  if (loc.locationIdStack.empty()) return std::optional<std::string>();
  const locationIdentifier& inner = *loc.locationIdStack.back();
  std::vector<const locationIdentifier*> ids{&inner};
  for (const auto& a : inner.aliases) ids.push_back(a.get());
  for (const locationIdentifier* l : ids) {
    const std::string& base = u.baseUrl.empty() ? l->baseUrl : u.baseUrl;
    std::vector<std::string> path =
        u.path.empty() ? l->path : SplitPath(TrimLeadingSlashes(u.path));
    std::string key = referenceKey(base, path, u.fragment);
    if (Find(key) != nullptr) return std::optional<std::string>(key);
  }
  // No match is an empty optional and not an error, which lets resolve go on to "$defs".
  return std::optional<std::string>();
}

Error referenceValidator::resolve() {
  // A key already set marks the reference as done, so a schema that leads back here returns at
  // once.
  if (!resolvedReferenceUrl.empty()) return Error();
  VT_ASSIGN_OR_RETURN(std::optional<std::string> key, registry->resolveValidator(ref, location));
  if (!key) {
    // A name of the document's "$defs"; a text that cannot be such a name finds nothing.
    auto defs = registry->resolveValidator("#/$defs/" + ref, location);
    if (defs.ok()) key = *defs;
  }
  if (!key) {
    // Either branch yields a temporary string, and the const reference keeps it alive until the
    // block ends.
    const std::string& base =
        location.locationIdStack.empty() ? std::string() : location.locationIdStack.back()->baseUrl;
    return Error(core::Sprintf("cannot find validator for baseUrl: %s, ref: %s", base, ref));
  }
  // Judge looks the target up by this key each time, so the entry has to outlast GarbageCollect.
  registry->AddReferenceKey(*key);
  resolvedReferenceUrl = *key;
  // Recorded before the target resolves, so a schema that refers to itself resolves once. The
  // target is resolved by the collection after this returns: a long chain of references must not
  // become as deep a recursion.
  registry->DeferResolve(registry->Find(*key));
  return Error();
}

std::string referenceValidator::String() const {
  std::string where = "{";
  for (const auto& id : location.locationIdStack) where += id->baseUrl + " ";
  where += "/" + [&] {
    std::string p;
    for (size_t i = 0; i < location.absolutePath.size(); ++i) {
      if (i > 0) p += "/";
      p += location.absolutePath[i];
    }
    return p;
  }() + "}";
  return core::Sprintf("ReferenceValidator: Location: %v, ref: %s", where, ref);
}

const Validator* ValidatorCollection::Find(std::string_view key) const {
  auto it = validators_.find(absl::string_view(key.data(), key.size()));
  return it == validators_.end() ? nullptr : it->second;
}

// Drops map entries whose key is not in referenceKeys_. It has to follow the resolving of
// references, which still searches the whole map for targets.
void ValidatorCollection::GarbageCollect() {
  for (auto it = validators_.begin(); it != validators_.end();) {
    if (!referenceKeys_.contains(it->first)) {
      // The iterator moves on first, because erasing invalidates the position it is given.
      validators_.erase(it++);
    } else {
      ++it;
    }
  }
}

}  // namespace vt::schemaregistry::jsonschemavalidator
