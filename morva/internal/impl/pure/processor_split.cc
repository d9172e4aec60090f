/*
 * Cuts a batch into smaller ones by message count, by total bytes or by both, keeping the order of
 * the messages. ProcessBatch goes through the messages once, gathers them in `current` and moves
 * that to the output when the next message would break a limit. ShapingSpec, at the end, also
 * serves the specs of other batch-shaping processors, so a change to it reaches beyond `split`.
 */
#include <utility>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/impl/pure/processor_shaping.h"

namespace morva::impl::pure {

namespace {

using Batches = std::vector<message::Batch>;

class splitProc final : public component::processor::AutoObservedBatched {
 public:
  splitProc(log::ModularPtr log, int64_t size, int64_t byte_size)
      : log_(std::move(log)), size_(size), byteSize_(byte_size) {}

  vt::core::Task<vt::core::Error> Close(vt::core::Context) override { co_return vt::core::Error(); }

  vt::core::Task<vt::core::Result<Batches>> ProcessBatch(component::processor::BatchProcContext&,
                                                         message::Batch batch) override {
    Batches out;
    if (batch.empty()) co_return out;
    std::vector<message::Part> current;
    int64_t bytes = 0;
    (void)batch.Iter([&](size_t, message::Part& m) -> vt::core::Error {
      const auto n = static_cast<int64_t>(m.AsBytes().size());
      // Tested before the message is added, so the message that would break a limit opens the next
      // batch. With `byte_size` 10 and messages of 4, 5 and 3 bytes, the third would make 12,
      // which gives batches of 9 and 3 bytes. A limit of zero or less is off; with both off the
      // batch stays whole.
      bool cut = (size_ > 0 && static_cast<int64_t>(current.size()) >= size_) ||
                 (byteSize_ > 0 && bytes + n > byteSize_);
      if (cut) {
        if (!current.empty()) {
          out.emplace_back(std::move(current));
          // A moved-from vector has no promised contents, so it is cleared before it is filled
          // again.
          current.clear();
          bytes = 0;
        } else {
          // With nothing gathered the count limit cannot have asked for the cut, so this message
          // alone is over the byte limit. It is still added below and sent on, not dropped or
          // divided.
          log_->Warn(
              "A single message exceeds the target batch byte size of '%v', actual size: '%v'",
              byteSize_, n);
        }
      }
      current.push_back(m);
      bytes += n;
      return vt::core::Error();
    });
    // Sends the remainder: five messages with `size` 2 leave as 2, 2 and 1.
    if (!current.empty()) out.emplace_back(std::move(current));
    co_return out;
  }

 private:
  log::ModularPtr log_;
  int64_t size_;
  int64_t byteSize_;
};

}  // namespace

docs::ComponentSpec SplitProcessorSpec() {
  return ShapingSpec(
      "split", "Utility",
      "Breaks message batches (synonymous with multiple part messages) into smaller batches. "
      "The size of the resulting batches are determined either by a discrete size or, if the "
      "field `byte_size` is non-zero, then by total size in bytes (which ever limit is reached "
      "first).\n\nThis processor is for breaking batches down into smaller ones. In order to "
      "break a single message out into multiple messages use the `unarchive` processor.\n\nIf "
      "there is a remainder of messages after splitting a batch the remainder is also sent as a "
      "single batch. For example, if your target size was 10, and the processor received a "
      "batch of 95 message parts, the result would be 9 batches of 10 messages followed by a "
      "batch of 5 messages.",
      {docs::FieldInt("size", "The target number of messages.").HasDefault(value::Value::Int(1)),
       docs::FieldInt("byte_size", "An optional target of total message bytes.")
           .HasDefault(value::Value::Int(0))});
}

vt::core::Result<component::processor::V1Ptr> NewSplitProcessor(const docs::ParsedConfig& conf,
                                                                bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(int64_t size, conf.FieldInt({"size"}));
  VT_ASSIGN_OR_RETURN(int64_t byte_size, conf.FieldInt({"byte_size"}));
  return component::processor::NewAutoObservedBatchedProcessor(
      "split", std::make_shared<splitProc>(mgr->Logger(), size, byte_size), mgr);
}

docs::ComponentSpec ShapingSpec(std::string name, std::string category, std::string summary,
                                docs::FieldSpecs fields) {
  // A summary is one paragraph: the paragraphs after the first describe the component.
  std::string description;
  // Cuts at the first blank line only: "A\n\nB\n\nC" gives the summary "A" and the description
  // "B\n\nC". The description has to be taken before the summary is shortened.
  if (const size_t cut = summary.find("\n\n"); cut != std::string::npos) {
    description = summary.substr(cut + 2);
    summary.resize(cut);
  }
  docs::ComponentSpec s = FlowSpec(std::move(name), std::move(category), std::move(summary),
                                   std::move(description));
  s.Config = docs::FieldObject("", "").WithChildren(std::move(fields));
  return s;
}

}  // namespace morva::impl::pure
