/*
 * Runs a list of child processors over a batch again and again while a query on the first message
 * holds. The constructor function compiles the query and builds the children, and ProcessBatch
 * then feeds the output of one round into the next. A loop limit, an empty result, an ended
 * context or Close can each end the loop before the query does.
 */
#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/impl/pure/processor_control.h"
#include "morva/internal/tarquish/environment.h"
#include "pkg/core/event.h"

namespace morva::impl::pure {

namespace {

using component::processor::BatchProcContext;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// The children live in the base class; this class adds the loop, its limit and the stop flag. A
// maxLoops_ of zero or less means no limit.
class whileProc final : public ChildrenProc {
 public:
  whileProc(int64_t max_loops, bool at_least_once, tarquish::mapping::ExecutorPtr check,
            Children children, log::ModularPtr log)
      : ChildrenProc(std::move(children)),
        maxLoops_(max_loops),
        atLeastOnce_(at_least_once),
        check_(std::move(check)),
        log_(std::move(log)) {}

  Task<Error> Close(Context ctx) override {
    // The flag is set before the children are closed, so a running loop sees it at its next turn
    // and does not start another round on closed children.
    hardStop_.Set();
    co_return co_await ChildrenProc::Close(std::move(ctx));
  }

  Task<Result<Batches>> ProcessBatch(BatchProcContext& ctx, message::Batch batch) override {
    Batches current;
    // The loop works on this copy of the batch value, while `batch` keeps the incoming messages
    // for the span calls, which go by their indexes.
    current.push_back(batch);
    // With atLeastOnce_ set the query is not evaluated before the first round; its first
    // evaluation is on that round's output.
    bool cond = atLeastOnce_ || checkMsg(batch);
    int64_t loops = 0;
    while (cond) {
      if (hardStop_.IsSet() || ctx.Context().IsDone()) co_return component::ErrTypeClosed();
      // Tested before a round starts. With a limit of 2 and a query that stays true, rounds run at
      // loops 0 and 1, and at loops 2 the loop breaks with cond still true, so the spans are
      // tagged "true".
      if (maxLoops_ > 0 && loops >= maxLoops_) {
        log_->Trace("Reached max loops count");
        break;
      }
      log_->Trace("Looped");
      for (size_t i = 0; i < batch.Len(); ++i) {
        ctx.Span(static_cast<int64_t>(i)).LogKV("event", {"loop"});
      }
      Result<Batches> out =
          co_await component::processor::ExecuteAll(ctx.Context(), children_, std::move(current));
      if (!out.ok()) co_return out.error();
      // Must come before current.front() below, which is undefined on an empty vector. The
      // children dropped everything, so there is nothing left to query.
      if (out->empty()) co_return Batches();
      current = std::move(*out);
      // Only the first batch decides, even if the children split the messages into several; all of
      // them go into the next round.
      cond = checkMsg(current.front());
      ++loops;
    }
    for (size_t i = 0; i < batch.Len(); ++i) {
      ctx.Span(static_cast<int64_t>(i)).SetTag("result", cond ? "true" : "false");
    }
    co_return current;
  }

 private:
  // Evaluates the query at message 0 of the batch. A query that fails is logged and counts as
  // false, so an error ends the loop instead of repeating it.
  bool checkMsg(message::Batch& b) const {
    Result<bool> res = check_->QueryPart(0, b);
    if (!res.ok()) {
      log_->Error("Query failed for loop: %v", res.error());
      return false;
    }
    return *res;
  }

  int64_t maxLoops_;
  bool atLeastOnce_;
  tarquish::mapping::ExecutorPtr check_;
  log::ModularPtr log_;
  vt::core::Event hardStop_;
};

}  // namespace

docs::ComponentSpec WhileProcessorSpec() {
  docs::ComponentSpec s = FlowSpec("while", "Composition", "", "");
  s.Summary =
      "A processor that checks a tarquish query against each batch of messages and executes "
      "child processors on them for as long as the query resolves to true.";
  s.Description =
      "The field `at_least_once`, if true, ensures that the child processors are always "
      "executed at least one time (like a do .. while loop.)\n\nThe field `max_loops`, if "
      "greater than zero, caps the number of loops for a message batch to this value.\n\nIf "
      "following a loop execution the number of messages in a batch is reduced to zero the "
      "loop is exited regardless of the condition result. If following a loop execution there "
      "are more than 1 message batches the query is checked against the first batch only.\n\n"
      "The conditions of this processor are applied across entire message batches.";
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldBool("at_least_once",
                      "Whether to always run the child processors at least one time.")
          .HasDefault(value::Value::Bool(false)),
      docs::FieldInt("max_loops",
                     "An optional maximum number of loops to execute. Helps protect "
                     "against accidentally creating infinite loops.")
          .Advanced()
          .HasDefault(value::Value::Int(0)),
      docs::FieldTarquish("check",
                          "A query that should return a boolean value indicating whether the "
                          "while loop should execute again.",
                          {value::Value::String("errored()"),
                           value::Value::String("this.urls.unprocessed.length() > 0")})
          .HasDefault(value::Value::String("")),
      docs::FieldProcessor("processors", "A list of child processors to execute on each loop.")
          .Array(),
  });
  return s;
}

Result<component::processor::V1Ptr> NewWhileProcessor(const docs::ParsedConfig& conf,
                                                      bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(int64_t max_loops, conf.FieldInt({"max_loops"}));
  VT_ASSIGN_OR_RETURN(bool at_least_once, conf.FieldBool({"at_least_once"}));
  VT_ASSIGN_OR_RETURN(std::string check_text, conf.FieldString({"check"}));
  VT_ASSIGN_OR_RETURN(Children children, FieldChildren(conf, {"processors"}, mgr));
  // The spec gives `check` an empty default, so leaving the field out passes the lookup above and
  // is turned down here.
  if (check_text.empty()) return Error("a check query is required");
  Result<tarquish::mapping::ExecutorPtr> check = mgr->TarquEnvironment()->NewMapping(check_text);
  if (!check.ok()) return vt::core::Errorf("failed to parse check query: %w", check.error());
  return component::processor::NewAutoObservedBatchedProcessor(
      "while",
      std::make_shared<whileProc>(max_loops, at_least_once, std::move(*check), std::move(children),
                                  mgr->Logger()),
      mgr);
}

}  // namespace morva::impl::pure
