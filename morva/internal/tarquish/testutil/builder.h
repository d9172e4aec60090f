#pragma once

// Test-only helpers that build query trees, statements and executors through the engine's real
// constructors, the way the grammar does: literals and references, operators through
// NewArithmeticExpression, if/match/lambda nodes, and calls checked against a set's Params and
// built by its Init.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/query/arithmetic.h"
#include "morva/internal/tarquish/query/expression.h"
#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/value/value.h"

namespace morva::tarquish::testutil {

using query::FunctionPtr;
using value::Value;
using Op = query::ArithmeticOperator;

FunctionPtr Lit(Value v);
FunctionPtr Int(int64_t i);
FunctionPtr Uint(uint64_t u);
FunctionPtr Float(double f);
FunctionPtr Str(std::string_view s);
FunctionPtr Bool(bool b);
FunctionPtr Null();
FunctionPtr This(std::string_view path = "");
FunctionPtr Root(std::string_view path = "");
FunctionPtr Named(std::string_view name, std::string_view path = "");
FunctionPtr Meta(std::string_view key = "");
FunctionPtr Var(std::string_view name);
// A query that always fails with the given text.
FunctionPtr Fail(std::string text);

// terms[0] ops[0] terms[1] ...; stops the test binary if construction fails (use
// query::NewArithmeticExpression to test construction errors).
FunctionPtr Arith(std::vector<FunctionPtr> terms, std::vector<Op> ops);
FunctionPtr Lambda(std::string name, FunctionPtr body);

// Calls through a context's sets: the arguments are checked against the entry's Params and the
// node built by Init, as the grammar does.
vt::core::Result<FunctionPtr> CallFunction(const parser::Context& ctx, std::string_view name,
                                           std::vector<FunctionPtr> args = {});
vt::core::Result<FunctionPtr> CallFunctionNamed(const parser::Context& ctx, std::string_view name,
                                                std::map<std::string, FunctionPtr> args);
vt::core::Result<FunctionPtr> CallMethod(const parser::Context& ctx, FunctionPtr target,
                                         std::string_view name, std::vector<FunctionPtr> args = {});

// A mapping text and its statements, each starting on a given line of the text.
class MappingBuilder {
 public:
  explicit MappingBuilder(std::string_view text, std::string annotation = "");

  MappingBuilder& Assign(int line, std::string_view path, FunctionPtr query);
  MappingBuilder& AssignMeta(int line, std::optional<std::string> key, FunctionPtr query);
  MappingBuilder& Let(int line, std::string name, FunctionPtr query);
  MappingBuilder& Add(mapping::StatementPtr s) {
    statements_.push_back(std::move(s));
    return *this;
  }
  // The text from the start of a line to the end.
  text::Runes LineTail(int line) const;
  // Named mappings share one table with the executor built last.
  const std::shared_ptr<query::MapTable>& maps() const { return maps_; }
  void UseMaps(std::shared_ptr<query::MapTable> maps) { maps_ = std::move(maps); }

  mapping::ExecutorPtr Build() const;
  // Builds and enters the result into the table under name ("map <name>"); the builder keeps it
  // alive until an executor built later on the same table holds it.
  mapping::ExecutorPtr BuildNamed(const std::string& name);

 private:
  text::Runes input_;
  std::string annotation_;
  std::shared_ptr<query::MapTable> maps_ = std::make_shared<query::MapTable>();
  std::vector<mapping::StatementPtr> statements_;
  std::vector<mapping::ExecutorPtr> named_;
};

// A one-statement mapping without text: root (or a path) = query.
mapping::ExecutorPtr Mapping(std::string_view path, FunctionPtr query);

// A JSON document; stops the test binary on malformed text.
Value JSON(std::string_view text);
// The JSON text of a value (sorted keys, compact).
std::string ToJSON(const Value& v);

}  // namespace morva::tarquish::testutil
