#pragma once

// The grammar, as the rest of the engine reaches it. Environments and the dynamic mapping method
// parse only through this interface; the parser package installs its implementation once, at
// start-up, before any mapping is parsed.

#include <memory>
#include <string_view>

#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::tarquish::field {
// An interpolated string: static text and embedded queries (defined with the grammar).
class Expression;
}  // namespace morva::tarquish::field

namespace morva::tarquish::parser {

class Grammar {
 public:
  virtual ~Grammar() = default;

  // The executor of a mapping text (a statement list, a bare query or a single root import),
  // parsed with ctx. A failure is a core::Error whose payload is the parse Error record
  // (core::As<parser::Error>), whose text is the record's plain message. The grammar bounds what
  // text it accepts (nesting, steps, size), whoever supplies it.
  virtual vt::core::Result<mapping::ExecutorPtr> ParseMapping(const Context& ctx,
                                                              std::string_view text) const = 0;
  // The expression of an interpolated string, failing in the same form.
  virtual vt::core::Result<std::shared_ptr<const field::Expression>> ParseField(
      const Context& ctx, std::string_view text) const = 0;

  // The file importers live with the grammar: one reading the file system, rooted at the working
  // directory when it is called, and one reading through fn, rooted at ".".
  virtual ImporterPtr NewOSImporter() const = 0;
  virtual ImporterPtr NewCustomImporter(ReadFn fn) const = 0;
};

// Installs the grammar; once per process, before any parse. A second installation fails.
vt::core::Error InstallGrammar(std::shared_ptr<const Grammar> grammar);
// The installed grammar, or nullptr before InstallGrammar.
const Grammar* InstalledGrammar();
// "no tarquish grammar is installed": what parsing and file imports give before installation.
const vt::core::Error& ErrNoGrammar();

}  // namespace morva::tarquish::parser
