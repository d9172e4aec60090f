/*
 * Matches a mapping text as a whole against a fixed table instead of tokenising it. ParseMapping
 * converts the text to runes, looks it up in Table and runs the Build stored there, which
 * assembles an executor. Names are resolved while that Build runs, through the context of the
 * call, so one text can parse in one context and fail in another. Statements and errors carry
 * ranges of the same rune buffer, from which positions are counted. The two importers serve
 * contexts that read imported files, one from disk and one through a callback.
 */
#include "morva/internal/tarquish/testutil/grammar.h"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "morva/internal/tarquish/mapping/statement.h"
#include "morva/internal/tarquish/parser/error.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::testutil {

using vt::core::Error;
using vt::core::Result;

namespace {

using Build =
    std::function<Result<mapping::ExecutorPtr>(const parser::Context&, const text::Runes&)>;

// A fatal failure at the end of the text, caused by err.
Error FailAtEnd(const text::Runes& input, Error err) {
  return parser::ToError(parser::NewFatalError(input.Tail(input.size()), std::move(err)));
}

// Callers pass an empty path to assign root itself. The tail marks where the statement starts and
// runs on to the end of the text, past the statement's own line.
mapping::StatementPtr Assign(const text::Runes& tail, std::string_view path, FunctionPtr q) {
  return mapping::NewSingleStatement(tail, mapping::NewJSONAssignment(query::DotPathToSlice(path)),
                                     std::move(q));
}

// The text from the start of line n (from 1).
text::Runes Line(const text::Runes& input, int n) {
  size_t pos = 0;
  for (int l = 1; l < n; ++l) pos = input.view().find(U'\n', pos) + 1;
  return input.Tail(pos);
}

// root<path> = <query built by make>, one statement.
Build One(std::string path, std::function<Result<FunctionPtr>(const parser::Context&)> make) {
  // The closure owns path and make because it lives on in the static table. It calls make anew at
  // each parse, so no function resolved in one context leaks into another.
  return [path = std::move(path), make = std::move(make)](
             const parser::Context& ctx, const text::Runes& input) -> Result<mapping::ExecutorPtr> {
    Result<FunctionPtr> q = make(ctx);
    if (!q.ok()) return FailAtEnd(input, q.error());
    return mapping::NewExecutor("", input, nullptr, {Assign(input, path, *q)});
  };
}

// A map foo that applies itself, then a statement on line 4 built by last.
Build RecursiveMap(std::function<Result<FunctionPtr>(const parser::Context&)> last) {
  return [last = std::move(last)](const parser::Context& ctx,
                                  const text::Runes& input) -> Result<mapping::ExecutorPtr> {
    auto maps = std::make_shared<query::MapTable>();
    Result<FunctionPtr> inner = CallMethod(ctx, This(), "apply", {Str("foo")});
    if (!inner.ok()) return FailAtEnd(input, inner.error());
    const text::Runes def = Line(input, 1);
    mapping::ExecutorPtr foo =
        mapping::NewExecutor("map foo", def, maps, {Assign(Line(input, 2), "", *inner)});
    maps->Set("foo", foo);
    Result<FunctionPtr> top = last(ctx);
    if (!top.ok()) return FailAtEnd(input, top.error());
    return mapping::NewExecutor("", input, maps, {Assign(Line(input, 4), "", *top)});
  };
}

// Keys must match exactly, spaces and line feeds included. The table is built at first use and
// never freed, so it stays usable while other statics are destroyed at exit.
const std::map<std::string, Build>& Table() {
  static const auto* table = new std::map<std::string, Build>{
      {"root = 5", One("", [](const parser::Context&) -> Result<FunctionPtr> { return Int(5); })},
      {"root.foo = this.foo.uppercase()",
       One("foo",
           [](const parser::Context& c) { return CallMethod(c, This("foo"), "uppercase"); })},
      {"root.foo = this.foo.capitalize()",
       One("foo",
           [](const parser::Context& c) { return CallMethod(c, This("foo"), "capitalize"); })},
      {"root.body = this.body.tarquish(this.mapping)",
       One("body",
           [](const parser::Context& c) {
             // The argument is a query, so its value is known only at run time, unlike the literal
             // "root = 1" further down.
             return CallMethod(c, This("body"), "tarquish", {This("mapping")});
           })},
      {"root = this.tarquish(this.mapping)", One("",
                                                 [](const parser::Context& c) {
                                                   return CallMethod(c, This(), "tarquish",
                                                                     {This("mapping")});
                                                 })},
      {"root = this.tarquish(\"root = 1\")", One("",
                                                 [](const parser::Context& c) {
                                                   return CallMethod(c, This(), "tarquish",
                                                                     {Str("root = 1")});
                                                 })},
      {"root = content()",
       One("", [](const parser::Context& c) { return CallFunction(c, "content"); })},
      {"root = impure_now()",
       One("", [](const parser::Context& c) { return CallFunction(c, "impure_now"); })},
      {"root = deleted()",
       One("", [](const parser::Context& c) { return CallFunction(c, "deleted"); })},
      {"root = batch_size()",
       One("", [](const parser::Context& c) { return CallFunction(c, "batch_size"); })},
      {"root = late_fn()",
       One("", [](const parser::Context& c) { return CallFunction(c, "late_fn"); })},
      {"root = this",
       One("", [](const parser::Context&) -> Result<FunctionPtr> { return This(); })},
      {"# nothing",
       [](const parser::Context&, const text::Runes& input) -> Result<mapping::ExecutorPtr> {
         return mapping::NewExecutor("", input, nullptr, {});
       }},
      {"root.a = 1\nroot.foo = this.foo.uppercase()",
       [](const parser::Context& ctx, const text::Runes& input) -> Result<mapping::ExecutorPtr> {
         // Resolved before any statement is built, so an unknown method fails the whole text, the
         // valid first line included.
         Result<FunctionPtr> up = CallMethod(ctx, This("foo"), "uppercase");
         if (!up.ok()) return FailAtEnd(input, up.error());
         return mapping::NewExecutor(
             "", input, nullptr,
             {Assign(Line(input, 1), "a", Int(1)), Assign(Line(input, 2), "foo", *up)});
       }},
      {"root = @topic",
       One("", [](const parser::Context&) -> Result<FunctionPtr> { return Meta("topic"); })},
      {"meta topic = \"x\"",
       [](const parser::Context&, const text::Runes& input) -> Result<mapping::ExecutorPtr> {
         // Assign would always write to the document; a metadata target needs its own assignment.
         return mapping::NewExecutor(
             "", input, nullptr,
             {mapping::NewSingleStatement(input, mapping::NewMetaAssignment("topic"), Str("x"))});
       }},
      {"root = $x | \"unset\"\nlet x = \"set\"",
       [](const parser::Context&, const text::Runes& input) -> Result<mapping::ExecutorPtr> {
         return mapping::NewExecutor(
             "", input, nullptr,
             {Assign(Line(input, 1), "", Arith({Var("x"), Str("unset")}, {Op::ArithmeticPipe})),
              mapping::NewSingleStatement(Line(input, 2), mapping::NewVarAssignment("x"),
                                          Str("set"))});
       }},
      {"import \"lib.tq\"",
       [](const parser::Context& ctx, const text::Runes& input) -> Result<mapping::ExecutorPtr> {
         // The file is read during the parse, and its content becomes a string literal; it is not
         // parsed as a mapping.
         Result<std::string> content = ctx.ImportFile("lib.tq");
         if (!content.ok()) {
           return FailAtEnd(input, vt::core::Errorf("failed to read import: %w", content.error()));
         }
         return mapping::NewExecutor("", input, nullptr, {Assign(input, "", Str(*content))});
       }},
      {"root.a = 1\nroot.b = 2\nroot.c = )",
       [](const parser::Context&, const text::Runes& input) -> Result<mapping::ExecutorPtr> {
         const size_t at = input.view().find(U')');
         return parser::ToError(parser::NewError(input.Tail(at), {"query"}));
       }},
      {"map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.apply(\"foo\")",
       RecursiveMap(
           [](const parser::Context& c) { return CallMethod(c, This(), "apply", {Str("foo")}); })},
      {"map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.foo",
       RecursiveMap([](const parser::Context&) -> Result<FunctionPtr> { return This("foo"); })},
  };
  return *table;
}

class fileImporter final : public parser::Importer {
 public:
  explicit fileImporter(std::string root) : root_(std::move(root)) {}
  Result<std::string> Import(std::string_view path) const override {
    // With root "/work", "lib.tq" opens "/work/lib.tq", while "/tmp/lib.tq" is used unchanged.
    std::string full =
        !path.empty() && path[0] == '/' ? std::string(path) : root_ + "/" + std::string(path);
    std::ifstream in(full, std::ios::binary);
    if (!in) return vt::core::Errorf("open %v: no such file or directory", full);
    std::ostringstream s;
    // An empty file inserts nothing and sets the fail bit of s, yet str() still gives the empty
    // string, so the import succeeds.
    s << in.rdbuf();
    return s.str();
  }
  // The file name is ignored: imports made from within a file keep resolving against the same
  // root.
  parser::ImporterPtr RelativeToFile(std::string_view) const override {
    return std::make_shared<fileImporter>(root_);
  }

 private:
  std::string root_;
};

class passImporter final : public parser::Importer {
 public:
  passImporter(std::string prefix, parser::ReadFn fn)
      : prefix_(std::move(prefix)), fn_(std::move(fn)) {}
  Result<std::string> Import(std::string_view path) const override {
    // No separator is added, so a prefix that is not empty has to end in a slash, as
    // RelativeToFile makes it.
    return fn_(prefix_ + std::string(path));
  }
  parser::ImporterPtr RelativeToFile(std::string_view file) const override {
    const size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) return std::make_shared<passImporter>(prefix_, fn_);
    // Keeps the slash and stacks on the current prefix: from "", the file "a/b/c.tq" gives "a/b/",
    // and a further "e/f.tq" gives "a/b/e/".
    return std::make_shared<passImporter>(prefix_ + std::string(file.substr(0, slash + 1)), fn_);
  }

 private:
  std::string prefix_;
  parser::ReadFn fn_;
};

}  // namespace

Result<mapping::ExecutorPtr> TestGrammar::ParseMapping(const parser::Context& ctx,
                                                       std::string_view text) const {
  const text::Runes input = text::Runes::FromUTF8(text);
  auto it = Table().find(std::string(text));
  if (it == Table().end()) return parser::ToError(parser::NewError(input, {"test mapping"}));
  return it->second(ctx, input);
}

Result<std::shared_ptr<const field::Expression>> TestGrammar::ParseField(
    const parser::Context&, std::string_view text) const {
  const text::Runes input = text::Runes::FromUTF8(text);
  const size_t open = input.view().find(U"${!");
  // Only the first "${!" is checked, and the brace must come after it. "${! this.foo" fails at its
  // end, column 13; text without "${!" passes.
  if (open != std::u32string_view::npos &&
      input.view().find(U'}', open) == std::u32string_view::npos) {
    return parser::ToError(parser::NewFatalError(input.Tail(input.size()), Error("required"),
                                                 {"end of interpolation"}));
  }
  // Success carries a null expression, so callers may test the outcome but must not use the
  // pointer.
  return std::shared_ptr<const field::Expression>();
}

parser::ImporterPtr TestGrammar::NewOSImporter() const {
  char buf[4096];
  // The working directory is read here, once per importer; a later change of directory does not
  // move its root.
  return std::make_shared<fileImporter>(getcwd(buf, sizeof(buf)) != nullptr ? buf : "");
}

parser::ImporterPtr TestGrammar::NewCustomImporter(parser::ReadFn fn) const {
  return std::make_shared<passImporter>("", std::move(fn));
}

void InstallTestGrammar() {
  static std::once_flag once;
  // Concurrent first callers wait here until the installation has finished.
  std::call_once(once, [] { parser::InstallGrammar(std::make_shared<TestGrammar>()).ok(); });
}

}  // namespace morva::tarquish::testutil
