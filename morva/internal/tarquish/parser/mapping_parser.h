#pragma once

// Mapping text into executors, and interpolated strings into expressions.
//
// A mapping text is read in one of three ways: a single root import (`from "path"`, the mapping
// being the one in that file), a statement list (statements on lines of their own), or a bare
// query standing for `root = <query>`. Of the last two, the reading that got further through the
// text decides the result (on a tie, the statement list).
//
// Parsing never throws. A failure is the parse Error record: its position (the input left where
// it happened), its cause when it is fatal, and what would have been accepted there.

#include <cstdint>
#include <string_view>

#include "morva/internal/tarquish/field/expression.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/mapping/statement.h"
#include "morva/internal/tarquish/parser/combinators.h"
#include "morva/internal/tarquish/parser/context.h"

namespace morva::tarquish::parser {

// What a parse spent, for tests and benchmarks.
struct ParseStats {
  uint64_t steps = 0;
  uint64_t budget = 0;
  int64_t peak = 0;        // the deepest nesting plus tree height reached
  size_t least_stack = 0;  // the least native stack left at any nested construct
};

Result<mapping::ExecutorPtr> ParseMapping(const Context& ctx, std::string_view text,
                                          ParseStats* stats = nullptr);
// The expression of an interpolated string ("a ${! this.b } c"); "${{! x }}" stands for the
// literal text "${! x }".
Result<field::ExpressionPtr> ParseField(const Context& ctx, std::string_view text,
                                        ParseStats* stats = nullptr);

// An escaped block of an interpolated string: its static piece "${!" + text + "}".
Result<field::ResolverPtr> escapedBlock(const text::Runes& in);

// The statement-list reader, also used for imported files; on success nothing remains.
Func<mapping::ExecutorPtr> parseExecutor(const Context& ctx);
// One statement. allow_meta refuses meta assignments where it is false; with named maps (a
// statement list's table) map definitions and imports are statement forms too.
Func<mapping::StatementPtr> mappingStatement(const Context& ctx, bool allow_meta,
                                             std::shared_ptr<query::MapTable> maps);

}  // namespace morva::tarquish::parser
