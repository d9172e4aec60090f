#pragma once

// Query functions: the nodes of a parsed query and the context they are evaluated in.
//
// A parsed query is an immutable tree of Function nodes, built once and evaluated once per
// message and statement, by any number of threads at once. Evaluation gets a FunctionContext by
// const reference; a node that changes the context (pushes a value, binds a lambda name, enters
// a mapping) makes a copy on its own stack frame, and the value cells and name links it pushes
// live in that same frame. So evaluating a node allocates nothing of its own, and nothing of a
// context outlives the evaluation that made it: a context must not be kept after the call it was
// given to returns.
//
// Results may be shared with the tree or the message (a literal returns its stored value, a field
// reference part of the document); values are copy-on-write, so a caller that changes a result
// changes its own copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/tarquish/query/budget.h"
#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::message {
class Batch;
class Part;
}  // namespace morva::message

namespace morva::tarquish::query {

using vt::core::Error;
using vt::core::Result;

class Function;
class FunctionContext;
class TargetsContext;
struct TargetsResult;

using FunctionPtr = std::shared_ptr<const Function>;

// The variables of one mapping run.
using VarTable = absl::flat_hash_map<std::string, value::Value>;

// The named mappings of a mapping text, by name. Entries are held weakly: the executor a table
// belongs to keeps its mappings alive, so mappings that call each other through the table form no
// ownership cycle. Filled while a mapping is built and only read afterwards.
class MapTable {
 public:
  void Set(std::string name, const FunctionPtr& fn);
  // The mapping of that name, or nullptr.
  FunctionPtr Get(std::string_view name) const;
  std::vector<std::string> Names() const;
  // Every mapping still alive, for an executor that holds its table's mappings.
  std::vector<FunctionPtr> Pin() const;
  size_t size() const { return entries_.size(); }

 private:
  absl::flat_hash_map<std::string, std::weak_ptr<const Function>> entries_;
};

// Lazily provides the current value when none is pushed: the message a mapping reads, parsed on
// first use. Get returns nullptr when there is none (or it could not be read).
class ValueProvider {
 public:
  virtual ~ValueProvider() = default;
  virtual const value::Value* Get() const = 0;
};

// A value bound to a lambda name, newest first. Links live in the frame that binds them.
struct NamedValueLink {
  std::string_view name;
  const value::Value* value = nullptr;
  const NamedValueLink* next = nullptr;
};

// The evaluation context of a query. The first seven fields are set directly by whoever builds a
// context (the executor, the public API); the rest only through the operations, each of which
// returns a new context and leaves the receiver as it was.
class FunctionContext {
 public:
  // The named mappings visible to the query (used by functions that apply a named mapping).
  const MapTable* Maps = nullptr;
  // The variables of the current run; nullptr means variables are undefined here.
  VarTable* Vars = nullptr;
  // The message being mapped within MsgBatch.
  int64_t Index = 0;
  message::Batch* MsgBatch = nullptr;
  // The message being built, whose metadata references read; nullptr means metadata cannot be
  // queried here.
  message::Part* NewMeta = nullptr;
  // The new value being built (the mapping's root); nullptr means root cannot be referenced.
  value::Value* NewValue = nullptr;
  // What the run may still spend, shared by every context derived from this one; nullptr means
  // nothing is charged (a context built outside a mapping run).
  EvalBudget* Budget = nullptr;

  // Charges the run's budget: nothing, or the failure that ends the run.
  Error ChargeSteps(int64_t n = 1) const { return Budget != nullptr ? Budget->Steps(n) : Error(); }
  Error ChargeBytes(uint64_t n) const { return Budget != nullptr ? Budget->Bytes(n) : Error(); }
  // Charges what a call built for its result v: the top level of a container or the buffer of a
  // text that nothing else holds (a result shared with the message, the tree or a variable was
  // paid for when it was made; what lies below the top level, by the calls that made it).
  Error ChargeResult(const value::Value& v) const;
  // For a result sized before it is built: fails (spending the run) when n bytes would not fit.
  // The result is charged when the call that builds it returns it.
  Error AffordBytes(uint64_t n) const { return Budget != nullptr ? Budget->Afford(n) : Error(); }
  // Ends the run with failure, which no form may recover from; failure itself without a budget.
  Error ExhaustBudget(const Error& failure) const {
    return Budget != nullptr ? Budget->Exhaust(failure) : failure;
  }
  // True once the run has run out: a failure may then no longer be recovered from.
  bool BudgetExhausted() const { return Budget != nullptr && Budget->exhausted(); }

  // The current value: the pushed one, else what the provider gives, else nullptr. A pushed null
  // is a present value holding null.
  const value::Value* Value() const {
    if (value_ != nullptr) return value_;
    return value_fn_ != nullptr ? value_fn_->Get() : nullptr;
  }
  // v becomes the current value and the previous pushed value moves one level down (only two
  // levels are kept). v must outlive every use of the returned context.
  FunctionContext WithValue(const value::Value& v) const {
    FunctionContext c = *this;
    c.next_value_ = value_;
    c.value_ = &v;
    return c;
  }
  // A temporary would be gone before the context is used.
  FunctionContext WithValue(value::Value&&) const = delete;
  FunctionContext WithValueFunc(const ValueProvider* fn) const {
    FunctionContext c = *this;
    c.value_fn_ = fn;
    return c;
  }
  struct Popped;
  // The current value as Value() gives it, and the context one level down.
  Popped PopValue() const;
  // Binds v to name; `link` is the caller's storage for the binding and must outlive every use
  // of the returned context, as must v.
  FunctionContext WithNamedValue(std::string_view name, const value::Value& v,
                                 NamedValueLink* link) const {
    *link = NamedValueLink{name, &v, named_};
    FunctionContext c = *this;
    c.named_ = link;
    return c;
  }
  FunctionContext WithNamedValue(std::string_view, value::Value&&, NamedValueLink*) const = delete;
  // The newest binding of name, or nullptr.
  const value::Value* NamedValue(std::string_view name) const {
    for (const NamedValueLink* l = named_; l != nullptr; l = l->next) {
      if (l->name == name) return l->value;
    }
    return nullptr;
  }
  // A copy one mapping deeper, and the new depth.
  std::pair<FunctionContext, int64_t> IncrStackCount() const {
    FunctionContext c = *this;
    ++c.stack_count_;
    return {c, c.stack_count_};
  }
  int64_t StackCount() const { return stack_count_; }

 private:
  const ValueProvider* value_fn_ = nullptr;
  const value::Value* value_ = nullptr;
  const value::Value* next_value_ = nullptr;
  const NamedValueLink* named_ = nullptr;
  int64_t stack_count_ = 0;
};

struct FunctionContext::Popped {
  const value::Value* value;
  FunctionContext ctx;
};

inline FunctionContext::Popped FunctionContext::PopValue() const {
  FunctionContext c = *this;
  c.value_ = next_value_;
  c.next_value_ = nullptr;
  return {Value(), c};
}

// What a path a query reads is read from.
enum class TargetType : int {
  TargetMetadata = 0,  // the metadata of the message
  TargetValue = 1,     // the current value (this), by default the message's content
  TargetRoot = 2,      // the new value being built (root)
  TargetVariable = 3,  // a variable; the first segment is its name
};

// A path a query reads; segments are unescaped, and an empty path is the whole target.
struct TargetPath {
  TargetType Type = TargetType::TargetValue;
  std::vector<std::string> Path;

  friend bool operator==(const TargetPath&, const TargetPath&) = default;
};

TargetPath NewTargetPath(TargetType type, std::vector<std::string> path = {});

// The context of static analysis (QueryTargets). A value; every operation returns a new one, and
// copies share what they hold.
//
// An analysis (everything derived from one default-made context) makes at most kMaxPaths paths
// by following fields from the paths a context stands for: nested expressions each reading the
// paths of the one inside multiply them, so a short mapping could otherwise ask for more paths
// than memory holds. Past the budget the analysis makes no more of them, and Exhausted() says
// that its result is incomplete.
class TargetsContext {
 public:
  static constexpr int64_t kMaxPaths = 16384;

  TargetsContext();

  // Named mappings, so that analysis can follow them.
  const MapTable* Maps = nullptr;

  // The paths the most recently analysed node's result stands for.
  const std::vector<TargetPath>& Value() const { return *current_; }
  // The paths this stands for; empty means the whole current value.
  const std::vector<TargetPath>& MainContext() const { return *main_; }
  // The paths bound to a lambda name, or none.
  const std::vector<TargetPath>& NamedContext(std::string_view name) const;

  TargetsContext WithValues(std::vector<TargetPath> paths) const;
  // The current values become the main context; the old main context is saved below it.
  TargetsContext WithValuesAsContext() const;
  // The main context is bound to name, and the saved one (if any) becomes the main context.
  TargetsContext WithContextAsNamed(std::string_view name) const;
  // The saved main context comes back (nothing changes when none was saved).
  TargetsContext PopContext() const;

  // Takes n paths of the analysis' budget: false, taking none, when fewer are left (the
  // analysis is then exhausted). An analysis runs on one thread.
  bool Charge(size_t n) const;
  bool Exhausted() const { return budget_->exhausted; }

 private:
  using Paths = std::shared_ptr<const std::vector<TargetPath>>;
  struct PrevLink {
    Paths paths;
    std::shared_ptr<const PrevLink> next;
  };
  struct NamedLink {
    std::string name;
    Paths paths;
    std::shared_ptr<const NamedLink> next;
  };
  struct Budget {
    int64_t left = kMaxPaths;
    bool exhausted = false;
  };

  Paths current_;
  Paths main_;
  std::shared_ptr<const PrevLink> prev_;
  std::shared_ptr<const NamedLink> named_;
  std::shared_ptr<Budget> budget_;
};

struct TargetsResult {
  TargetsContext ctx;
  std::vector<TargetPath> paths;
};

// A node of a query tree.
class Function : public value::Query {
 public:
  // A short description for error messages (a literal's type, a field's path, "method x").
  std::string Annotation() const override = 0;
  // Evaluates the node. A failure gives an error and no value.
  virtual Result<value::Value> Exec(const FunctionContext& ctx) const = 0;
  // The paths the node reads, without evaluating anything. A node whose result is stored data
  // returns the context with its current values set to what the result stands for; a node that
  // passes its target's result on returns its target's context; others return ctx unchanged.
  virtual TargetsResult QueryTargets(const TargetsContext& ctx) const = 0;
};

using ExecFn = std::function<Result<value::Value>(const FunctionContext&)>;
using TargetsFn = std::function<TargetsResult(const TargetsContext&)>;

// A node from plain callables. Without targets the node reads nothing and returns the context
// it is given. Each evaluation is a call to the run's budget: a step, and what the result built.
FunctionPtr ClosureFunction(std::string annotation, ExecFn exec, TargetsFn targets = nullptr);
// As ClosureFunction, for a node whose exec builds another node and returns what that gives: the
// node built charges the run for its result, so this one charges only its step.
FunctionPtr ForwardingClosure(std::string annotation, ExecFn exec, TargetsFn targets = nullptr);

// The analysis of a node made of several sub-queries: each present function is asked with the
// same context, their paths are concatenated in order (duplicates kept) and the incoming
// context is returned unchanged. Absent entries are skipped.
TargetsFn aggregateTargetPaths(std::vector<FunctionPtr> fns);
TargetsResult AggregateTargets(const TargetsContext& ctx,
                               std::initializer_list<const Function*> fns);

// The query function a value holds, or nullptr.
FunctionPtr AsFunction(const value::Value& v);
// A value holding a query function.
value::Value FunctionValue(FunctionPtr fn);

// Runs fn and converts its value to text (IToString) or bytes (IToBytes); errors unchanged.
Result<std::string> ExecToString(const Function& fn, const FunctionContext& ctx);
Result<value::Bytes> ExecToBytes(const Function& fn, const FunctionContext& ctx);

// The dot path of segments: in each, "~" becomes "~0" and then "." becomes "~1"; joined with ".".
std::string SliceToDotPath(const std::vector<std::string>& segments);
// The segments of a dot path: split at every ".", then "~1" becomes "." and "~0" becomes "~" in
// each. An empty text gives no segments.
std::vector<std::string> DotPathToSlice(std::string_view path);

}  // namespace morva::tarquish::query
