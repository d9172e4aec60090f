#include "morva/internal/docs/mapping_language.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/value/type.h"
#include "morva/public/tarquish/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Value;

pub::tarquish::EnvironmentPtr PureEnvironment() {
  return pub::tarquish::GlobalEnvironment()->OnlyPure();
}

// A parse failure with its position within the text, for lints that point into the file.
vt::core::Error Positioned(vt::core::Error err) {
  const auto* pe = vt::core::As<pub::tarquish::ParseError>(err);
  if (pe == nullptr) return err;
  auto out = std::make_shared<MappingParseError>();
  out->Line = static_cast<int>(pe->Line);
  out->Column = static_cast<int>(pe->Column);
  out->Message = pe->Text();
  return vt::core::Error::WithPayload(err.message(), std::move(out), err);
}

}  // namespace

std::shared_ptr<const TarquishLanguage> TarquishLanguage::Deactivated() {
  return std::make_shared<const TarquishLanguage>(
      pub::tarquish::GlobalEnvironment()->Deactivated());
}

vt::core::Error TarquishLanguage::ParseMapping(std::string_view text) const {
  auto exec = env_->Parse(text);
  return exec.ok() ? vt::core::Error() : Positioned(exec.error());
}

vt::core::Error TarquishLanguage::ParseInterpolation(std::string_view text) const {
  return Positioned(env_->CheckInterpolatedString(text));
}

vt::core::Result<LintFunc> TarquishLanguage::CompileLintMapping(std::string_view text) const {
  auto parsed = PureEnvironment()->Parse(text);
  if (!parsed.ok()) return parsed.error();
  std::shared_ptr<pub::tarquish::Executor> exec = *parsed;
  return LintFunc([exec](LintContext&, int line, int, const Value& v) -> std::vector<Lint> {
    Value root;
    if (vt::core::Error err = exec->Overlay(v, &root)) {
      if (vt::core::Is(err, pub::tarquish::ErrRootDeleted())) return {};
      return {NewLintError(line, LintCustom, vt::core::Error(err.message()))};
    }
    return lintsFromAny(line, root);
  });
}

namespace {

// Scrubbers are the specs' own text, a few distinct ones per process: each is parsed once and its
// executor, which only reads its program, is shared by every call.
vt::core::Result<std::shared_ptr<pub::tarquish::Executor>> CompiledScrubber(
    const std::string& text) {
  static std::mutex* mu = new std::mutex();
  static auto* cache = new std::map<std::string, std::shared_ptr<pub::tarquish::Executor>>();
  {
    std::lock_guard<std::mutex> lock(*mu);
    if (auto it = cache->find(text); it != cache->end()) return it->second;
  }
  auto parsed = PureEnvironment()->Parse(text);
  if (!parsed.ok()) return parsed.error();
  std::shared_ptr<pub::tarquish::Executor> exec = *parsed;
  std::lock_guard<std::mutex> lock(*mu);
  cache->emplace(text, exec);
  return exec;
}

}  // namespace

vt::core::Result<Value> ScrubValue(const FieldSpec& f, const Value& v) {
  if (f.Scrubber.empty()) return v;
  auto exec = CompiledScrubber(f.Scrubber);
  if (!exec.ok()) return vt::core::Errorf("scrubber mapping failed to parse: %w", exec.error());
  vt::core::Result<Value> r = (*exec)->Query(v);
  if (r.ok()) return r;
  if (vt::core::Is(r.error(), pub::tarquish::ErrRootDeleted())) return Value();
  // The mapping's own failure quotes the value it ran on, which is the secret: only its type is
  // told (the scrubbers read text, so any other type fails them).
  const value::Type t = value::ITypeOf(v);
  if (t == value::TString) return vt::core::Error("failed to scrub a secret field");
  return vt::core::Errorf("failed to scrub a secret field: expected string value, got %s", t);
}

}  // namespace morva::docs
