/*
 * Regroups one batch of messages into several, by two processors that share the same shape: a
 * constructor function parses the config once, and ProcessBatch then sorts each message into a
 * list per group. groupByProc asks an ordered list of boolean queries, then awaits each filled
 * group's child processors in turn and gathers the batches they return. groupByValueProc evaluates
 * one interpolated string per message and collects equal texts together, with no child processors
 * to run or close. The lists are local to a call, so no grouping carries over from one batch to
 * the next. Both keep a message whose query or string fails to evaluate.
 */
#include "morva/internal/impl/pure/processor_group_by.h"

#include <map>
#include <utility>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

using component::processor::BatchProcContext;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// One entry of the group_by config: the query that decides membership and the children that run on
// the messages it takes. Its position in the list is its priority, and also the name it gets in
// logs and spans.
struct group {
  tarquish::mapping::ExecutorPtr Check;
  Children Processors;
};

// Builds one group from one list item. The macros return at the first failure, so a check that
// does not parse ends the work before any child processor is built; the caller adds the group's
// index to the error.
Result<group> groupFromParsed(const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr) {
  group g;
  VT_ASSIGN_OR_RETURN(std::string check, conf.FieldString({"check"}));
  VT_ASSIGN_OR_RETURN(g.Check, mgr->TarquEnvironment()->NewMapping(check));
  VT_ASSIGN_OR_RETURN(g.Processors, FieldChildren(conf, {"processors"}, mgr));
  return g;
}

// The processor behind group_by. Its groups are fixed at construction, so pointers and indexes
// into groups_ hold for its whole life.
class groupByProc final : public component::processor::AutoObservedBatched {
 public:
  groupByProc(std::vector<group> groups, log::ModularPtr log)
      : groups_(std::move(groups)), log_(std::move(log)) {}

  // Hands the child lists of all groups over in one call. The pointers lead into groups_, which
  // must stay unchanged and alive until the awaited close has finished.
  Task<Error> Close(Context ctx) override {
    std::vector<const Children*> lists;
    for (const group& g : groups_) lists.push_back(&g.Processors);
    co_return co_await CloseChildLists(std::move(ctx), std::move(lists));
  }

  // Works in two passes: the first places each message, the second runs the children. No child
  // runs until the whole batch has been sorted, so the checks see the batch as it arrived.
  Task<Result<Batches>> ProcessBatch(BatchProcContext& ctx, message::Batch batch) override {
    if (batch.empty()) co_return Batches();
    // One list per configured group, at the same index as in groups_; the second pass relies on
    // that match.
    std::vector<std::vector<message::Part>> grouped(groups_.size());
    std::vector<message::Part> groupless;
    for (size_t i = 0; i < batch.Len(); ++i) {
      message::Part part = batch.At(i);
      tracing::Span span = ctx.Span(static_cast<int64_t>(i));
      bool placed = false;
      // The loop ends as soon as the message is placed, so a message belongs to one group even if
      // later checks would pass too. With the checks `this.type == "foo"` and `true`, a message of
      // type foo goes to group 0 and one of type bar to group 1, and the default list stays empty.
      for (size_t g = 0; g < groups_.size() && !placed; ++g) {
        // The query gets the whole batch along with the message's index, so a check is able to
        // look at neighbouring messages as well.
        Result<bool> res = groups_[g].Check->QueryPart(static_cast<int64_t>(i), batch);
        // A check that fails to evaluate counts as not passed: the message goes on to the later
        // groups and, if none takes it, to the default list. The failure is logged but is not
        // returned.
        if (!res.ok()) {
          log_->Error("Failed to test group %v: %v\n", g, res.error());
          continue;
        }
        if (!*res) continue;
        span.LogKV("event", {"grouped", "type", std::to_string(g)});
        span.SetTag("group", std::to_string(g));
        grouped[g].push_back(part);
        placed = true;
      }
      if (!placed) {
        span.LogKV("event", {"grouped", "type", "default"});
        span.SetTag("group", "default");
        groupless.push_back(part);
      }
    }
    Batches out;
    // Groups run one after another, so the output follows the order of the config rather than that
    // of the messages. If group 0 takes messages 1 and 3, group 1 takes none and messages 0 and 2
    // match nothing, group 0's result comes first and the batch of 0 and 2 last.
    for (size_t g = 0; g < groups_.size(); ++g) {
      // An empty group is skipped, so its children are not started on a batch without messages.
      if (grouped[g].empty()) continue;
      Batches in;
      in.emplace_back(std::move(grouped[g]));
      Result<Batches> res = co_await component::processor::ExecuteAll(
          ctx.Context(), groups_[g].Processors, std::move(in));
      // The first group whose children return an error ends the call with that error; the later
      // groups do not run and the batches gathered so far are not returned.
      if (!res.ok()) co_return res.error();
      // Children may turn one batch into several or into none, so the results are appended one by
      // one instead of being matched to groups.
      for (message::Batch& b : *res) out.push_back(std::move(b));
    }
    // Messages that no check accepted pass on without any child processor.
    if (!groupless.empty()) out.emplace_back(std::move(groupless));
    co_return out;
  }

 private:
  std::vector<group> groups_;
  log::ModularPtr log_;
};

// The processor behind group_by_value. Groups are discovered from the messages themselves, so
// their number is limited only by how many different texts a batch yields.
class groupByValueProc final : public component::processor::AutoObservedBatched {
 public:
  groupByValueProc(tarquish::field::ExpressionPtr value, log::ModularPtr log)
      : value_(std::move(value)), log_(std::move(log)) {}

  Task<Error> Close(Context) override { co_return Error(); }

  // Messages keep their relative order inside a group, and groups come out in the order in which
  // their text was first seen. Texts b, a, b give index {a: 1, b: 0} and two batches: messages 0
  // and 2, then message 1.
  Task<Result<Batches>> ProcessBatch(BatchProcContext& ctx, message::Batch batch) override {
    if (batch.empty()) co_return Batches();
    // Maps a text to its position in `groups`. The map sorts its keys, so the output is taken from
    // the vector, which keeps the order of first appearance.
    std::map<std::string, size_t> index;
    std::vector<std::vector<message::Part>> groups;
    for (size_t i = 0; i < batch.Len(); ++i) {
      message::Part part = batch.At(i);
      Result<std::string> key = value_->String(static_cast<int64_t>(i), &batch);
      std::string text;
      // On failure the text stays empty, so the failing messages of a batch end up in one group,
      // together with messages whose string evaluates to empty text.
      if (!key.ok()) {
        log_->Error("Group value interpolation error: %v", key.error());
        // The error is reported with a pointer to the local part, before that part is copied into
        // a group; the group therefore receives the part as it is after the call.
        ctx.OnError(vt::core::Errorf("group value interpolation error: %w", key.error()),
                    static_cast<int64_t>(i), &part);
      } else {
        text = std::move(*key);
      }
      tracing::Span span = ctx.Span(static_cast<int64_t>(i));
      span.LogKV("event", {"grouped", "type", text});
      span.SetTag("group", text);
      auto it = index.find(text);
      if (it == index.end()) {
        log_->Trace("New group formed: %v\n", text);
        // groups.size() is read before the push below, which makes it the index the new group is
        // about to get. Swapping the two lines would make the entry point one past its group.
        index.emplace(text, groups.size());
        groups.push_back({part});
      } else {
        groups[it->second].push_back(part);
      }
    }
    Batches out;
    for (std::vector<message::Part>& g : groups) out.emplace_back(std::move(g));
    co_return out;
  }

 private:
  tarquish::field::ExpressionPtr value_;
  log::ModularPtr log_;
};

// Shared by both specs so that they appear under the same category.
docs::ComponentSpec Base(std::string name, std::string summary, std::string description) {
  return FlowSpec(std::move(name), "Composition", std::move(summary), std::move(description));
}

}  // namespace

docs::ComponentSpec GroupByProcessorSpec() {
  docs::ComponentSpec s = Base(
      "group_by",
      "Splits a batch of messages into N batches, where each resulting batch contains a group "
      "of messages determined by a tarquish query.",
      "Once the groups are established a list of processors are applied to their respective "
      "grouped batch, which can be used to label the batch as per their grouping. Messages that "
      "do not pass the check of any specified group are placed in their own group.\n\nThe "
      "functionality of this processor depends on being applied across messages that are "
      "batched.");
  s.Examples = {
      {"Grouped Processing",
       "Imagine we have a batch of messages that we wish to split into a group of foos and "
       "everything else, which should be sent to different output destinations based on those "
       "groupings. We also need to send the foos as a tar gzip archive.",
       "pipeline:\n  processors:\n    - group_by:\n      - check: content().contains(\"this is a "
       "foo\")\n        processors:\n          - archive:\n              format: tar\n          - "
       "compress:\n              algorithm: gzip\n          - mapping: 'meta grouping = "
       "\"foo\"'\n\noutput:\n  switch:\n    cases:\n      - check: meta(\"grouping\") == \"foo\"\n"
       "        output:\n          file:\n            path: foos.tar.gz\n      - output:\n"
       "          drop: {}\n"},
  };
  // The root of this config is itself a list of objects, with no field name around it, which is
  // why NewGroupByProcessor reads it with an empty path. `processors` may be left out, but `check`
  // has no default.
  s.Config = docs::FieldObject("", "").Array().WithChildren({
      docs::FieldTarquish(
          "check",
          "A tarquish query that should return a boolean value indicating "
          "whether a message belongs to a given group.",
          {value::Value::String("this.type == \"foo\""),
           value::Value::String("this.contents.urls.contains(\"https://example.com/\")"),
           value::Value::String("true")}),
      docs::FieldProcessor("processors",
                           "A list of processors to execute on the newly formed group.")
          .Array()
          .HasDefault(value::Value::MakeArray()),
  });
  return s;
}

docs::ComponentSpec GroupByValueProcessorSpec() {
  docs::ComponentSpec s =
      Base("group_by_value",
           "Splits a batch of messages into N batches, where each resulting batch contains a group "
           "of messages determined by a function interpolated string evaluated per message.",
           "This allows you to group messages using arbitrary fields within their content or "
           "metadata, process them individually, and send them to unique locations as per their "
           "group.\n\nThe functionality of this processor depends on being applied across messages "
           "that are batched.");
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("value", "The interpolated string to group based on.",
                        {value::Value::String("${! meta(\"kafka_key\") }"),
                         value::Value::String("${! json(\"foo.bar\") }-${! meta(\"baz\") }")})
          .IsInterpolated(),
  });
  return s;
}

// Builds the groups in config order, which fixes their priority. An empty list is accepted here:
// every message then falls into the default list, and the batch comes out as one batch.
Result<component::processor::V1Ptr> NewGroupByProcessor(const docs::ParsedConfig& conf,
                                                        bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> items, conf.FieldObjectList({}));
  std::vector<group> groups;
  for (size_t i = 0; i < items.size(); ++i) {
    Result<group> g = groupFromParsed(items[i], mgr);
    // The index counts from zero, so a mistake in the second group is reported as group '1'.
    if (!g.ok()) return vt::core::Errorf("group '%v' parse error: %w", i, g.error());
    groups.push_back(std::move(*g));
  }
  return component::processor::NewAutoObservedBatchedProcessor(
      "group_by", std::make_shared<groupByProc>(std::move(groups), mgr->Logger()), mgr);
}

// The interpolated string is parsed once here, so a malformed one stops the processor from being
// built; ProcessBatch only has evaluation errors to deal with.
Result<component::processor::V1Ptr> NewGroupByValueProcessor(const docs::ParsedConfig& conf,
                                                             bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({"value"}));
  Result<std::shared_ptr<const tarquish::field::Expression>> expr =
      mgr->TarquEnvironment()->NewField(text);
  if (!expr.ok()) return vt::core::Errorf("failed to parse value expression: %v", expr.error());
  return component::processor::NewAutoObservedBatchedProcessor(
      "group_by_value", std::make_shared<groupByValueProc>(std::move(*expr), mgr->Logger()), mgr);
}

}  // namespace morva::impl::pure
