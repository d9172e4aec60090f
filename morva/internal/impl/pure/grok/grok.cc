/*
 * Turns a grok expression into one RE2 regular expression and reads typed fields out of text with
 * it. Compiler::New fills the pattern library once, and from then on the compiler is handed out as
 * const. Compile lets Expansion replace each reference, recursively, by a group holding its
 * definition, has RE2 compile the result, and then ties every capture to its RE2 group number. The
 * Expression it returns owns the regex and that capture list; Parse runs one match and converts
 * the captured text by type.
 */
#include "morva/internal/impl/pure/grok/grok.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "re2/re2.h"

namespace morva::impl::pure::grok {

namespace {

using vt::core::Error;
using vt::core::Result;

// Leaves out ':' and '}', since Expand splits a reference at the first and ends it at the second.
bool IsPatternNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// One expansion: the text built so far, the captures it declared and the chain of patterns
// being expanded (to refuse cycles).
struct Expansion {
  const std::map<std::string, std::string, std::less<>>& library;
  bool named_only;
  std::string out;
  std::vector<Capture> caps;
  std::vector<std::string> chain;
  // Numbers the generated group names only. RE2 counts plain parentheses too, so in "(a)%{WORD:w}"
  // the name grok0 belongs to RE2 group 2; Compile swaps in the real index.
  int next_group = 0;

  // All output passes through here and is measured before it is added, so definitions that double
  // at each level stop at the bound.
  Error Append(std::string_view s) {
    if (out.size() + s.size() > kMaxExpandedBytes) {
      return Error(absl::StrCat("grok expression expands past ", kMaxExpandedBytes, " bytes"));
    }
    out.append(s);
    return Error();
  }

  // Copies plain text and wraps each definition in a group, recursing into it: "%{INT:n}" becomes
  // "(?P<grok0>(?:[+-]?[0-9]+))". After an error the chain and the text stay half built, so the
  // Expansion must be dropped.
  Error Expand(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      size_t ref = text.find("%{", i);
      if (ref == std::string_view::npos) return Append(text.substr(i));
      size_t end = text.find('}', ref + 2);
      if (end == std::string_view::npos) return Append(text.substr(i));
      VT_RETURN_IF_ERROR(Append(text.substr(i, ref - i)));
      i = end + 1;
      std::string_view inner = text.substr(ref + 2, end - ref - 2);
      std::string_view name = inner;
      std::string_view field;
      std::string_view type;
      bool has_field = false;
      if (size_t c = inner.find(':'); c != std::string_view::npos) {
        name = inner.substr(0, c);
        field = inner.substr(c + 1);
        has_field = true;
        if (size_t t = field.find(':'); t != std::string_view::npos) {
          type = field.substr(t + 1);
          field = field.substr(0, t);
        }
      }
      auto it = library.find(name);
      if (it == library.end()) return Error("no pattern found for %{" + std::string(name) + "}");
      // Only patterns still open count, so "%{THING} %{THING}" is no cycle.
      for (const std::string& open : chain) {
        if (open == name) {
          std::vector<std::string> loop(chain.begin(), chain.end());
          loop.emplace_back(name);
          auto first = std::find(loop.begin(), loop.end(), name);
          return Error(
              absl::StrCat("pattern reference cycle: ", absl::StrJoin(first, loop.end(), " -> ")));
        }
      }
      if (chain.size() >= kMaxReferenceDepth) {
        return Error("pattern references nested deeper than " + std::to_string(kMaxReferenceDepth));
      }
      bool capture = has_field || !named_only;
      if (capture) {
        Capture cap;
        cap.field = has_field ? std::string(field) : std::string(name);
        cap.type = std::string(type);
        cap.group = next_group++;
        // Field names cannot serve as group names: RE2 refuses duplicates, while a field may
        // repeat, and a field such as "a.b" is no legal group name.
        VT_RETURN_IF_ERROR(Append(absl::StrCat("(?P<grok", cap.group, ">")));
        caps.push_back(std::move(cap));
      } else {
        // Without a capture the group is still needed: it keeps a definition's alternatives
        // together and lets a following "?" apply to the whole of it.
        VT_RETURN_IF_ERROR(Append("(?:"));
      }
      chain.emplace_back(name);
      VT_RETURN_IF_ERROR(Expand(it->second));
      chain.pop_back();
      VT_RETURN_IF_ERROR(Append(")"));
    }
    return Error();
  }
};

// The text must not be empty, because the int branch reads its first character; Parse handles
// empty captures itself.
Result<value::Value> Convert(std::string_view text, const std::string& type) {
  if (type.empty() || type == "string") return value::Value::String(text);
  if (type == "int") {
    int64_t i = 0;
    const char* end = text.data() + text.size();
    // from_chars accepts a leading minus but no plus, so "+7" is read from the 7.
    const char* from = text.data() + (text.front() == '+' ? 1 : 0);
    std::from_chars_result r = std::from_chars(from, end, i);
    if (r.ec != std::errc() || r.ptr != end) {
      return Error("the value " + std::string(text) + " cannot be converted to int");
    }
    return value::Value::Int(i);
  }
  if (type == "float") {
    std::string copy(text);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success.
    errno = 0;
    double f = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || errno == ERANGE) {
      return Error("the value " + copy + " cannot be converted to float");
    }
    return value::Value::Float(f);
  }
  return Error("ERROR the value " + std::string(text) + " cannot be converted to " + type +
               ". Must be int, float, string or empty");
}

}  // namespace

Expression::Expression(std::string expanded, std::unique_ptr<re2::RE2> re,
                       std::vector<Capture> caps, bool remove_empty)
    : expanded_(std::move(expanded)),
      re_(std::move(re)),
      caps_(std::move(caps)),
      remove_empty_(remove_empty) {}

// Defined here because the header only declares re2::RE2, and the unique_ptr needs the complete
// type to delete it.
Expression::~Expression() = default;

Result<std::vector<std::pair<std::string, value::Value>>> Expression::Parse(
    std::string_view text) const {
  std::vector<std::pair<std::string, value::Value>> out;
  const int n = re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                  groups.data(), n + 1)) {
    // No match is a success with no fields, which looks the same to the caller as a match whose
    // captures were all empty and removed.
    return out;
  }
  for (const Capture& cap : caps_) {
    const re2::StringPiece& got = groups[static_cast<size_t>(cap.group)];
    std::string_view s(got.data() == nullptr ? "" : got.data(), got.size());
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == cap.field; });
    if (s.empty()) {
      // Here an empty later capture leaves an earlier value of the same field alone; when empties
      // are kept, it overwrites that value with "", whatever the type.
      if (remove_empty_) continue;
      value::Value empty = value::Value::String("");
      if (same != out.end()) {
        same->second = std::move(empty);
      } else {
        out.emplace_back(cap.field, std::move(empty));
      }
      continue;
    }
    VT_ASSIGN_OR_RETURN(value::Value v, Convert(s, cap.type));
    if (same != out.end()) {
      same->second = std::move(v);
    } else {
      out.emplace_back(cap.field, std::move(v));
    }
  }
  return out;
}

Result<std::shared_ptr<const Compiler>> Compiler::New(Options opts) {
  std::shared_ptr<Compiler> c(new Compiler(std::move(opts)));
  if (!c->opts_.skip_default_patterns) {
    for (const auto& [name, def] : DefaultPatterns()) c->library_.emplace(name, def);
  }
  for (const auto& [name, def] : c->opts_.patterns) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsPatternNameChar)) {
      return Error(absl::StrCat("invalid pattern name '", name, "'"));
    }
    c->library_.emplace(name, def);  // a default of the same name stays
  }
  return std::shared_ptr<const Compiler>(std::move(c));
}

Result<std::shared_ptr<const Expression>> Compiler::Compile(std::string_view expr) const {
  Expansion ex{library_, opts_.named_captures_only, {}, {}, {}, 0};
  VT_RETURN_IF_ERROR(ex.Expand(expr));
  re2::RE2::Options ro;
  ro.set_log_errors(false);
  ro.set_max_mem(kRegexMemoryBudget);
  auto re = std::make_unique<re2::RE2>(ex.out, ro);
  if (!re->ok()) return Error(re->error());
  // The references' groups, and every group the expression or a definition names itself, in
  // the order they open, so that a later capture of a name replaces an earlier one.
  const std::map<std::string, int>& named = re->NamedCapturingGroups();
  std::vector<Capture> caps;
  std::set<std::string_view> ours;
  for (Capture& cap : ex.caps) {
    auto g = named.find(absl::StrCat("grok", cap.group));
    // RE2 may not see the generated text as a group, for example between \Q and \E; such a
    // reference captures nothing.
    if (g == named.end()) continue;
    // Views the key inside RE2's own map; a view of the string built for the lookup would dangle.
    ours.insert(g->first);
    cap.group = g->second;
    caps.push_back(std::move(cap));
  }
  for (const auto& [name, index] : named) {
    if (!ours.contains(name)) caps.push_back(Capture{name, "", index});
  }
  std::sort(caps.begin(), caps.end(),
            [](const Capture& a, const Capture& b) { return a.group < b.group; });
  return std::shared_ptr<const Expression>(std::make_shared<Expression>(
      std::move(ex.out), std::move(re), std::move(caps), opts_.remove_empty_values));
}

}  // namespace morva::impl::pure::grok
