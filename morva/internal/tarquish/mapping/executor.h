#pragma once

// The executor: a parsed mapping, with its statements, its named mappings and its text.
//
// It maps a message of a batch into a new, unchanged or deleted message (MapPart), maps onto a
// given message (MapOnto), checks a message (QueryPart), and, being a query function itself,
// runs on a bare value (Exec, ExecOnto): named mappings are executors too. The message is read
// only when a statement refers to this, at most once per run. Failures name the line of the
// failing statement, and nesting of executor runs is bounded by maxMapStacks (and by the stack
// left to the thread). Each run has an evaluation budget of steps and bytes (query/budget.h);
// running out of memory under a run is that run's failure, as is exceeding the budget.
//
// An executor is read-only once built (SetMaxMapRecursion is called right after parsing), so
// any number of threads may run it at once; each run keeps its state in the call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/message/part.h"
#include "morva/internal/tarquish/mapping/statement.h"
#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/tarquish/text/runes.h"

namespace morva::message {
class Batch;
}

namespace morva::tarquish::mapping {

inline constexpr int64_t kDefaultMaxMapStacks = 5000;

// "failed assignment (line 3): <error>"; wraps the error. A statement of an imported file names
// the file as its import gave it: "failed assignment (line 3 of 'lib/common.tq'): <error>".
class failedAssignmentErr : public vt::core::ErrorPayload {
 public:
  int64_t line = 0;
  std::string file;
};
Error NewFailedAssignmentErr(int64_t line, const Error& err, std::string file = {});

// "entering map foo exceeded maximum allowed stacks of 5000, this could be due to unbounded
// recursion".
class errStacks : public vt::core::ErrorPayload {
 public:
  std::string annotation;
  int64_t maxStacks = 0;
};
Error NewErrStacks(std::string annotation, int64_t max_stacks);

// The batch a mapping reads; the message model's batch.
using Message = message::Batch;

class Executor final : public query::Function {
 public:
  // The named mappings in maps that are alive now are held by this executor, so a table of
  // mappings that name each other is kept alive by the executors built after its entries.
  Executor(std::string annotation, text::Runes input, std::shared_ptr<query::MapTable> maps,
           std::vector<StatementPtr> statements);

  // Sets the deepest nesting Exec allows, for this executor and for the named mappings of its
  // own text (those it holds), unchecked.
  void SetMaxMapRecursion(int64_t m);
  int64_t MaxMapStacks() const { return maxMapStacks_; }
  // Sets the evaluation budget of each run (query/budget.h), for this executor and the named
  // mappings of its own text, in the same way. A run entered from another run (a named mapping
  // applied, a mapping run by the tarquish method) spends the budget of the run it is part of.
  void SetEvalLimits(query::EvalLimits limits);
  const query::EvalLimits& EvalLimits() const { return evalLimits_; }

  std::string Annotation() const override { return annotation_; }
  const query::MapTable& Maps() const { return *maps_; }
  const std::shared_ptr<query::MapTable>& MapsPtr() const { return maps_; }
  const text::Runes& Input() const { return input_; }
  const std::vector<StatementPtr>& Statements() const { return statements_; }

  query::TargetsResult QueryTargets(const query::TargetsContext& ctx) const override;
  std::vector<TargetPath> AssignmentTargets() const;

  // The new part, or nullopt when the mapping deleted the message.
  Result<std::optional<message::Part>> MapPart(int64_t index, Message& msg) const;
  // Maps onto part, which takes the result only when the whole mapping succeeded: a failed run
  // leaves it as it was.
  Result<std::optional<message::Part>> MapOnto(message::Part& part, int64_t index,
                                               Message& msg) const;
  // The mapping's verdict on a message: its new content read as a boolean.
  Result<bool> QueryPart(int64_t index, Message& msg) const;

  // Runs on ctx with a new value of its own (starting as nothing), which it returns.
  Result<value::Value> Exec(const FunctionContext& ctx) const override;
  // Runs on ctx, assigning into onto.
  Error ExecOnto(const FunctionContext& ctx, const AssignmentContext& onto) const;
  Result<value::Bytes> ToBytes(const FunctionContext& ctx) const;
  Result<std::string> ToString(const FunctionContext& ctx) const;

 private:
  // Runs the statements on a shadow of onto (a shallow copy), so that a failed run changes
  // nothing the caller holds; a message of its own when onto is null.
  Result<std::optional<message::Part>> Map(message::Part* onto, int64_t index, Message& msg) const;
  Result<std::optional<message::Part>> MapWithin(message::Part* onto, int64_t index,
                                                 Message& msg) const;
  Error NestedError(const Statement& s, Error err) const;
  // The failure of statement s, placed where err (what s returned) says it happened, wrapping
  // cause.
  Error FailedAt(const Statement& s, const Error& err, const Error& cause) const;
  // Runs the statements under ctx's budget, or under a budget of this executor's limits when ctx
  // has none (the run starts here).
  Result<value::Value> RunExec(const FunctionContext& ctx) const;
  Error RunExecOnto(const FunctionContext& ctx, const AssignmentContext& onto) const;

  std::string annotation_;
  text::Runes input_;
  std::shared_ptr<query::MapTable> maps_;
  std::vector<StatementPtr> statements_;
  int64_t maxMapStacks_ = kDefaultMaxMapStacks;
  query::EvalLimits evalLimits_;
  size_t rootRoom_ = 0;                                 // members of a new root object
  bool assignsValue_ = false;                           // some statement assigns the value
  std::vector<FunctionPtr> pinned_;                     // the table's mappings, kept alive
  std::vector<std::shared_ptr<const Executor>> named_;  // those of them that are executors
};

using ExecutorPtr = std::shared_ptr<Executor>;

ExecutorPtr NewExecutor(std::string annotation, text::Runes input,
                        std::shared_ptr<query::MapTable> maps,
                        std::vector<StatementPtr> statements);

// The line and column (from 1) at which clip, a tail of input, starts.
using text::LineAndColOf;

}  // namespace morva::tarquish::mapping
