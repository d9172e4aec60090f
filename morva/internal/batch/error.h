#pragma once

// The error of a batch that failed in part: which of its messages failed, and why, so that a
// partly failed write can be acknowledged message by message.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "absl/functional/function_ref.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/message/sort_group.h"
#include "pkg/core/error.h"

namespace morva::batch {

// Built by the layer that saw the failure, then turned into a core::Error (ToError) that the
// layers above read with core::As<batch::Error>. With per-message errors recorded, messages
// without one succeeded; with none recorded, every message failed with the cause.
class Error : public vt::core::ErrorPayload {
 public:
  // A batch error never wraps another: given one as the cause, it takes that one's cause.
  Error(message::Batch errored, vt::core::Error cause);

  // Records an error (or, with no error, a success) for the message at index; an index outside
  // the batch is ignored. A later call for the same index replaces the earlier one.
  Error& Failed(int64_t index, vt::core::Error err);
  // The number of per-message records.
  size_t IndexedErrors() const { return part_errors_ ? part_errors_->size() : 0; }
  const message::Batch& XErroredBatch() const { return errored_; }

  using WalkFn =
      absl::FunctionRef<bool(size_t index, message::Part& part, const vt::core::Error& err)>;
  // Calls fn for each message of the errored batch in order with its error (see above) until fn
  // returns false.
  void WalkPartsNaively(WalkFn fn) const;
  // The same by the messages' positions in `source`, the batch that `group` tagged: fn gets the
  // source index and the source's message. Messages the group did not tag, or tagged outside
  // source, are skipped; several messages may map to one source index (a split message).
  void WalkPartsBySource(const message::SortGroup& group, message::Batch& source, WalkFn fn) const;

  // The cause's text.
  const std::string& Text() const { return cause_.message(); }
  const vt::core::Error& Unwrap() const { return cause_; }

  // An error with the cause's text that wraps the cause and carries a copy of this record.
  vt::core::Error ToError() const;

 private:
  vt::core::Error ErrorAt(size_t index) const;

  vt::core::Error cause_;
  message::Batch errored_;
  std::optional<std::map<size_t, vt::core::Error>> part_errors_;
};

inline Error NewError(message::Batch errored, vt::core::Error cause) {
  return Error(std::move(errored), std::move(cause));
}

}  // namespace morva::batch
