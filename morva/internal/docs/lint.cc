#include "morva/internal/docs/lint.h"

#include <memory>
#include <utility>

#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Kind;
using value::Value;

Lint MakeLint(int line, int column, LintLevel level, LintType type, std::string what) {
  Lint l;
  l.Line = line;
  l.Column = column;
  l.Level = level;
  l.Type = type;
  l.What = std::move(what);
  return l;
}

std::vector<Lint> LintParse(LintContext& ctx, int line, int column, const Value& v,
                            bool interpolation) {
  if (!v.is(Kind::kString) || v.str().empty() || !ctx.conf.TarquishEnv) return {};
  const std::string_view text = v.str().view();
  vt::core::Error err = interpolation ? ctx.conf.TarquishEnv->ParseInterpolation(text)
                                      : ctx.conf.TarquishEnv->ParseMapping(text);
  if (!err) return {};
  if (const auto* pe = vt::core::As<MappingParseError>(err)) {
    return {MakeLint(line + pe->Line - 1, column + pe->Column, LintError, LintBadTarquish,
                     pe->Message)};
  }
  return {MakeLint(line, 1, LintError, LintBadTarquish, err.message())};
}

}  // namespace

std::string Lint::Text() const { return vt::core::Sprintf("(%v,%v) %v", Line, Column, What); }

vt::core::Error Lint::ToError() const {
  return vt::core::Error::WithPayload(Text(), std::make_shared<const Lint>(*this));
}

Lint NewLintError(int line, LintType type, const vt::core::Error& err) {
  if (const Lint* l = vt::core::As<Lint>(err)) return *l;
  return MakeLint(line, 1, LintError, type, err.message());
}

Lint NewLintWarning(int line, LintType type, std::string what) {
  return MakeLint(line, 1, LintWarning, type, std::move(what));
}

LintConfig NewLintConfig(const Provider* provider, std::shared_ptr<const MappingLanguage> env) {
  LintConfig c;
  c.DocsProvider = provider;
  c.TarquishEnv = std::move(env);
  return c;
}

LintContext NewLintContext(LintConfig conf) {
  LintContext ctx;
  ctx.conf = std::move(conf);
  return ctx;
}

std::vector<Lint> lintsFromAny(int line, const Value& v) {
  std::vector<Lint> out;
  switch (v.kind()) {
    case Kind::kString:
      if (!v.str().empty()) out.push_back(MakeLint(line, 1, LintError, LintCustom, v.str().str()));
      break;
    case Kind::kArray:
      for (const Value& e : v.array()) {
        std::vector<Lint> more = lintsFromAny(line, e);
        out.insert(out.end(), more.begin(), more.end());
      }
      break;
    case Kind::kObject: {
      const value::Object& o = v.object();
      LintType type = LintCustom;
      if (auto t = o.find(std::string_view("type")); t != o.end()) {
        const Value& tv = t->second;
        if (tv.is(Kind::kInt)) type = static_cast<LintType>(tv.int_value());
        if (tv.is(Kind::kUint)) type = static_cast<LintType>(tv.uint_value());
        if (tv.is(Kind::kNumber) && tv.number_form() == value::NumberForm::kInteger) {
          type = static_cast<LintType>(tv.number_int());
        }
      }
      std::string what;
      if (auto w = o.find(std::string_view("what")); w != o.end() && w->second.is(Kind::kString)) {
        what = w->second.str().str();
      }
      out.push_back(MakeLint(line, 1, LintError, type, std::move(what)));
      break;
    }
    default:
      break;
  }
  return out;
}

std::vector<Lint> LintTarquishMapping(LintContext& ctx, int line, int column, const Value& v) {
  return LintParse(ctx, line, column, v, false);
}

std::vector<Lint> LintTarquishField(LintContext& ctx, int line, int column, const Value& v) {
  return LintParse(ctx, line, column, v, true);
}

}  // namespace morva::docs
