/*
 * Runs one parsed mapping over the messages of a batch and gathers what it yields into at most one
 * output batch. The constructors parse the configured text into an executor, which mappingProc
 * holds with a logger and a Mode; MapBatch does the work for all three modes. The executor is
 * const and shared, so what varies between calls is the batch and its context. Both entry points
 * of mappingProc first check the native stack: the immediate one declines when it is short, and
 * the coroutine moves the work to the processor threads. A failed message is reported through the
 * context and stays in the output.
 */
#include "morva/internal/impl/pure/processor_mapping.h"

#include <utility>
#include <vector>

#include "morva/internal/component/processor/threads.h"
#include "morva/internal/tarquish/parser/error.h"
#include "morva/internal/tarquish/query/stack.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

using component::processor::BatchProcContext;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// Selects the path through MapBatch. kMutation applies the mapping onto the message, while the
// other two build a new one; kTarquish differs from kMapping in walking the batch with Iter and in
// having no shortcut for a single message.
enum class Mode { kMapping, kMutation, kTarquish };

// The mapping, mutation and tarquish examples share their input document.
constexpr const char* kExampleInput =
    R"({"id":"wat1","message":"hello world","user":{"likes":["trees","cats"]}})";

// The body's lines are indented by six spaces; a block scalar under "    - type: |" must be
// indented deeper than the key, so each line gets two more.
std::string MappingExamples(std::string_view type, std::string_view body) {
  std::string out = "pipeline:\n  processors:\n    - " + std::string(type) + ": |\n";
  // Copies line by line. Empty lines get no indent, and a last line without a newline is not given
  // one. In that case end is body.size(), so at becomes one past it and the loop ends.
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    if (end > at) out += "  ";
    out.append(body.substr(at, end - at));
    if (end < body.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

// Builds what the three specs share. The bodies must come indented by six spaces, as
// MappingExamples adds just two more.
docs::ComponentSpec BaseSpec(std::string name, std::string version, std::string summary,
                             std::string description, std::string first_body,
                             std::string second_body) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Version = std::move(version);
  s.Categories = {"Mapping", "Parsing"};
  s.Summary = std::move(summary);
  s.Description = std::move(description);
  // The field has no name because the processor's whole configuration value is the mapping text;
  // MappingText reads it with an empty path to match.
  s.Config = docs::FieldTarquish("", "");
  // The examples use s.Name, since name was moved from above and no longer holds a usable value.
  s.Examples = {
      {"Mapping",
       std::string("Given JSON documents containing an array of fans: ") + kExampleInput +
           "\n\nWe can reduce the documents down to just the ID and the length of the fans "
           "array.",
       MappingExamples(s.Name, first_body)},
      {"More Mapping",
       "When receiving JSON documents of the form: {\"locations\":[{\"name\":\"Seattle\","
       "\"state\":\"WA\"},{\"name\":\"New York\",\"state\":\"NY\"},{\"name\":\"Bellevue\","
       "\"state\":\"WA\"},{\"name\":\"Olympia\",\"state\":\"WA\"}]}\n\nWe could collapse the "
       "location names from the state of Washington into a field `Cities`: "
       "{\"Cities\": \"Bellevue, Olympia, Seattle\"}",
       MappingExamples(s.Name, second_body)},
  };
  return s;
}

// Maps one batch; never fails.
Batches MapBatch(const tarquish::mapping::Executor& exec, const log::Modular& log, Mode mode,
                 BatchProcContext& ctx, message::Batch& batch) {
  Batches result;
  // This path consumes the caller's batch, which must not be read after the call. Mutation stays
  // out of it because it needs MapOnto with a handle to the message.
  if (batch.Len() == 1 && mode == Mode::kMapping) {
    // A batch of one message is the result's batch: once its one mapping has run, nothing reads
    // the message it held. A mapping leaves the messages of its batch where they are, so the
    // handle flagged on a failure is taken only then.
    Result<std::optional<message::Part>> res = exec.MapPart(0, batch);
    if (!res.ok()) {
      message::Part part = batch.Get(0);
      ctx.OnError(res.error(), 0, &part);
      log.Error("%v", res.error());
      batch.Set(0, std::move(part));  // the flagged handle, as the general path passes it on
    } else if (!res->has_value()) {
      // The mapping deleted the only message, so the result has no batch at all, the same outcome
      // as the empty check at the end of the general path.
      return result;
    } else {
      batch.Set(0, std::move(**res));
    }
    result.emplace_back(std::move(batch));
    return result;
  }
  // Outputs are collected apart from the input, so the batch each mapping refers to keeps its
  // length and positions even when earlier messages were deleted.
  std::vector<message::Part> out;
  out.reserve(batch.Len());
  // Maps one message and appends at most one part to out: the mapped part, the flagged input on
  // failure, or nothing when the mapping deletes it. It returns an empty Error even after a
  // failure, as the failure has already gone to ctx and must not end the walk over the batch.
  auto one = [&](size_t i, message::Part& part) -> Error {
    // The position in the input, not in out. If message 1 of three is deleted and message 2 fails,
    // the error is reported for index 2 though the part lands at out[1].
    const auto index = static_cast<int64_t>(i);
    Result<std::optional<message::Part>> res =
        mode == Mode::kMutation ? exec.MapOnto(part, index, batch) : exec.MapPart(index, batch);
    if (!res.ok()) {
      // OnError gets the address of part so that the handle pushed below is the flagged one; the
      // order of these steps matters.
      ctx.OnError(res.error(), index, &part);
      log.Error("%v", res.error());
      out.push_back(part);
    } else if (res->has_value()) {
      out.push_back(std::move(**res));
    }
    return Error();
  };
  if (mode == Mode::kTarquish) {
    // Iter first puts an empty message into a vacant slot.
    (void)batch.Iter(one);
  } else {
    for (size_t i = 0; i < batch.Len(); ++i) {
      message::Part part = batch.Get(static_cast<int64_t>(i));
      (void)one(i, part);
    }
  }
  // When every message was deleted, result stays empty instead of holding a batch of no messages.
  if (!out.empty()) result.emplace_back(std::move(out));
  return result;
}

// Wraps MapBatch as a task that another thread can run. It takes pointers and owns nothing, so all
// that they point to must outlive the task.
Task<Result<Batches>> MapBatchTask(const tarquish::mapping::Executor* exec, const log::Modular* log,
                                   Mode mode, BatchProcContext* ctx, message::Batch* batch) {
  co_return MapBatch(*exec, *log, mode, *ctx, *batch);
}

// A thread with less than half the mapping stack left hands the batch to the processor threads.
bool NeedsMappingStack() {
  // Mappings recurse on the native stack, so the check is made before a batch is started. Were the
  // constant 8 MiB, a thread with 3 MiB left would hand over and one with exactly 4 MiB would not.
  return tarquish::query::NativeStackLeft() < tarquish::query::kMappingThreadStackBytes / 2;
}

Result<std::string> MappingText(const docs::ParsedConfig& conf) { return conf.FieldString({}); }

}  // namespace

// Declared outside the unnamed namespace because the header forward-declares it in
// morva::impl::pure; inside, it would be a different type.
class mappingProc final : public component::processor::AutoObservedBatched {
 public:
  mappingProc(std::shared_ptr<const tarquish::mapping::Executor> exec, log::ModularPtr log,
              Mode mode)
      : exec_(std::move(exec)), log_(std::move(log)), mode_(mode) {}

  Task<Error> Close(Context) override { co_return Error(); }

  // Maps on the calling thread when its stack suffices and otherwise waits for a processor thread,
  // with the same MapBatch behind both.
  Task<Result<Batches>> ProcessBatch(BatchProcContext& ctx, message::Batch batch) override {
    if (!NeedsMappingStack()) co_return MapBatch(*exec_, *log_, mode_, ctx, batch);
    // The pointers to batch, a parameter kept in this coroutine's frame, and to ctx, owned by the
    // caller, stay valid because the run is awaited before returning. Starting it without waiting
    // would leave them dangling.
    Task<Result<Batches>> run = MapBatchTask(exec_.get(), log_.get(), mode_, &ctx, &batch);
    co_return co_await component::processor::ProcessorThreads::Default().Run(std::move(run));
  }

  // Gives the result without a coroutine, or nullopt when the stack is short. The check precedes
  // any use of batch, so after nullopt the batch is intact and can still go to ProcessBatch; after
  // a result it may have been moved from.
  std::optional<Result<Batches>> ProcessBatchNow(BatchProcContext& ctx,
                                                 message::Batch& batch) override {
    if (NeedsMappingStack()) return std::nullopt;
    return MapBatch(*exec_, *log_, mode_, ctx, batch);
  }

 private:
  std::shared_ptr<const tarquish::mapping::Executor> exec_;
  log::ModularPtr log_;
  Mode mode_;
};

// On the shared sample the first body yields {"id":"wat1","fans":2}: a mapping starts a new
// document, so fields it doesn't assign are left out. The second keeps Seattle, Bellevue and
// Olympia, then sorts and joins them.
docs::ComponentSpec MappingProcessorSpec() {
  return BaseSpec(
      "mapping", "1.0.0",
      "Executes a tarquish mapping on messages, creating a new document that replaces (or "
      "filters) the original message.",
      "Tarquish is a powerful language that enables a wide range of mapping, transformation and "
      "filtering tasks.\n\n## Input Document Immutability\n\nMapping operates by creating an "
      "entirely new object during assignments, this has the advantage of treating the original "
      "referenced document as immutable and therefore queryable at any stage of your mapping: "
      "`this` is the unchanged input throughout.\n\nThe `mapping` processor is equivalent to "
      "`tarquish`.\n\n## Error Handling\n\nIf a mapping fails the message remains unchanged, the "
      "error is logged, and the message is flagged as having failed, allowing you to use standard "
      "processor error handling patterns.",
      "      root.id = this.id\n      root.fans = this.user.likes.length()\n",
      "      root.Cities = this.locations.\n"
      "                filter(loc -> loc.state == \"WA\").\n"
      "                map_each(loc -> loc.name).\n"
      "                sort().join(\", \")\n");
}

// Neither body starts with "root = this", because a mutation's assignments act on the input
// document itself.
docs::ComponentSpec MutationProcessorSpec() {
  return BaseSpec(
      "mutation", "1.0.0",
      "Executes a tarquish mapping and directly transforms the contents of messages, mutating "
      "(or deleting) them.",
      "Tarquish is a powerful language that enables a wide range of mapping, transformation and "
      "filtering tasks.\n\n## Input Document Mutability\n\nA mutation is a mapping that "
      "transforms input documents directly, this has the advantage of reducing the need to copy "
      "the data fed into the mapping. However, this also means that the referenced document is "
      "mutable and therefore changes throughout the mapping.\n\n## Error Handling\n\nIf a "
      "mapping fails the error is logged and the message is flagged as having failed, allowing "
      "you to use standard processor error handling patterns.",
      "      root.description = deleted()\n      root.fans = this.user.likes.length()\n",
      "      root.Cities = this.locations.\n"
      "                filter(loc -> loc.state == \"WA\").\n"
      "                map_each(loc -> loc.name).\n"
      "                sort().join(\", \")\n");
}

// These bodies open with "root = this", which copies the input into the new document first; the
// sample thus keeps id, message and user and gains fans with the value 2.
docs::ComponentSpec TarquishProcessorSpec() {
  docs::ComponentSpec s = BaseSpec(
      "tarquish", "", "Executes a tarquish mapping on messages.",
      "Tarquish is a powerful language that enables a wide range of mapping, transformation and "
      "filtering tasks. This processor is now the `mapping` processor under its older name; "
      "both behave the same.",
      "      root = this\n      root.fans = this.user.likes.length()\n",
      "      root = this\n      root.Cities = this.locations.\n"
      "                filter(loc -> loc.state == \"WA\").\n"
      "                map_each(loc -> loc.name).\n"
      "                sort().join(\", \")\n");
  s.Footnotes =
      "## Error Handling\n\nIf a mapping fails the message remains unchanged, the error is "
      "logged, and the message is flagged as having failed, allowing you to use standard "
      "processor error handling patterns.";
  return s;
}

std::shared_ptr<component::processor::AutoObservedBatched> newMapping(
    std::shared_ptr<const tarquish::mapping::Executor> exec, log::ModularPtr log) {
  return std::make_shared<mappingProc>(std::move(exec), std::move(log), Mode::kMapping);
}

std::shared_ptr<component::processor::AutoObservedBatched> newMutation(
    std::shared_ptr<const tarquish::mapping::Executor> exec, log::ModularPtr log) {
  return std::make_shared<mappingProc>(std::move(exec), std::move(log), Mode::kMutation);
}

// The text must be the one that was parsed, since the position is worked out against it. It is
// passed on as runes, not bytes, so that a character such as "é", two bytes in UTF-8, counts once.
std::string PositionedParseError(const Error& err, std::string_view text) {
  if (const auto* perr = vt::core::As<tarquish::parser::Error>(err)) {
    return perr->ErrorAtPosition(tarquish::text::Runes::FromUTF8(text));
  }
  return err.message();
}

// Unlike FieldMapping, this puts the line and character into a parse failure, and so needs the
// text as well as the error.
Result<std::shared_ptr<component::processor::AutoObservedBatched>> newTarquish(
    const std::string& text, const tarquish::Environment& env, log::ModularPtr log) {
  Result<tarquish::mapping::ExecutorPtr> exec = env.NewMapping(text);
  if (!exec.ok()) {
    // An error that isn't a parse failure is returned as it is, keeping its type and causes; a
    // parse failure is replaced by a plain error with the positioned text.
    if (!vt::core::As<tarquish::parser::Error>(exec.error())) return exec.error();
    return Error(PositionedParseError(exec.error(), text));
  }
  return std::shared_ptr<component::processor::AutoObservedBatched>(
      std::make_shared<mappingProc>(*exec, std::move(log), Mode::kTarquish));
}

namespace {

// The plug-in field reading of a mapping: the one-line parse failure under an empty path.
Result<tarquish::mapping::ExecutorPtr> FieldMapping(const docs::ParsedConfig& conf,
                                                    const tarquish::Environment& env) {
  VT_ASSIGN_OR_RETURN(std::string text, MappingText(conf));
  Result<tarquish::mapping::ExecutorPtr> exec = env.NewMapping(text);
  if (!exec.ok()) {
    return vt::core::Errorf("failed to parse tarquish mapping '%v': %v", conf.FullDotPath({}),
                            exec.error());
  }
  return exec;
}

}  // namespace

Result<component::processor::V1Ptr> NewMappingProcessor(const docs::ParsedConfig& conf,
                                                        component::ObservabilityPtr obs,
                                                        const tarquish::Environment& env) {
  // Parsing happens here, once, so a mapping that doesn't parse stops the processor from being
  // built.
  VT_ASSIGN_OR_RETURN(tarquish::mapping::ExecutorPtr exec, FieldMapping(conf, env));
  // obs is passed without std::move because another argument of the same call reads it through
  // Logger(), and the order in which arguments are evaluated is unspecified.
  return component::processor::NewAutoObservedBatchedProcessor(
      "mapping", newMapping(std::move(exec), obs->Logger()), obs);
}

Result<component::processor::V1Ptr> NewMutationProcessor(const docs::ParsedConfig& conf,
                                                         component::ObservabilityPtr obs,
                                                         const tarquish::Environment& env) {
  VT_ASSIGN_OR_RETURN(tarquish::mapping::ExecutorPtr exec, FieldMapping(conf, env));
  return component::processor::NewAutoObservedBatchedProcessor(
      "mutation", newMutation(std::move(exec), obs->Logger()), obs);
}

Result<component::processor::V1Ptr> NewTarquishProcessor(const docs::ParsedConfig& conf,
                                                         component::ObservabilityPtr obs,
                                                         const tarquish::Environment& env) {
  // Reads the text itself instead of calling FieldMapping, so that a parse failure keeps
  // newTarquish's positioned message without the "failed to parse" prefix.
  VT_ASSIGN_OR_RETURN(std::string text, MappingText(conf));
  VT_ASSIGN_OR_RETURN(auto proc, newTarquish(text, env, obs->Logger()));
  return component::processor::NewAutoObservedBatchedProcessor("tarquish", std::move(proc), obs);
}

}  // namespace morva::impl::pure
