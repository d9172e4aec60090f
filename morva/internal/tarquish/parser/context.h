#pragma once

// The parser context: what the grammar parses a mapping with. It names the function and method
// sets that calls are built from, the lambda labels in scope and the importer through which an
// import statement reads another mapping file. A context is a small value; every change gives a
// new one, so the grammar can narrow it for one sub-expression without touching its neighbours.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/tarquish/query/params.h"
#include "morva/internal/tarquish/query/registry.h"
#include "pkg/core/result.h"

namespace morva::tarquish::parser {

// Reads imported mapping files. Importers never change once made.
class Importer {
 public:
  virtual ~Importer() = default;
  // The bytes of the file at path (relative paths resolve against the importer's root).
  virtual vt::core::Result<std::string> Import(std::string_view path) const = 0;
  // The importer for imports made from inside the file at file_path.
  virtual std::shared_ptr<const Importer> RelativeToFile(std::string_view file_path) const = 0;
};
using ImporterPtr = std::shared_ptr<const Importer>;

// Reads a file for a custom importer.
using ReadFn = std::function<vt::core::Result<std::string>(std::string_view path)>;

// Refuses every import with "imports are disabled in this context", also inside imported files.
ImporterPtr NewDisabledImporter();
// The text of the disabled importer's refusal.
inline constexpr std::string_view kImportsDisabled = "imports are disabled in this context";

class Context {
 public:
  Context(std::shared_ptr<query::FunctionSet> functions, std::shared_ptr<query::MethodSet> methods,
          ImporterPtr importer)
      : Functions(std::move(functions)),
        Methods(std::move(methods)),
        importer_(std::move(importer)) {}

  std::shared_ptr<query::FunctionSet> Functions;
  std::shared_ptr<query::MethodSet> Methods;

  // A context with name as its innermost lambda label (repeats are kept).
  Context WithNamedContext(std::string name) const;
  bool HasNamedContext(std::string_view name) const;

  vt::core::Result<query::FunctionPtr> InitFunction(std::string_view name,
                                                    const query::ParsedParamsPtr& args) const;
  vt::core::Result<query::FunctionPtr> InitMethod(std::string_view name,
                                                  const query::FunctionPtr& target,
                                                  const query::ParsedParamsPtr& args) const;

  Context WithImporter(ImporterPtr importer) const;
  Context WithImporterRelativeToFile(std::string_view path) const;
  // Sets sharing this context's tables whose calls fail when run; this context is unchanged.
  Context Deactivated() const;
  // A custom importer reading through fn, rooted at ".".
  Context CustomImporter(ReadFn fn) const;
  Context DisabledImports() const;
  vt::core::Result<std::string> ImportFile(std::string_view name) const;

  const ImporterPtr& importer() const { return importer_; }
  // Identifies the lambda labels in scope: contexts with the same labels, pushed the same way,
  // give the same key.
  const void* LabelsKey() const { return namedContext_.get(); }

 private:
  struct namedContext {
    std::string name;
    std::shared_ptr<const namedContext> next;
  };
  std::shared_ptr<const namedContext> namedContext_;
  ImporterPtr importer_;
};

// The process-wide sets, no labels, and a file importer rooted at the working directory now.
Context GlobalContext();

}  // namespace morva::tarquish::parser
