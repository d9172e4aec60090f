#pragma once

// What one execution of a mapping may spend.
//
// Every run of a mapping (a message mapped, a value queried, an interpolation) gets an evaluation
// budget of steps and of bytes. Evaluation charges a step for each method or function call (each
// term of a chain of tails too: a chain of 1,000 methods is 1,000 steps), operator, branch, lambda
// call and match attempt, kMapEntrySteps for each named mapping entered, and bytes for what it
// builds: the top level of each new result of a call, literals built per run, joined text, and
// what a call site rebuilt by the run makes (mapping text parsed, patterns compiled). Built-ins
// whose result size input decides (ranges, replacements) check that it fits before they build it.
// Everything evaluated under the run shares the one budget: named mappings, and mappings taken from
// the message and run by the tarquish method, included.
//
// Running out is final: the failure is an ordinary error of the mapping, but no error-recovering
// form (catch, or, a default) may turn it into a value, and every further charge fails the same
// way, so the run ends with it.

#include <cstdint>
#include <string>

#include "pkg/core/error.h"

namespace morva::tarquish::query {

// The defaults: generous for any ordinary mapping of a large message, small enough that a run
// which loops or multiplies its data ends within about a second and far below the memory of an
// agent.
inline constexpr int64_t kDefaultMaxEvalSteps = 1'000'000;
inline constexpr int64_t kDefaultMaxEvalBytes = int64_t{64} << 20;

struct EvalLimits {
  // A value of 0 or below stands for the default.
  int64_t maxSteps = kDefaultMaxEvalSteps;
  int64_t maxBytes = kDefaultMaxEvalBytes;
};

// The payload of the error a run gets when it runs out of either.
class BudgetExceeded : public vt::core::ErrorPayload {};

// Entering a named mapping costs as much as several calls: a context, a value cell, the run of
// its statements and the wrapping of their failures.
inline constexpr int64_t kMapEntrySteps = 8;

// "mapping exceeded its evaluation budget of 1000000 steps" and
// "mapping exceeded its memory budget of 67108864 bytes".
vt::core::Error NewStepsExceeded(int64_t max_steps);
vt::core::Error NewBytesExceeded(int64_t max_bytes);
// "mapping ran out of memory": what a run gets when an allocation under it fails.
const vt::core::Error& ErrOutOfMemory();

// The budget of one run. Not thread-safe: a run evaluates on one thread.
class EvalBudget {
 public:
  explicit EvalBudget(EvalLimits limits = {});

  // n more steps: nothing, or the failure (also for every charge after the first failure).
  vt::core::Error Steps(int64_t n = 1) {
    if (n > 0) steps_ += n;
    if (steps_ > limits_.maxSteps || bytes_ > limits_.maxBytes) return Failure();
    return {};
  }
  // n more bytes, in the same way.
  vt::core::Error Bytes(uint64_t n);
  // Whether n more bytes would fit, charging nothing when they do: for a result sized before it
  // is built and charged once it is. When they would not, they are charged (and fail).
  vt::core::Error Afford(uint64_t n);

  // Ends the run with failure (which gets the budget's payload): for a bound of its own that a
  // built-in met, and that the run may not recover from either. Returns the failure.
  vt::core::Error Exhaust(const vt::core::Error& failure);

  // Whether either limit has been passed.
  bool exhausted() const { return steps_ > limits_.maxSteps || bytes_ > limits_.maxBytes; }
  // The failure of an exhausted budget (nothing when it is not exhausted); made once, so
  // charges after the first failure allocate nothing.
  vt::core::Error Failure() const;

  const EvalLimits& limits() const { return limits_; }
  int64_t steps() const { return steps_; }
  int64_t bytes() const { return bytes_; }

 private:
  EvalLimits limits_;
  int64_t steps_ = 0;
  int64_t bytes_ = 0;
  mutable vt::core::Error failure_;
};

// The budget that constructors charge what they build while a call site is built during a run:
// a call site with an argument that is a query is rebuilt by each run, and what its constructor
// makes (a compiled pattern, a parsed mapping) is then the run's to pay for. Set for the scope
// of one construction on the calling thread; constructions nest.
class ConstructionBudget {
 public:
  explicit ConstructionBudget(EvalBudget* budget);
  ~ConstructionBudget();
  ConstructionBudget(const ConstructionBudget&) = delete;
  ConstructionBudget& operator=(const ConstructionBudget&) = delete;

  // The budget of the construction running on this thread, or nullptr (a mapping being parsed
  // outside any run).
  static EvalBudget* Current();

 private:
  EvalBudget* previous_;
};

// Charges steps and bytes to the construction running on this thread; nothing outside a run.
vt::core::Error ChargeConstruction(int64_t steps, uint64_t bytes);

}  // namespace morva::tarquish::query

namespace morva::value {
class Value;
}

namespace morva::tarquish::query {

// Whether text written from v fits what is left of the budget, charging nothing when it does:
// for a built-in that writes a value out whole (as JSON or YAML text), before it writes. Values
// share their elements, so a value of few nodes may stand for a tree of any size, and a deep one
// writes its indentation once per line; what is measured is a lower bound of the text, `indent`
// bytes for each level of each line, and the walk stops as soon as it does not fit. Nothing
// without a budget.
vt::core::Error AffordWritten(EvalBudget* budget, const value::Value& v, size_t indent);

}  // namespace morva::tarquish::query
