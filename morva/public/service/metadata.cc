/*
 * Lets plug-ins select message metadata by key with filters read from their configuration. The
 * field constructors declare the config block, the Field functions read that block back into a
 * filter, and matching and walking are passed on to the internal filter it wraps. A filter object
 * that was never built from a config has nothing to wrap: it matches no key, and its walks succeed
 * without calling the callback.
 */
#include "morva/public/service/metadata.h"

#include <utility>

#include "morva/internal/metadata/filter.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::service {

using vt::core::Error;
using vt::core::Result;

struct MetadataFilter::Impl {
  metadata::IncludeFilter f;
};

struct MetadataExcludeFilter::Impl {
  metadata::ExcludeFilter f;
};

// True both for a filter never built from a config and for one whose config set nothing.
bool MetadataFilter::IsEmpty() const { return !impl_ || !impl_->f.IsSet(); }

bool MetadataFilter::Match(std::string_view key) const { return impl_ && impl_->f.Match(key); }

Error MetadataFilter::Walk(const Message& m, const MetaWalkFn& fn) const {
  if (!impl_) return Error();
  return impl_->f.IterStr(PartOf(m),
                          [&](std::string_view k, const std::string& v) { return fn(k, v); });
}

// Values reach fn in their stored type, wrapped as public values, whereas Walk hands them over as
// text.
Error MetadataFilter::WalkMut(const Message& m, const MetaWalkMutFn& fn) const {
  if (!impl_) return Error();
  return impl_->f.Iter(
      PartOf(m), [&](std::string_view k, const value::Value& v) { return fn(k, WrapValue(v)); });
}

// Without a wrapped filter this is false for every key, so a default exclude filter does not let
// everything through.
bool MetadataExcludeFilter::Match(std::string_view key) const {
  return impl_ && impl_->f.Match(key);
}

Error MetadataExcludeFilter::Walk(const Message& m, const MetaWalkFn& fn) const {
  if (!impl_) return Error();
  return impl_->f.IterStr(PartOf(m),
                          [&](std::string_view k, const std::string& v) { return fn(k, v); });
}

Error MetadataExcludeFilter::WalkMut(const Message& m, const MetaWalkMutFn& fn) const {
  if (!impl_) return Error();
  return impl_->f.Iter(
      PartOf(m), [&](std::string_view k, const value::Value& v) { return fn(k, WrapValue(v)); });
}

namespace {

ConfigField ObjectOf(std::string name, docs::FieldSpecs children) {
  ConfigField f = MakeField(std::move(name), docs::FieldTypeObject, docs::KindScalar);
  // MakeField takes no children, so they are put directly on the internal field spec.
  f.impl()->f.Children = std::move(children);
  return f;
}

// The block at path as read by its fields' defaults: a key not written is an empty list.
Result<std::vector<std::string>> ListOrEmpty(const ParsedConfig& block, const std::string& key) {
  // Checked first so that only a key that was written is read; an error from reading it is passed
  // on, not taken for an empty list.
  if (!block.Contains({key})) return std::vector<std::string>();
  return block.FieldStringList({key});
}

Error NotFound(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  return vt::core::Errorf("field '%v' was not found in the config",
                          conf.impl()->pc.FullDotPath(path));
}

}  // namespace

ConfigField NewMetadataFilterField(std::string name) {
  return ObjectOf(std::move(name), metadata::IncludeFilterDocs());
}

ConfigField NewMetadataExcludeFilterField(std::string name) {
  return ObjectOf(std::move(name), metadata::ExcludeFilterFields());
}

Result<MetadataFilter> FieldMetadataFilter(const ParsedConfig& conf,
                                           const ParsedConfig::Path& path) {
  // A missing block is an error, while a missing list inside the block is merely empty.
  if (!conf.Contains(path)) return NotFound(conf, path);
  ParsedConfig block = conf.Namespace(path);
  metadata::IncludeFilterConfig c;
  VT_ASSIGN_OR_RETURN(c.IncludePrefixes, ListOrEmpty(block, "include_prefixes"));
  VT_ASSIGN_OR_RETURN(c.IncludePatterns, ListOrEmpty(block, "include_patterns"));
  // The macro returns early on an error, here and for the lists above, so a MetadataFilter is only
  // made around a filter that was built successfully.
  VT_ASSIGN_OR_RETURN(metadata::IncludeFilter f, c.CreateFilter());
  return MetadataFilter(std::make_shared<const MetadataFilter::Impl>(MetadataFilter::Impl{f}));
}

Result<MetadataExcludeFilter> FieldMetadataExcludeFilter(const ParsedConfig& conf,
                                                         const ParsedConfig::Path& path) {
  if (!conf.Contains(path)) return NotFound(conf, path);
  ParsedConfig block = conf.Namespace(path);
  metadata::ExcludeFilterConfig c;
  // The exclude block has prefixes only; there is no pattern list to read.
  VT_ASSIGN_OR_RETURN(c.ExcludePrefixes, ListOrEmpty(block, "exclude_prefixes"));
  VT_ASSIGN_OR_RETURN(metadata::ExcludeFilter f, c.Filter());
  return MetadataExcludeFilter(
      std::make_shared<const MetadataExcludeFilter::Impl>(MetadataExcludeFilter::Impl{f}));
}

}  // namespace morva::pub::service
