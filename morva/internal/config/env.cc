#include "morva/internal/config/env.h"

#include <re2/re2.h>

#include <memory>
#include <new>
#include <utility>

#include "pkg/core/sprintf.h"

namespace morva::config {
namespace {

using vt::core::Errorf;

// Both patterns read the text as bytes (Latin-1), so any byte other than "}" may stand in a
// default, valid UTF-8 or not.
RE2::Options BytePatterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// "${", a name, optionally ":" and a default whose items are a nested "${...}" or one character
// other than "}", then "}". The nested form is tried first, so a default may hold one level of
// reference with its closing brace.
const RE2& ReferencePattern() {
  static const RE2 re(R"(\$\{[0-9A-Za-z_.]+(:((\$\{[^}]+\})|[^}])*)?\})", BytePatterns());
  return re;
}

// A reference written with doubled braces, "${{" ... "}}"; group 1 is the inner braced text.
const RE2& EscapedPattern() {
  static const RE2 re(R"(\$\{(\{[0-9A-Za-z_.]+(:((\$\{[^}]+\})|[^}])*)?\})\})", BytePatterns());
  return re;
}

// Builds the result, charging every byte against the output limit.
class Output {
 public:
  explicit Output(size_t limit) : limit_(limit) {}

  vt::core::Error Append(std::string_view s) {
    if (s.size() > limit_ - out_.size()) {
      return Errorf("environment interpolation: the result exceeds the limit of %d bytes", limit_);
    }
    out_.append(s);
    return {};
  }
  std::string Take() { return std::move(out_); }

 private:
  size_t limit_;
  std::string out_;
};

// The text of one matched reference, from "${" to the final "}".
std::string Replacement(std::string_view ref, const EnvLookup& lookup,
                        std::vector<std::string>* missing) {
  const std::string_view body = ref.substr(2, ref.size() - 3);
  const size_t colon = body.find(':');
  std::string value;
  if (colon == std::string_view::npos) {
    std::optional<std::string> v = lookup(body);
    if (v) {
      value = std::move(*v);
    } else {
      missing->emplace_back(body);
    }
  } else {
    std::optional<std::string> v = lookup(body.substr(0, colon));
    if (v && !v->empty()) {
      value = std::move(*v);
    } else {
      value = std::string(body.substr(colon + 1));
    }
  }
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One left-to-right pass over text: each non-overlapping match of re is replaced by what
// `replace` gives for it (the whole match and its first group); the rest is copied.
template <class F>
vt::core::Result<std::string> ReplaceAll(std::string_view text, const RE2& re, size_t limit,
                                         F replace) {
  Output out(limit);
  size_t pos = 0;
  re2::StringPiece m[2];
  while (pos < text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                       RE2::UNANCHORED, m, 2)) {
    const size_t at = static_cast<size_t>(m[0].data() - text.data());
    if (auto e = out.Append(text.substr(pos, at - pos))) return e;
    const std::string_view whole(m[0].data(), m[0].size());
    const std::string_view group(m[1].data(), m[1].size());
    if (auto e = out.Append(replace(whole, group))) return e;
    pos = at + m[0].size();
  }
  if (auto e = out.Append(text.substr(pos))) return e;
  return out.Take();
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ' ';
    s += names[i];
  }
  return s + "]";
}

}  // namespace

const ErrMissingEnvVars* MissingEnvVars(const vt::core::Error& err) {
  return vt::core::As<ErrMissingEnvVars>(err);
}

vt::core::Result<std::string> ReplaceEnvVariables(std::string_view input, const EnvLookup& lookup,
                                                  const EnvLimits& limits) {
  if (input.size() > limits.max_input_bytes) {
    return Errorf("environment interpolation: the text of %d bytes exceeds the limit of %d bytes",
                  input.size(), limits.max_input_bytes);
  }
  try {
    std::vector<std::string> missing;
    auto replaced = ReplaceAll(
        input, ReferencePattern(), limits.max_output_bytes,
        [&](std::string_view ref, std::string_view) { return Replacement(ref, lookup, &missing); });
    if (!replaced.ok()) return replaced.error();
    auto unescaped = ReplaceAll(
        *replaced, EscapedPattern(), limits.max_output_bytes,
        [](std::string_view, std::string_view inner) { return "$" + std::string(inner); });
    if (!unescaped.ok()) return unescaped.error();
    if (missing.empty()) return std::move(*unescaped);
    auto record = std::make_shared<ErrMissingEnvVars>();
    std::string text = "required environment variables were not set: " + JoinNames(missing);
    record->Variables = std::move(missing);
    record->BestAttempt = std::move(*unescaped);
    return vt::core::Error::WithPayload(std::move(text), std::move(record));
  } catch (const std::bad_alloc&) {
    return vt::core::Error("environment interpolation: out of memory");
  }
}

}  // namespace morva::config
