/*
 * Derives parser contexts by copying: each change copies the receiver, replaces one part and
 * returns the copy, while the function and method sets stay shared through their pointers. Calls
 * and imports are then forwarded to whatever the context holds. File importers come from the
 * installed grammar, which is looked up when GlobalContext or CustomImporter runs. A context made
 * before installation therefore keeps an importer that fails with ErrNoGrammar, even after a
 * grammar arrives.
 */
#include "morva/internal/tarquish/parser/context.h"

#include <utility>

#include "morva/internal/tarquish/parser/grammar.h"

namespace morva::tarquish::parser {

namespace {

// Holds no state, so re-rooting it at a file can hand back the shared instance; this is what keeps
// a refusal in force for nested imports.
class disabledImporter final : public Importer {
 public:
  vt::core::Result<std::string> Import(std::string_view) const override {
    return vt::core::Error(std::string(kImportsDisabled));
  }
  ImporterPtr RelativeToFile(std::string_view) const override { return NewDisabledImporter(); }
};

// Stands for the file importers until a grammar is installed.
class noGrammarImporter final : public Importer {
 public:
  vt::core::Result<std::string> Import(std::string_view) const override { return ErrNoGrammar(); }
  ImporterPtr RelativeToFile(std::string_view) const override {
    return std::make_shared<noGrammarImporter>();
  }
};

}  // namespace

ImporterPtr NewDisabledImporter() {
  // The pointer is never deleted, so the importer stays usable while other static objects are
  // being destroyed.
  static const auto* importer = new ImporterPtr(std::make_shared<disabledImporter>());
  return *importer;
}

Context Context::WithNamedContext(std::string name) const {
  Context c = *this;
  // The new node points at the receiver's list, which is shared and not copied. Pushing "y" onto a
  // context holding "x" gives y -> x, and the receiver still starts at x.
  c.namedContext_ =
      std::make_shared<const namedContext>(namedContext{std::move(name), namedContext_});
  return c;
}

bool Context::HasNamedContext(std::string_view name) const {
  // Walks from the innermost label outwards; a context without labels has a null head and gives
  // false.
  for (const namedContext* n = namedContext_.get(); n != nullptr; n = n->next.get()) {
    if (n->name == name) return true;
  }
  return false;
}

vt::core::Result<query::FunctionPtr> Context::InitFunction(
    std::string_view name, const query::ParsedParamsPtr& args) const {
  return Functions->Init(name, args);
}

vt::core::Result<query::FunctionPtr> Context::InitMethod(std::string_view name,
                                                         const query::FunctionPtr& target,
                                                         const query::ParsedParamsPtr& args) const {
  return Methods->Init(name, target, args);
}

Context Context::WithImporter(ImporterPtr importer) const {
  Context c = *this;
  c.importer_ = std::move(importer);
  return c;
}

Context Context::WithImporterRelativeToFile(std::string_view path) const {
  return WithImporter(importer_->RelativeToFile(path));
}

Context Context::Deactivated() const {
  Context c = *this;
  c.Functions = Functions->Deactivated();
  c.Methods = Methods->Deactivated();
  return c;
}

Context Context::CustomImporter(ReadFn fn) const {
  const Grammar* g = InstalledGrammar();
  if (g == nullptr) return WithImporter(std::make_shared<noGrammarImporter>());
  return WithImporter(g->NewCustomImporter(std::move(fn)));
}

Context Context::DisabledImports() const { return WithImporter(NewDisabledImporter()); }

vt::core::Result<std::string> Context::ImportFile(std::string_view name) const {
  return importer_->Import(name);
}

Context GlobalContext() {
  const Grammar* g = InstalledGrammar();
  ImporterPtr importer =
      g != nullptr ? g->NewOSImporter() : ImporterPtr(std::make_shared<noGrammarImporter>());
  return Context(query::AllFunctions(), query::AllMethods(), std::move(importer));
}

}  // namespace morva::tarquish::parser
