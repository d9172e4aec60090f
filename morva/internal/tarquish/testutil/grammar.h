#pragma once

// A grammar for tests: a few fixed mapping texts, each built into a tree through the builder and
// the context it is given (so function and method names resolve through that context's sets, and
// restriction, deactivation and sealing are exercised for real). Any other text fails to parse at
// its first character, expecting "test mapping". A failed call is a fatal parse failure at the end
// of the text whose cause is the registry's error; an import reads through the context's importer.
//
// Texts (one statement per line):
//   root = 5
//   root.foo = this.foo.uppercase()
//   root.foo = this.foo.capitalize()
//   root.body = this.body.tarquish(this.mapping)
//   root = this.tarquish(this.mapping)
//   root = content()
//   root = impure_now()
//   root = deleted()
//   root = batch_size()
//   root = late_fn()
//   root = this
//   # nothing                                  (no statements)
//   root.a = 1\nroot.foo = this.foo.uppercase()
//   root = this.tarquish("root = 1")
//   root = @topic
//   meta topic = "x"
//   root = $x | "unset"\nlet x = "set"
//   import "lib.tq"
//   root.a = 1\nroot.b = 2\nroot.c = )        (fails on line 3 at ")", expecting "query")
//   map foo {\n  root = this.apply("foo")\n}\nroot = this.apply("foo")
//   map foo {\n  root = this.apply("foo")\n}\nroot = this.foo
// Fields: "${! this.foo }" and plain text parse; "${! this.foo" fails, expecting "end of
// interpolation".

#include <memory>
#include <string>

#include "morva/internal/tarquish/parser/grammar.h"

namespace morva::tarquish::testutil {

class TestGrammar final : public parser::Grammar {
 public:
  vt::core::Result<mapping::ExecutorPtr> ParseMapping(const parser::Context& ctx,
                                                      std::string_view text) const override;
  vt::core::Result<std::shared_ptr<const field::Expression>> ParseField(
      const parser::Context& ctx, std::string_view text) const override;
  // Reads files with std::ifstream, relative paths against the working directory of the moment.
  parser::ImporterPtr NewOSImporter() const override;
  // Hands paths to fn as they are, prefixed by the root given to RelativeToFile.
  parser::ImporterPtr NewCustomImporter(parser::ReadFn fn) const override;
};

// Installs a TestGrammar (once per process; later calls do nothing).
void InstallTestGrammar();

}  // namespace morva::tarquish::testutil
