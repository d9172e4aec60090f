/*
 * Builds a processor from a list of cases and runs each batch through them in order.
 * NewSwitchProcessor parses the config array into switchCase values and hands them to switchProc,
 * which does not change them afterwards. ProcessBatch tags the messages with their input position,
 * then moves them between lists as it walks the cases: those still unmatched, those falling
 * through to the next case, and the finished ones. SwitchReorderFromGroup reads the tags at the
 * end to restore input order, so tagging has to come before any child processor runs.
 */
#include "morva/internal/impl/pure/processor_switch.h"

#include <algorithm>
#include <utility>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

using component::processor::BatchProcContext;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// One parsed case. A null check means the case takes whatever reaches it, and processors has at
// least one entry once switchCaseFromParsed has returned the case.
struct switchCase {
  tarquish::mapping::ExecutorPtr check;
  Children processors;
  bool fallThrough = false;
};

Result<switchCase> switchCaseFromParsed(const docs::ParsedConfig& conf,
                                        const bundle::NewManagementPtr& mgr) {
  switchCase c;
  Result<std::string> check = conf.FieldString({"check"});
  // A missing or empty check leaves the pointer null, which ProcessBatch treats as a pass; a check
  // that cannot be turned into a mapping fails the whole case.
  if (check.ok() && !check->empty()) {
    VT_ASSIGN_OR_RETURN(c.check, mgr->TarquEnvironment()->NewMapping(*check));
  }
  Result<bool> ft = conf.FieldBool({"fallthrough"});
  // An absent or unreadable flag counts as false.
  c.fallThrough = ft.ok() && *ft;
  VT_ASSIGN_OR_RETURN(c.processors, FieldChildren(conf, {"processors"}, mgr));
  if (c.processors.empty()) {
    return Error("case has no processors, in order to have a no-op case use a `noop` processor");
  }
  return c;
}

class switchProc final : public component::processor::AutoObservedBatched {
 public:
  switchProc(std::vector<switchCase> cases, log::ModularPtr log)
      : cases_(std::move(cases)), log_(std::move(log)) {}

  Task<Error> Close(Context ctx) override {
    std::vector<const Children*> lists;
    // The pointers refer into cases_, so this object has to stay alive until the awaited close has
    // finished.
    for (const switchCase& c : cases_) lists.push_back(&c.processors);
    co_return co_await CloseChildLists(std::move(ctx), std::move(lists));
  }

  Task<Result<Batches>> ProcessBatch(BatchProcContext& ctx, message::Batch batch) override {
    if (batch.empty()) co_return Batches();
    // The loop below works on tagged.second, not on batch, because the final reorder looks up each
    // message's index in tagged.first.
    std::pair<message::SortGroup, message::Batch> tagged = message::NewSortGroup(batch);
    std::vector<message::Part> remaining;
    remaining.reserve(tagged.second.Len());
    for (size_t i = 0; i < tagged.second.Len(); ++i) remaining.push_back(tagged.second.At(i));
    std::vector<message::Part> result;
    std::vector<message::Part> carried;
    for (size_t i = 0; i < cases_.size(); ++i) {
      const switchCase& sc = cases_[i];
      // Messages that fell through from the previous case enter this one untested, ahead of the
      // newly matched ones. With case A falling through to case B, a message that passes A runs
      // A's processors and then B's, even where B's check would be false for it.
      std::vector<message::Part> passed = std::move(carried);
      carried.clear();
      std::vector<message::Part> failed;
      // Queries see just the messages still unmatched at this case, and j is a position among
      // those, not in the input: if message 0 of three was taken earlier, message 1 is now queried
      // as index 0.
      message::Batch reference(remaining);
      for (size_t j = 0; j < remaining.size(); ++j) {
        message::Part& part = remaining[j];
        bool pass = true;
        if (sc.check) {
          Result<bool> res = sc.check->QueryPart(static_cast<int64_t>(j), reference);
          if (!res.ok()) {
            log_->Error("Failed to test case %v: %v\n", i, res.error());
            ctx.OnError(vt::core::Errorf("failed to test case %v: %w", i, res.error()), -1, &part);
            component::processor::MarkErr(&part, tracing::Span(), res.error());
            // A message whose check could not be evaluated goes straight to the results with its
            // error mark and skips the later cases; the rest of the batch carries on.
            result.push_back(part);
            continue;
          }
          pass = *res;
        }
        (pass ? passed : failed).push_back(part);
      }
      remaining = std::move(failed);
      if (passed.empty()) continue;
      Batches in;
      in.emplace_back(std::move(passed));
      Result<Batches> out =
          co_await component::processor::ExecuteAll(ctx.Context(), sc.processors, std::move(in));
      // An error from the execution itself ends the whole batch, and the results collected so far
      // are not returned.
      if (!out.ok()) co_return out.error();
      std::vector<message::Part>& into = sc.fallThrough ? carried : result;
      for (message::Part& p : Flatten(*out)) into.push_back(std::move(p));
    }
    // Messages that fell through the last case are results too.
    for (message::Part& p : carried) result.push_back(std::move(p));
    // Messages that no case took are passed on, not dropped.
    for (message::Part& p : remaining) result.push_back(std::move(p));
    if (result.size() > 1) SwitchReorderFromGroup(tagged.first, result);
    co_return OneBatchOrNone(std::move(result));
  }

 private:
  std::vector<switchCase> cases_;
  log::ModularPtr log_;
};

}  // namespace

// Sorts positions instead of messages, then moves each message once. Tags 2, 0, 1 give the order
// 1, 2, 0, so the message at position 1 comes out first.
void SwitchReorderFromGroup(const message::SortGroup& group, std::vector<message::Part>& parts) {
  std::vector<std::pair<int64_t, size_t>> keys(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    int64_t idx = group.GetIndex(parts[i]);
    keys[i] = {idx, i};
  }
  // Untagged messages keep their own position as their key.
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key = [&](size_t i) {
    // A negative index means the group has no tag for the message.
    return keys[i].first >= 0 ? keys[i].first : static_cast<int64_t>(keys[i].second);
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  std::vector<message::Part> sorted;
  sorted.reserve(parts.size());
  for (size_t i : order) sorted.push_back(std::move(parts[i]));
  parts = std::move(sorted);
}

docs::ComponentSpec SwitchProcessorSpec() {
  docs::ComponentSpec s = FlowSpec(
      "switch", "Composition", "Conditionally processes messages based on their contents.",
      "For each switch case a tarquish query is checked and, if the result is true (or the check "
      "is empty) the child processors are executed on the message.");
  s.Footnotes =
      "## Batching\n\nWhen a switch processor executes on a batch of messages they are checked "
      "individually and can be matched independently against cases. During processing the "
      "messages matched against a case are processed as a batch, although the ordering of "
      "messages during case processing cannot be guaranteed to match the order as received.\n\n"
      "At the end of switch processing the resulting batch will follow the same ordering as the "
      "batch was received. If any child processors have split or otherwise grouped messages this "
      "grouping will be lost as the result of a switch is always a single batch. In order to "
      "perform conditional grouping and/or splitting use the `group_by` processor.";
  s.Examples = {
      {"Ignore George",
       "We have a system where we're counting a metric for all messages that pass through our "
       "system. However, occasionally we get messages from George that we don't care about.",
       "pipeline:\n  processors:\n    - switch:\n        - check: this.user.name.first != "
       "\"George\"\n          processors:\n            - metric:\n                type: counter\n"
       "                name: MessagesWeCareAbout\n\n        - processors:\n            - metric:\n"
       "                type: gauge\n                name: GeorgesAnger\n                value: "
       "${! json(\"user.anger\") }\n            - mapping: root = deleted()\n"},
  };
  // The config is an array, so cases are listed directly under the component name. The defaults
  // for check and fallthrough agree with what switchCaseFromParsed assumes when they are absent,
  // while the default empty processors list is refused there.
  s.Config = docs::FieldObject("", "").Array().WithChildren({
      docs::FieldTarquish("check",
                          "A query that should return a boolean value indicating "
                          "whether a message should have the processors of this "
                          "case executed on it. If left empty the case always "
                          "passes. If the check mapping throws an error the "
                          "message will be flagged as having failed and will "
                          "not be tested against any other cases.")
          .HasDefault(value::Value::String("")),
      docs::FieldProcessor("processors", "A list of processors to execute on a message.")
          .Array()
          .HasDefault(value::Value::MakeArray()),
      docs::FieldBool("fallthrough",
                      "Indicates whether, if this case passes for a message, the "
                      "next case should also be executed.")
          .Advanced()
          .HasDefault(value::Value::Bool(false)),
  });
  return s;
}

Result<component::processor::V1Ptr> NewSwitchProcessor(const docs::ParsedConfig& conf,
                                                       bundle::NewManagementPtr mgr) {
  // The empty path reads the config itself as the list of cases.
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> items, conf.FieldObjectList({}));
  std::vector<switchCase> cases;
  for (size_t i = 0; i < items.size(); ++i) {
    Result<switchCase> c = switchCaseFromParsed(items[i], mgr);
    // The index counts from 0, so a mistake in the second case is reported as case '1'.
    if (!c.ok()) return vt::core::Errorf("case '%v' parse error: %w", i, c.error());
    cases.push_back(std::move(*c));
  }
  return component::processor::NewAutoObservedBatchedProcessor(
      "switch", std::make_shared<switchProc>(std::move(cases), mgr->Logger()), mgr);
}

}  // namespace morva::impl::pure
