/*
 * Adds one new message to a batch at a configured position. The position is first brought into the
 * range from 0 to the batch length, then the batch is rebuilt as a new list of parts with the new
 * message in its place. Its content is an interpolated string, evaluated against the batch before
 * anything is inserted. The result is one batch, whether or not the evaluation succeeds.
 */
#include <utility>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/processor_shaping.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

using Batches = std::vector<message::Batch>;

// Holds just the parsed config, so calls share no changing state and each batch is handled on its
// own.
class insertPart final : public component::processor::AutoObservedBatched {
 public:
  insertPart(int64_t index, tarquish::field::ExpressionPtr content, log::ModularPtr log)
      : index_(index), content_(std::move(content)), log_(std::move(log)) {}

  vt::core::Task<vt::core::Error> Close(vt::core::Context) override { co_return vt::core::Error(); }

  vt::core::Task<vt::core::Result<Batches>> ProcessBatch(component::processor::BatchProcContext&,
                                                         message::Batch batch) override {
    Batches out;
    // Evaluated at index 0, so functions in the content refer to the first message of the batch,
    // not to the neighbours of the insert position.
    vt::core::Result<value::Bytes> content = content_->Bytes(0, &batch);
    // A failed evaluation is logged and the batch goes on unchanged; the caller gets no error from
    // it.
    if (!content.ok()) {
      log_->Error("Content interpolation error: %v", content.error());
      out.push_back(std::move(batch));
      co_return out;
    }
    const auto n = static_cast<int64_t>(batch.Len());
    // The result lies between 0 and n. With n = 3, index -1 gives 3 (append), -2 gives 2 (before
    // the last message), and -5 gives -1, which is raised to 0. Index 1 stays 1, and 7 is lowered
    // to 3.
    int64_t p = index_ < 0 ? std::max<int64_t>(0, n + index_ + 1) : std::min(index_, n);
    // The copy of the first message supplies the metadata and SetBytes then replaces its content.
    // An empty batch has no first message to copy, so a blank part is used.
    message::Part fresh = n > 0 ? batch.At(0).ShallowCopy() : message::Part();
    fresh.SetBytes(std::move(*content));
    std::vector<message::Part> parts;
    parts.reserve(batch.Len() + 1);
    (void)batch.Iter([&](size_t i, message::Part& m) -> vt::core::Error {
      // Placed before the message now at p, which moves that message and those after it one place
      // back.
      if (static_cast<int64_t>(i) == p) parts.push_back(fresh);
      parts.push_back(m.ShallowCopy());
      return vt::core::Error();
    });
    // The iteration visits indexes 0 to n - 1, so an append has to happen here. This also covers
    // the empty batch, where p and n are both 0. Exactly one of the two insertions runs for any p.
    if (p == n) parts.push_back(fresh);
    out.emplace_back(std::move(parts));
    co_return out;
  }

 private:
  int64_t index_;
  tarquish::field::ExpressionPtr content_;
  log::ModularPtr log_;
};

}  // namespace

// Both fields have defaults; with index -1 the new message is appended.
docs::ComponentSpec InsertPartProcessorSpec() {
  docs::ComponentSpec s = ShapingSpec(
      "insert_part", "Composition",
      "Insert a new message into a batch at an index. If the specified index is greater than "
      "the length of the existing batch it will be appended to the end.",
      {docs::FieldInt("index", "The index within the batch to insert the message at.")
           .HasDefault(value::Value::Int(-1)),
       docs::FieldString("content", "The content of the message being inserted.")
           .IsInterpolated()
           .HasDefault(value::Value::String(""))});
  s.Description =
      "The index can be negative, and if so the message will be inserted from the end counting "
      "backwards starting from -1. E.g. if index = -1 then the new message will become the last "
      "of the batch, if index = -2 then the new message will be inserted before the last "
      "message, and so on. If the negative index is greater than the length of the existing "
      "batch it will be inserted at the beginning.\n\nThe new message will have metadata copied "
      "from the first pre-existing message of the batch.\n\nThis processor will interpolate "
      "functions within the 'content' field.";
  return s;
}

// Parses the content expression once, so a malformed one fails at construction. The index needs no
// range check here because ProcessBatch fits it to each batch.
vt::core::Result<component::processor::V1Ptr> NewInsertPartProcessor(const docs::ParsedConfig& conf,
                                                                     bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(int64_t index, conf.FieldInt({"index"}));
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({"content"}));
  auto expr = mgr->TarquEnvironment()->NewField(text);
  if (!expr.ok()) return vt::core::Errorf("failed to parse content expression: %v", expr.error());
  return component::processor::NewAutoObservedBatchedProcessor(
      "insert_part", std::make_shared<insertPart>(index, std::move(*expr), mgr->Logger()), mgr);
}

}  // namespace morva::impl::pure
