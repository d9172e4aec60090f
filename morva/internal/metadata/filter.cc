/*
 * Picks metadata entries by key and hands them to a callback. Both filters go through the same
 * walk templates, which ask the filter's Match about each key, so Match alone decides what passes.
 * The two walks differ only in whether the callback gets the value or its text. Filters are filled
 * in by their configuration structs, which compile patterns once, ahead of any matching.
 */
#include "morva/internal/metadata/filter.h"

#include <re2/re2.h>

#include "pkg/core/sprintf.h"

namespace morva::metadata {
namespace {

// An empty prefix matches every key, since every string starts with it; an empty list matches
// none.
bool HasAnyPrefix(std::string_view key, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

// A key that does not match returns an empty error, which lets the walk go on; fn's own error is
// handed back unchanged to end it.
template <class Filter>
vt::core::Error WalkMatching(const Filter& f, const message::Part& p, IterFn fn) {
  return p.MetaIterMut([&](std::string_view k, const value::Value& v) -> vt::core::Error {
    if (!f.Match(k)) return {};
    return fn(k, v);
  });
}

// The text is made after the match, so skipped entries cost no conversion.
template <class Filter>
vt::core::Error WalkMatchingStr(const Filter& f, const message::Part& p, IterStrFn fn) {
  return p.MetaIterMut([&](std::string_view k, const value::Value& v) -> vt::core::Error {
    if (!f.Match(k)) return {};
    return fn(k, message::MetaToString(v));
  });
}

value::Value Strings(std::initializer_list<const char*> items) {
  value::Array a;
  for (const char* s : items) a.push_back(value::Value::String(s));
  return value::Value::MakeArray(std::move(a));
}

}  // namespace

// Prefixes are tried first, so the regular expressions run only for keys that no prefix accepts.
bool IncludeFilter::Match(std::string_view key) const {
  if (HasAnyPrefix(key, prefixes_)) return true;
  for (const auto& re : patterns_) {
    if (RE2::PartialMatch(key, *re)) return true;
  }
  return false;
}

vt::core::Error IncludeFilter::Iter(const message::Part& p, IterFn fn) const {
  return WalkMatching(*this, p, fn);
}

vt::core::Error IncludeFilter::IterStr(const message::Part& p, IterStrFn fn) const {
  return WalkMatchingStr(*this, p, fn);
}

bool ExcludeFilter::Match(std::string_view key) const { return !HasAnyPrefix(key, prefixes_); }

vt::core::Error ExcludeFilter::Iter(const message::Part& p, IterFn fn) const {
  return WalkMatching(*this, p, fn);
}

vt::core::Error ExcludeFilter::IterStr(const message::Part& p, IterStrFn fn) const {
  return WalkMatchingStr(*this, p, fn);
}

vt::core::Result<IncludeFilter> IncludeFilterConfig::CreateFilter() const {
  IncludeFilter f;
  f.prefixes_ = IncludePrefixes;
  RE2::Options opts;
  // RE2 logs patterns it cannot parse by default; here the failure goes to the caller as an error
  // instead.
  opts.set_log_errors(false);
  for (const std::string& pattern : IncludePatterns) {
    // An RE2 object cannot be copied, so shared pointers keep the filter copyable, and its copies
    // use the same compiled patterns.
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (!re->ok()) {
      return vt::core::Errorf("failed to compile regexp %q: %s", pattern, re->error());
    }
    f.patterns_.push_back(std::move(re));
  }
  return f;
}

// Nothing here can fail, and with no prefixes the filter passes every key.
vt::core::Result<ExcludeFilter> ExcludeFilterConfig::Filter() const {
  ExcludeFilter f;
  f.prefixes_ = ExcludePrefixes;
  return f;
}

docs::FieldSpecs IncludeFilterDocs() {
  return {
      docs::FieldString("include_prefixes",
                        "Provide a list of explicit metadata key prefixes to match against.",
                        {Strings({"foo_", "bar_"}), Strings({"kafka_"}), Strings({"content-"})})
          .Array()
          .HasDefault(value::Value::MakeArray()),
      docs::FieldString("include_patterns",
                        "Provide a list of explicit metadata key regular expression (re2) patterns "
                        "to match against.",
                        {Strings({".*"}), Strings({"_timestamp_unix$"})})
          .Array()
          .HasDefault(value::Value::MakeArray()),
  };
}

docs::FieldSpecs ExcludeFilterFields() {
  return {
      docs::FieldString("exclude_prefixes",
                        "Provide a list of explicit metadata key prefixes to be excluded when "
                        "adding metadata to sent messages.")
          .Array()
          .HasDefault(value::Value::MakeArray()),
  };
}

}  // namespace morva::metadata
